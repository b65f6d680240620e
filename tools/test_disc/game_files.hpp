#pragma once
// Made-up game data in the game's own formats for the synthetic disc: a racer file whose payload
// starts with the racer's model, a racer pack with icon groups and models, and the shared VRAM
// file whose texels those icons and models sample. Nothing here comes from the game.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace test_disc {

// The texture pages, CLUT and rectangles of shared_vram_file(), which the placements below use.
inline constexpr std::uint16_t INDEXED_TPAGE = 0x0008;  // 4-bit, page at x 512, row 0
inline constexpr std::uint16_t INDEXED_CLUT = 480 << 6; // 16 colours at (0, 480)
inline constexpr std::uint16_t DIRECT_TPAGE = 0x011A;   // 15-bit, page at x 640, row 256

// A DRAM file: the racer's body model at payload offset 0, two LODs, a static frame, one animation
// of plain frames and one of compressed frames at half rate.
std::vector<std::uint8_t> racer_file(std::uint32_t racer);

// The ids of the models in racer_pack_file(), in list order.
std::vector<std::int16_t> racer_pack_model_ids();

// A DRAM file: payload word 0 locates the icon group table (tyres 0, smoke 1, shadows 2, big font
// 4, small font 5), then from byte 4 the zero-terminated list of the pack's models (one small
// model for each id).
std::vector<std::uint8_t> racer_pack_file(const std::vector<std::int16_t>& model_ids = racer_pack_model_ids());

// A VRAM file in the list layout: a CLUT, a 4-bit page of pictures and a 15-bit picture; the
// palette and two 4-bit pages of the fonts and HUD pictures.
std::vector<std::uint8_t> shared_vram_file();

// The menu's pictures of the 18 tracks (169 x 71 each, on 4-bit pages from VRAM x 0, row 0, in the
// palette of shared_vram_file()), and the menu level whose icon table places them under the icon
// ids the track panel asks for; the level is padded with made-up bytes to `level_size`.
std::vector<std::uint8_t> menu_vram_file();
std::vector<std::uint8_t> menu_level_file(std::size_t level_size);

// A track level's icon header and the icons it lists, to stand at payload offset `at`: the
// minimap's picture (icon 4, 64 x 64, for the map view of track_map_view()) and, with `fire`,
// the flame jets' fire (icon group 10); both pictures lie in shared_vram_file().
struct TrackIcons {
    std::vector<std::uint8_t> bytes;  // from `at` on
    std::uint32_t header = 0;         // payload offset of the header, for the level's word 60
};
TrackIcons track_icons(std::uint32_t at, bool fire);
// The map view of the test level's 4096-unit square onto that picture.
std::array<std::int16_t, 10> track_map_view();

}  // namespace test_disc
