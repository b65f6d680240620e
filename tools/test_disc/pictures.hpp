#pragma once
// Invented pictures for the synthetic disc's fonts and HUD icons, as CLUT indices on 4-bit texture
// pages. The big font's glyphs are rasterised from the Liberation Mono Bold face that the program
// embeds and the small font's are drawn by hand, so that every text the HUD writes can be read on
// a screenshot, each letter as itself; nothing here comes from the game.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/vram_builder.hpp"

namespace test_disc {

// The palette of the font and icon pages (16 colours at VRAM (32, 480)).
namespace ink {
inline constexpr std::uint8_t CLEAR = 0, DARK = 1, WHITE = 2, GREY = 3, RED = 4, DIM_RED = 5, GREEN = 6, DIM_GREEN = 7,
                              BLUE = 8, YELLOW = 9, ORANGE = 10, CYAN = 11, MAGENTA = 12, PURPLE = 13, BROWN = 14,
                              PINK = 15;
}
inline constexpr std::uint16_t PICTURE_CLUT = 2 | 480 << 6;
// The palette's 15-bit colours, for the CLUT rectangle.
support::VramRect picture_clut();

// A picture of CLUT indices (0 transparent), row after row.
struct Picture {
    std::uint32_t w = 0, h = 0;
    std::vector<std::uint8_t> px;
    Picture() = default;
    Picture(std::uint32_t width, std::uint32_t height) : w(width), h(height), px(std::size_t{width} * height, 0) {}
    std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return px[std::size_t{y} * w + x]; }
    void set(std::int32_t x, std::int32_t y, std::uint8_t i) {
        if (x >= 0 && y >= 0 && static_cast<std::uint32_t>(x) < w && static_cast<std::uint32_t>(y) < h)
            px[static_cast<std::size_t>(y) * w + static_cast<std::uint32_t>(x)] = i;
    }
};

// The character each glyph number of the bitmap fonts stands for (64 of them); the numbers no
// character maps to get characters of their own, so that every cell has ink.
std::string_view font_characters();

// Glyph `c` of a font: 16 x 16 for the big one, 8 x 8 for the small one; grey ink with a dark
// shadow one pixel down and right, the caps standing on the same row in every glyph.
Picture glyph(char c, bool big);

// `text` in the big or small font, ink `fill` with a dark shadow, one blank column between glyphs.
Picture text_picture(std::string_view text, bool big, std::uint8_t fill);

// A rounded plate of `w` x `h` in colour `fill` with a dark rim and `label` centred on it in
// the big font (the small one when the big does not fit).
Picture badge(std::uint32_t w, std::uint32_t h, std::uint8_t fill, std::string_view label);

// A 4-bit texture page of 256 x 256 indices.
struct Page {
    std::vector<std::uint8_t> idx = std::vector<std::uint8_t>(256 * 256, 0);
    void put(const Picture& p, std::uint32_t u, std::uint32_t v);
    // The page's rows 0 to `rows` - 1 as a VRAM rectangle at (x, y).
    support::VramRect rect(std::int16_t x, std::int16_t y, std::uint32_t rows) const;
};

}  // namespace test_disc
