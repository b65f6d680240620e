#pragma once
// Builds synthetic LEV payloads (the payload of a level's DRAM file) from a plain description.
// Two ready levels: `minimal_lev` (a 400-byte header, non-null mesh pointers, every count 0) and
// `drivable_lev`: a flat 4 x 4 grid of quad blocks over a 9 x 9 vertex grid at 512-unit spacing
// (x and z from -2048 to 2048, y = 0, every triangle normal exactly (0, 4096, 0)), a branch root
// with one leaf child holding all quads, start slots above the quads and a ring of eight restart
// points with the finish line at node 0.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace support {

struct LevV3 {
    std::int16_t x = 0, y = 0, z = 0;
};

struct LevVertexSpec {
    LevV3 pos;
    std::uint16_t flags = 0;
    std::array<std::uint8_t, 4> color_a{}, color_b{};
};

struct LevQuadSpec {
    std::array<std::uint16_t, 9> vertices{};
    std::uint16_t flags = 0;
    std::uint32_t draw_modes = 0, w24 = 0;
    std::array<std::uint32_t, 4> texture_ptrs{};
    LevV3 min, max;
    std::uint8_t terrain = 0, b57 = 0, b58 = 0;
    std::int8_t b59 = 0;
    std::int16_t id = 0;
    std::uint8_t checkpoint = 0xFF;
    std::int8_t normal_shift = 0;
    std::uint32_t low_texture_ptr = 0, w68 = 0;
    std::array<std::int16_t, 10> normal_dividends{};
};

struct LevHitboxSpec {
    std::uint16_t flags = 0x80;
    std::int16_t height = 0;
    LevV3 min, max, pos;
    std::int16_t radius = 0;
    std::optional<std::uint32_t> instance;    // index of an instance definition
    std::optional<std::uint32_t> raw_pointer;  // the instance word as stored, when set
};

struct LevBspSpec {
    bool leaf = false;
    std::uint16_t flags = 0;  // besides the leaf bit
    std::int16_t id = 0;
    LevV3 min, max;
    // Branch: the plane and the four child words (0xFFFF none; 0x4000 set for a leaf).
    std::array<std::int16_t, 4> plane{};
    std::array<std::uint16_t, 4> children{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // Leaf: quads first .. first + count; a null quad pointer when `null_quads`.
    std::uint32_t first_quad = 0, quad_count = 0;
    bool null_quads = false;
    std::vector<LevHitboxSpec> hitboxes;
};

struct LevRestartSpec {
    LevV3 pos;
    std::uint16_t w6 = 0;
    std::uint8_t b8 = 0, b9 = 0xFF, b10 = 0, b11 = 0;
};

struct LevInstanceSpec {
    std::string name;        // at most 16 bytes are written
    std::string model_name;  // non-empty: a model record with this name is written and pointed at
    LevV3 pos;
    std::uint32_t w28 = 0, w32 = 0;
    LevV3 s48, s54;
    std::int32_t w60 = 0;
    // Non-empty: the model gets one LOD whose animations have these frame counts (headers only,
    // no frames: enough for the level instance set-up, not for drawing).
    std::vector<std::uint16_t> anim_frames;
    std::optional<std::uint32_t> model_ptr;  // the model word as stored, when set (wins over model_name)
};

struct LevNavFrameSpec {
    LevV3 pos;
    std::array<std::uint8_t, 4> rot{};
    std::int16_t dist_to_next_xyz = 0, dist_to_next_xz = 0;
    std::uint16_t flags = 0;
    std::int16_t path_change_opcode = 0;
    std::uint8_t go_back_count = 0, special_bits = 0;
};

struct LevNavSpec {
    std::uint16_t marker = 0xECFD;
    std::optional<std::int16_t> count;  // the stored frame count; the number of frames when unset
    std::int32_t w4 = 0;
    std::array<std::int16_t, 16> head_a{}, head_b{};
    std::vector<LevNavFrameSpec> frames;
};

struct LevSkySpec {
    std::vector<std::pair<LevV3, std::array<std::uint8_t, 3>>> vertices;
    std::array<std::vector<std::array<std::uint16_t, 3>>, 8> faces;  // vertex indices (written as offsets)
};

struct LevWaterSpec {
    std::vector<std::pair<std::uint32_t, std::array<std::uint16_t, 28>>> vertices;  // level vertex index, colours
    std::array<std::uint8_t, 12> env_map{};
};

struct LevScenerySpec {
    std::uint32_t vertex = 0, w4 = 0, w8 = 0, w12 = 0;
};

// Offset of `LevSpec::texture_area` in the payload: right after the header, so that pointers
// into it are known before the level is built.
inline constexpr std::uint32_t LEV_TEXTURE_AREA = 400;

struct LevSpec {
    // Texture records (layouts, low textures, animated textures) that quads point into.
    std::vector<std::uint8_t> texture_area;
    std::vector<LevVertexSpec> vertices;
    std::vector<LevQuadSpec> quads;
    std::vector<LevBspSpec> bsp;
    std::array<std::pair<LevV3, LevV3>, 8> starts{};
    std::vector<LevRestartSpec> restarts;
    std::optional<LevRestartSpec> restart_tail;  // written right after the restart points
    std::vector<LevInstanceSpec> instances;
    std::vector<std::uint32_t> models;
    // Bytes written into the header after everything else: (offset, value, size 1, 2 or 4).
    std::vector<std::tuple<std::uint32_t, std::uint32_t, int>> header_pokes;
    std::optional<std::array<std::int16_t, 10>> map_view;
    std::vector<std::uint16_t> extra_words;
    std::optional<std::pair<std::vector<LevV3>, std::vector<LevV3>>> extra_points;  // 142 and 150 points
    std::optional<std::uint32_t> extra_n;  // the extra block's n; from the content when unset
    std::vector<std::vector<LevV3>> position_paths;
    std::vector<std::vector<std::pair<LevV3, LevV3>>> recorded_paths;
    std::optional<LevSkySpec> skybox;
    std::array<std::optional<std::array<std::uint8_t, 3>>, 3> tints;
    std::array<std::optional<LevNavSpec>, 3> nav;
    std::optional<LevWaterSpec> water;
    std::vector<LevScenerySpec> scenery;
};

// Where the builder put each section, for tests that damage one.
struct LevImage {
    std::vector<std::uint8_t> bytes;
    std::uint32_t mesh_info = 0, vertex_array = 0, quad_array = 0, bsp_root = 0, restart_array = 0;
    std::uint32_t instance_array = 0, model_array = 0, extra_block = 0, skybox = 0, nav_table = 0;
    std::uint32_t water_list = 0, scenery_list = 0, position_list = 0, recorded_list = 0;
    std::array<std::uint32_t, 3> nav_lanes{};
};

LevImage build_lev(const LevSpec& desc);

LevSpec minimal_lev_spec();
LevSpec drivable_lev_spec();
// The drivable level with every optional section filled: instances and models, a hitbox, the
// extra block (view, words, points), position and recorded paths, sky, a tint, a bot lane,
// water, scenery and header values.
LevSpec full_lev_spec();
// The drivable level with its start slots turned a quarter turn back, so that a race, which adds a
// quarter turn to every slot, sets its karts facing along the ring toward the finish line.
LevSpec race_ring_lev_spec();
// The race ring with one of each level hazard near the racing line (radius 1400 to 1700 around
// the origin), the three crate kinds and two fruit, with the paths, timing words, animation
// lengths and instance hitboxes they need.
LevSpec hazard_ring_lev_spec();
// Payload bytes of the two ready levels.
std::vector<std::uint8_t> minimal_lev();
std::vector<std::uint8_t> drivable_lev();

}  // namespace support
