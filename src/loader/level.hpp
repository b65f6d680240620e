#pragma once
// The parsed LEV level: geometry, BSP tree, start and restart positions, placed objects, paths,
// sky, water and scenery, read from the payload of a level's DRAM file.
//
// Every record is declared from one field list (util/record.hpp) so that the map encoding can
// walk it field by field in declaration order; that order is part of the map file format.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "loader/texture.hpp"
#include "util/bytes.hpp"
#include "util/record.hpp"
#include "util/result.hpp"

namespace loader::level {

#define LEV_SVEC3_FIELDS(X) X(std::int16_t, x) X(std::int16_t, y) X(std::int16_t, z)
BRUMAK_RECORD(SVec3, LEV_SVEC3_FIELDS)

#define LEV_BBOX_FIELDS(X) X(SVec3, min) X(SVec3, max)
BRUMAK_RECORD(BBox, LEV_BBOX_FIELDS)

using Rgb = std::array<std::uint8_t, 3>;
using Rgba = std::array<std::uint8_t, 4>;
using texture::TexturePlacement;
using texture::Uv;

// Values of the level header kept as stored; the readers that use them give them their meaning.
#define LEV_HEADER_FIELDS(X)                                                                   \
    X(std::int32_t, h260) X(std::int16_t, h264) X(std::int16_t, h266) X(std::uint32_t, h268) \
    X(std::int32_t, h272) X(std::uint32_t, h276) X(std::int32_t, h280) X(std::uint32_t, h292) \
    X(std::uint32_t, h296) X(std::uint32_t, h300) X(std::int32_t, h304)
BRUMAK_RECORD(LevelHeader, LEV_HEADER_FIELDS)

#define LEV_INSTANCE_DEF_FIELDS(X)                                                        \
    X(std::string, name) X(std::uint32_t, model_ptr) X(std::string, model_name) X(SVec3, pos) \
    X(std::uint32_t, w28) X(std::uint32_t, w32) X(SVec3, s48) X(SVec3, s54) X(std::int32_t, w60)
BRUMAK_RECORD(InstanceDef, LEV_INSTANCE_DEF_FIELDS)

#define LEV_SKY_VERTEX_FIELDS(X) X(SVec3, pos) X(Rgb, color)
BRUMAK_RECORD(SkyVertex, LEV_SKY_VERTEX_FIELDS)

// A sky face: three indices into the sky's vertex list.
using SkyFace = std::array<std::uint16_t, 3>;
using SkyFaceLists = std::array<std::vector<SkyFace>, 8>;
#define LEV_SKYBOX_FIELDS(X) X(std::vector<SkyVertex>, vertices) X(SkyFaceLists, faces)
BRUMAK_RECORD(Skybox, LEV_SKYBOX_FIELDS)

// Quad block flag bits.
inline constexpr std::uint16_t QUAD_REFLECT1 = 0x1;
inline constexpr std::uint16_t QUAD_LOW_GRAVITY = 0x2;
inline constexpr std::uint16_t QUAD_REFLECT0 = 0x4;
inline constexpr std::uint16_t QUAD_NO_RESPONSE = 0x10;
inline constexpr std::uint16_t QUAD_TRIGGER = 0x40;
inline constexpr std::uint16_t QUAD_ECHO = 0x80;
inline constexpr std::uint16_t QUAD_KILL_PLANE = 0x200;
inline constexpr std::uint16_t QUAD_DOOR = 0x400;
inline constexpr std::uint16_t QUAD_CAMERA = 0x800;
inline constexpr std::uint16_t QUAD_GROUND = 0x1000;
inline constexpr std::uint16_t QUAD_SURFACE = 0x2000;
inline constexpr std::uint16_t QUAD_NO_RESPAWN_PROBE = 0x4000;
inline constexpr std::uint16_t QUAD_SKIP_WATER = 0x8000;

using VertexIndices = std::array<std::uint16_t, 9>;
using TexturePtrs = std::array<std::uint32_t, 4>;
using NormalDividends = std::array<std::int16_t, 10>;
#define LEV_QUAD_BLOCK_FIELDS(X)                                                                  \
    X(VertexIndices, vertex_indices) X(std::uint16_t, flags) X(std::uint32_t, draw_modes)       \
    X(std::uint32_t, w24) X(TexturePtrs, texture_ptrs) X(BBox, bbox) X(std::uint8_t, terrain)  \
    X(std::uint8_t, b57) X(std::uint8_t, b58) X(std::int8_t, b59) X(std::int16_t, id)          \
    X(std::uint8_t, checkpoint) X(std::int8_t, normal_shift) X(std::uint32_t, low_texture_ptr) \
    X(std::uint32_t, w68) X(NormalDividends, normal_dividends)
BRUMAK_RECORD(QuadBlock, LEV_QUAD_BLOCK_FIELDS)

#define LEV_LEVEL_VERTEX_FIELDS(X) X(SVec3, pos) X(std::uint16_t, flags) X(Rgba, color_a) X(Rgba, color_b)
BRUMAK_RECORD(LevelVertex, LEV_LEVEL_VERTEX_FIELDS)

// A reference from a branch to a child node: none, a branch node or a leaf node (by index).
struct BspChild {
    enum class Kind : std::uint8_t { None = 0, Branch = 1, Leaf = 2 };
    Kind kind = Kind::None;
    std::uint16_t index = 0;  // meaningful for Branch and Leaf only
    bool operator==(const BspChild&) const = default;
};

inline constexpr std::uint16_t BSP_LEAF = 0x1;
inline constexpr std::uint16_t BSP_LEAF_SETS_STEP_FLAG = 0x2;

using Plane = std::array<std::int16_t, 4>;
using BspChildren = std::array<BspChild, 4>;
#define LEV_BSP_BRANCH_FIELDS(X) X(Plane, plane) X(BspChildren, children)
BRUMAK_RECORD(BspBranch, LEV_BSP_BRANCH_FIELDS)

#define LEV_BSP_HITBOX_FIELDS(X)                                                               \
    X(std::uint32_t, offset) X(std::uint16_t, flags) X(std::int16_t, height) X(BBox, bbox)      \
    X(SVec3, pos) X(std::int16_t, radius) X(std::optional<std::uint64_t>, instance)
BRUMAK_RECORD(BspHitbox, LEV_BSP_HITBOX_FIELDS)

// Quad blocks first .. end (end exclusive) of `Level::quad_blocks`.
#define LEV_QUAD_RANGE_FIELDS(X) X(std::uint64_t, first) X(std::uint64_t, end)
BRUMAK_RECORD(QuadRange, LEV_QUAD_RANGE_FIELDS)

#define LEV_BSP_LEAF_FIELDS(X) X(QuadRange, quads) X(std::vector<BspHitbox>, hitboxes)
BRUMAK_RECORD(BspLeaf, LEV_BSP_LEAF_FIELDS)

using BspKind = std::variant<BspBranch, BspLeaf>;
#define LEV_BSP_NODE_FIELDS(X) X(std::uint16_t, flags) X(std::int16_t, id) X(BBox, bbox) X(BspKind, kind)
BRUMAK_RECORD(BspNode, LEV_BSP_NODE_FIELDS)

#define LEV_START_SLOT_FIELDS(X) X(SVec3, pos) X(SVec3, rot)
BRUMAK_RECORD(StartSlot, LEV_START_SLOT_FIELDS)

// A checkpoint node: `w6` the distance to the finish line in units of 8, `b8` the next node
// toward the finish, `b9` the branch node (0xFF none).
#define LEV_RESTART_POINT_FIELDS(X)                                                         \
    X(SVec3, pos) X(std::uint16_t, w6) X(std::uint8_t, b8) X(std::uint8_t, b9) X(std::uint8_t, b10) \
    X(std::uint8_t, b11)
BRUMAK_RECORD(RestartPoint, LEV_RESTART_POINT_FIELDS)

#define LEV_NAV_FRAME_FIELDS(X)                                                                   \
    X(SVec3, pos) X(Rgba, rot) X(std::int16_t, dist_to_next_xyz) X(std::int16_t, dist_to_next_xz) \
    X(std::uint16_t, flags) X(std::int16_t, path_change_opcode) X(std::uint8_t, go_back_count)    \
    X(std::uint8_t, special_bits)
BRUMAK_RECORD(NavFrame, LEV_NAV_FRAME_FIELDS)

using NavHead = std::array<std::int16_t, 16>;
#define LEV_NAV_PATH_FIELDS(X) X(std::int32_t, w4) X(NavHead, head_a) X(NavHead, head_b) X(std::vector<NavFrame>, frames)
BRUMAK_RECORD(NavPath, LEV_NAV_PATH_FIELDS)
using NavPaths = std::array<NavPath, 3>;

using WaterColors = std::array<std::uint16_t, 28>;
#define LEV_WATER_VERTEX_FIELDS(X) X(std::uint64_t, vertex) X(WaterColors, colors)
BRUMAK_RECORD(WaterVertex, LEV_WATER_VERTEX_FIELDS)

#define LEV_WATER_FIELDS(X) \
    X(std::vector<WaterVertex>, vertices) X(std::uint16_t, env_word) X(std::optional<TexturePlacement>, env_map)
BRUMAK_RECORD(Water, LEV_WATER_FIELDS)

#define LEV_SCENERY_VERTEX_FIELDS(X) \
    X(std::uint64_t, vertex) X(std::uint32_t, w4) X(std::uint32_t, w8) X(std::uint32_t, w12)
BRUMAK_RECORD(SceneryVertex, LEV_SCENERY_VERTEX_FIELDS)

// The record of the minimap and the track panel.
using I16Pair = std::array<std::int16_t, 2>;
#define LEV_MAP_VIEW_FIELDS(X)                                                           \
    X(std::int16_t, w0) X(std::int16_t, w2) X(I16Pair, p4) X(I16Pair, p8) X(I16Pair, p12) \
    X(std::int16_t, w16) X(std::int16_t, w18)
BRUMAK_RECORD(MapView, LEV_MAP_VIEW_FIELDS)

#define LEV_EXTRA_POINTS_FIELDS(X) X(std::vector<SVec3>, target) X(std::vector<SVec3>, eye)
BRUMAK_RECORD(ExtraPoints, LEV_EXTRA_POINTS_FIELDS)

#define LEV_RECORDED_POINT_FIELDS(X) X(SVec3, a) X(SVec3, b)
BRUMAK_RECORD(RecordedPoint, LEV_RECORDED_POINT_FIELDS)

using Tints = std::array<std::optional<Rgb>, 3>;
using StartSlots = std::array<StartSlot, 8>;

// The terrain row that stands for terrain numbers outside the table.
inline constexpr std::uint8_t TERRAIN_ASPHALT = 0;
inline constexpr std::uint8_t TERRAIN_LAST = 20;
inline constexpr std::uint8_t CHECKPOINT_NONE = 0xFF;
// Depth of the collision search's stack of pending nodes; the level check keeps every walk within it.
inline constexpr std::size_t BSP_STACK_ENTRIES = 76;

#define LEV_LEVEL_FIELDS(X)                                                                     \
    X(LevelHeader, header) X(std::vector<InstanceDef>, instances) X(std::vector<std::uint32_t>, models) \
    X(std::vector<std::uint16_t>, extra_words) X(std::optional<ExtraPoints>, extra_points)     \
    X(std::vector<std::vector<SVec3>>, position_paths)                                           \
    X(std::vector<std::vector<RecordedPoint>>, recorded_paths) X(std::optional<Skybox>, skybox) \
    X(Tints, tints) X(std::vector<QuadBlock>, quad_blocks) X(std::vector<LevelVertex>, vertices) \
    X(std::vector<BspNode>, bsp) X(StartSlots, starts) X(std::vector<RestartPoint>, restart_points) \
    X(std::optional<RestartPoint>, restart_tail) X(NavPaths, nav_paths) X(Water, water)          \
    X(std::vector<SceneryVertex>, scenery) X(std::uint32_t, h220) X(std::uint8_t, h396)          \
    X(I16Pair, h388)

// A level that has passed `validate`: every index the collision search, the instances and the
// scene follow lies inside its list, and the BSP walk ends within the search's stack. A level
// may have no BSP nodes at all; a search over it finds nothing.
struct Level {
    BRUMAK_RECORD_BODY(Level, LEV_LEVEL_FIELDS)

    // Parses a LEV payload and checks its structure; the first fault is the error.
    static util::Result<Level> parse(util::Bytes payload);

    // Checkpoint node `index` as the lap count sees it: the restart list, then the restart tail
    // at the index equal to the list's length; none for 0xFF and anything beyond.
    const RestartPoint* checkpoint_node(std::uint32_t index) const;
};

// The checks that make a level safe to walk: quad vertex indices below the vertex count, BSP
// children in range and naming a node of their kind, no cycle in the tree, every walk within
// BSP_STACK_ENTRIES pending nodes, leaf ranges inside the quad list, and the indices of hitboxes,
// water, scenery and sky faces inside their lists.
util::Result<void> validate(const Level& level);

// The terrain table row of a quad block's terrain number: numbers beyond the table drive as asphalt.
constexpr std::uint8_t terrain_row(std::uint8_t terrain) {
    return terrain <= TERRAIN_LAST ? terrain : TERRAIN_ASPHALT;
}

// The right shift of a triangle normal: the stored byte taken as a shift count of 0 to 31.
constexpr std::uint32_t normal_shift(const QuadBlock& quad) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(quad.normal_shift)) & 31u;
}

// Section readers, run by `Level::parse` in this order after the geometry.
util::Result<std::vector<std::uint16_t>> parse_extra_words(util::Bytes payload);
util::Result<std::optional<ExtraPoints>> parse_extra_points(util::Bytes payload);
util::Result<std::vector<std::vector<SVec3>>> parse_position_paths(util::Bytes payload);
util::Result<std::vector<std::vector<RecordedPoint>>> parse_recorded_paths(util::Bytes payload);
util::Result<std::optional<Skybox>> parse_skybox(util::Bytes payload);
util::Result<Tints> parse_tints(util::Bytes payload);
util::Result<NavPaths> parse_nav_paths(util::Bytes payload);
// `vertex_array` and `vertex_count` come from the mesh info: water and scenery name level vertices.
util::Result<Water> parse_water(util::Bytes payload, std::uint32_t vertex_array, std::uint32_t vertex_count);
util::Result<std::vector<SceneryVertex>> parse_scenery(util::Bytes payload, std::uint32_t vertex_array,
                                                       std::uint32_t vertex_count);

// The minimap's view record of a LEV payload, or none when the level has none.
util::Result<std::optional<MapView>> map_view(util::Bytes payload);

}  // namespace loader::level
