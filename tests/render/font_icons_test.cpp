#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "render/font.hpp"
#include "render/hud_icons.hpp"

namespace {

using loader::icon::Icon;
using loader::icon::IconGroup;
using render::font::FontAtlas;
using render::font::Glyph;

constexpr std::uint16_t DIRECT = 2 << 7;  // 15-bit texels, page at (0, 0): (u, v) is the VRAM texel
constexpr std::uint16_t WHITE = 0x7FFF, GREY = 0x4210;  // GREY: 16 per channel, 132 widened

// An icon whose cell is w x h at (u, v).
Icon icon(std::uint8_t u, std::uint8_t v, std::uint8_t w, std::uint8_t h, std::uint32_t id = 0) {
    Icon i;
    i.id = id;
    i.placement.uv = {{{u, v}, {std::uint8_t(u + w - 1), v}, {u, std::uint8_t(v + h - 1)}, {std::uint8_t(u + w - 1), std::uint8_t(v + h - 1)}}};
    i.placement.tpage = DIRECT;
    return i;
}

// A VRAM with the rectangle (x, y, w, h) filled with `c`.
void fill(loader::vram::Vram& v, int x, int y, int w, int h, std::uint16_t c) {
    for (int r = y; r < y + h; ++r)
        for (int k = x; k < x + w; ++k) v.texels[r * loader::vram::WIDTH + k] = c;
}

// n glyph icons, 6 wide and `h` high, each inked in columns 1..3 (digits 0-9 in 1..4).
std::vector<IconGroup> font_group(std::int16_t id, int n, std::uint8_t h, loader::vram::Vram& vram) {
    IconGroup g;
    g.id = id;
    for (int i = 0; i < n; ++i) {
        const auto u = static_cast<std::uint8_t>((i * 6) % 240), v = static_cast<std::uint8_t>((i * 6) / 240 * 16);
        g.icons.push_back(icon(u, v, 6, h));
        fill(vram, u + 1, v, i < 10 && i % 2 == 0 ? 4 : 3, h, GREY);
    }
    return {IconGroup{"other", 9, {}}, g};
}

TEST(FontAtlas, CellsInkAndTheDrawnGlyphs) {
    struct Case {
        bool small;
        int icons;
        std::uint8_t height;
        std::size_t glyphs;
        std::uint32_t width, atlas_height;
    };
    for (const Case& c : {Case{false, 46, 16, 46, 276, 16}, Case{true, 56, 8, 56, 336, 8}, Case{true, 57, 8, 64, 394, 8},
                          Case{true, 58, 8, 58, 348, 8}, Case{true, 57, 6, 64, 394, 8}}) {
        SCOPED_TRACE(testing::Message() << c.icons << " icons, " << int(c.height) << " rows");
        loader::vram::Vram vram;
        auto groups = font_group(c.small ? 5 : 4, c.icons, c.height, vram);
        auto atlas = render::font::build_font_atlas(c.small, groups, vram);
        ASSERT_TRUE(atlas.has_value());
        EXPECT_EQ(atlas->glyphs.size(), c.glyphs);
        EXPECT_EQ(atlas->width, c.width);
        EXPECT_EQ(atlas->height, c.atlas_height);
        EXPECT_EQ(atlas->glyphs[0], (Glyph{1, 5, 0, 6, c.height}));
        EXPECT_EQ(atlas->glyphs[1], (Glyph{1, 4, 6, 6, c.height}));
        EXPECT_EQ(atlas->digit_width, 4u);
        EXPECT_EQ(atlas->pixels[(1) * 4 + 3], 255);  // ink of glyph 0, row 0
        EXPECT_EQ(atlas->pixels[(0) * 4 + 3], 0);
        if (c.glyphs == 64) {
            // "#" is 12 wide with ink in 0..10; its row 2 starts with an outline pixel, then fill.
            const Glyph& hash = atlas->glyphs[57];
            EXPECT_EQ(hash, (Glyph{0, 11, 6u * 57, 12, 8}));
            const std::uint8_t* px = &atlas->pixels[(2 * atlas->width + hash.x) * 4];
            EXPECT_EQ(std::vector<int>(px, px + 8), (std::vector<int>{0, 0, 8, 255, 132, 132, 132, 255}));
            EXPECT_EQ(atlas->glyphs[63], (Glyph{0, 5, hash.x + 46, 6, 8}));
        }
    }
    loader::vram::Vram vram;
    EXPECT_FALSE(render::font::build_font_atlas(true, font_group(4, 10, 8, vram), vram).has_value());
    EXPECT_FALSE(render::font::build_font_atlas(false, {IconGroup{"big", 4, {}}}, vram).has_value());
}

TEST(FontLayout, DigitsCentreLettersFoldAndMissingCharactersFallBack) {
    loader::vram::Vram vram;
    auto big = *render::font::build_font_atlas(false, font_group(4, 48, 16, vram), vram);
    auto small = *render::font::build_font_atlas(false, font_group(4, 46, 16, vram), vram);
    // A (glyph 10, ink 3) at 0; the pen moves to 4; 1 (ink 3) centred in a cell of 4: at 4 + 0.
    auto l = render::font::layout_text(big, "A1");
    ASSERT_EQ(l.glyphs.size(), 2u);
    EXPECT_EQ(l.glyphs[0].pos, 0u);
    EXPECT_EQ(l.glyphs[1].pos, 4u);
    EXPECT_EQ(l.width, 8u);
    EXPECT_EQ(l.line_height, 16u);
    // Lower case draws as upper case; spaces advance 8 (big) and count only before ink.
    auto a = render::font::layout_text(big, " a  ");
    EXPECT_EQ(a.glyphs[0].glyph, big.glyphs[10]);
    EXPECT_EQ(a.glyphs[0].pos, 8u);
    EXPECT_EQ(a.width, 11u);
    // Without a glyph: "?" (46) in a font of 47 or more, skipped in one of 46; line feeds too.
    auto q = render::font::layout_text(big, "\xc3\xa9\n");
    ASSERT_EQ(q.glyphs.size(), 2u);
    EXPECT_EQ(q.glyphs[0].glyph, big.glyphs[46]);
    EXPECT_TRUE(render::font::layout_text(small, "\xc3\xa9\n\xff").glyphs.empty());
    EXPECT_EQ(render::font::layout_text(small, "   ").width, 0u);
    EXPECT_EQ(render::font::glyph_index(U'#'), 57u);
    EXPECT_EQ(render::font::glyph_index(U';'), 63u);
    EXPECT_FALSE(render::font::glyph_index(U'<').has_value());
}

TEST(FontTint, RowsBlendFromTopTowardsBottom) {
    loader::vram::Vram vram;
    auto groups = font_group(4, 2, 16, vram);
    auto atlas = *render::font::build_font_atlas(false, groups, vram);
    // Make one texel of row 15 and one of row 0 mid-grey (128) to read the row colours directly.
    for (std::uint32_t row : {0u, 15u})
        std::fill_n(&atlas.pixels[(row * atlas.width + 1) * 4], 3, std::uint8_t{128});
    auto t = render::font::tint_atlas(atlas, {255, 0, 0}, {0, 0, 255});
    EXPECT_EQ(std::vector<int>(&t[(0 * atlas.width + 1) * 4], &t[(0 * atlas.width + 1) * 4 + 4]),
              (std::vector<int>{255, 0, 0, 255}));
    EXPECT_EQ(std::vector<int>(&t[(15 * atlas.width + 1) * 4], &t[(15 * atlas.width + 1) * 4 + 4]),
              (std::vector<int>{15, 0, 239, 255}));
    // 128 keeps the colours; 255 nearly doubles them, capped.
    EXPECT_EQ(render::font::tint_atlas(atlas, {128, 128, 128}, {128, 128, 128}), atlas.pixels);
    auto bright = render::font::tint_atlas(atlas, {255, 255, 255}, {255, 255, 255});
    EXPECT_EQ(bright[(1 * atlas.width + 1) * 4], 255);
}

TEST(IconStrip, CellsBlendAndIds) {
    loader::vram::Vram vram;
    fill(vram, 0, 0, 4, 4, WHITE);
    vram.texels[0] = 0x8000 | WHITE;  // semi-transparent white
    vram.texels[1] = 0x8000;           // semi-transparent black: not transparent
    vram.texels[4] = WHITE;            // right of the icon: shows in a wider cell
    Icon a = icon(0, 0, 4, 4, 7);
    auto px = [](const render::hud_icons::IconImage& img, std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = &img.pixels[(y * img.width + x) * 4];
        return std::vector<int>(p, p + 4);
    };
    auto blended = render::hud_icons::icon_strip({a, std::nullopt, a}, vram, 5, 4, true);
    EXPECT_EQ(blended.height, 12u);
    EXPECT_EQ(px(blended, 0, 0), (std::vector<int>{143, 143, 143, 200}));
    EXPECT_EQ(px(blended, 1, 0), (std::vector<int>{0, 0, 0, 200}));
    EXPECT_EQ(px(blended, 4, 0), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(px(blended, 0, 5), (std::vector<int>{0, 0, 0, 0}));  // the empty cell
    EXPECT_EQ(px(blended, 0, 8), (std::vector<int>{143, 143, 143, 200}));
    auto plain = render::hud_icons::icon_strip({a}, vram, 4, 4, false);
    EXPECT_EQ(px(plain, 0, 0), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(px(plain, 1, 0), (std::vector<int>{0, 0, 0, 255}));
    EXPECT_EQ(render::hud_icons::icon_strip({}, vram, 4, 4, false).pixels.size(), 0u);
    // By ids: an unknown id leaves its band empty; of two icons with one id the first is used.
    Icon b = icon(8, 8, 4, 4, 7);
    auto ids = render::hud_icons::icon_strip_by_ids({a, b}, vram, {9, 7}, 4, 4);
    EXPECT_EQ(px(ids, 2, 2), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(px(ids, 2, 6), (std::vector<int>{255, 255, 255, 255}));
}

TEST(PackModels, TakingMovesTheLastIntoThePlace) {
    struct M {
        std::int16_t id;
    };
    auto ids = [](const std::vector<M>& ms) {
        std::vector<int> out;
        for (auto& m : ms) out.push_back(m.id);
        return out;
    };
    std::vector<M> list{{71}, {70}, {86}};
    ASSERT_TRUE(render::take_pack_model(list, 70).has_value());
    EXPECT_EQ(ids(list), (std::vector<int>{71, 86}));
    list = {{71}, {70}, {86}};
    EXPECT_EQ(render::take_pack_model(list, 71)->id, 71);
    EXPECT_EQ(ids(list), (std::vector<int>{86, 70}));
    auto missing = render::take_pack_model(list, 54);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "the pack has no model 54");
}

}  // namespace
