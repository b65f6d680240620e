// The chase camera against small synthetic levels: a flat grid of ground quads at a chosen height
// and terrain, and a level without ground at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "camera/camera.hpp"
#include "math/fixed.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using camera::CameraState;
using loader::level::Level;

// The fixture grid (x and z from -2048 to 2048) at `height`, every quad camera ground.
Level ground_level(std::int16_t height, std::uint8_t terrain = 0, std::uint16_t flags = 0x1800) {
    support::LevSpec s = support::drivable_lev_spec();
    for (auto& v : s.vertices) v.pos.y = height;
    for (auto& q : s.quads) {
        q.min.y = q.max.y = height;
        q.terrain = terrain;
        q.flags = flags;
    }
    s.bsp[0].min.y = static_cast<std::int16_t>(height - 256);
    s.bsp[0].max.y = static_cast<std::int16_t>(height + 256);
    s.bsp[1].min.y = s.bsp[1].max.y = height;
    return support::parse_lev(support::build_lev(s).bytes);
}

const Level& no_ground() {
    static const Level level = support::parse_lev(support::minimal_lev());
    return level;
}

vehicle::Driver kart_at(std::int32_t x, std::int32_t y, std::int32_t z) {
    vehicle::Driver d;
    d.pos_curr = {x * 256, y * 256, z * 256};
    return d;
}

std::int32_t horizontal(std::int32_t dx, std::int32_t dz) {
    return static_cast<std::int32_t>(math::isqrt(static_cast<std::uint32_t>(dx * dx + dz * dz)));
}

TEST(ChaseCamera, StandingKartSitsBehindAndLooksAboveIt) {
    const Level level = ground_level(0);
    for (std::int16_t angle : {0, 1024, 2900}) {
        vehicle::Driver kart = kart_at(100, 0, -300);
        kart.angle = angle;
        CameraState cam;
        for (int i = 0; i < 8; ++i) camera::chase_update(cam, kart, level);
        EXPECT_EQ(camera::chase_distance(cam.follow_speed), 179);
        // The camera line is pitched by p = 100/4096 of a turn: 179 units along it reach 179 cos p
        // = 176.9 back and 179 sin p = 27.2 up; the 64-unit lift, tilted by the same pitch, leans
        // 64 sin p = 9.8 forward, so the camera stands about 167 units behind the kart.
        const std::int32_t dx = cam.prev.x - 100, dz = cam.prev.z + 300;
        EXPECT_NEAR(horizontal(dx, dz), 167, 2) << angle;
        // Behind the kart: opposite to its heading (the kart's forward is +z turned by `angle`).
        const auto [s, c] = math::sin_cos(angle);
        EXPECT_LT(dx * s + dz * c, 0) << angle;
        EXPECT_NEAR(cam.prev.y, 64 + 27, 1) << angle;
        // The look-at point: 112 above the kart, moved by the full look-ahead of 32 units along
        // the pitched heading (31.6 forward, 4.9 down) and by the lean of the lift.
        EXPECT_NEAR(cam.look_at.y, 112 - 5, 1) << angle;
        EXPECT_NEAR(horizontal(cam.look_at.x - 100, cam.look_at.z + 300), 41, 1) << angle;
        const std::int32_t lx = cam.look_at.x - 100, lz = cam.look_at.z + 300;
        EXPECT_GT(lx * s + lz * c, 0) << angle;
        // Settled: the damped position stays within two units of the undamped one.
        EXPECT_LE(std::abs(cam.pos.x - cam.prev.x), 2);
        EXPECT_LE(std::abs(cam.pos.z - cam.prev.z), 2);
        EXPECT_EQ(cam.flags & (camera::FLAG_SNAP | camera::FLAG_BOOST_KICK), 0u);
    }
}

TEST(ChaseCamera, SpeedFollowRisesBySixteenthsAndWidensTheDistance) {
    const Level level = ground_level(0);
    vehicle::Driver kart = kart_at(0, 0, 0);
    kart.speed_approx = 8000;
    CameraState cam;
    std::int32_t previous = 0;
    int widest_at = -1;
    for (int i = 0; i < 120; ++i) {
        camera::chase_update(cam, kart, level);
        EXPECT_EQ(cam.follow_speed, (previous * 240 + 16 * 8000) >> 8) << i;
        EXPECT_LE(cam.follow_speed, 8000);
        if (widest_at < 0 && cam.follow_speed >= 5120) widest_at = i;
        previous = cam.follow_speed;
    }
    EXPECT_EQ(widest_at, 15);  // the 16th update
    EXPECT_GT(cam.follow_speed, 7900);
    // Snap follows the speed at once; a falling speed decays by 240/256.
    cam.flags |= camera::FLAG_SNAP;
    kart.speed_approx = -3000;
    camera::chase_update(cam, kart, level);
    EXPECT_EQ(cam.follow_speed, 3000);
    kart.speed_approx = 0;
    camera::chase_update(cam, kart, level);
    EXPECT_EQ(cam.follow_speed, 3000 * 240 >> 8);

    struct Case {
        std::int32_t follow, distance;
    };
    for (const Case c : {Case{0, 179}, Case{1024, 179}, Case{1025, 179}, Case{3072, 201}, Case{5119, 223},
                         Case{5120, 224}, Case{32768, 224}}) {
        EXPECT_EQ(camera::chase_distance(c.follow), c.distance) << c.follow;
    }
}

TEST(ChaseCamera, BoostKickPullsBackThenReturns) {
    const Level level = ground_level(0);
    vehicle::Driver kart = kart_at(0, 0, 0);
    kart.fire_speed_cap = 4096;
    CameraState cam;
    camera::chase_update(cam, kart, level);
    const std::int32_t rest = horizontal(cam.prev.x, cam.prev.z);
    cam.flags |= camera::FLAG_BOOST_KICK;
    std::vector<std::int32_t> pulls;
    for (int i = 0; i < 42; ++i) {
        camera::chase_update(cam, kart, level);
        if (i == 0) {
            EXPECT_EQ(cam.boost_count, 256 - 32);
        }
        if (i == 7) {
            EXPECT_NEAR(horizontal(cam.prev.x, cam.prev.z) - rest, 63, 1);  // 64 units along the pitched line
        }
        pulls.push_back(cam.pull_back);
    }
    std::vector<std::int32_t> want;
    for (int i = 1; i <= 8; ++i) want.push_back(2048 * i);
    for (int i = 1; i <= 32; ++i) want.push_back(16384 - 512 * i);
    want.push_back(0);
    want.push_back(0);
    EXPECT_EQ(pulls, want);
    // A kick never lowers a count already above the cap's.
    cam.boost_count = 300;
    cam.flags |= camera::FLAG_BOOST_KICK;
    camera::chase_update(cam, kart, level);
    EXPECT_EQ(cam.boost_count, 268);
}

TEST(ChaseCamera, WaterSideslipAndRiverasphaltCountAsHeightZero) {
    struct Case {
        std::uint8_t terrain;
        std::uint16_t flags;
        std::int32_t y;
    };
    // Ground at -400 under a kart at -500: asphalt holds the camera 64 above the ground; the
    // three level-with-the-water terrains hold it at 64; ignored quads give no ground at all.
    for (const Case c : {Case{0, 0x1800, -336}, Case{4, 0x1800, 64}, Case{13, 0x1800, 64}, Case{14, 0x1800, 64},
                         Case{3, 0x1800, -336}, Case{0, 0x1900, -500 + 64 + 27}, Case{0, 0x5800, -500 + 64 + 27},
                         Case{0, 0x1000, -500 + 64 + 27}}) {
        const Level level = ground_level(-400, c.terrain, c.flags);
        CameraState cam;
        camera::chase_update(cam, kart_at(0, -500, 0), level);
        EXPECT_NEAR(cam.prev.y, c.y, 1) << int(c.terrain) << " " << c.flags;
    }
}

TEST(ChaseCamera, LostGroundIsKeptThenReturnsInEighths) {
    const Level high = ground_level(200);
    const Level flat = ground_level(0);
    const vehicle::Driver kart = kart_at(0, 0, 0);
    CameraState cam;
    camera::chase_update(cam, kart, high);
    EXPECT_EQ(cam.prev.y, 264);
    EXPECT_EQ(cam.last_hit_kind, camera::HIT_QUAD);
    for (int i = 0; i < 3; ++i) {
        camera::chase_update(cam, kart, no_ground());
        EXPECT_EQ(cam.prev.y, 264);
        EXPECT_EQ(cam.height_blend, 8);
    }
    camera::chase_update(cam, kart, flat);
    const std::int32_t ground = cam.prev.y;  // n = 8: still the kept height
    EXPECT_EQ(ground, 264);
    std::vector<std::int32_t> seen, want;
    for (int i = 0; i < 9; ++i) {
        camera::chase_update(cam, kart, flat);
        seen.push_back(cam.prev.y);
    }
    const std::int32_t target = seen.back();
    EXPECT_NEAR(target, 91, 1);  // the candidate height, above ground + 64
    for (std::int32_t n = 7; n >= 1; --n) want.push_back(((8 - n) * target + n * 264) >> 3);
    want.push_back(target);
    want.push_back(target);
    EXPECT_EQ(seen, want);
    // The revving kart (and an eaten one) forgets the kept height.
    vehicle::Driver revving = kart;
    revving.kart_state = vehicle::KART_REVVING;
    camera::chase_update(cam, revving, no_ground());
    EXPECT_EQ(cam.height_from, cam.height);
    EXPECT_EQ(cam.height_blend, 8);
}

TEST(ChaseCamera, PlantViewIsPlacedOnceAndDecays) {
    const Level level = ground_level(0);
    vehicle::Driver kart = kart_at(1000, 0, 1000);
    kart.phys_state = vehicle::PhysState::PlantEaten;
    kart.kart_state = vehicle::KART_EATEN;
    kart.plant_eating_me = vehicle::PlantEater{{1000, 0, 1000}, math::IDENTITY, false};
    CameraState cam;
    cam.roll = 800;
    camera::chase_update(cam, kart, level);
    EXPECT_EQ(cam.pos, (math::SVec3{1250, 192, 1750}));
    EXPECT_EQ(cam.plant_view, 1);
    const std::int16_t yaw = cam.yaw;
    EXPECT_EQ(yaw, math::ratan2(250, 750));
    const std::int32_t pitch0 = 2048 - math::ratan2(192, 790);
    EXPECT_EQ(cam.pitch, pitch0 + 16);
    EXPECT_EQ(cam.roll, 0);

    cam.roll = 800;
    std::int32_t roll = 800;
    for (int i = 0; i < 80; ++i) {
        kart.pos_curr.x += 256 * 7;  // the kart is carried; the view stays
        camera::chase_update(cam, kart, level);
        roll -= roll >> 3;
        EXPECT_EQ(cam.pos, (math::SVec3{1250, 192, 1750}));
        EXPECT_EQ(cam.yaw, yaw);
        EXPECT_EQ(cam.roll, roll);
        EXPECT_EQ(cam.pitch, std::min(pitch0 + 16 * (i + 2), 2048));
    }
    // The other side of the plant.
    CameraState other;
    kart.plant_eating_me->side = true;
    camera::chase_update(other, kart, level);
    EXPECT_EQ(other.pos, (math::SVec3{750, 192, 1750}));
    // Leaving the plant clears the view, so the next swallowing places it again.
    vehicle::Driver free = kart;
    free.phys_state = vehicle::PhysState::Driving;
    free.kart_state = vehicle::KART_NORMAL;
    camera::chase_update(cam, free, level);
    EXPECT_EQ(cam.plant_view, 0);
}

TEST(ChaseCamera, DampingAbsorbsAOneUnitWobble) {
    const Level level = ground_level(0);
    vehicle::Driver kart = kart_at(0, 0, 0);
    CameraState cam;
    camera::chase_update(cam, kart, level);
    cam.damp = {0, 0, 0};
    camera::chase_update(cam, kart, level);
    const math::SVec3 rest = cam.pos;
    kart.pos_curr.x += 256;
    camera::chase_update(cam, kart, level);
    EXPECT_EQ(cam.pos, rest);
    EXPECT_EQ(cam.damp.x, -1);
    kart.pos_curr.x -= 256;
    camera::chase_update(cam, kart, level);
    EXPECT_EQ(cam.pos, rest);
    EXPECT_EQ(cam.damp.x, 0);
    // A steady movement: absorbed until the offset saturates, then followed unit for unit.
    std::vector<std::int32_t> xs;
    for (int i = 0; i < 5; ++i) {
        kart.pos_curr.x += 256;
        camera::chase_update(cam, kart, level);
        xs.push_back(cam.pos.x - rest.x);
    }
    EXPECT_EQ(xs, (std::vector<std::int32_t>{0, 0, 1, 2, 3}));
}

TEST(ChaseCamera, LookAtResetTurnsInPlace) {
    CameraState cam;
    cam.pos = {100, 200, -50};
    cam.roll = 300;
    camera::look_at_reset(cam, {100, 136, 206});
    EXPECT_EQ(cam.pos, (math::SVec3{100, 200, -50}));
    EXPECT_EQ(cam.yaw, math::ratan2(0, -256));
    EXPECT_EQ(cam.pitch, 2048 - math::ratan2(64, 256));
    EXPECT_EQ(cam.roll, 0);
    EXPECT_EQ(cam.look_at, (math::Vec3{100, 136, 206}));
}

}  // namespace
