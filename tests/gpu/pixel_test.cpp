// The low-resolution target drawn for real: the pixel plugin's entities are extracted and the
// window's camera is pointed at an image of the window's size so the result can be read back.
#include "gpu_fixture.hpp"

#include "client/data/config.hpp"
#include "client/common/pixel.hpp"
#include "client/common/subtract.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/window/window.hpp"

namespace gpu_test {
namespace {

constexpr std::uint32_t window_size = 64;

class PixelGpuTest : public GpuTest {
protected:
    // A perspective scene whose view does not depend on the target's resolution: a red square
    // with a green quarter in front of it, edges on 8-pixel boundaries of the 64-pixel window.
    std::vector<std::uint8_t> render_at(std::uint32_t scale) {
        engine::App app;
        app.add_plugin(engine::RenderPlugin{});
        engine::Window window;
        window.physical_width = window_size;
        window.physical_height = window_size;
        app.insert_resource(window);
        client::config::Config config;
        config.pixel_scale = scale;
        app.insert_resource(config);
        app.add_plugin(client::pixel::PixelPlugin{});
        auto& w = app.world();
        auto& meshes = w.resource_mut<Assets<Mesh>>();
        auto& mats = w.resource_mut<Assets<Material>>();
        auto square = [&](float x0, float y0, float x1, float y1, LinearRgba c) {
            Mesh m;
            m.positions = {{x0, y0, 0}, {x1, y0, 0}, {x1, y1, 0}, {x0, y1, 0}};
            m.indices = {0, 1, 2, 0, 2, 3};
            Material mat;
            mat.base_color = c;
            return std::make_pair(meshes.add(m), mats.add(mat));
        };
        // 90 degrees at distance 10: x from -10 to 10 spans the 64 pixels, 3.2 pixels a unit.
        auto [red_mesh, red] = square(-5, -5, 5, 5, {1, 0, 0, 1});
        auto [green_mesh, green] = square(0, 0, 5, 5, {0, 1, 0, 1});
        w.spawn(Mesh3d{red_mesh}, MeshMaterial{red}, Transform::from_xyz(0, 0, -10));
        w.spawn(Mesh3d{green_mesh}, MeshMaterial{green}, Transform::from_xyz(0, 0, -9.999f));
        Camera cam;
        cam.projection = Perspective{1.5707964f, 0.1f};
        cam.clear = ClearColorConfig::custom(LinearRgba::black());
        w.spawn(cam, Transform{});
        app.update();

        // Stand an image in for the window.
        auto screen = w.resource_mut<Assets<Image>>().add(Image::target(window_size, window_size));
        render::FramePacket packet = render::extract(w);
        for (auto& c : packet.cameras)
            if (std::holds_alternative<WindowTarget>(c.target)) c.target = ImageTarget{screen};
        renderer_->draw(packet);
        return renderer_->read_image(screen.id());
    }
};

std::array<std::uint8_t, 4> pixel_of(const std::vector<std::uint8_t>& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (std::size_t{y} * window_size + x) * 4;
    return {p[i], p[i + 1], p[i + 2], p[i + 3]};
}

TEST_F(PixelGpuTest, ScaleFourGivesUniformBlocks) {
    const auto p = render_at(4);
    ASSERT_EQ(p.size(), std::size_t{window_size} * window_size * 4);
    int mixed = 0;
    for (std::uint32_t by = 0; by < window_size; by += 4)
        for (std::uint32_t bx = 0; bx < window_size; bx += 4)
            for (std::uint32_t y = by; y < by + 4; ++y)
                for (std::uint32_t x = bx; x < bx + 4; ++x)
                    if (pixel_of(p, x, y) != pixel_of(p, bx, by)) ++mixed;
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(pixel_of(p, 2, 2), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
    EXPECT_EQ(pixel_of(p, 20, 40), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel_of(p, 40, 20), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
}

TEST_F(PixelGpuTest, ScaleTwoShowsTheColoursOfScaleOne) {
    const auto one = render_at(1);
    const auto two = render_at(2);
    ASSERT_EQ(one.size(), two.size());
    // Pixel centres inside each region, away from the edges.
    const std::pair<std::uint32_t, std::uint32_t> spots[] = {{2, 2}, {8, 60}, {20, 40}, {28, 20}, {40, 20},
                                                             {44, 28}, {40, 40}, {60, 4}};
    for (auto [x, y] : spots) {
        SCOPED_TRACE(testing::Message() << x << "," << y);
        EXPECT_EQ(pixel_of(one, x, y), pixel_of(two, x, y));
    }
    EXPECT_EQ(pixel_of(two, 40, 20), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
}

TEST_F(GpuTest, SubtractiveMaterialOverWhite) {
    struct Case {
        float alpha;
        Rgb want;
    };
    for (const Case& c : {Case{1.0f, {0.75f, 0.5f, 0.0f}}, Case{0.5f, {0.875f, 0.75f, 0.5f}}}) {
        SCOPED_TRACE(c.alpha);
        cameras.clear();
        draws.clear();
        auto t = target(64, 64);
        cameras.push_back(camera(t, LinearRgba::white()));
        Material standard;
        standard.base_color = {0.25f, 0.5f, 1.0f, c.alpha};
        standard.blend = BlendMode::Blend;  // replaced by the extension
        standard.cull = CullMode::None;
        add(quad(-8, -8, 8, 8, -10), materials.add(client::subtract::extend(standard)));
        read(t);
        EXPECT_TRUE(near(32, 32, c.want));
    }
}

}  // namespace
}  // namespace gpu_test

namespace gpu_test {
namespace {

TEST_F(GpuTest, ScreenshotOfAnImageTargetReachesItsObserver) {
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    auto& w = app.world();
    // The fixture owns the renderer; the app only borrows it.
    w.resource_mut<RenderBackend>().backend = std::shared_ptr<render::Backend>(renderer_.get(), [](render::Backend*) {});
    std::vector<std::uint8_t> delivered;
    app.add_observer<OnAdd, ScreenshotCaptured>([&](World& world, Entity e) {
        const auto& shot = *world.get<ScreenshotCaptured>(e);
        EXPECT_EQ(shot.width, 4u);
        if (shot.pixels) delivered = *shot.pixels;
    });
    auto target = w.resource_mut<Assets<Image>>().add(Image::target(4, 2));
    Camera cam;
    cam.target = ImageTarget{target};
    cam.clear = ClearColorConfig::custom({0, 1, 0, 1});
    w.spawn(cam);
    w.spawn(Screenshot{target});
    app.update();
    ASSERT_EQ(delivered.size(), 4u * 2 * 4);
    EXPECT_EQ(delivered[1], 255);
    EXPECT_EQ(delivered[0], 0);
}

}  // namespace
}  // namespace gpu_test
