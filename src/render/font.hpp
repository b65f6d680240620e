#pragma once
// The game's bitmap fonts: atlases of glyph cells cut from the racer pack's icon groups 4 (big)
// and 5 (small), the character table, the placing of a string's glyphs on a line, and the atlas
// tinted top to bottom with two colours.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "loader/icon.hpp"
#include "loader/vram.hpp"

namespace render::font {

struct Glyph {
    std::uint32_t left = 0;   // first inked column of the cell
    std::uint32_t right = 0;  // one past the last inked column
    std::uint32_t x = 0;      // the cell's left edge in the atlas
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t ink() const { return right - left; }
    bool operator==(const Glyph&) const = default;
};

struct FontAtlas {
    std::vector<Glyph> glyphs;
    std::vector<std::uint8_t> pixels;  // RGBA, rows from the top, width x height x 4
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t digit_width = 0;
    bool is_small = false;
};

struct PlacedGlyph {
    Glyph glyph;
    std::uint32_t pos = 0;  // font pixels: where the first inked column stands
    bool operator==(const PlacedGlyph&) const = default;
};

struct TextLayout {
    std::vector<PlacedGlyph> glyphs;
    std::uint32_t width = 0;
    std::uint32_t line_height = 0;
};

inline constexpr std::int16_t BIG_GROUP = 4;
inline constexpr std::int16_t SMALL_GROUP = 5;
inline constexpr std::uint32_t BIG_LINE_HEIGHT = 16;
inline constexpr std::uint32_t SMALL_LINE_HEIGHT = 8;

// The atlas of the first group with the font's id; none when there is none or it is empty.
std::optional<FontAtlas> build_font_atlas(bool small, const std::vector<loader::icon::IconGroup>& groups,
                                          const loader::vram::Vram& vram);

// The glyph of a character (lower-case ASCII letters folded to capitals); none for the rest.
std::optional<std::uint32_t> glyph_index(char32_t c);

// The string's glyphs on one line. Characters without a glyph are skipped in fonts of at most 46
// glyphs and drawn as "?" in larger ones; invalid UTF-8 counts as such characters.
TextLayout layout_text(const FontAtlas& atlas, std::string_view text);

// A copy of the atlas pixels with every glyph cell's rows tinted from `top` (row 0) towards
// `bottom`: channel v becomes min(255, v x c / 128) with c the row's colour; 128 keeps a channel.
using Rgb = std::array<std::uint8_t, 3>;
std::vector<std::uint8_t> tint_atlas(const FontAtlas& atlas, Rgb top, Rgb bottom);

}  // namespace render::font
