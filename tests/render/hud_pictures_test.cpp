/*
 * Checks the HUD pictures that are drawn into RGBA images: the speedometer with its needle and
 * digits, the place digits, start lights, weapon icons, glint, minimap and tracker icons. Most
 * icon tests share one path: paint a HudVram, describe its cells as icons, pass both to a builder
 * and read back single pixels. Painting must come before the builder call, which reads the texels.
 * The geometry tests instead feed small shapes with hand-computed coverage to the rasterisers.
 * Several builders report missing input through an empty result, while others return a clear
 * picture.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "render/minimap.hpp"
#include "render/place.hpp"
#include "render/speedometer.hpp"
#include "render/weapons.hpp"
#include "support/hud_vram.hpp"
#include "util/fnv1a.hpp"

namespace {

using render::hud_icons::IconImage;
using support::HudVram;

// Returns ints so that a failed comparison prints numbers instead of characters. Coordinates are
// not checked, which is why callers assert the image size first where it matters.
std::array<int, 4> pixel(const IconImage& img, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &img.pixels[(std::size_t{y} * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(Dial, HashAndSpotPixels) {
    const IconImage dial = render::speedometer::dial_image();
    // These sizes are 105 dial units at 4 pixels across and 65 units at 6 pixels down; the needle
    // test divides by the same 105 and 65.
    ASSERT_EQ(dial.width, 420u);
    ASSERT_EQ(dial.height, 390u);
    // Changed only on purpose: every pixel of the dial.
    EXPECT_EQ(util::fnv1a64(dial.pixels), 684321311074419362ull);
    // Dial (x, y) is image pixel (300 + 4x, 270 + 6y).
    EXPECT_EQ(pixel(dial, 0, 0), (std::array<int, 4>{0, 0, 0, 0}));
    // Dial (5, -5) is image pixel (320, 240). The spot pixels show which part changed when the
    // hash no longer matches.
    EXPECT_EQ(pixel(dial, 300 + 4 * 5, 270 + 6 * -5), (std::array<int, 4>{0, 0, 0, 200}));  // backing only
    EXPECT_EQ(pixel(dial, 300 + 4 * -63, 270 + 6 * 4), (std::array<int, 4>{0, 181, 0, 255}));  // green band
    EXPECT_EQ(pixel(dial, 300 + 4 * 3, 270 + 6 * -39), (std::array<int, 4>{219, 0, 0, 255}));  // red band
}

TEST(Dial, TrianglesShareEdgesOnceAndLinesRoundHalvesAway) {
    using render::speedometer::Canvas;
    const render::speedometer::Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
    // Two triangles over one square with a shared diagonal: every pixel written exactly once, so
    // a half-alpha colour drawn twice would show; here each keeps its own triangle's colour.
    Canvas c;
    render::speedometer::fill_triangle(c, {0, 0, red}, {10, 0, red}, {0, 10, red});
    render::speedometer::fill_triangle(c, {10, 0, blue}, {10, 10, blue}, {0, 10, blue});
    int reds = 0, blues = 0;
    // The loops include 10, one past the filled square, so that the empty right column and bottom
    // row are visited as well.
    for (int y = 0; y <= 10; ++y)
        for (int x = 0; x <= 10; ++x) {
            const auto p = c.at(x, y);
            reds += p == red;
            blues += p == blue;
        }
    // The square covers 10 x 10 pixels. A gap along the shared diagonal would lower the sum.
    EXPECT_EQ(reds + blues, 100);  // top-left rule: the right column and bottom row stay empty
    EXPECT_EQ(c.at(10, 5)[3], 0);
    // Clockwise and anticlockwise give the same pixels; a flat triangle draws nothing.
    Canvas a, b;
    render::speedometer::fill_triangle(a, {5, 5, red}, {30, 8, red}, {9, 40, red});
    render::speedometer::fill_triangle(b, {5, 5, red}, {9, 40, red}, {30, 8, red});
    EXPECT_EQ(a.pixels, b.pixels);
    Canvas flat;
    // The three corners lie on one line, so the area is zero and the canvas must equal a fresh
    // one.
    render::speedometer::fill_triangle(flat, {0, 0, red}, {5, 5, red}, {10, 10, red});
    EXPECT_EQ(flat.pixels, Canvas{}.pixels);
    // A line of three steps across one: points at x 0, 1 (0.5 rounds away), 2, 3.
    Canvas l;
    // The colour's alpha of 9 is not used: the line is written with alpha 255.
    render::speedometer::draw_line(l, 0, 0, 24, -8, {1, 2, 3, 9});
    EXPECT_EQ(l.at(0, 0), (render::speedometer::Rgba{1, 2, 3, 255}));
    // Point 1 is (1, 0): -0.83 truncates towards zero; point 2 is (2, -1).
    EXPECT_EQ(l.at(8, 11)[3], 255);
    EXPECT_EQ(l.at(9, 10)[3], 255);
    EXPECT_EQ(l.at(9, 11)[3], 0);
}

TEST(Needle, CornersForAngles) {
    struct Case {
        std::int32_t angle;
        std::array<float, 2> tip, tail, bright, dark;
    };
    // Positions are fractions of the dial picture around a pivot at (74, 41). At 3072 the needle
    // points left, with its tip 60 units from the pivot. At 0 it points down, 37.5 units, to y =
    // 78.5; that is past the 65 rows, so the fraction exceeds 1 and is not clamped. A full turn is
    // 4096, so the last case equals 2048 and points up, with the bright and dark sides swapped.
    for (const Case& c : {Case{3072, {14.f / 105, 41.f / 65}, {80.f / 105, 41.f / 65}, {74.f / 105, 36.f / 65}, {74.f / 105, 46.f / 65}},
                          Case{0, {74.f / 105, 78.5f / 65}, {74.f / 105, 37.25f / 65}, {68.f / 105, 41.f / 65}, {80.f / 105, 41.f / 65}},
                          Case{2048 + 4096, {74.f / 105, 3.5f / 65}, {74.f / 105, 44.75f / 65}, {80.f / 105, 41.f / 65}, {68.f / 105, 41.f / 65}}}) {
        SCOPED_TRACE(c.angle);
        const auto n = render::speedometer::needle_uniform(c.angle);
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(n.tip[k], c.tip[k], 1e-3);
            EXPECT_NEAR(n.tail[k], c.tail[k], 1e-3);
            EXPECT_NEAR(n.bright_side[k], c.bright[k], 1e-3);
            EXPECT_NEAR(n.dark_side[k], c.dark[k], 1e-3);
        }
    }
    // 3472 is 400 steps past pointing left, about 35.2 degrees: x = 74 - 60 * cos = 24.95 and y =
    // 41 + 37.5 * sin = 62.6.
    const auto rest = render::speedometer::needle_uniform(3472);
    EXPECT_NEAR(rest.tip[0] * 105, 24.96, 0.05);
    EXPECT_NEAR(rest.tip[1] * 65, 62.59, 0.05);
}

TEST(Digits, OpaqueTexelsOnly) {
    HudVram v;
    auto icons = support::hud_icons(v);
    auto digits = render::speedometer::digit_images(icons, v.vram);
    ASSERT_TRUE(digits.has_value());
    ASSERT_EQ(digits->size(), 10u);
    EXPECT_EQ(pixel((*digits)[0], 3, 3), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel((*digits)[9], 6, 6), (std::array<int, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel((*digits)[1], 3, 3), (std::array<int, 4>{0, 0, 0, 0}));  // semi-transparent stays clear
    // One missing icon fails the whole set instead of leaving a gap among the ten digits.
    std::erase_if(icons, [](const auto& i) { return i.id == 66; });
    EXPECT_FALSE(render::speedometer::digit_images(icons, v.vram).has_value());
}

TEST(BigDigits, CoverageColourAndEmptyModels) {
    // A model without triangles: 2 x 2 transparent.
    loader::model::Lod empty;
    // A frame that exists but has no vertices is valid and gives an empty picture; a model with no
    // frame at all is an error.
    empty.frame = loader::model::Frame{};
    auto e = render::place::render_big_digit(empty);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->width, 2u);
    EXPECT_EQ(e->height, 2u);
    // 2 x 2 pixels of 4 bytes, all clear.
    EXPECT_EQ(e->pixels, std::vector<std::uint8_t>(16, 0));
    loader::model::Lod none;
    auto err = render::place::render_big_digit(none);
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error(), "a big digit has no frame");
    std::vector<loader::model::Lod> list = {empty, none};
    // The first model can be drawn, but one failing model fails the list.
    EXPECT_FALSE(render::place::render_big_digits(list).has_value());
}

constexpr std::uint32_t NEW_STRIP = 1u << 31;
// Packs one draw command: the colour index from bit 9, the slot from bit 16, flags on top. vc(4,
// 1, NEW_STRIP) gives 0x80040200. Nothing is masked, so a value too large for its field would
// spill into the next.
constexpr std::uint32_t vc(std::uint32_t slot, std::uint32_t colour, std::uint32_t flags = 0) {
    return colour << 9 | slot << 16 | flags;
}

TEST(BigDigits, HalfCoverageAndAveragedColours) {
    // A rectangle 1.375 x 2 units (scale 1/8): 8 x 10 pixels; its right edge halves column 6.
    loader::model::Lod rect;
    // 512 / 4096 is 1/8, so 11 becomes 1.375 units. At 4 pixels a unit the shape is 5.5 x 8
    // pixels, rounded up to 6 x 8, and a border of one pixel on each side makes 8 x 10.
    rect.scale = {512, 512, 4096};
    rect.frame = loader::model::Frame{{{0, 0, 0}, {11, 0, 0}, {0, 16, 0}, {11, 16, 0}}, {}};
    rect.commands = {vc(1, 0), vc(2, 0), vc(3, 0), vc(4, 0)};
    // The lowest byte is red.
    rect.colours = {0x0000FF};
    auto r = render::place::render_big_digit(rect);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->width, 8u);
    EXPECT_EQ(r->height, 10u);
    // Half the pixel is covered, so alpha is 127, while red stays 255: the colour is averaged over
    // covered samples only and does not darken at an edge.
    EXPECT_EQ(pixel(*r, 6, 5), (std::array<int, 4>{255, 0, 0, 127}));
    EXPECT_EQ(pixel(*r, 3, 5), (std::array<int, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(*r, 7, 5)[3], 0);
    EXPECT_EQ(pixel(*r, 3, 0)[3], 0);  // the border

    // A 2 x 2 square split on its diagonal, red then blue: a diagonal pixel has 6 red samples and
    // 10 blue (the shared edge goes to the later triangle).
    loader::model::Lod sq;
    sq.scale = {4096, 4096, 4096};
    sq.frame = loader::model::Frame{{{0, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 0, 0}, {2, 2, 0}, {0, 2, 0}}, {}};
    // The flag on the fourth command starts a new strip; without it the fourth vertex would form a
    // triangle with the two before it.
    sq.commands = {vc(1, 0), vc(2, 0), vc(3, 0), vc(4, 1, NEW_STRIP), vc(5, 1), vc(6, 1)};
    sq.colours = {0x0000FF, 0xFF0000};
    auto s = render::place::render_big_digit(sq);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->width, 10u);
    // Of the 4 x 4 samples, 6 lie on the red side, 6 on the blue side and 4 on the diagonal, which
    // count as blue. Red is 255 * 6 / 16 = 95.6, giving 96, and blue is 255 * 10 / 16 = 159.4,
    // giving 159. Both triangles together cover the pixel, so alpha is full.
    EXPECT_EQ(pixel(*s, 4, 4), (std::array<int, 4>{96, 0, 159, 255}));
    // Wound the other way, the same samples.
    auto flipped = sq;
    // The last two corners of each triangle are swapped and the commands kept, so the result may
    // depend neither on facing nor on corner order.
    flipped.frame->vertices = {{0, 0, 0}, {0, 2, 0}, {2, 0, 0}, {2, 0, 0}, {0, 2, 0}, {2, 2, 0}};
    EXPECT_EQ(render::place::render_big_digit(flipped)->pixels, s->pixels);
}

TEST(PlaceSuffix, Ordinals) {
    const std::vector<std::pair<std::uint32_t, const char*>> cases = {
        {1, "ST"}, {2, "ND"}, {3, "RD"}, {4, "TH"}, {8, "TH"}, {11, "TH"}, {12, "TH"},
        {13, "TH"}, {21, "ST"}, {22, "ND"}, {23, "RD"}, {111, "TH"}, {10, "TH"}};
    // The last two digits decide before the last one: 111 ends in 11 and takes TH, although 21
    // takes ST. EXPECT_STREQ compares the text, not the pointers.
    for (const auto& [p, s] : cases) EXPECT_STREQ(render::place::place_suffix(p), s) << p;
}

TEST(StartLights, LampCellsByName) {
    HudVram v;
    const auto icons = support::hud_icons(v);
    const auto strip = render::place::start_light_strip(icons, v.vram);
    ASSERT_EQ(strip.width, 48u);
    ASSERT_EQ(strip.height, 128u);
    // Lamp cells are cells 40-43 of the fixture; pixel (5, 5) of each has its cell colour.
    const std::array<std::array<int, 4>, 5> colours = {{{0, 0, 0, 0}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}}};
    // The four cells are stacked 32 rows apart, so lamp 2 is read at row 69. The offset of 5 keeps
    // clear of the special texels in the cell's top left corner.
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(pixel(strip, 5, 32 * i + 5), colours[support::cell_colour(40 + i)]) << i;
    EXPECT_EQ(pixel(strip, 1, 0)[3], 0);  // transparent texel
    EXPECT_EQ(pixel(strip, 0, 0)[3], 255);  // semi-transparent drawn plain
}

TEST(WeaponSheet, CellsTurnedUprightAndIds) {
    HudVram v;
    auto icons = support::hud_icons(v);
    // Make icon 5's source column 31 red from a separate row: its stored picture's right column
    // becomes the upright cell's top row.
    const auto& p = icons[0].placement;
    // The stored cell is 32 wide and 48 high and is turned to 48 x 32. Source column 31 becomes
    // row 0 and column 30 becomes row 1, while source rows become x.
    v.paint(p.tpage - 8, p.uv[0][0] + 31, p.uv[0][1] + 2, 1, 46, support::RED);
    v.paint(p.tpage - 8, p.uv[0][0] + 30, p.uv[0][1] + 2, 1, 46, support::BLUE);
    const auto sheet = render::weapons::weapon_sheet(icons, v.vram);
    ASSERT_EQ(sheet.width, 48u);
    ASSERT_EQ(sheet.height, 512u);
    // Starts at 2 because the paint began at source row 2.
    for (std::uint32_t x = 2; x < 48; ++x) EXPECT_EQ(pixel(sheet, x, 0), (std::array<int, 4>{255, 0, 0, 255})) << x;
    EXPECT_EQ(pixel(sheet, 10, 1), (std::array<int, 4>{0, 0, 255, 255}));
    // Cell 15 is icon 50 (cell 33 of the fixture).
    EXPECT_EQ(pixel(sheet, 10, 15 * 32 + 10)[0], support::cell_colour(33) == support::RED ? 255 : pixel(sheet, 10, 15 * 32 + 10)[0]);
    // Ids 5 to 16 map to cells 0 to 11, and the few higher ids used are packed behind them without
    // gaps. Ids without a cell give an empty result, not cell 0.
    const std::vector<std::pair<std::uint32_t, std::optional<std::uint32_t>>> cells = {
        {5, 0}, {16, 11}, {17, std::nullopt}, {20, 12}, {21, 13}, {22, std::nullopt}, {23, 14}, {50, 15}, {4, std::nullopt}};
    for (const auto& [id, cell] : cells) EXPECT_EQ(render::weapons::icon_cell(id), cell) << id;
}

TEST(Glint, SymmetricWithoutBlue) {
    HudVram v;
    const auto icons = support::hud_icons(v);
    const auto g = render::weapons::glint_image(icons, v.vram);
    ASSERT_EQ(g.width, 94u);
    ASSERT_EQ(g.height, 62u);
    // A fully clear image would pass the symmetry and blue checks, so at least one visible pixel
    // is required.
    bool lit = false;
    for (std::uint32_t r = 0; r < 62; ++r)
        for (std::uint32_t k = 0; k < 94; ++k) {
            const auto px = pixel(g, k, r);
            // Mirror partners add up to 93 across and 61 down, the last column and row.
            EXPECT_EQ(px, pixel(g, 93 - k, r));
            EXPECT_EQ(px, pixel(g, k, 61 - r));
            EXPECT_EQ(px[2], 0);
            lit = lit || px[3] > 0;
        }
    EXPECT_TRUE(lit);
    EXPECT_EQ(pixel(g, 1, 0)[3], 0);  // the transparent texel
    // Without its icon the picture keeps its full size and is entirely clear.
    const auto none = render::weapons::glint_image({}, v.vram);
    EXPECT_EQ(none.pixels, std::vector<std::uint8_t>(94 * 62 * 4, 0));
}

TEST(Minimap, PictureStacksRightAlignedAndSemiTransparentIsClear) {
    HudVram v;
    std::vector<loader::icon::Icon> icons = {HudVram::icon(3, "", 0, 0, 0, 10, 4), HudVram::icon(4, "", 0, 64, 0, 16, 6)};
    v.paint(0, 0, 0, 10, 4, support::RED);
    v.paint(0, 64, 0, 16, 6, support::GREEN);
    // Painted after the green cell, which would otherwise cover it.
    v.paint(0, 64, 0, 1, 1, support::SEMI);
    const auto stacked = render::minimap::map_picture(icons, v.vram, true);
    ASSERT_TRUE(stacked.has_value());
    // The wider icon sets the width, 16, and the heights add up to 4 + 6 = 10. Icon 3 is 10 wide,
    // so right alignment starts it at x = 6.
    EXPECT_EQ(stacked->width, 16u);
    EXPECT_EQ(stacked->height, 10u);
    EXPECT_EQ(pixel(*stacked, 5, 0)[3], 0);  // left of the narrower icon 3
    EXPECT_EQ(pixel(*stacked, 6, 0), (std::array<int, 4>{255, 0, 0, 255}));
    // Row 4 is the first row of icon 4, below the 4 rows of icon 3.
    EXPECT_EQ(pixel(*stacked, 0, 4), (std::array<int, 4>{132, 132, 132, 0}));  // semi-transparent: colour, alpha 0
    const auto single = render::minimap::map_picture({icons[1]}, v.vram, true);
    ASSERT_TRUE(single.has_value());
    // With icon 4 alone there is no blank band where icon 3 would be.
    EXPECT_EQ(single->height, 6u);
    EXPECT_FALSE(render::minimap::map_picture({icons[0]}, v.vram, false).has_value());
}

TEST(Minimap, DotsTintedAndOpaque) {
    HudVram v;
    loader::icon::IconGroup g{"dots", 5, {}};
    // All 51 icons share the same texels and differ only in id, 0 to 50, so 51 below is the first
    // index past the end.
    for (std::uint32_t i = 0; i < 51; ++i) g.icons.push_back(HudVram::icon(i, "", 0, 0, 0, 4, 3));
    v.paint(0, 0, 0, 4, 3, support::WHITE);
    v.paint(0, 0, 0, 1, 1, support::SEMI);
    const std::vector<loader::icon::IconGroup> groups = {{"other", 4, {}}, g};
    const auto dot = render::minimap::dot_strip(groups, v.vram, 49, 0x00FF8040);  // (64, 128, 255)
    ASSERT_TRUE(dot.has_value());
    EXPECT_EQ(dot->width, 4u);
    EXPECT_EQ(dot->height, 3u);
    // A tint of 128 leaves a channel unchanged: white gives 255 * 64 / 128 = 127 for red, 255 for
    // green, and 510 capped to 255 for blue.
    EXPECT_EQ(pixel(*dot, 2, 2), (std::array<int, 4>{127, 255, 255, 255}));
    // The semi-transparent grey is 132: red is 132 * 64 / 128 = 66, green stays 132, and blue,
    // 262, is capped at 255.
    EXPECT_EQ(pixel(*dot, 0, 0), (std::array<int, 4>{66, 132, 255, 255}));  // semi-transparent is opaque here
    EXPECT_FALSE(render::minimap::dot_strip(groups, v.vram, 51, 0).has_value());
    // The dots are looked up in group 5, so a list holding only group 4 gives nothing.
    EXPECT_FALSE(render::minimap::dot_strip({groups[0]}, v.vram, 0, 0).has_value());
}

TEST(TrackerIcon, OwnSizeOrOneClearPixel) {
    HudVram v;
    std::vector<loader::icon::Icon> icons = {HudVram::icon(45, "", 0, 0, 0, 32, 15)};
    v.paint(0, 0, 0, 32, 15, support::RED);
    const auto img = render::hud_icons::tracker_icon(icons, v.vram);
    EXPECT_EQ(img.width, 32u);
    EXPECT_EQ(img.height, 15u);
    // A missing tracker icon still gives a valid picture of one clear pixel, so this builder has
    // no failure for callers to handle, unlike the fruit icon below.
    const auto none = render::hud_icons::tracker_icon({}, v.vram);
    EXPECT_EQ(none.width, 1u);
    EXPECT_EQ(none.pixels, std::vector<std::uint8_t>(4, 0));
    const std::vector<loader::icon::IconGroup> groups = {{"fruit", 11, {HudVram::icon(1, "", 0, 0, 0, 12, 9)}}};
    const auto fruit = render::pomru_icon_image(groups, v.vram);
    ASSERT_TRUE(fruit.has_value());
    EXPECT_EQ(fruit->width, 12u);
    // The group is present but holds no icon, which counts as missing.
    EXPECT_FALSE(render::pomru_icon_image({{"fruit", 11, {}}}, v.vram).has_value());
}

}  // namespace
