// The synthetic disc's fonts and HUD pictures: every test that reads a text or looks for an icon
// on a screenshot rests on them being readable and telling things apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client/common/figures.hpp"
#include "client/startup/first_loads.hpp"
#include "instance/hazard.hpp"
#include "instance/instances.hpp"
#include "loader/dram.hpp"
#include "loader/icon.hpp"
#include "loader/level.hpp"
#include "loader/vram.hpp"
#include "render/font.hpp"
#include "render/hud_icons.hpp"
#include "render/minimap.hpp"
#include "render/place.hpp"
#include "render/weapons.hpp"
#include "support/support.hpp"
#include "test_disc/game_files.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace first_loads = client::first_loads;

// The characters the HUD's texts are written in.
constexpr std::string_view VOCABULARY = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'!:,=-%.+?_/#()[]\";";

struct Disc {
    support::TempDir dir;
    loader::prepared::DiscFiles files{dir / "disc", std::nullopt};
    loader::vram::Vram vram = loader::vram::new_vram();
    std::vector<loader::icon::Icon> icons;
    std::vector<loader::icon::IconGroup> groups;
    Disc() {
        support::write_file(files.dir / "pack/00", test_disc::racer_pack_file());
        support::write_file(files.dir / "shared.vrm", test_disc::shared_vram_file());
        const auto images = loader::vram::parse_vram_file(test_disc::shared_vram_file());
        for (const auto& image : *images) EXPECT_TRUE(image.upload(vram));
        const auto pack = loader::dram::Dram::parse(test_disc::racer_pack_file());
        icons = *loader::icon::parse_icons(pack->payload, util::load_le<std::uint32_t>(pack->payload.data()));
        groups = *loader::icon::icon_groups_at_start(pack->payload);
    }
};

// Which pixels of an RGBA picture are inked.
using Mask = std::vector<bool>;
Mask mask(const std::vector<std::uint8_t>& rgba) {
    Mask m;
    for (std::size_t i = 3; i < rgba.size(); i += 4) m.push_back(rgba[i] != 0);
    return m;
}
std::size_t inked(const Mask& m) { return static_cast<std::size_t>(std::count(m.begin(), m.end(), true)); }

// A glyph's inked texels, cut from its atlas.
Mask glyph_mask(const render::font::FontAtlas& atlas, std::uint32_t index) {
    const auto& g = atlas.glyphs.at(index);
    Mask m;
    for (std::uint32_t y = 0; y < atlas.height; ++y)
        for (std::uint32_t x = g.x; x < g.x + g.width; ++x) m.push_back(atlas.pixels[(std::size_t{y} * atlas.width + x) * 4 + 3] != 0);
    return m;
}

TEST(DiscPictures, BothFontsHoldAReadableGlyphForEveryCharacterOfTheTexts) {
    Disc disc;
    const first_loads::PackLoads loads = first_loads::load_startup_pack(disc.files);
    for (const auto* atlas : {&loads.big_font, &loads.small_font}) {
        SCOPED_TRACE(atlas->is_small ? "small" : "big");
        // The small font's group is exactly the size that has the program draw its own seven.
        EXPECT_EQ(atlas->glyphs.size(), 64u);
        EXPECT_EQ(atlas->height, atlas->is_small ? 8u : 16u);
        std::map<Mask, char> seen;
        for (char c : VOCABULARY) {
            const auto index = render::font::glyph_index(static_cast<unsigned char>(c));
            ASSERT_TRUE(index) << c;
            const Mask m = glyph_mask(*atlas, *index);
            // Ink that a reader can make out: letters and digits more than a stroke, yet no glyph
            // a filled cell.
            EXPECT_GE(inked(m), std::isalnum(static_cast<unsigned char>(c)) ? 10u : 3u) << c;
            EXPECT_LT(inked(m), m.size() * 3 / 4) << c;
            const auto [it, fresh] = seen.emplace(m, c);
            EXPECT_TRUE(fresh) << c << " draws like " << it->second;
        }
        // Digits stand in cells of one width, and no glyph is wider than the widest letter.
        EXPECT_GT(atlas->digit_width, 2u);
        const auto layout = render::font::layout_text(*atlas, "LAP 1/3");
        EXPECT_EQ(layout.glyphs.size(), 6u);
        EXPECT_GT(layout.width, 6 * 3u);
    }
}

// A picture test reads a text by its letters, so each must read as itself: the caps of every
// letter and digit start on one row (a glyph lifted into the row above loses its top), a "Q" is an
// "O" with a tail, and a letter differs from the one a reader takes it for in more than a stroke.
TEST(DiscPictures, EveryLetterReadsAsItselfInBothFonts) {
    Disc disc;
    const first_loads::PackLoads loads = first_loads::load_startup_pack(disc.files);
    for (const auto* atlas : {&loads.big_font, &loads.small_font}) {
        SCOPED_TRACE(atlas->is_small ? "small" : "big");
        // The glyph's grey ink, without its dark shadow.
        const auto ink = [&](char c) {
            const auto& g = atlas->glyphs.at(*render::font::glyph_index(static_cast<unsigned char>(c)));
            std::vector<std::vector<bool>> rows(atlas->height, std::vector<bool>(g.width));
            for (std::uint32_t y = 0; y < atlas->height; ++y)
                for (std::uint32_t x = 0; x < g.width; ++x) {
                    const std::uint8_t* px = &atlas->pixels[(std::size_t{y} * atlas->width + g.x + x) * 4];
                    rows[y][x] = px[3] != 0 && px[0] > 64;
                }
            return rows;
        };
        const auto top_row = [](const std::vector<std::vector<bool>>& rows) {
            for (std::size_t y = 0; y < rows.size(); ++y)
                if (std::find(rows[y].begin(), rows[y].end(), true) != rows[y].end()) return y;
            return rows.size();
        };
        const std::size_t caps = top_row(ink('H'));
        for (char c : std::string_view("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ")) EXPECT_EQ(top_row(ink(c)), caps) << c;
        const auto o = ink('O'), q = ink('Q');
        ASSERT_EQ(o.front().size(), q.front().size());
        for (std::size_t y = caps; y < caps + (atlas->height == 16 ? 5u : 3u); ++y) EXPECT_EQ(q[y], o[y]) << "row " << y;
        for (const auto& [a, b] : {std::pair{'M', 'H'}, {'N', 'H'}, {'M', 'N'}, {'Q', 'O'}, {'W', 'V'}, {'W', 'M'}, {'U', 'V'},
                                   {'E', 'F'}, {'G', 'C'}, {'K', 'X'}, {'Y', 'V'}, {'D', 'O'}}) {
            const auto ia = ink(a), ib = ink(b);
            std::size_t differ = 0;
            for (std::size_t y = 0; y < atlas->height; ++y)
                for (std::size_t x = 0; x < std::max(ia[y].size(), ib[y].size()); ++x)
                    differ += (x < ia[y].size() && ia[y][x]) != (x < ib[y].size() && ib[y][x]);
            EXPECT_GE(differ, 4u) << a << " against " << b;
        }
    }
}

TEST(DiscPictures, EveryIconTheHudDrawsIsVisibleAndItsOwn) {
    Disc disc;
    // Cells of a sheet stacked from the top, each mostly inked and no two alike.
    const auto all_distinct_and_inked = [](const render::hud_icons::IconImage& sheet, std::uint32_t cell_h, const char* what) {
        const std::size_t bytes = std::size_t{sheet.width} * cell_h * 4;
        std::set<std::vector<std::uint8_t>> seen;
        for (std::size_t i = 0; i < sheet.pixels.size() / bytes; ++i) {
            const std::vector<std::uint8_t> cell(sheet.pixels.begin() + static_cast<std::ptrdiff_t>(i * bytes),
                                                 sheet.pixels.begin() + static_cast<std::ptrdiff_t>((i + 1) * bytes));
            EXPECT_GT(inked(mask(cell)), bytes / 4 / 2) << what << " " << i;
            EXPECT_TRUE(seen.insert(cell).second) << what << " " << i << " looks like another";
        }
        EXPECT_EQ(seen.size(), 16u) << what;
    };
    // Weapons and portraits, in the cells their sheets cut.
    all_distinct_and_inked(render::weapons::weapon_sheet(disc.icons, disc.vram), 32, "weapon");
    all_distinct_and_inked(render::weapons::icon_sheet(disc.icons, disc.vram,
                                                       {32, 33, 34, 35, 36, 37, 38, 39, 43, 41, 40, 42, 44, 53, 54, 55}, 43, 25),
                           25, "portrait");
    // The start lights: four lamps, each lit one brighter than its dark one.
    const auto lights = render::place::start_light_strip(disc.icons, disc.vram);
    std::vector<Mask> lamps;
    std::vector<std::uint32_t> brightness;
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::vector<std::uint8_t> cell(lights.pixels.begin() + k * 48 * 32 * 4, lights.pixels.begin() + (k + 1) * 48 * 32 * 4);
        lamps.push_back(mask(cell));
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < cell.size(); i += 4) sum += cell[i] + cell[i + 1] + cell[i + 2];
        brightness.push_back(sum);
    }
    EXPECT_GT(brightness[1], 2 * brightness[0]);
    EXPECT_GT(brightness[3], 2 * brightness[2]);
    for (const auto& lamp : lamps) EXPECT_GT(inked(lamp), lamp.size() / 3);
    // The tracker's mark, the glint, the fruit and the speedometer's digits.
    EXPECT_GT(inked(mask(render::hud_icons::tracker_icon(disc.icons, disc.vram).pixels)), 40u);
    EXPECT_GT(inked(mask(render::weapons::glint_image(disc.icons, disc.vram).pixels)), 94u * 62u / 3);
    const auto fruit = render::pomru_icon_image(disc.groups, disc.vram);
    ASSERT_TRUE(fruit);
    EXPECT_GT(inked(mask(fruit->pixels)), 100u);
    EXPECT_GT(inked(mask(render::hud_icons::icon_strip_by_ids(disc.icons, disc.vram, {66}, 120, 14).pixels)), 100u);
    // The minimap's two dots, the followed one the larger.
    const auto dot = render::minimap::dot_strip(disc.groups, disc.vram, 49, 0x808080);
    const auto followed = render::minimap::dot_strip(disc.groups, disc.vram, 50, 0x808080);
    ASSERT_TRUE(dot && followed);
    EXPECT_GT(inked(mask(followed->pixels)), inked(mask(dot->pixels)));
    EXPECT_GT(inked(mask(dot->pixels)), 8u);
}

// A dot's top left corner stands on its kart's map point: on the synthetic map the karts' dots,
// on every lane of the ring and the start's, lie inside the picture, each centred on its kart
// within a map pixel.
TEST(DiscPictures, TheMinimapsDotsStayInsideThePicture) {
    Disc disc;
    const auto followed = render::minimap::dot_strip(disc.groups, disc.vram, 50, 0x808080);
    ASSERT_TRUE(followed);
    const test_disc::Content content = test_disc::default_content();
    const auto dram = loader::dram::Dram::parse(content.bigfile.entries.at(1));
    ASSERT_TRUE(dram) << dram.error();
    const auto icons = loader::icon::level_icons(dram->payload);
    ASSERT_TRUE(icons) << icons.error();
    const auto picture = render::minimap::map_picture(*icons, disc.vram, false);
    ASSERT_TRUE(picture);
    const auto v = test_disc::track_map_view();
    const client::minimap::MapView view{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], static_cast<std::uint16_t>(v[8]), v[9]};
    // The node of a dot, and the picture's, in UI pixels.
    const float dot_w = 2.0f * static_cast<float>(followed->width), dot_h = 3.0f * static_cast<float>(followed->height);
    const float map_w = 2.0f * static_cast<float>(picture->width), map_h = 3.0f * static_cast<float>(picture->height);
    for (const double radius : {1280.0, 1536.0, 1792.0}) {
        for (int k = 0; k < 64; ++k) {
            const double a = 2.0 * 3.14159265358979 * k / 64.0;
            const auto x = static_cast<std::int32_t>(std::lround(radius * std::cos(a)));
            const auto z = static_cast<std::int32_t>(std::lround(radius * std::sin(a)));
            SCOPED_TRACE(::testing::Message() << "kart at (" << x << ", " << z << ")");
            const auto corner = client::minimap::dot_corner(client::minimap::map_position(view, x, z), picture->width, picture->height);
            EXPECT_GE(corner[0], 0.0f);
            EXPECT_GE(corner[1], 0.0f);
            EXPECT_LE(corner[0] + dot_w, map_w);
            EXPECT_LE(corner[1] + dot_h, map_h);
            // Where the kart is on the picture: its level span of 4096 units over the picture.
            EXPECT_NEAR(corner[0] + dot_w / 2.0f, (static_cast<float>(x) + 2048.0f) / 4096.0f * map_w, 2.0f * 1.5f);
            EXPECT_NEAR(corner[1] + dot_h / 2.0f, (static_cast<float>(z) + 2048.0f) / 4096.0f * map_h, 3.0f * 1.5f);
        }
    }
}

TEST(DiscPictures, ThePlaceDigitsAreEightDifferentPictures) {
    Disc disc;
    const first_loads::PackLoads loads = first_loads::load_startup_pack(disc.files);
    ASSERT_EQ(loads.big_digits.size(), 8u);
    std::set<Mask> seen;
    for (const auto& d : loads.big_digits) {
        // As tall as the place suffix beside it (16 font pixels, three UI pixels each), give or take.
        EXPECT_GT(d.height * 3 / 4, 32u);
        EXPECT_TRUE(seen.insert(mask(d.pixels)).second);
    }
}

// Every track shows its minimap; track 6 rains, burns and arms the karts right after the start.
TEST(DiscPictures, EveryTrackHasAMinimapAndTheSixthItsRainFlameJetsAndWeaponCrates) {
    Disc disc;
    const test_disc::Content content = test_disc::default_content();
    for (std::uint32_t level = 0; level < 18; ++level) {
        SCOPED_TRACE(level);
        const auto dram = loader::dram::Dram::parse(content.bigfile.entries.at(8 * level + 1));
        ASSERT_TRUE(dram) << dram.error();
        const auto view = loader::level::map_view(dram->payload);
        ASSERT_TRUE(view && *view);
        const auto icons = loader::icon::level_icons(dram->payload);
        ASSERT_TRUE(icons) << icons.error();
        const auto picture = render::minimap::map_picture(*icons, disc.vram, (*view)->w18 == 0);
        ASSERT_TRUE(picture);
        EXPECT_EQ(inked(mask(picture->pixels)), std::size_t{picture->width} * picture->height);

        const auto parsed = loader::level::Level::parse(dram->payload);
        ASSERT_TRUE(parsed) << parsed.error();
        auto instances = instance::LevelInstances::build(*parsed, *dram);
        const bool weather = level == 5;
        EXPECT_EQ(instances.flame_jets.size(), weather ? 2u : 0u);
        // The jets burn at once, one after the other; within two cycles each has burned.
        std::size_t burning = 0;
        for (std::uint32_t frame = 0; frame < 212; ++frame) {
            vehicle::Tick tick;
            instance::hazard::step(instances, {}, tick);
            burning += tick.flames.size();
        }
        EXPECT_EQ(burning > 100, weather);
        std::size_t near_start = 0;
        for (const auto& c : instances.crates) {
            const auto& at = parsed->instances.at(c.instance).pos;
            if (c.kind == instance::CRATE_WEAPON && at.x > 1000 && at.z > 0 && at.z < 800) ++near_start;
        }
        EXPECT_EQ(near_start, weather ? 3u : 0u);
        // Rain the camera finds over every quad, and a fall for its drops.
        std::size_t rainy = 0;
        for (const auto& q : parsed->quad_blocks) rainy += (q.flags & loader::level::QUAD_CAMERA) != 0 && q.b57 > 0 && q.b58 > 0;
        EXPECT_EQ(rainy, weather ? parsed->quad_blocks.size() : 0u);
        EXPECT_EQ(parsed->header.h276 != 0, weather);
        // The flame jets' fire is the level's icon group 10.
        const auto groups = loader::icon::parse_icon_groups(dram->payload, util::load_le<std::uint32_t>(dram->payload.data() + 60));
        ASSERT_TRUE(groups) << groups.error();
        EXPECT_EQ(std::count_if(groups->begin(), groups->end(), [](const auto& g) { return g.id == 10 && !g.icons.empty(); }),
                  weather ? 1 : 0);
    }
}

}  // namespace
