// The clock trail's update and the heat shimmer's lenses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include "client/effects/clock.hpp"
#include "client/data/config.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/effects/projectile.hpp"
#include "client/effects/heat.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/image.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "race/race.hpp"
#include "render/particles.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using client::clock::ClockTrail;
using client::clock::TrailInputs;
using client::clock::TrailState;

TrailInputs inputs(std::span<const std::int32_t> clocks, std::uint32_t frame, double now, float frame_secs) {
    TrailInputs in;
    in.frame = frame;
    in.clocks = clocks;
    in.slot = 0;
    in.now = now;
    in.frame_secs = frame_secs;
    in.overstep_secs = 0.0f;
    in.step_secs = 1.0f / 30.0f;
    return in;
}

TEST(ClockTrail, ModesFollowTheLocalClockValue) {
    const std::int32_t flash[] = {-2, 5};
    const std::int32_t hit[] = {8000, 0};
    const std::int32_t none[] = {0, 8000};
    TrailState state;
    EXPECT_EQ(client::clock::trail_update(state, inputs(flash, 10, 1.0, 1 / 30.f)).mode, client::clock::FLASH);
    // The first positive frame only takes the picture; the next ones blend.
    EXPECT_EQ(client::clock::trail_update(state, inputs(hit, 11, 1.03, 1 / 30.f)).mode, client::clock::TRAIL);
    TrailState fresh;
    EXPECT_EQ(client::clock::trail_update(fresh, inputs(hit, 11, 1.0, 1 / 30.f)).mode, client::clock::START);
    EXPECT_EQ(client::clock::trail_update(fresh, inputs(hit, 12, 1.03, 1 / 30.f)).mode, client::clock::TRAIL);
    EXPECT_EQ(client::clock::trail_update(fresh, inputs(none, 13, 1.06, 1 / 30.f)), ClockTrail{});
    EXPECT_FALSE(fresh.was_on);
}

TEST(ClockTrail, OffWhenSwitchedOffStaleOrWithoutTheSlot) {
    const std::int32_t hit[] = {8000};
    {
        TrailState s;
        TrailInputs in = inputs(hit, 5, 0.0, 1 / 30.f);
        in.shader_effects = false;
        EXPECT_EQ(client::clock::trail_update(s, in), ClockTrail{});
        EXPECT_FALSE(client::clock::trail_pass(client::clock::trail_update(s, in)).has_value());
    }
    {
        TrailState s;
        TrailInputs in = inputs(hit, 5, 0.0, 1 / 30.f);
        in.slot = 1;  // past the list
        EXPECT_EQ(client::clock::trail_update(s, in).mode, client::clock::OFF);
        in.slot.reset();
        EXPECT_EQ(client::clock::trail_update(s, in).mode, client::clock::OFF);
    }
    {
        // The same race frame for more than 0.1 s of real time: off, and a start again after it.
        TrailState s;
        EXPECT_EQ(client::clock::trail_update(s, inputs(hit, 5, 2.0, 1 / 30.f)).mode, client::clock::START);
        EXPECT_EQ(client::clock::trail_update(s, inputs(hit, 5, 2.09, 1 / 30.f)).mode, client::clock::TRAIL);
        EXPECT_EQ(client::clock::trail_update(s, inputs(hit, 5, 2.11, 1 / 30.f)).mode, client::clock::OFF);
        EXPECT_EQ(client::clock::trail_update(s, inputs(hit, 6, 2.12, 1 / 30.f)).mode, client::clock::START);
    }
}

TEST(ClockTrail, KeepAndInsetByFrameLengthAndStrength) {
    struct Case {
        std::int32_t clock;
        float frame_secs;
        float keep;
    };
    // Frame 0 with no overstep: phase 0, E = 1024 at full strength.
    for (const Case c : {Case{8000, 0.0f, 1.0f}, Case{8000, 1 / 30.f, 0.5f}, Case{8000, 1 / 60.f, 0.70710678f},
                         Case{8000, 1.0f, 1 / 16.f}, Case{2048, 1 / 30.f, 0.5f}}) {
        const std::int32_t clocks[] = {c.clock};
        TrailState s;
        s.was_on = true;
        const ClockTrail t = client::clock::trail_update(s, inputs(clocks, 0, 0.0, c.frame_secs));
        ASSERT_EQ(t.mode, client::clock::TRAIL);
        EXPECT_NEAR(t.keep, c.keep, 1e-5f) << c.clock << " " << c.frame_secs;
        const float n = std::clamp(c.frame_secs * 30.0f, 0.0f, 4.0f);
        const float e = 1024.0f * std::min(c.clock, 4096) / 4096.0f;
        const float sx = (9.0f * e / 4096.0f + 2.0f) / 512.0f, sy = (6.0f * e / 4096.0f + 2.0f) / 216.0f;
        EXPECT_NEAR(t.inset.x, (1.0f - std::pow(1.0f - 2.0f * sx, n)) / 2.0f, 1e-6f);
        EXPECT_NEAR(t.inset.y, (1.0f - std::pow(1.0f - 2.0f * sy, n)) / 2.0f, 1e-6f);
        if (c.frame_secs == 0.0f) {
            EXPECT_EQ(t.inset, glm::vec2(0.0f));
        }
    }
    // Half strength at 2048: the one-frame shrink of E = 512 against E = 1024.
    const std::int32_t full[] = {4096}, half[] = {2048};
    TrailState a{std::nullopt, true}, b{std::nullopt, true};
    const float fa = client::clock::trail_update(a, inputs(full, 0, 0.0, 1 / 30.f)).inset.x;
    const float fb = client::clock::trail_update(b, inputs(half, 0, 0.0, 1 / 30.f)).inset.x;
    EXPECT_NEAR(fa, (9.0f * 1024 / 4096 + 2.0f) / 512.0f, 1e-6f);
    EXPECT_NEAR(fb, (9.0f * 512 / 4096 + 2.0f) / 512.0f, 1e-6f);
}

TEST(ClockTrail, PassTakesThePictureFromTheStartOn) {
    EXPECT_FALSE(client::clock::trail_pass(ClockTrail{}).has_value());
    const auto start = client::clock::trail_pass(ClockTrail{client::clock::START, 0.0f, {}});
    ASSERT_TRUE(start);
    EXPECT_FALSE(start->run);
    EXPECT_TRUE(start->history);
    const ClockTrail trail{client::clock::TRAIL, 0.5f, {0.25f, 0.125f}};
    const auto pass = client::clock::trail_pass(trail);
    ASSERT_TRUE(pass);
    EXPECT_TRUE(pass->run);
    EXPECT_EQ(pass->stage, engine::PostStage::AfterCamera);
    ASSERT_EQ(pass->uniform.size(), 16u);
    ClockTrail back;
    std::memcpy(&back, pass->uniform.data(), 16);
    EXPECT_EQ(back, trail);
}

// A camera at the origin looking down -z with a 90-degree field over a square target.
client::heat::LensCamera camera() {
    client::heat::LensCamera c;
    engine::Perspective p;
    p.fov_y = 1.5707964f;
    c.clip_from_view = engine::clip_from_view(p, engine::TargetInfo{{100, 100}, 1.0f});
    return c;
}

TEST(HeatLens, PointsOfALensInFrontOfTheCamera) {
    const auto lens = client::heat::lens_points(camera(), {0, 0, -10}, {0, 0, -10}, {1.0f, 0.5f, 0.25f}, 2.9f);
    ASSERT_TRUE(lens);
    const auto& l = *lens;
    EXPECT_NEAR(l[1].x, 0.5f, 1e-6f);
    EXPECT_NEAR(l[1].y, 0.5f, 1e-6f);
    EXPECT_FLOAT_EQ(l[1].z, 2.9f);
    EXPECT_NEAR(l[1].w, 0.01f, 1e-6f);  // near 0.1 over distance 10
    // Ring 0's right point: one unit right at distance 10 on a 90-degree view is 0.05 of the width.
    EXPECT_NEAR(l[4].x, 0.55f, 1e-5f);
    EXPECT_NEAR(l[4].y, 0.5f, 1e-5f);
    // Its top point is above (y down in texture space), U = S x 0.625 x 1.7777778 units.
    EXPECT_NEAR(l[2].y, 0.5f - 0.05f * 0.625f * 1.7777778f, 1e-5f);
    EXPECT_NEAR(l[0].x, l[8].x, 1e-6f);  // the box's left edge is ring 0's left point
    EXPECT_NEAR(l[0].z, l[4].x, 1e-6f);
    EXPECT_NEAR(l[0].y, l[2].y, 1e-6f);
    EXPECT_NEAR(l[0].w, l[6].y, 1e-6f);
}

TEST(HeatLens, DroppedBehindTooLargeOrWithDepthAtInfinity) {
    const auto c = camera();
    EXPECT_FALSE(client::heat::lens_points(c, {0, 0, 10}, {0, 0, -10}, {1, 1, 1}, 1.0f));  // behind: ndc z <= 0
    // Outer ring right point 0.5 or more from the centre: 10 units right at distance 10.
    EXPECT_FALSE(client::heat::lens_points(c, {0, 0, -10}, {0, 0, -10}, {10, 1, 1}, 1.0f));
    EXPECT_TRUE(client::heat::lens_points(c, {0, 0, -10}, {0, 0, -10}, {9.9f, 1, 1}, 1.0f));
    // A depth point behind the camera: depth 0, the lens stands at infinity.
    const auto far = client::heat::lens_points(c, {0, 0, -10}, {0, 0, 10}, {1, 1, 1}, 1.0f);
    ASSERT_TRUE(far);
    EXPECT_EQ((*far)[1].w, 0.0f);
}

// A lens of the world whose inner rings are within its outer one (in any order, or both none) is
// a fan, however the camera turns, and its pass takes the sector path; one point off its ray, an
// outer ring that goes round the wrong way or more than half round between two even points, an
// inner ring wider than the outer one or one inner ring alone on the centre makes it take the
// path through every triangle.
TEST(HeatLens, LensesOfTheWorldAreFansAndTheirPassUsesIt) {
    auto c = camera();
    const glm::quat turned = glm::angleAxis(0.7f, glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f))) *
                             glm::angleAxis(0.4f, glm::vec3(0.0f, 0.0f, 1.0f));
    c.world_from_view = glm::translate(glm::mat4(1.0f), glm::vec3(2.0f, 1.0f, 3.0f)) * glm::mat4_cast(turned);
    c.right = turned * glm::vec3(1.0f, 0.0f, 0.0f);
    c.up = turned * glm::vec3(0.0f, 1.0f, 0.0f);
    const glm::vec3 centre = glm::vec3(c.world_from_view * glm::vec4(0.5f, -0.3f, -12.0f, 1.0f));
    for (const std::array<float, 3> radii : {std::array{1.5f, 1.12f, 0.75f}, std::array{0.3f, 0.0f, 0.0f},
                                             std::array{1.0f, 0.3f, 0.9f}, std::array{2.0f, 2.0f, 0.01f}}) {
        const auto lens = client::heat::lens_points(c, centre, centre, radii, 2.9f);
        ASSERT_TRUE(lens) << radii[0];
        EXPECT_TRUE(client::heat::is_fan(*lens)) << radii[0] << " " << radii[1] << " " << radii[2];
        client::heat::HeatWarp warp;
        client::heat::fill_warp({{1.0f, *lens}, {2.0f, *lens}}, warp);
        EXPECT_EQ(client::heat::warp_pass(warp)->variant, 1u);

        client::heat::Lens off = *lens;
        off[2 + 16 + 5] += (off[2 + 6] - off[2 + 5]) * 0.1f;
        client::heat::Lens backwards = *lens;
        std::reverse(backwards.begin() + 4, backwards.begin() + 10);
        for (const client::heat::Lens& other : {off, backwards}) {
            EXPECT_FALSE(client::heat::is_fan(other));
            client::heat::fill_warp({{1.0f, *lens}, {2.0f, other}}, warp);
            EXPECT_EQ(client::heat::warp_pass(warp)->variant, 0u);
        }
    }
    for (const std::array<float, 3> radii : {std::array{1.0f, 0.5f, 0.0f}, std::array{0.4f, 1.0f, 0.7f}}) {
        const auto lens = client::heat::lens_points(c, centre, centre, radii, 2.9f);
        ASSERT_TRUE(lens);
        EXPECT_FALSE(client::heat::is_fan(*lens)) << radii[0] << " " << radii[1] << " " << radii[2];
    }
    // Going round once the same way, but points 0 to 2 turn more than half round.
    client::heat::Lens wide{};
    wide[1] = glm::vec4(0.5f, 0.5f, 1.0f, 0.0f);
    const float degrees[8] = {0, 100, 190, 210, 230, 250, 300, 330};
    for (std::size_t k = 0; k < 3; ++k)
        for (std::size_t i = 0; i < 8; ++i) {
            const float a = glm::radians(degrees[i]), r = 0.3f - 0.1f * static_cast<float>(k);
            wide[2 + 8 * k + i] = glm::vec4(0.5f + r * std::cos(a), 0.5f + r * std::sin(a), 0.0f, 0.0f);
        }
    EXPECT_FALSE(client::heat::is_fan(wide));
    client::heat::Lens none{};
    EXPECT_FALSE(client::heat::is_fan(none));
}

TEST(HeatLens, FarthestFirstEqualKeysKeepTheirOrder) {
    std::vector<client::heat::KeyedLens> found;
    for (const float key : {5.0f, 9.0f, 5.0f, 1.0f}) {
        client::heat::KeyedLens k;
        k.key = key;
        k.lens[1] = glm::vec4(static_cast<float>(found.size()));
        found.push_back(k);
    }
    client::heat::HeatWarp warp;
    client::heat::fill_warp(found, warp);
    ASSERT_EQ(warp.count, 4u);
    const float order[] = {1, 0, 2, 3};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(warp.points[i * client::heat::PER_LENS + 1].x, order[i]);
    const auto bytes = client::heat::uniform_bytes(warp);
    ASSERT_EQ(bytes.size(), 5008u);
    std::uint32_t count = 0;
    std::memcpy(&count, bytes.data(), 4);
    EXPECT_EQ(count, 4u);
    EXPECT_FALSE(client::heat::warp_pass(client::heat::HeatWarp{}).has_value());
}

// The system over a chase camera, heat particles in list 3 and the settings.
struct LensWorld {
    engine::World world;
    engine::Entity chase;

    explicit LensWorld(std::size_t particles, bool effects = true) {
        world.insert_resource(engine::Assets<engine::Image>{});
        auto& images = world.resource<engine::Assets<engine::Image>>();
        engine::Camera cam;
        cam.target = engine::ImageTarget{images.add(engine::Image::target(100, 100))};
        engine::Perspective p;
        p.fov_y = 1.5707964f;
        cam.projection = p;
        chase = world.spawn(cam, engine::Transform{}, client::drive::follow::ChaseCamera{}, client::heat::HeatWarp{});
        client::config::Config config;
        config.shader_effects = effects;
        world.insert_resource(config);
        world.insert_resource(engine::FixedTime{});
        render::particles::Particles ps;
        for (std::size_t i = 0; i < particles; ++i) {
            render::particles::Particle part;
            part.axes[0].value = static_cast<std::int32_t>(i) * 256 * 10;  // 0.1 units apart in x
            part.axes[2].value = -1000 * 256;                               // 10 units ahead
            for (std::size_t k = 3; k < 6; ++k) part.axes[k].value = 40 << 8;
            part.lifetime = 6;
            ps.lists[render::particles::Particles::HEAT].push_back(render::particles::ParticleEntry::spawn(part));
        }
        world.insert_resource(std::move(ps));
    }
    const client::heat::HeatWarp& warp() { return *std::as_const(world).get<client::heat::HeatWarp>(chase); }
};

TEST(HeatLens, TwelveNewestHeatParticlesAtMost) {
    for (const std::size_t n : {std::size_t{12}, std::size_t{13}}) {
        LensWorld w(n);
        client::heat::place_lenses(w.world);
        ASSERT_EQ(w.warp().count, 12u) << n;
        // With 13 the oldest (x = 0) is never looked at.
        float min_x = 1.0f;
        for (std::size_t i = 0; i < 12; ++i) min_x = std::min(min_x, w.warp().points[i * 26 + 1].x);
        EXPECT_EQ(min_x < 0.5f + 1e-4f, n == 12) << n;
        // Radii 40 x 1.25 = 50 hundredths of a unit.
        EXPECT_NEAR(w.warp().points[4].x - w.warp().points[1].x, 0.5f / 10.0f * 0.5f, 1e-4f);
        ASSERT_NE(std::as_const(w.world).get<engine::PostPasses>(w.chase), nullptr);
    }
    LensWorld off(3, false);
    client::heat::place_lenses(off.world);
    EXPECT_EQ(off.warp().count, 0u);
}

TEST(HeatLens, ZinglorsFillUpToTwelveAfterTheParticles) {
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::grid_lev_spec(support::GridLevOptions{})).bytes);
    for (const std::size_t particles : {std::size_t{10}, std::size_t{12}}) {
        LensWorld w(particles);
        std::vector<race::KartSetup> players(1);
        race::Race r = race::Race::make(level, instance::LevelInstances{}, players, race::RaceSettings{});
        // Four homing weapons: one fading, one without a body, two drawn.
        for (const std::uint32_t id : {5u, 6u, 7u, 8u}) {
            weapon::Zinglor z;
            z.id = id;
            z.fading = id == 5;
            r.weapons.zinglors.push_back(z);
        }
        client::drive::RaceSession session;
        session.rollback.emplace(r, 1, 0, false);
        w.world.insert_resource(std::move(session));
        for (const std::uint32_t id : {5u, 7u, 8u}) {
            client::projectile::Body body;
            body.id = id;
            w.world.spawn(body, engine::Transform::from_xyz(static_cast<float>(id) - 7.0f, 0.0f, -20.0f));
        }
        client::heat::place_lenses(w.world);
        EXPECT_EQ(w.warp().count, 12u);
        // Zinglor lenses have strength 1; the particles' 2.9. The farthest (zinglors at 20) first.
        std::size_t weak = 0;
        for (std::size_t i = 0; i < w.warp().count; ++i) weak += w.warp().points[i * 26 + 1].z == 1.0f;
        EXPECT_EQ(weak, particles == 10 ? 2u : 0u);
        if (particles == 10) {
            EXPECT_EQ(w.warp().points[1].z, 1.0f);
        }
    }
}

}  // namespace
