/*
 * Checks the texture atlas against a small test VRAM: which texels a fill mode keeps, whether
 * whole pages agree with the single-texel sampler, how pages are laid out, and what happens at the
 * page limit. Page 0 is plain white and keyed pages follow from 1, so the number place() returns
 * also locates the page in the final image. into_image() consumes the atlas, so every placement
 * has to come before it.
 */
#include "render/atlas.hpp"

#include <gtest/gtest.h>

#include <array>

#include "support/scene_level.hpp"
#include "loader/texture.hpp"

namespace {

using render::mesh::atlas::Atlas;
using render::mesh::atlas::AtlasImage;
using render::mesh::atlas::PageKey;

// Rows are stored top to bottom at 4 bytes a texel. There is no bounds check, so x and y must lie
// inside the image.
std::array<std::uint8_t, 4> texel(const AtlasImage& img, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * img.width + x) * 4;
    return {img.rgba[at], img.rgba[at + 1], img.rgba[at + 2], img.rgba[at + 3]};
}

using Rgba = std::array<std::uint8_t, 4>;
constexpr Rgba CLEAR{0, 0, 0, 0};
constexpr Rgba WHITE{255, 255, 255, 255};
constexpr Rgba GREEN{0, 255, 0, 255};

TEST(Atlas, AnUnusedAtlasIsOneWhitePage) {
    const auto vram = support::scene_vram();
    const AtlasImage img = Atlas(vram).into_image();
    ASSERT_EQ(img.width, 256u);
    ASSERT_EQ(img.height, 256u);
    EXPECT_EQ(texel(img, 0, 0), WHITE);
    EXPECT_EQ(texel(img, 255, 255), WHITE);
}

TEST(Atlas, FillsSplitOpaqueFromSemiTransparentTexels) {
    // Columns of every page: transparent, white, semi-transparent red, green.
    struct Case {
        std::uint8_t fill, alpha;
        std::array<Rgba, 4> columns;
    };
    // Fill 0 keeps opaque and semi-transparent texels at alpha 255, fill 1 keeps just the opaque
    // ones, and fill 2 just the semi-transparent ones at the key's own alpha.
    const Case cases[] = {
        {0, 0, {CLEAR, WHITE, Rgba{255, 0, 0, 255}, GREEN}},
        {1, 0, {CLEAR, WHITE, CLEAR, GREEN}},
        {2, 128, {CLEAR, CLEAR, Rgba{255, 0, 0, 128}, CLEAR}},
    };
    const auto vram = support::scene_vram();
    for (const std::uint16_t tpage : {support::TPAGE_4BIT, support::TPAGE_8BIT, support::TPAGE_15BIT}) {
        // A fresh atlas for each colour mode makes the numbering start at 1 again.
        Atlas atlas(vram);
        std::array<std::uint32_t, 3> pages{};
        for (std::size_t c = 0; c < 3; ++c) pages[c] = atlas.place(support::SCENE_CLUT, tpage, cases[c].fill, cases[c].alpha);
        EXPECT_EQ(pages, (std::array<std::uint32_t, 3>{1, 2, 3})) << "one page per key";
        EXPECT_EQ(atlas.place(support::SCENE_CLUT, tpage, 1, 0), 2u) << "a key seen before keeps its page";
        const AtlasImage img = std::move(atlas).into_image();
        EXPECT_EQ(img.width, 1024u);
        for (std::size_t c = 0; c < 3; ++c) {
            for (std::uint32_t col = 0; col < 4; ++col) {
                // Columns are 64 texels wide, so + 7 lands inside one: page 2, column 3 is read at
                // x = 512 + 192 + 7 = 711.
                EXPECT_EQ(texel(img, pages[c] * 256 + col * 64 + 7, 200), cases[c].columns[col])
                    << "tpage " << tpage << " fill " << int(cases[c].fill) << " column " << col;
            }
        }
    }
}

TEST(Atlas, PagesMatchTheTexelSamplerEvenWhereItFails) {
    auto vram = support::scene_vram();
    // Noise over the pages and the CLUT rows, so that every colour mode reads varied words.
    std::uint32_t seed = 12345;
    for (auto& t : vram.texels) {
        // Unsigned arithmetic wraps at 2^32 and the seed is fixed, so each run reads the same
        // noise.
        seed = seed * 1103515245u + 12345u;
        t = static_cast<std::uint16_t>(seed >> 9);
    }
    const PageKey keys[] = {
        {support::SCENE_CLUT, support::TPAGE_4BIT, 0, 0},
        {support::SCENE_CLUT, support::TPAGE_8BIT, 1, 0},
        {static_cast<std::uint16_t>(63 | (7 << 6)), 15 | (1 << 7), 2, 77},  // palette past column 1023
        {0x8000 | support::SCENE_CLUT, support::TPAGE_4BIT, 0, 0},         // CLUT bit 15
        {0, 15 | (2 << 7) | 16, 0, 0},                                     // texels past column 1023
        {support::SCENE_CLUT, 3 << 7, 0, 0},                               // reserved mode
    };
    std::vector<std::uint8_t> page(render::mesh::atlas::PAGE_BYTES);
    for (const auto& key : keys) {
        // The buffer is reused between keys, so clear texels must be written too; bytes left from
        // the previous key would count as mismatches.
        render::mesh::atlas::fill_page(vram, key, page.data());
        std::size_t mismatches = 0;
        for (std::uint32_t v = 0; v < 256; ++v) {
            for (std::uint32_t u = 0; u < 256; ++u) {
                // Stays clear when the sampler returns nothing, when the texel is transparent, and
                // when the fill mode drops its kind.
                Rgba want = CLEAR;
                const auto s = loader::texture::sample_texel(vram, key.clut, key.tpage, static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(v));
                if (s && s->kind != loader::texture::TexelKind::Transparent) {
                    const bool semi = s->kind == loader::texture::TexelKind::SemiTransparent;
                    if (key.fill == 0 || (key.fill == 1 && !semi)) want = {s->r, s->g, s->b, 255};
                    if (key.fill == 2 && semi) want = {s->r, s->g, s->b, key.alpha};
                }
                const std::size_t at = (std::size_t{v} * 256 + u) * 4;
                if (Rgba{page[at], page[at + 1], page[at + 2], page[at + 3]} != want) ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0u) << "clut " << key.clut << " tpage " << key.tpage;
    }
}

TEST(Atlas, TheSeventeenthPageStartsASecondRow) {
    const auto vram = support::scene_vram();
    Atlas atlas(vram);
    std::uint32_t last = 0;
    // Only the alpha differs, which is enough to make 16 separate keys; the last one has alpha 15.
    for (std::uint16_t k = 0; k < 16; ++k) last = atlas.place(support::SCENE_CLUT, support::TPAGE_15BIT, 2, static_cast<std::uint8_t>(k));
    EXPECT_EQ(last, 16u);
    const AtlasImage img = std::move(atlas).into_image();
    EXPECT_EQ(img.width, 4096u);
    EXPECT_EQ(img.height, 512u);
    // Page 16's semi-transparent red column at its row's start; the rest of that row is empty.
    EXPECT_EQ(texel(img, 130, 256 + 5), (Rgba{255, 0, 0, 15}));
    // An unused slot is clear, not white like page 0.
    EXPECT_EQ(texel(img, 256 + 130, 256 + 5), CLEAR);
}

TEST(Atlas, PastThePageLimitPlacementsDrawUntextured) {
    const auto vram = support::scene_vram();
    // The limit of 2 includes the white page, so one key fits; later keys get page 0 and are
    // counted as refused.
    Atlas atlas(vram, 2);
    EXPECT_EQ(atlas.place(support::SCENE_CLUT, support::TPAGE_4BIT, 0, 0), 1u);
    EXPECT_EQ(atlas.place(support::SCENE_CLUT, support::TPAGE_8BIT, 0, 0), 0u);
    EXPECT_EQ(atlas.place(support::SCENE_CLUT, support::TPAGE_15BIT, 0, 0), 0u);
    EXPECT_EQ(atlas.refused(), 2u);
    EXPECT_EQ(atlas.page_count(), 2u);

    struct Limit {
        std::uint32_t side, pages;
    };
    // A side of 4096 holds 16 x 16 pages of 256. A side of 2048 fits 8 across, less than a full
    // row of 16, so the limit is 8 and not 64. Even a side below 256 gives 1.
    for (const auto [side, pages] : {Limit{16384, 256}, Limit{4096, 256}, Limit{2048, 8}, Limit{300, 1}, Limit{100, 1}}) {
        EXPECT_EQ(render::mesh::atlas::page_limit(side), pages) << side;
    }
}

}  // namespace
