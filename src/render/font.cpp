/*
 * Packs a font's icon cells into a single-row RGBA atlas, then places text on it and recolours it.
 * `build_font_atlas` fixes the contract the others rely on: a glyph's position in the atlas list
 * is the number `glyph_index` returns, so the order of icons and drawn glyphs must match that
 * table. `layout_text` joins the two, turning characters into glyphs with horizontal positions,
 * and `tint_atlas` works on the finished pixels using the same cell rectangles. Nothing is kept
 * between calls; the atlas is the only thing passed along.
 */
#include "render/font.hpp"

#include <algorithm>
#include <span>

#include "loader/texture.hpp"
#include "util/unicode.hpp"

namespace render::font {

namespace {

// The small font's glyphs 57 to 63, drawn by us: "#" fill, "o" outline, "." transparent.
struct Drawn {
    // Rows within one glyph must be equally long: the width is read from row 0 and the other rows
    // are indexed with it unchecked.
    std::array<std::string_view, 8> rows;
};
// The order is fixed by `glyph_index`: entry 0 becomes glyph 57 (#), followed by ( ) [ ] " and ;
// as 58 to 63.
constexpr std::array<Drawn, 7> drawn_glyphs{{
    {{"..ooooooo...", "ooo##o##ooo.", "o#########o.", "ooo##o##ooo.", "o#########o.", "ooo##o##ooo.", "..ooooooo...",
      "............"}},
    {{".oooo.", "oo##o.", "o##oo.", "o##o..", "o##oo.", "oo##o.", ".oooo.", "......"}},
    {{"oooo..", "o##oo.", "oo##o.", ".o##o.", "oo##o.", "o##oo.", "oooo..", "......"}},
    {{"ooooo.", "o###o.", "o#oo..", "o#o...", "o#oo..", "o###o.", "ooooo.", "......"}},
    {{"ooooo.", "o###o.", ".oo#o.", "..o#o.", ".oo#o.", "o###o.", "ooooo.", "......"}},
    {{"ooooooooo.", "o###o###o.", "oo##oo##o.", ".o##oo##o.", ".oooooooo.", "..........", "..........",
      ".........."}},
    {{"......", "......", "ooooo.", "o###o.", "ooooo.", "o###o.", "oo##o.", ".oooo."}},
}};
constexpr std::uint32_t drawn_rows = 8;
constexpr std::array<std::uint8_t, 4> fill_colour{132, 132, 132, 255};
constexpr std::array<std::uint8_t, 4> outline_colour{0, 0, 8, 255};

// Corners are inclusive and the difference wraps at 8 bits: 0 to 15 gives 16, and 250 to 5 gives
// 12. The result is 1 to 256, never 0.
std::uint32_t cell_size(std::uint8_t from, std::uint8_t to) { return static_cast<std::uint8_t>(to - from) + 1u; }

}  // namespace

// Works in two passes: the first sums widths and takes the tallest cell so the pixel buffer can be
// allocated once, the second copies texels while `x` walks along the same widths. Both passes must
// visit the same cells in the same order.
std::optional<FontAtlas> build_font_atlas(bool small, const std::vector<loader::icon::IconGroup>& groups,
                                          const loader::vram::Vram& vram) {
    const std::int16_t id = small ? SMALL_GROUP : BIG_GROUP;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == id; });
    // Only the first group with the id counts: if it is empty the result is none, even if a later
    // group shares the id.
    if (group == groups.end() || group->icons.empty()) return std::nullopt;
    const auto& icons = group->icons;
    // The drawn glyphs are appended only after exactly 57 icons, since only then do they land on
    // indices 57 to 63.
    const bool with_drawn = small && icons.size() == 57;

    FontAtlas atlas;
    atlas.is_small = small;
    for (const auto& icon : icons) {
        const auto& uv = icon.placement.uv;
        atlas.width += cell_size(uv[0][0], uv[1][0]);
        atlas.height = std::max(atlas.height, cell_size(uv[0][1], uv[2][1]));
    }
    if (with_drawn) {
        for (const Drawn& d : drawn_glyphs) atlas.width += static_cast<std::uint32_t>(d.rows[0].size());
        // The drawn glyphs are 8 rows high: a shorter atlas grows to hold them whole.
        atlas.height = std::max(atlas.height, drawn_rows);
    }
    atlas.pixels.assign(std::size_t{atlas.width} * atlas.height * 4, 0);

    std::uint32_t x = 0;
    for (const auto& icon : icons) {
        const auto& p = icon.placement;
        const std::uint32_t w = cell_size(p.uv[0][0], p.uv[1][0]);
        const std::uint32_t h = cell_size(p.uv[0][1], p.uv[2][1]);
        std::optional<std::uint32_t> first, last;
        for (std::uint32_t r = 0; r < h; ++r) {
            for (std::uint32_t c = 0; c < w; ++c) {
                // Texture coordinates wrap within a byte, matching the wrapped width from
                // `cell_size`.
                const auto u = static_cast<std::uint8_t>(p.uv[0][0] + c);
                const auto v = static_cast<std::uint8_t>(p.uv[0][1] + r);
                auto t = loader::texture::sample_texel(vram, p.clut, p.tpage, u, v);
                if (!t || t->kind == loader::texture::TexelKind::Transparent) continue;
                std::uint8_t* px = &atlas.pixels[(std::size_t{r} * atlas.width + x + c) * 4];
                px[0] = t->r;
                px[1] = t->g;
                px[2] = t->b;
                px[3] = 255;
                // Ink bounds are taken over all rows, so the leftmost and rightmost inked columns
                // may come from different rows.
                first = std::min(first.value_or(c), c);
                last = std::max(last.value_or(c), c);
            }
        }
        // A cell without ink counts as fully inked, left 0 and right w, so it still takes up its
        // whole width in a line.
        atlas.glyphs.push_back({first ? *first : 0, first ? *last + 1 : w, x, w, h});
        x += w;
    }
    if (with_drawn) {
        for (const Drawn& d : drawn_glyphs) {
            const auto w = static_cast<std::uint32_t>(d.rows[0].size());
            std::optional<std::uint32_t> first, last;
            for (std::uint32_t r = 0; r < drawn_rows; ++r)
                for (std::uint32_t c = 0; c < w; ++c) {
                    const char k = d.rows[r][c];
                    if (k == '.') continue;
                    const auto& colour = k == '#' ? fill_colour : outline_colour;
                    std::copy(colour.begin(), colour.end(), &atlas.pixels[(std::size_t{r} * atlas.width + x + c) * 4]);
                    first = std::min(first.value_or(c), c);
                    last = std::max(last.value_or(c), c);
                }
            atlas.glyphs.push_back({first ? *first : 0, first ? *last + 1 : w, x, w, drawn_rows});
            x += w;
        }
    }
    // Glyphs 0 to 9 are the digits. Giving them all the widest ink keeps changing numbers from
    // shifting sideways.
    for (std::size_t g = 0; g < atlas.glyphs.size() && g < 10; ++g)
        atlas.digit_width = std::max(atlas.digit_width, atlas.glyphs[g].ink());
    return atlas;
}

// Indices 40 and 49 to 56 have no character here. The result can exceed a given atlas, so the
// caller must compare it with the glyph count.
std::optional<std::uint32_t> glyph_index(char32_t c) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if (c >= U'0' && c <= U'9') return static_cast<std::uint32_t>(c - U'0');
    if (c >= U'A' && c <= U'Z') return static_cast<std::uint32_t>(c - U'A' + 10);
    switch (c) {
        case U'\'': return 36;
        case U'!': return 37;
        case U':': return 38;
        case U',': return 39;
        case U'=': return 41;
        case U'-': return 42;
        case U'%': return 43;
        case U'.': return 44;
        case U'+': return 45;
        case U'?': return 46;
        case U'_': return 47;
        case U'/': return 48;
        case U'#': return 57;
        case U'(': return 58;
        case U')': return 59;
        case U'[': return 60;
        case U']': return 61;
        case U'"': return 62;
        case U';': return 63;
        default: return std::nullopt;
    }
}

TextLayout layout_text(const FontAtlas& atlas, std::string_view text) {
    TextLayout out;
    out.line_height = atlas.is_small ? SMALL_LINE_HEIGHT : BIG_LINE_HEIGHT;
    const std::uint32_t space = atlas.is_small ? 6 : 8;
    const auto count = static_cast<std::uint32_t>(atlas.glyphs.size());
    const std::string lossy = util::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    const std::u32string chars = util::decode_utf8(lossy).value_or(std::u32string{});
    std::uint32_t pen = 0;
    for (char32_t c : chars) {
        if (c == U' ') {
            // A space moves only the pen, so trailing spaces add nothing to the line width.
            pen += space;
            continue;
        }
        std::optional<std::uint32_t> g = glyph_index(c);
        if (!g || *g >= count) {
            if (count <= 46) continue;
            g = 46;
        }
        const Glyph& glyph = atlas.glyphs[*g];
        const bool digit = c >= U'0' && c <= U'9';
        // With a digit width of 7, a digit with 4 columns of ink advances 7 and starts at pen + 1,
        // as (7 - 4) / 2 rounds down.
        const std::uint32_t advance = digit ? atlas.digit_width : glyph.ink();
        // The digit width is the widest digit ink, so the centring never goes negative.
        out.glyphs.push_back({glyph, pen + (advance - std::min(advance, glyph.ink())) / 2});
        // The width leaves out the one-pixel gap after the last glyph. Inks of 6 and 5 give a
        // width of 6, then 7 + 5 = 12.
        out.width = pen + advance;
        pen += advance + 1;
    }
    return out;
}

std::vector<std::uint8_t> tint_atlas(const FontAtlas& atlas, Rgb top, Rgb bottom) {
    std::vector<std::uint8_t> out = atlas.pixels;
    for (const Glyph& g : atlas.glyphs) {
        const std::uint32_t h = g.height;
        // The gradient runs over each glyph's own height, not the atlas height. A height of 0
        // skips the loop, which also avoids dividing by zero below.
        for (std::uint32_t i = 0; i < h && i < atlas.height; ++i) {
            std::array<std::uint32_t, 3> c{};
            // Row 0 is exactly `top`, but the last row stops one step short of `bottom`: with h =
            // 8, from 128 to 0, row 7 gets 16.
            for (int k = 0; k < 3; ++k) c[k] = ((h - i) * top[k] + i * bottom[k]) / h;
            for (std::uint32_t x = g.x; x < g.x + g.width && x < atlas.width; ++x) {
                std::uint8_t* px = &out[(std::size_t{i} * atlas.width + x) * 4];
                // Alpha is left alone, so transparent pixels stay transparent. A channel of 132
                // with c = 255 works out at 262 and is capped at 255.
                for (int k = 0; k < 3; ++k) px[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, px[k] * c[k] / 128));
            }
        }
    }
    return out;
}

}  // namespace render::font
