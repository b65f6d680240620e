// The HUD's 3-D overlay pieces drawn on the software renderer over the headless HUD race: the
// homing-weapon tracker's frame and arrows over the viewed kart, and the fruit counter's fruit.
#include <gtest/gtest.h>

#include "engine/render/plugin.hpp"
#include "gpu_fixture.hpp"
#include "support/hud_world.hpp"
#include "support/racer_model.hpp"
#include "support/scene_level.hpp"

namespace gpu_test {
namespace {

class HudOverlayGpuTest : public GpuTest {
protected:
    // The level scene's window overlay camera (layers 3 and 5), drawn into a window-sized image:
    // one unit per window pixel, so image pixels are window pixels.
    void SetUp() override {
        GpuTest::SetUp();
        auto& w = hud.app.world();
        overlay = w.resource_mut<Assets<Image>>().add(Image::target(1280, 720));
        Camera cam;
        cam.order = 10;
        cam.target = ImageTarget{overlay};
        cam.clear = ClearColorConfig::custom(LinearRgba::black());
        Orthographic ortho;
        ortho.near = 0.0f;
        ortho.far = 1000.0f;
        cam.projection = ortho;
        w.spawn(cam, Transform{}, GlobalTransform{}, RenderLayers{RenderLayers::layer(3).mask | RenderLayers::layer(5).mask});
    }
    // Draws only the overlay camera: the rest of the HUD has its own tests.
    void draw() {
        auto& w = hud.app.world();
        // The app's transform propagation, which the headless HUD race leaves out.
        engine::propagate_transforms(w);
        engine::render::FramePacket p = engine::render::extract(w);
        std::erase_if(p.cameras, [&](const engine::render::CameraView& c) {
            const auto* t = std::get_if<ImageTarget>(&c.target);
            return t == nullptr || t->image != overlay;
        });
        ASSERT_EQ(p.cameras.size(), 1u);
        renderer_->draw(p);
        pixels = renderer_->read_image(overlay.id());
        width = 1280;
        ASSERT_EQ(pixels.size(), std::size_t{1280} * 720 * 4);
    }
    // The bounding box of pixels that pass `lit`, or nothing.
    template <class F>
    std::optional<std::array<std::uint32_t, 4>> box(std::uint32_t x0, std::uint32_t x1, F lit) const {
        std::uint32_t l = x1, r = 0, t = 720, b = 0;
        for (std::uint32_t y = 0; y < 720; ++y)
            for (std::uint32_t x = x0; x < x1; ++x)
                if (lit(at(x, y))) {
                    l = std::min(l, x), r = std::max(r, x), t = std::min(t, y), b = std::max(b, y);
                }
        if (l > r) return std::nullopt;
        return std::array<std::uint32_t, 4>{l, r, t, b};
    }
    std::size_t count_lit() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < pixels.size(); i += 4) n += (pixels[i] | pixels[i + 1] | pixels[i + 2]) != 0;
        return n;
    }
    support::HudWorld hud;
    Handle<Image> overlay;
};

TEST_F(HudOverlayGpuTest, TrackerFrameAndArrowsOverTheViewedKartRedThenFlashingWhite) {
    auto& w = hud.app.world();
    // A white 32 x 15 warning icon (its first texel semi-transparent, its second transparent).
    auto icons = support::hud_icons(hud.vram);
    for (auto& i : icons)
        if (i.id == 45) {
            const auto u = i.placement.uv[0][0], v = i.placement.uv[0][1];
            i = support::HudVram::icon(45, "icon45", 1, u, v, 32, 15);
            hud.vram.paint(1, u + 2, v, 30, 1, support::WHITE);
            hud.vram.paint(1, u, v + 1, 32, 14, support::WHITE);
        }
    loader::icon::IconGroup fruit{"fruit", 11, {support::HudVram::icon(1, "", 0, 0, 0, 12, 9)}};
    client::hud::use_racer_pack_icons(icons, {fruit});
    w.resource_mut<client::scene::LevelVram>().vram = hud.vram.vram;

    // Nothing aimed at the viewed kart: nothing drawn.
    for (int i = 0; i < 3; ++i) hud.frame();
    draw();
    EXPECT_EQ(count_lit(), 0u);

    // A missile 1000 units from the viewed kart (at the origin) aimed at it: arrows 40 apart.
    weapon::Projectile missile;
    missile.id = 7;
    missile.kind = weapon::ProjectileKind::Missile;
    missile.pos = {1000, 0, 0};
    missile.target = 0;
    hud.race().weapons.projectiles.push_back(missile);
    const auto& t = w.resource<client::tracker::Tracker>();
    for (int i = 0; i < 12; ++i) hud.frame();
    ASSERT_EQ(t.scale_x, 0x1000);
    ASSERT_EQ(t.shown_gap, 40);
    while (t.flash) hud.frame();
    draw();
    // The frame: x -32..31, y -30..-1 in 512 x 216 units around the kart's point (x 640 here).
    const auto red = [](auto p) { return p[0] > 200 && p[1] < 40 && p[2] < 40; };
    const auto frame = box(0, 1280, red);
    ASSERT_TRUE(frame);
    const auto [l, r, top, bottom] = *frame;
    EXPECT_NEAR(l, 640 - 32 * 2.5, 1);
    EXPECT_NEAR(r + 1, 640 + 31 * 2.5, 1);
    EXPECT_NEAR(bottom + 1 - top, 29 * 720 / 216.0, 2);
    // The icon's transparent second texel (2.5 pixels wide) leaves a hole in the frame's top
    // left corner; the third is red again.
    EXPECT_TRUE(near(l + 3, top + 1, {0, 0, 0}));
    EXPECT_TRUE(red(at(l + 6, top + 1)));
    // The arrows: each 16 wide, 40 units out from the kart's point, the tips white, the rest of
    // the missile's colours without blue; nothing between them.
    const float unit_y = 720 / 216.0f;
    const auto arrow_y = static_cast<std::uint32_t>(std::lround(top + 18 * unit_y));
    const auto lit = [](auto p) { return (p[0] | p[1] | p[2]) != 0; };
    const auto left = box(0, 555, [&](auto p) { return lit(p); });
    const auto right = box(725, 1280, [&](auto p) { return lit(p); });
    ASSERT_TRUE(left && right);
    EXPECT_NEAR((*left)[0], 640 - 56 * 2.5, 1);
    EXPECT_NEAR((*left)[1] + 1, 640 - 40 * 2.5, 1);
    EXPECT_NEAR((*right)[0], 640 + 40 * 2.5, 1);
    EXPECT_NEAR((*right)[1] + 1, 640 + 56 * 2.5, 1);
    EXPECT_NEAR(((*left)[2] + (*left)[3]) / 2.0, arrow_y, 3);
    // The upper half: white at the tip, yellow at the outer end; the lower half without blue.
    EXPECT_GT(at(640 - 106, arrow_y - 1)[2], 150);
    EXPECT_GT(at(640 - 138, arrow_y - 2)[0], 150);
    EXPECT_LT(at(640 - 138, arrow_y - 2)[2], 80);
    const auto lower = at(640 - 120, arrow_y + 8);
    EXPECT_GT(lower[0], lower[1]);
    EXPECT_GT(lower[1], 40);
    EXPECT_LT(lower[2], 10);
    for (std::uint32_t x = 541; x < 739; ++x) EXPECT_FALSE(lit(at(x, arrow_y)) && !red(at(x, arrow_y))) << x;

    // A flashing frame turns the frame white.
    while (!t.flash) hud.frame();
    draw();
    const auto white = box(555, 725, [](auto p) { return p[0] > 200 && p[1] > 200 && p[2] > 200; });
    ASSERT_TRUE(white);
    EXPECT_NEAR((*white)[0], l, 1);
    EXPECT_NEAR((*white)[2], top, 1);

    // The missile gone, the frame vanishes over twelve frames, then nothing is drawn.
    hud.race().weapons.projectiles.clear();
    for (int i = 0; i < 16; ++i) hud.frame();
    draw();
    EXPECT_EQ(count_lit(), 0u);
}

TEST_F(HudOverlayGpuTest, FruitTurnsAtTheCounterAndNothingElseIsDrawn) {
    auto& w = hud.app.world();
    // No fruit in the level: the pack's display model, over the scene VRAM.
    w.insert_resource(client::pomru_icon::PomruModel{support::racer_model().lods});
    w.resource_mut<client::scene::LevelVram>().vram = support::scene_vram();
    hud.frame();
    hud.frame();
    ASSERT_EQ(hud.count<client::pomru_icon::PomruIcon>(), 1u);
    const auto lit = [](auto p) { return (p[0] | p[1] | p[2]) != 0; };
    std::vector<std::uint8_t> before;
    for (int turn = 0; turn < 2; ++turn) {
        draw();
        // Centred on (136, 51) right of the window's middle, its longest side 58 pixels.
        const auto fruit = box(0, 1280, lit);
        ASSERT_TRUE(fruit);
        const auto [l, r, t, b] = *fruit;
        const float cx = (l + r + 1) / 2.0f, cy = (t + b + 1) / 2.0f;
        EXPECT_NEAR(cx, 640 + 136, 30);
        EXPECT_NEAR(cy, 51, 30);
        EXPECT_GE(l, 640 + 136 - 51u);
        EXPECT_LE(r, 640 + 136 + 51u);
        EXPECT_LE(b, 51 + 51u);
        EXPECT_GT(std::max(r - l, b - t), 20u);
        if (turn == 1) {
            EXPECT_NE(before, pixels);  // it turned
        }
        before = pixels;
        for (int i = 0; i < 10; ++i) hud.frame();
    }
}

}  // namespace
}  // namespace gpu_test
