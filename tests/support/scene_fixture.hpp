#pragma once
// A textured level for the scene builders: the drivable level with direct, indirect, low and
// animated textures, a turbo pad, a water leaf, animated vertices and a sky, over a VRAM whose
// 16-entry CLUT holds transparent, white, semi-transparent red and green, shown through 4-bit,
// 8-bit and 15-bit texture pages (each page: four 64-texel columns of those four colours).
#include <array>
#include <cstdint>
#include <vector>

#include "loader/icon.hpp"
#include "support/lev_builder.hpp"
#include "support/model_builder.hpp"
#include "support/support.hpp"

namespace support {

// VRAM colour words of the CLUT entries 0-3.
inline constexpr std::uint16_t VRAM_WHITE = 0x7FFF;
inline constexpr std::uint16_t VRAM_SEMI_RED = 0x801F;
inline constexpr std::uint16_t VRAM_GREEN = 0x03E0;
// The CLUT at (0, 480).
inline constexpr std::uint16_t SCENE_CLUT = 480 << 6;
// Texture page words (semi-transparency mode 0): 4-bit page at x 320, 8-bit at 384, 15-bit at 512.
inline constexpr std::uint16_t TPAGE_4BIT = 5;
inline constexpr std::uint16_t TPAGE_8BIT = 6 | (1 << 7);
inline constexpr std::uint16_t TPAGE_15BIT = 8 | (2 << 7);
constexpr std::uint16_t with_semi_mode(std::uint16_t tpage, std::uint16_t mode) {
    return static_cast<std::uint16_t>((tpage & ~0x60) | (mode << 5));
}

// 1024 x 512 texels, row-major.
std::vector<std::uint16_t> scene_vram_texels();

// Writes texture records into a LEV's texture area; every offset returned is a payload offset.
struct TextureArea {
    ByteWriter w;
    std::vector<std::uint32_t> slots;  // pointer words written, for the level's DRAM

    std::uint32_t at() const { return LEV_TEXTURE_AREA + static_cast<std::uint32_t>(w.size()); }
    // A 48-byte layout; without a fourth placement its place holds a pointer word (a slot).
    std::uint32_t layout(const std::array<Placement, 3>& p, const Placement* fourth = nullptr);
    // A 12-byte placement (a low texture).
    std::uint32_t rect(const Placement& p);
    // A pointer word holding `target`; returns its offset.
    std::uint32_t pointer(std::uint32_t target);
    // A model and everything it points at; returns the model's offset.
    std::uint32_t model(const ModelSpec& desc);
    // An animated texture record: current frame, count, timing, skip, then the frame pointers.
    std::uint32_t animated(std::int16_t timing, std::uint16_t skip, const std::vector<std::uint32_t>& frames);
};

// A placement of the whole 64 x 64 column `column` (0-3) of a page, corners TL, TR, BL, BR.
Placement column_placement(std::uint16_t tpage, std::uint32_t column, std::uint16_t clut = SCENE_CLUT);

// An icon of `w` x `h` texels at the top left of `p`.
inline loader::icon::Icon icon_at(const Placement& p, std::uint8_t w, std::uint8_t h) {
    loader::icon::Icon icon;
    icon.placement.uv = {{{p.uv[0][0], p.uv[0][1]},
                          {static_cast<std::uint8_t>(p.uv[0][0] + w - 1), p.uv[0][1]},
                          {p.uv[0][0], static_cast<std::uint8_t>(p.uv[0][1] + h - 1)},
                          {static_cast<std::uint8_t>(p.uv[0][0] + w - 1), static_cast<std::uint8_t>(p.uv[0][1] + h - 1)}}};
    icon.placement.clut = p.clut;
    icon.placement.tpage = p.tpage;
    return icon;
}

struct SceneLevel {
    LevSpec desc;
    std::vector<std::uint32_t> slots;  // the texture area's pointer slots
    // Quads: 0 four sub-faces with a direct 4-bit layout (white column, semi mode 0); 1 an
    // animated texture of two frames (sub-face 0; skip 0, timing 0); 2 a low texture only
    // (15-bit page, green column); 3 untextured; 5 a turbo pad (sub-faces 8-bit, white); 15 in
    // the water leaf. Vertex 40 (the centre) sways and pulses.
    std::uint32_t layout_white = 0, layout_green = 0, animated = 0, low = 0, layout_8bit = 0;
};
SceneLevel scene_level_spec();

// Path-riding hazards and a turtle, each a small solid of one colour (models written into
// `area`) standing on its origin: recorded path 0 (it replaces the level's recorded paths) of
// `points` points from `from`, `step` apart, each turned a further eighth of a turn about the
// vertical; a barrel rolling on it ("barrel0"), a drum on it ("drum1", which stands at each point
// moved by (273, 0, -272)), and a turtle ("turtle1", which starts raised) at `turtle`, whose five
// animation frames each raise its body 30 units further: the last stands on the ground, the first
// is sunk 120 units into it.
void add_path_hazards(LevSpec& lev, TextureArea& area, LevV3 from, LevV3 step, std::size_t points, LevV3 turtle);
// Gives every instance of `lev` that names a model a drawable one instead (written into `area`):
// the small solid of `colour`, with one animation of that many copies of its frame for each of
// the instance's animation frame counts.
void give_instances_bodies(LevSpec& lev, TextureArea& area, std::uint32_t colour);
// Their colours and the sign's, red in the low byte.
inline constexpr std::uint32_t ROLLER_COLOUR = 0x2020E0, DRUM_COLOUR = 0x20E020, TURTLE_COLOUR = 0xE020E0,
                               SIGN_COLOUR = 0x20E0E0;
// A sign ("sign") whose model always turns toward the camera: an upright triangle 200 units wide
// and high centred on `at`, facing along z when turned by `yaw` (4096 to a turn) alone.
void add_facing_sign(LevSpec& lev, TextureArea& area, LevV3 at, std::int16_t yaw);

}  // namespace support
