/*
 * Checks how a pixel scale and a window size become a render target, and how cameras are pointed
 * at it. The layout arithmetic is tested from a table; the other tests build an App with the
 * plugin, spawn cameras and call update(), which is where the work happens. Config and Window are
 * the inputs; Target, TargetSize, the entities marked Present and the cameras' targets are the
 * results. Tests change an input or a camera, update again and compare, so what must stay the same
 * counts as much as what changes.
 */
#include <gtest/gtest.h>

#include "client/data/config.hpp"
#include "client/common/pixel.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/window/window.hpp"

namespace client::pixel {
namespace {

TEST(Pixel, Layouts) {
    struct Case {
        std::uint32_t s, W, H;
        float f;
        std::uint32_t scale;
        TargetSize want;
    };
    // Image sides are rounded up, ceil(1280 / 3) = 427, and are at least 1 even for a 0 x 0
    // window. Scale 0 counts as 1 and 9 as 8. At scale 4 and factor 2 the window is 1280 / 2 = 640
    // units wide over 320 image pixels, so the last number is 640 / 320 = 2. At scale 1 the target
    // keeps the window's own factor.
    const Case cases[] = {
        {0, 1280, 720, 1.0f, 1, {1280, 720, 1280, 720, 1.0f, 1.0f}},
        {1, 1280, 720, 2.0f, 1, {1280, 720, 640, 360, 2.0f, 1.0f}},
        {3, 1280, 720, 1.0f, 3, {427, 240, 1280, 720, 1.0f, 3.0f}},
        {2, 1281, 720, 1.0f, 2, {641, 360, 1281, 720, 1.0f, 2.0f}},
        {4, 1280, 720, 2.0f, 4, {320, 180, 640, 360, 1.0f, 2.0f}},
        {8, 1, 1, 1.0f, 8, {1, 1, 1, 1, 1.0f, 8.0f}},
        {9, 100, 100, 1.0f, 8, {13, 13, 100, 100, 1.0f, 8.0f}},
        {2, 0, 0, 1.0f, 2, {1, 1, 0, 0, 1.0f, 2.0f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << " " << c.W << "x" << c.H << " @" << c.f);
        Layout l = layout_for(c.s, c.W, c.H, c.f);
        EXPECT_EQ(l.scale, c.scale);
        EXPECT_EQ(l.size, c.want);
    }
    EXPECT_EQ(msaa_samples(2), 2u);
    EXPECT_EQ(msaa_samples(4), 4u);
    // 8 falls to a single sample, not to the next lower 4.
    EXPECT_EQ(msaa_samples(8), 1u);
}

struct PixelApp {
    engine::App app;
    // Declared after app, since members are initialised in declaration order and this reference is
    // taken from app.
    engine::World& w = app.world();

    PixelApp(std::uint32_t scale, std::uint32_t width = 1280, std::uint32_t height = 720) {
        app.add_plugin(engine::RenderPlugin{});
        engine::Window window;
        window.physical_width = width;
        window.physical_height = height;
        app.insert_resource(window);
        config::Config config;
        config.pixel_scale = scale;
        app.insert_resource(config);
        app.add_plugin(PixelPlugin{});
    }
    engine::Entity camera(std::int32_t order) {
        engine::Camera c;
        c.order = order;
        return w.spawn(c, engine::Transform{});
    }
    // The entity must have a Camera: the pointer from get() is dereferenced unchecked.
    const engine::RenderTarget& target_of(engine::Entity e) { return w.get<engine::Camera>(e)->target; }
    // The camera must show the current image, not one left from before a rebuild. The last test
    // rejects an empty handle, which would otherwise equal the empty one that Target holds at
    // scale 1.
    bool on_image(engine::Entity e) {
        auto* t = std::get_if<engine::ImageTarget>(&target_of(e));
        return t != nullptr && t->image == w.resource<Target>().image && t->image;
    }
    std::vector<engine::Entity> present() {
        std::vector<engine::Entity> out;
        for (auto [e] : engine::Query<engine::Entity, engine::With<Present>>(w)) out.push_back(e);
        return out;
    }
    std::vector<engine::Entity> ui_cameras() {
        std::vector<engine::Entity> out;
        for (auto [e] : engine::Query<engine::Entity, engine::With<engine::DefaultUiCamera>>(w)) out.push_back(e);
        return out;
    }
    // Takes effect at the next update().
    void set_scale(std::uint32_t s) { w.resource_mut<config::Config>().pixel_scale = s; }
};

TEST(Pixel, ScaleThreeRedirectsSceneCamerasAndShowsTheImage) {
    PixelApp a(3);
    engine::Entity main = a.camera(0);
    engine::Entity overlay = a.camera(3);
    // OnWindow and OwnTarget both keep a camera off the image. They differ once a target is
    // changed by hand, further down.
    a.w.insert(overlay, OnWindow{});
    engine::Entity own = a.camera(5);
    a.w.insert(own, OwnTarget{});
    a.app.update();

    const auto& size = a.w.resource<TargetSize>();
    EXPECT_EQ(size, (TargetSize{427, 240, 1280, 720, 1.0f, 3.0f}));
    const engine::Image* image = a.w.resource<engine::Assets<engine::Image>>().get(a.w.resource<Target>().image);
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->render_target);
    EXPECT_EQ(image->width, 427u);
    EXPECT_EQ(image->sampler, engine::Sampler::nearest());
    EXPECT_TRUE(a.on_image(main));
    EXPECT_TRUE(std::holds_alternative<engine::WindowTarget>(a.target_of(overlay)));
    EXPECT_TRUE(std::holds_alternative<engine::WindowTarget>(a.target_of(own)));

    // The sprite spans 3 x 427 = 1281 by 720 units; the image camera is order 2 on layer 6.
    ASSERT_EQ(a.present().size(), 2u);
    // Both entities carry Present, so the one with a Camera is told from the one with the mesh by
    // what get() returns.
    for (engine::Entity e : a.present()) {
        EXPECT_EQ(*a.w.get<engine::RenderLayers>(e), engine::RenderLayers::layer(6));
        if (auto* cam = a.w.get<engine::Camera>(e)) {
            EXPECT_EQ(cam->order, 2);
            EXPECT_EQ(cam->clear.color, (engine::LinearRgba{0, 0, 0, 1}));
        } else {
            const auto& mesh = *a.w.resource<engine::Assets<engine::Mesh>>().get(a.w.get<engine::Mesh3d>(e)->mesh);
            // Corners 0 and 2 are diagonal, so their difference is the full size. The sprite is
            // one unit wider than the 1280 window: 427 pixels squeezed into 1280 units would no
            // longer be 3 units each.
            EXPECT_FLOAT_EQ(mesh.positions[2].x - mesh.positions[0].x, 1281.0f);
            EXPECT_FLOAT_EQ(mesh.positions[2].y - mesh.positions[0].y, 720.0f);
        }
    }
    // The order-3 window camera draws the interface.
    EXPECT_EQ(a.ui_cameras(), std::vector<engine::Entity>{overlay});

    // A camera spawned later is redirected at the next update without a rebuild.
    auto before = a.w.resource<Target>().image;
    engine::Entity late = a.camera(-1);
    a.app.update();
    EXPECT_TRUE(a.on_image(late));
    EXPECT_EQ(a.w.resource<Target>().image, before);

    // An OnWindow camera that was pointed at the image goes back; an OwnTarget one keeps its own.
    a.w.get<engine::Camera>(overlay)->target = engine::ImageTarget{before};
    a.w.get<engine::Camera>(own)->target = engine::ImageTarget{before};
    a.app.update();
    EXPECT_TRUE(std::holds_alternative<engine::WindowTarget>(a.target_of(overlay)));
    EXPECT_TRUE(std::holds_alternative<engine::ImageTarget>(a.target_of(own)));

    // Back to 1: everything returns to the window in the same frame, the image camera is gone and
    // the interface goes to the highest window camera.
    a.set_scale(1);
    a.app.update();
    EXPECT_FALSE(a.w.resource<Target>().image);
    EXPECT_TRUE(a.present().empty());
    EXPECT_TRUE(std::holds_alternative<engine::WindowTarget>(a.target_of(main)));
    EXPECT_TRUE(std::holds_alternative<engine::WindowTarget>(a.target_of(late)));
    EXPECT_EQ(a.w.resource<TargetSize>(), (TargetSize{1280, 720, 1280, 720, 1.0f, 1.0f}));
    EXPECT_EQ(a.ui_cameras(), std::vector<engine::Entity>{overlay});
}

TEST(Pixel, InterfaceOnTheImageCameraWithoutAWindowOverlay) {
    PixelApp a(2);
    a.camera(0);
    a.app.update();
    // A second update must leave the choice alone; an extra mark would show up as a second entry
    // below.
    a.app.update();
    auto ui = a.ui_cameras();
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_TRUE(a.w.has<Present>(ui[0]));
}

TEST(Pixel, ResizeWithinTheSameCeilingRebuildsNothing) {
    PixelApp a(4, 1280, 720);
    a.camera(0);
    a.app.update();
    auto first = a.w.resource<Target>().image;
    auto sprite_and_camera = a.present();
    a.w.resource_mut<engine::Window>().physical_width = 1279;  // ceil(1279 / 4) = 320 as before
    a.app.update();
    EXPECT_EQ(a.w.resource<Target>().image, first);
    // The same entities, so the sprite and its camera were not despawned and spawned again. Only
    // the window size in TargetSize follows the resize.
    EXPECT_EQ(a.present(), sprite_and_camera);
    EXPECT_FLOAT_EQ(a.w.resource<TargetSize>().window_width, 1279.0f);
    // 1285 / 4 = 321.25 rounds up to 322, so the image no longer fits.
    a.w.resource_mut<engine::Window>().physical_width = 1285;  // 322: rebuilt
    a.app.update();
    EXPECT_NE(a.w.resource<Target>().image, first);
    EXPECT_EQ(a.w.resource<TargetSize>().width, 322u);
}

TEST(Pixel, NoWindowNoChange) {
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    // This test inserts neither a Window nor a Config, and update() has to cope with that.
    // TargetSize stays at ones, so dividing by its sizes cannot hit zero.
    app.add_plugin(PixelPlugin{});
    app.update();
    EXPECT_EQ(app.world().resource<TargetSize>(), (TargetSize{1, 1, 1, 1, 1, 1}));
}

}  // namespace
}  // namespace client::pixel
