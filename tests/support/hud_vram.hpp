#pragma once
// A VRAM and racer-pack icon list for HUD pictures: a 4-bit CLUT with transparent, opaque,
// semi-transparent and near-black entries, and icons on 64 x 64 cells of four texture pages,
// each cell painted with one CLUT entry, its first texel semi-transparent and its second
// transparent.
#include <cstdint>
#include <string>
#include <vector>

#include "loader/icon.hpp"
#include "loader/vram.hpp"

namespace support {

// CLUT entries.
inline constexpr std::uint8_t CLEAR = 0, RED = 1, GREEN = 2, BLUE = 3, WHITE = 4, SEMI = 5, DARK = 6;
// Their 15-bit texels.
inline constexpr std::uint16_t CLUT_TEXELS[7] = {0, 0x001F, 0x03E0, 0x7C00, 0x7FFF, 0x8000 | 0x4210, 0x0421};

struct HudVram {
    loader::vram::Vram vram;
    static constexpr std::uint16_t CLUT = 480 << 6;  // at (0, 480)
    // 4-bit page `page` (0-3) at VRAM x 512 + 64 page.
    static std::uint16_t tpage(std::uint32_t page) { return static_cast<std::uint16_t>(8 + page); }

    HudVram();
    // Sets texels (u..u+w, v..v+h) of a page to CLUT entry `index`.
    void paint(std::uint32_t page, std::uint32_t u, std::uint32_t v, std::uint32_t w, std::uint32_t h,
               std::uint8_t index);
    // An icon w x h at (u, v) of a page, its right corner at u + w and its bottom at v + h.
    static loader::icon::Icon icon(std::uint32_t id, std::string name, std::uint32_t page, std::uint32_t u,
                                   std::uint32_t v, std::uint32_t w, std::uint32_t h);
};

// The colour index cell k is painted with.
inline std::uint8_t cell_colour(std::uint32_t k) { return static_cast<std::uint8_t>(1 + k % 4); }

// Icons 5-16, 20-23, 32-55 (cell k of the list in order, cells of 48 x 48 at most), the four lamp
// names, and icon 66 (the digit strip: digits d drawn as a solid 7 x 7 block in columns
// 35 + 7d.., rows 7.., except digit 1, whose block is semi-transparent).
std::vector<loader::icon::Icon> hud_icons(HudVram& v);

}  // namespace support
