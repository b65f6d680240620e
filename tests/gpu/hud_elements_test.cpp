// HUD elements drawn on the software renderer: the needle's kite, the minimap's premultiplied
// blend, a toast line in the small game font and a lit start lamp.
#include <gtest/gtest.h>

#include "client/common/font.hpp"
#include "client/common/figures.hpp"
#include "client/hud/lights.hpp"
#include "client/hud/minimap.hpp"
#include "client/hud/speedometer.hpp"
#include "client/common/toast.hpp"
#include "engine/engine.hpp"
#include "engine/render/plugin.hpp"
#include "engine/ui/draw.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "ui_fixture.hpp"
#include "render/place.hpp"
#include "render/speedometer.hpp"
#include "support/hud_vram.hpp"

namespace gpu_test {
namespace {

using namespace engine::ui;

using HudElementsGpuTest = UiGpuTest;

TEST_F(HudElementsGpuTest, NeedlePointingLeftIsLitAboveItsSpineWithSmoothEdges) {
    World& world = *owned;
    // One pixel per needle unit: the pivot at (74, 41), the tip at (14, 41).
    auto t = ui_target(105, 65, LinearRgba::black());
    auto mat = world.resource<Assets<UiMaterial>>().add(
        client::speedometer::NeedleMaterial{::render::speedometer::needle_uniform(3072)}.material());
    world.spawn(abs_box(0, 0, 105, 65), MaterialNode{mat});
    draw(t);
    const auto upper = at(60, 39), lower = at(60, 43);
    EXPECT_GT(upper[0], 150);
    EXPECT_GT(int(upper[0]) + upper[1], int(lower[0]) + lower[1] + 60);
    EXPECT_TRUE(near(60, 20, {0, 0, 0}));
    EXPECT_TRUE(near(90, 41, {0, 0, 0}));
    // Across the upper edge some pixel is partly covered.
    bool partial = false;
    for (std::uint32_t y = 30; y < 41; ++y) {
        const int r = at(40, y)[0];
        partial = partial || (r > 10 && r < 200);
    }
    EXPECT_TRUE(partial);
}

TEST_F(HudElementsGpuTest, MinimapSemiTransparentTexelLightensWhatLiesBehind) {
    World& world = *owned;
    auto t = ui_target(40, 10, LinearRgba{0.2f, 0.2f, 0.2f, 1.0f});
    auto& images = world.resource<Assets<Image>>();
    // Texel 0 opaque red; texel 1 a semi-transparent grey of 128 stored with alpha 0.
    auto picture = images.add(*Image::rgba(2, 1, {255, 0, 0, 255, 128, 128, 128, 0}, Sampler::nearest()));
    auto mat = world.resource<Assets<UiMaterial>>().add(client::minimap::MapMaterial{picture}.material());
    world.spawn(abs_box(0, 0, 40, 10), MaterialNode{mat});
    draw(t);
    EXPECT_TRUE(near(5, 5, {1, 0, 0}));
    const float grey = LinearRgba::srgb_to_linear(128.0f / 255.0f);
    EXPECT_TRUE(near(30, 5, {0.2f + grey, 0.2f + grey, 0.2f + grey}));
}

TEST_F(HudElementsGpuTest, WhiteToastLineInTheSmallFontShadesDownItsRows) {
    World& world = *owned;
    auto t = ui_target(64, 160, LinearRgba::black());
    // Glyph "A" (10) a solid block of 3 x 4 font pixels of grey 128, so that the tints show as they are.
    ::render::font::FontAtlas atlas;
    for (int g = 0; g < 11; ++g) atlas.glyphs.push_back({0, 3, 3u * g, 3, 4});
    atlas.width = 33;
    atlas.height = 4;
    atlas.pixels.assign(33 * 4 * 4, 0);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) {
            std::uint8_t* p = &atlas.pixels[(y * 33 + 30 + x) * 4];
            p[0] = p[1] = p[2] = 128;
            p[3] = 255;
        }
    client::font::FontAtlases atlases;
    atlases.big = atlas;
    atlases.small = atlas;
    atlases.small.is_small = true;
    world.insert_resource(std::move(atlases));
    world.insert_resource(client::font::TextScale{1, 1});
    world.insert_resource(RealTime{});
    world.messages<client::toast::Toast>();
    world.write(client::toast::Toast{"A", 4000, {}, 28.0f, 0.0f, false});
    world.run_system(world.register_system(&client::toast::spawn_toasts));
    world.run_system(world.register_system(&client::font::layout_text_nodes));
    draw(t);
    // The glyph: 3 x 4 font pixels at 2 x 3 logical pixels each.
    std::uint32_t x0 = 64, x1 = 0, y0 = 160, y1 = 0;
    for (std::uint32_t y = 0; y < 160; ++y)
        for (std::uint32_t x = 0; x < 64; ++x)
            if (at(x, y)[0] > 100) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
    ASSERT_LT(x0, x1);
    EXPECT_EQ(x1 - x0 + 1, 6u);
    EXPECT_EQ(y1 - y0 + 1, 12u);
    EXPECT_GT(y0, 117u);  // below the column's top
    // The rows shade from the top tint (255) towards the bottom one (176) over texels of 128:
    // font row i of 4 gets ((4 - i) 255 + i 176) / 4.
    for (std::uint32_t i = 0; i < 4; ++i) EXPECT_NEAR(at(x0, y0 + 3 * i)[0], ((4 - i) * 255 + i * 176) / 4, 3) << i;
}

TEST_F(HudElementsGpuTest, ALitLampShowsItsLitCell) {
    World& world = *owned;
    auto t = ui_target(200, 100, LinearRgba::black());
    support::HudVram vram;
    const auto strip = ::render::place::start_light_strip(support::hud_icons(vram), vram.vram);
    auto image = world.resource<Assets<Image>>().add(*Image::rgba(strip.width, strip.height, strip.pixels, Sampler::nearest()));
    for (std::uint32_t lit = 0; lit < 2; ++lit) {
        const auto [y0, y1] = client::lights::lamp_rows(0, lit);
        ImageNode n{image};
        n.rect = Rect{{0, y0}, {48, y1}};
        world.spawn(abs_box(4 + 100.0f * lit, 2, 96, 96), n);
    }
    draw(t);
    // Lamp cells 0 and 1 are the fixture's cells 40 and 41: red, then green.
    EXPECT_TRUE(near(50, 50, {1, 0, 0}));
    EXPECT_TRUE(near(150, 50, {0, 1, 0}));
}

}  // namespace
}  // namespace gpu_test
