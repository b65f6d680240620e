// Spider threads and a rain cloud's streaks drawn by a perspective camera at the origin looking
// along -z over black: each line lands where its ends project, in its colour at its alpha.
#include <algorithm>

#include <glm/mat4x4.hpp>

#include "client/drive/hazard_lines.hpp"
#include "gpu_fixture.hpp"

namespace gpu_test {
namespace {

constexpr std::uint32_t SIZE = 128;

// The pixel a world point falls on.
glm::vec2 project(glm::vec3 p) {
    const glm::mat4 clip = engine::clip_from_view(Perspective{}, TargetInfo{{SIZE, SIZE}, 1.0f});
    const glm::vec4 c = clip * glm::vec4(p, 1.0f);
    return {(c.x / c.w * 0.5f + 0.5f) * SIZE, (c.y / c.w * 0.5f + 0.5f) * SIZE};
}

// A point `t` of the way from a to b, on screen.
glm::uvec2 along(glm::vec3 a, glm::vec3 b, float t) {
    const glm::vec2 p = project(a + (b - a) * t);
    EXPECT_TRUE(p.x >= 4 && p.x < SIZE - 4 && p.y >= 0 && p.y < SIZE) << p.x << ", " << p.y;
    return {static_cast<std::uint32_t>(std::clamp(p.x, 4.0f, SIZE - 5.0f)),
            static_cast<std::uint32_t>(std::clamp(p.y, 0.0f, SIZE - 1.0f))};
}

instance::Spider spider(std::int32_t x, std::int32_t z) {
    instance::Spider s{};
    s.base_y = -720;
    s.pos = {x, -720, z};
    return s;
}

TEST_F(GpuTest, SpiderThreadsAndRainStreaksAsLines) {
    race::Race r;
    // Depths 2000 (alpha 63/255), 3584 (half that) and 5000 (too far: no thread).
    r.instances.spiders = {spider(-300, -2000), spider(-800, -3584), spider(0, -5000)};
    race::KartSim k;
    vehicle::Cloud cloud{};
    cloud.pos = {40, 160, -225};
    cloud.age = 0;
    cloud.rain_frames = 1;  // one streak: x offset 21, z offset 50, from 142 to 182 below the cloud
    k.driver.cloud = cloud;
    r.karts.push_back(k);

    const std::array<client::drive::CameraAxis, 1> eye{client::drive::CameraAxis{{0, 0, 0}, {0, 0, 1}}};
    engine::LineGroup group;
    client::drive::draw_spider_threads(r, eye, group);
    ASSERT_EQ(group.segments.size(), 2u);
    client::drive::draw_rain_streaks(r, group);
    ASSERT_EQ(group.segments.size(), 3u);

    auto img = target(SIZE, SIZE);
    auto cam = camera(img, LinearRgba::black());
    cam.projection = Perspective{};
    cameras.push_back(cam);
    lines.push_back({2.0f, std::nullopt, group.segments});
    read(img);

    const float near_alpha = 63.0f / 255.0f, far_alpha = 31.5f / 255.0f;
    // The threads hang from 1344 above the spiders' rest to 96 above them.
    const glm::vec3 a1{-3.0f, 6.24f, -20.0f}, t1{-3.0f, -6.24f, -20.0f};
    const glm::vec3 a2{-8.0f, 6.24f, -35.84f}, t2{-8.0f, -6.24f, -35.84f};
    for (const float t : {0.1f, 0.5f, 0.9f}) {
        const auto p1 = along(a1, t1, t), p2 = along(a2, t2, t);
        EXPECT_TRUE(near(p1.x, p1.y, {near_alpha, near_alpha, near_alpha})) << t;
        EXPECT_TRUE(near(p2.x, p2.y, {far_alpha, far_alpha, far_alpha})) << t;
        EXPECT_TRUE(near(p1.x + 4, p1.y, {0, 0, 0}));
        EXPECT_TRUE(near(p2.x - 4, p2.y, {0, 0, 0}));
    }
    // Past the ends, and where the far spider's thread would hang.
    const auto above = along(a1, t1, -0.05f);
    EXPECT_TRUE(near(above.x, above.y, {0, 0, 0}));
    const auto hidden = along({0.0f, 6.24f, -50.0f}, {0.0f, -6.24f, -50.0f}, 0.5f);
    EXPECT_TRUE(near(hidden.x, hidden.y, {0, 0, 0}));

    // The streak: clear at its top, 0.8 opaque at its bottom, (0.8, 0.8, 1) in sRGB.
    const glm::vec3 top{0.505f, 0.18f, -2.0f}, bottom{0.505f, -0.22f, -2.0f};
    const float blue_linear = 1.0f, grey_linear = LinearRgba::srgb_to_linear(0.8f);
    const glm::vec2 from = project(top), to = project(bottom);
    for (const float t : {0.25f, 0.5f, 0.75f}) {
        const auto p = along(top, bottom, t);
        // The alpha at the pixel's centre: both ends lie at one depth, so it runs evenly on screen.
        const float alpha = 0.8f * (static_cast<float>(p.y) + 0.5f - from.y) / (to.y - from.y);
        EXPECT_TRUE(near(p.x, p.y, {grey_linear * alpha, grey_linear * alpha, blue_linear * alpha})) << t;
        EXPECT_TRUE(near(p.x + 4, p.y, {0, 0, 0}));
    }
}

}  // namespace
}  // namespace gpu_test
