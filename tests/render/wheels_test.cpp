#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "render/submerge.hpp"
#include "render/wheels.hpp"

namespace {

using render::wheels::wheel_quads;
using render::wheels::WheelMotion;

const glm::quat IDENTITY(1.0f, 0.0f, 0.0f, 0.0f);

TEST(Wheels, PictureTableBounds) {
    struct Case {
        std::uint32_t index;
        std::uint8_t picture;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{12, 1}, Case{13, 2}, Case{59, 5}, Case{60, 6}, Case{89, 8},
                         Case{90, 9}, Case{121, 13}, Case{122, 14}, Case{124, 14}, Case{127, 16}, Case{128, 16}}) {
        EXPECT_EQ(render::wheels::picture_for(c.index), c.picture) << c.index;
    }
}

TEST(Wheels, PlacesAndPicturesFromTheCamera) {
    const WheelMotion still{};
    // From behind the front-right wheel: looking along the kart, across the axle.
    auto q = wheel_quads(IDENTITY, glm::vec3(0), still, glm::vec3(0.2875f, 0.1275f, -5.0f));
    EXPECT_NEAR(q[0].position.x, 0.2875f, 1e-5f);
    EXPECT_NEAR(q[0].position.y, 0.1275f, 1e-5f);
    EXPECT_NEAR(q[0].position.z, 0.3975f, 1e-5f);
    EXPECT_NEAR(q[2].position.z, -0.1925f, 1e-5f);
    EXPECT_EQ(q[0].picture, 1u);

    // From the side: the front wheels' axle vector is a little shorter than 4096.
    q = wheel_quads(IDENTITY, glm::vec3(0), still, glm::vec3(5.0f, 0.5f, 0.3975f));
    EXPECT_EQ(q[0].picture, 14u);
    EXPECT_EQ(q[1].picture, 14u);
    EXPECT_TRUE(q[0].near);
    EXPECT_FALSE(q[1].near);

    // A quarter turn of steering seen from the front.
    WheelMotion steered = still;
    steered.steer = 256;
    q = wheel_quads(IDENTITY, glm::vec3(0), steered, glm::vec3(0.2875f, 0.1275f, 5.0f));
    EXPECT_EQ(q[0].picture, 16u);
    EXPECT_EQ(q[1].picture, 14u);
    EXPECT_EQ(q[2].picture, 1u);
    EXPECT_EQ(q[3].picture, 1u);

    // Without motion the fixed track and height are used; the corners lie half a size around.
    const auto plain = wheel_quads(IDENTITY, glm::vec3(1, 2, 3), std::nullopt, glm::vec3(10, 2, 3));
    EXPECT_NEAR(plain[0].position.x, 1.2875f, 1e-5f);
    const float r = render::wheels::half_size(3276);
    EXPECT_NEAR(r, 0.12797f, 1e-5f);
    EXPECT_NEAR(glm::length(plain[0].corners[0] - plain[0].position), r * std::sqrt(2.0f), 1e-5f);
}

TEST(Wheels, WobbleByHazardParity) {
    // Odd hazard values shake by up to 64 units, even ones by up to 8: compare the axle's y.
    WheelMotion odd{};
    odd.hazard = 1;
    WheelMotion even{};
    even.hazard = 2;
    const glm::vec3 cam(5.0f, 0.1275f, 0.3975f);
    const auto a = wheel_quads(IDENTITY, glm::vec3(0), odd, cam);
    const auto b = wheel_quads(IDENTITY, glm::vec3(0), even, cam);
    // Same wheel centres either way: the wobble turns only the axle.
    EXPECT_NEAR(glm::length(a[0].position - b[0].position), 0.0f, 1e-6f);
    EXPECT_NE(a[0].corners[0], b[0].corners[0]);
}

TEST(Wheels, PullTowardsTheCamera) {
    const float r = render::wheels::half_size(3276);
    const glm::vec3 wheel(0, 0, 0);
    const glm::vec3 cam(1.0f, 1.0f, 0.1f);
    EXPECT_NEAR(render::wheels::pull_factor(wheel, cam, r, true), 1.0f - 1.5f * r / glm::length(cam), 1e-6f);
    EXPECT_NEAR(render::wheels::pull_factor(glm::vec3(0), glm::vec3(1.4136f, 0, 0), r, true), 0.8642f, 1e-4f);
    EXPECT_FLOAT_EQ(render::wheels::pull_factor(wheel, cam, r, false), 1.0f);
    EXPECT_FLOAT_EQ(render::wheels::pull_factor(wheel, wheel, r, true), 1.0f);
    EXPECT_FLOAT_EQ(render::wheels::pull_factor(wheel, glm::vec3(0.01f, 0, 0), r, true), 0.1f);
}

render::mesh::MeshPart triangle() {
    render::mesh::MeshPart p;
    p.positions = {{0, 1, 0}, {1, -1, 0}, {-1, -1, 0}};
    p.colors = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}};
    p.uvs = {{0, 0}, {1, 0}, {0, 1}};
    p.indices = {0, 1, 2};
    return p;
}

TEST(Submerge, SplitsAtTheWaterPlane) {
    render::mesh::MeshPart p = triangle();
    const float heights[] = {1.0f, -1.0f, -1.0f};
    auto [above, below] = render::submerge::split_at_water(p, heights);
    ASSERT_EQ(above.indices.size(), 3u);
    ASSERT_EQ(below.indices.size(), 6u);  // a quadrilateral as two triangles
    ASSERT_EQ(above.positions.size(), 3u);
    EXPECT_FLOAT_EQ(above.positions[1][0], 0.5f);  // the crossing midway along each edge
    EXPECT_FLOAT_EQ(above.positions[1][1], 0.0f);
    EXPECT_FLOAT_EQ(above.colors[1][0], 0.5f);
    EXPECT_FLOAT_EQ(above.uvs[2][1], 0.5f);
    ASSERT_EQ(below.positions.size(), 4u);
    EXPECT_EQ(below.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));

    // A vertex exactly at 0 counts as above.
    const float touching[] = {0.0f, 1.0f, 2.0f};
    auto [up, down] = render::submerge::split_at_water(p, touching);
    EXPECT_EQ(up.indices.size(), 3u);
    EXPECT_TRUE(down.indices.empty());

    // Indices past the vertices are skipped; a trailing partial triangle is ignored.
    p.indices = {0, 1, 7, 0, 1, 2, 1};
    const float low[] = {-1.0f, -1.0f, -1.0f};
    auto [none, all] = render::submerge::split_at_water(p, low);
    EXPECT_TRUE(none.indices.empty());
    EXPECT_EQ(all.indices.size(), 3u);
}

}  // namespace
