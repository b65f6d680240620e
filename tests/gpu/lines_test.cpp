#include "gpu_fixture.hpp"

namespace {

using namespace gpu_test;

engine::render::LineBatch batch(float width, std::optional<RenderLayers> layers, glm::vec3 a, glm::vec3 b,
                                LinearRgba ca, LinearRgba cb) {
    LineGroup g;
    g.line(a, b, ca, cb);
    return {width, layers, g.segments};
}

// A 64 x 32 target, one world unit per pixel, y up: world y = 0 is the boundary between rows 15 and
// 16, so a line of width 4 there covers rows 14 to 17 exactly.
TEST_F(GpuTest, LinesAreScreenQuadsWithTheirEndColours) {
    auto img = target(64, 32);
    cameras.push_back(camera(img, LinearRgba::black()));
    lines.push_back(batch(4.0f, RenderLayers::layer(0), {-24, 0, 0}, {24, 0, 0}, {1, 0, 0, 1}, {0, 0, 1, 1}));
    // Half-transparent green over black.
    lines.push_back(batch(2.0f, RenderLayers::layer(0), {-24, 8, 0}, {24, 8, 0}, {0, 1, 0, 0.5f}, {0, 1, 0, 0.5f}));
    // On a layer this camera does not draw.
    lines.push_back(batch(4.0f, RenderLayers::layer(1), {-24, -8, 0}, {24, -8, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}));
    // The default group draws only on perspective cameras.
    lines.push_back(batch(4.0f, std::nullopt, {-24, -12, 0}, {24, -12, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}));
    // An opaque quad nearer the camera than the line over the right half hides it there.
    add(quad(16, -4, 32, 4, 10.0f, glm::vec4(0.2f, 0.2f, 0.2f, 1.0f)), material(LinearRgba::white()));
    read(img);

    for (const std::uint32_t x : {12u, 20u, 32u, 44u}) {
        const float t = (float(x) + 0.5f - 8.0f) / 48.0f;
        for (const std::uint32_t y : {14u, 15u, 16u, 17u}) {
            if (x >= 48) continue;
            EXPECT_TRUE(near(x, y, {1.0f - t, 0.0f, t}));
        }
        EXPECT_TRUE(near(x, 13, {0, 0, 0}));
        EXPECT_TRUE(near(x, 18, {0, 0, 0}));
    }
    EXPECT_TRUE(near(52, 15, {0.2f, 0.2f, 0.2f}));  // behind the quad
    EXPECT_TRUE(near(4, 15, {0, 0, 0}));            // past the end
    EXPECT_TRUE(near(32, 7, {0.0f, 0.5f, 0.0f}));
    EXPECT_TRUE(near(32, 8, {0.0f, 0.5f, 0.0f}));
    EXPECT_TRUE(near(32, 6, {0, 0, 0}));
    EXPECT_TRUE(near(32, 23, {0, 0, 0}));
    EXPECT_TRUE(near(32, 27, {0, 0, 0}));
}

TEST_F(GpuTest, DefaultLinesOnAPerspectiveCamera) {
    auto img = target(32, 32);
    auto cam = camera(img, LinearRgba::black());
    cam.projection = Perspective{};
    cameras.push_back(cam);
    // Across the view 10 units ahead, and a line running from behind the camera to the front.
    lines.push_back(batch(4.0f, std::nullopt, {-100, 0, -10}, {100, 0, -10}, {1, 1, 1, 1}, {1, 1, 1, 1}));
    read(img);
    EXPECT_TRUE(near(3, 15, {1, 1, 1}));
    EXPECT_TRUE(near(28, 16, {1, 1, 1}));
    EXPECT_TRUE(near(16, 12, {0, 0, 0}));
}

}  // namespace
