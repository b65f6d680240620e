#include <gtest/gtest.h>

#include <tuple>

#include "client/common/font.hpp"
#include "client/scene/loading.hpp"
#include "engine/engine.hpp"
#include "engine/render/plugin.hpp"
#include "engine/ui/draw.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "ui_fixture.hpp"

namespace gpu_test {
namespace {

using namespace engine::ui;

using HudGpuTest = UiGpuTest;

TEST_F(HudGpuTest, BitmapTextDrawsEachFontPixelAsATwoByThreeBlock) {
    World& world = *owned;
    auto t = ui_target(48, 48, LinearRgba::black());
    // One glyph ("A", glyph 10) of 3 x 4 font pixels: a checker of white and transparent.
    ::render::font::FontAtlas atlas;
    for (int g = 0; g < 11; ++g) atlas.glyphs.push_back({0, 3, 3u * g, 3, 4});
    atlas.width = 33;
    atlas.height = 4;
    atlas.pixels.assign(33 * 4 * 4, 0);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 3; ++x)
            if ((x + y) % 2 == 0) std::fill_n(&atlas.pixels[(y * 33 + 30 + x) * 4], 4, std::uint8_t{255});
    client::font::FontAtlases atlases;
    atlases.big = atlas;
    atlases.small = atlas;
    world.insert_resource(std::move(atlases));
    world.insert_resource(client::font::TextScale{2, 3});
    Node n;
    n.position_type = PositionType::Absolute;
    n.left = px(4);
    n.top = px(6);
    Entity e = world.spawn(n, client::font::ZkrText{"A", std::nullopt, {128, 128, 128}, {128, 128, 128}, 0, 0});
    auto id = world.register_system(&client::font::layout_text_nodes);
    world.run_system(id);
    draw(t);
    for (std::uint32_t y = 0; y < 4 * 3; ++y)
        for (std::uint32_t x = 0; x < 3 * 2; ++x) {
            const float want = ((x / 2) + (y / 3)) % 2 == 0 ? 1.0f : 0.0f;
            EXPECT_TRUE(near(4 + x, 6 + y, {want, want, want}));
        }
    EXPECT_TRUE(near(4 + 6, 6, {0, 0, 0}));
    (void)e;
}

// The flag over a node filling a w x h target, console pixels of s x s.
struct FlagShot {
    std::uint32_t w, h;
    float s;
};

TEST_F(HudGpuTest, FlagAtTwoSizesSeesTheSamePointAtTheCentreAndCoversOnlyInPlace) {
    std::vector<std::array<std::uint8_t, 4>> centres;
    for (const FlagShot& shot : {FlagShot{256, 160, 1}, FlagShot{512, 240, 1}}) {
        fresh_world();
        World& world = *owned;
        auto t = ui_target(shot.w, shot.h, LinearRgba{1, 0, 0, 1});
        auto screen = client::loading::LoadingScreen::spawned(0);
        auto u = client::loading::flag_uniform(screen, 0, float(shot.w), float(shot.h), shot.s, shot.s);
        ASSERT_TRUE(u.has_value());
        auto mat = world.resource<Assets<UiMaterial>>().add(client::loading::FlagMaterial{*u}.material());
        Node n;
        n.position_type = PositionType::Absolute;
        n.width = percent(100);
        n.height = percent(100);
        world.spawn(n, MaterialNode{mat});
        draw(t);
        centres.push_back(at(shot.w / 2, shot.h / 2));
        // Grey everywhere (the flag, or the far grey with the cover): no red shows through.
        for (std::uint32_t y = 0; y < shot.h; y += 7)
            for (std::uint32_t x = 0; x < shot.w; x += 7) {
                auto p = at(x, y);
                ASSERT_EQ(p[0], p[1]) << x << "," << y;
                ASSERT_EQ(p[1], p[2]) << x << "," << y;
            }
        // Light and dark squares both show along the middle row, and the pattern changes within
        // a few pixels at a square's edge.
        int light = 0, dark = 0, steps = 0;
        for (std::uint32_t x = 1; x < shot.w; ++x) {
            const int v = at(x, shot.h / 2)[0], before = at(x - 1, shot.h / 2)[0];
            light += v > 180;
            dark += v < 150;
            steps += std::abs(v - before) > 20;
        }
        EXPECT_GT(light, 5);
        EXPECT_GT(dark, 5);
        EXPECT_GE(steps, 1);
    }
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(centres[0][c], centres[1][c], 2);

    // Sliding in (cover 0): where the flag is not, the target shows through.
    fresh_world();
    World& world = *owned;
    auto t = ui_target(256, 48, LinearRgba{1, 0, 0, 1});
    auto screen = client::loading::LoadingScreen::spawned(4000);
    auto u = client::loading::flag_uniform(screen, 0, 256, 48, 1, 1);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->flag.w, 0.0f);
    auto mat = world.resource<Assets<UiMaterial>>().add(client::loading::FlagMaterial{*u}.material());
    Node n;
    n.position_type = PositionType::Absolute;
    n.width = percent(100);
    n.height = percent(100);
    world.spawn(n, MaterialNode{mat});
    draw(t);
    EXPECT_TRUE(near(2, 24, {1, 0, 0}));  // the flag has not reached the left edge yet
}

// The program's own shape: console pixels of 2 x 3 logical pixels, as its text scale makes them on a
// 720-pixel window. The flag in place covers the whole window with its grey, shows both squares
// along the middle row and down the middle column, and sees at the centre what the square shots
// see there.
TEST_F(HudGpuTest, FlagAtTwoByThreeCoversTheWindow) {
    std::vector<std::array<std::uint8_t, 4>> centres;
    for (const auto& [w, h, sx, sy] : {std::tuple{512u, 240u, 1.0f, 1.0f}, std::tuple{1280u, 720u, 2.0f, 3.0f}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << " at " << sx << "x" << sy);
        fresh_world();
        World& world = *owned;
        auto t = ui_target(w, h, LinearRgba{1, 0, 0, 1});
        auto screen = client::loading::LoadingScreen::spawned(0);
        auto u = client::loading::flag_uniform(screen, 0, float(w), float(h), sx, sy);
        ASSERT_TRUE(u.has_value());
        EXPECT_EQ(u->flag.w, 1.0f);
        auto mat = world.resource<Assets<UiMaterial>>().add(client::loading::FlagMaterial{*u}.material());
        Node n;
        n.position_type = PositionType::Absolute;
        n.width = percent(100);
        n.height = percent(100);
        world.spawn(n, MaterialNode{mat});
        draw(t);
        centres.push_back(at(w / 2, h / 2));
        std::size_t red = 0;
        for (std::uint32_t y = 0; y < h; y += 5)
            for (std::uint32_t x = 0; x < w; x += 5) {
                const auto p = at(x, y);
                red += p[0] != p[1] || p[1] != p[2] || p[3] != 255;
            }
        EXPECT_EQ(red, 0u);
        const auto squares = [&](bool across) {
            int light = 0, dark = 0;
            for (std::uint32_t k = 0; k < (across ? w : h); ++k) {
                const int v = across ? at(k, h / 2)[0] : at(w / 2, k)[0];
                light += v > 180;
                dark += v < 150;
            }
            return std::pair{light, dark};
        };
        for (const bool across : {true, false}) {
            const auto [light, dark] = squares(across);
            EXPECT_GT(light, 5) << across;
            EXPECT_GT(dark, 5) << across;
        }
    }
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(centres[0][c], centres[1][c], 2);
}

}  // namespace
}  // namespace gpu_test
