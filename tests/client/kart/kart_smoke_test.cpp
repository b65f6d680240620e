// The exhaust smoke and the spark lines drawn from the karts' particles.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "client/drive/particles.hpp"
#include "client/kart/smoke.hpp"

namespace {

namespace pt = render::particles;

using client::drive::OwnedParticle;
using client::exhaust::Smoke;

OwnedParticle smoke_particle(std::uint64_t owner, std::uint16_t flags, std::uint8_t kind = 0) {
    pt::Particle p;
    p.lifetime = 5;
    p.flags = flags;
    p.kind = kind;
    p.mask = (1u << pt::SCALE) | (1u << pt::RED);
    p.axes[pt::SCALE].value = 4096;
    p.axes[pt::RED].value = 65280;
    return {owner, p};
}

glm::vec3 centre(const client::exhaust::LineVertices& v, std::size_t quad) {
    return (v.positions[4 * quad] + v.positions[4 * quad + 1] + v.positions[4 * quad + 2] + v.positions[4 * quad + 3]) * 0.25f;
}

TEST(Smoke, PlacedOnTheKartAndSelected) {
    const glm::vec3 kart{3.0f, 0.5f, 5.0f}, origin{3.0f, 0.5f, 4.44f};
    const glm::vec3 right{1, 0, 0}, up{0, 1, 0};
    const Smoke smoke{4, 4, 0, 0};
    std::vector<OwnedParticle> list{smoke_particle(1, 0), smoke_particle(1, pt::ABSOLUTE_HEIGHT)};
    auto v = client::exhaust::smoke_vertices(list, 1, smoke, 0.0f, kart, origin, right, up);
    EXPECT_NEAR(glm::length(centre(v, 0) + origin - glm::vec3(3.0f, 0.5f, 5.0f)), 0.0f, 1e-5f);
    EXPECT_NEAR(glm::length(centre(v, 1) + origin - glm::vec3(3.0f, 0.0f, 5.0f)), 0.0f, 1e-5f);
    EXPECT_NEAR(v.colors[0].r, 255.0f / 128.0f, 1e-5f);

    // Other karts, styles, kinds and spark lines are not this entity's; a quad without corners
    // still uses its place; at most 64 are taken.
    list = {smoke_particle(2, 0), smoke_particle(1, 0x0060), smoke_particle(1, 0x0020), smoke_particle(1, 0, 3),
            smoke_particle(1, pt::KEEP_PREVIOUS)};
    OwnedParticle flat = smoke_particle(1, 0);
    flat.particle.mask = 1u << pt::RED;
    list.push_back(flat);
    for (int i = 0; i < 70; ++i) list.push_back(smoke_particle(1, 0));
    v = client::exhaust::smoke_vertices(list, 1, smoke, 0.0f, kart, origin, right, up);
    ASSERT_EQ(v.positions.size(), 256u);
    EXPECT_EQ(v.colors[0], glm::vec4(0.0f));  // the flat one
    EXPECT_NE(v.colors[4], glm::vec4(0.0f));
    EXPECT_NE(v.colors[255], glm::vec4(0.0f));
}

TEST(SparkLines, EntityByFlagAndWidthAcrossTheView) {
    OwnedParticle a = smoke_particle(0, pt::KEEP_PREVIOUS | pt::SPARK_LINE_ENTITY | pt::FADE_TAIL);
    a.particle.previous = {0, 0, 256 * 100};  // one unit behind along +z
    OwnedParticle b = smoke_particle(0, pt::KEEP_PREVIOUS);
    b.particle.mask = 1u << pt::RED;
    b.particle.previous = {256 * 100, 0, 0};
    const std::vector<OwnedParticle> list{a, b};
    const glm::vec3 kart{0, 0, 0};
    const auto zero = client::exhaust::spark_line_vertices(list, 0, 0, 0.0f, kart, glm::vec3(0, 5, 0));
    const auto one = client::exhaust::spark_line_vertices(list, 0, 1, 0.0f, kart, glm::vec3(0, 5, 0));
    // Entity 0 draws `a` (flag 0x0080), entity 1 draws `b`.
    EXPECT_NEAR(zero.positions[2].z, 1.0f / 16.0f, 1e-5f);  // the trail scaled by its 4096 scale axis
    EXPECT_NEAR(std::abs(zero.positions[0].x), 0.006f, 1e-6f);
    EXPECT_EQ(zero.colors[2], glm::vec4(0, 0, 0, 1));  // fades to black at the tail
    EXPECT_EQ(zero.colors[4], glm::vec4(0.0f));
    EXPECT_NEAR(one.positions[2].x, 1.0f, 1e-5f);
    // A line pointing straight at the camera has no width.
    const auto head_on = client::exhaust::spark_line_vertices(list, 0, 0, 0.0f, kart, glm::vec3(0, 0, 9));
    EXPECT_EQ(head_on.positions[0], head_on.positions[1]);
}

}  // namespace
