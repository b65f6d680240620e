// The race's autopilot on hand-made lanes: when it changes lane, when it backs out, where it aims
// over a gap on the ground and in the air.
#include <gtest/gtest.h>

#include <vector>

#include "math/fixed.hpp"
#include "race/bot/drive.hpp"
#include "race/bot/path.hpp"
#include "vehicle/driver.hpp"

namespace {

using loader::level::NavFrame;
using race::KartSim;

NavFrame at(std::int32_t x, std::int32_t y, std::int32_t z) {
    NavFrame f{};
    f.pos = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::int16_t>(z)};
    return f;
}

// `n` frames 100 units apart along +x at height y and depth z.
std::vector<NavFrame> line(std::size_t n, std::int32_t y = 0, std::int32_t z = 0) {
    std::vector<NavFrame> v;
    for (std::size_t i = 0; i < n; ++i) v.push_back(at(static_cast<std::int32_t>(100 * i), y, z));
    return v;
}

// Kart positions carry eight fractional bits, 256 to one level unit, while NavFrame positions are
// whole sixteen-bit units.
math::Vec3 pos(std::int32_t x, std::int32_t y, std::int32_t z) { return {x * 256, y * 256, z * 256}; }

// A motionless kart in the driving state on lane 0. Zero speed matters: the gap cases then look
// ahead by exactly look_base, and the stuck case counts from the first started frame.
KartSim kart_at(math::Vec3 p, std::uint32_t frame, bool ground = true) {
    KartSim k{};
    k.driver = vehicle::Driver::make(0, 0);
    k.driver.pos_curr = p;
    k.driver.velocity = {0, 0, 0};
    k.driver.speed_approx = 0;
    k.driver.kart_state = 0;
    k.driver.amp_turn_state = 0;
    k.driver.actions_flag_set = ground ? vehicle::ACTION_ON_GROUND : 0;
    k.nav.mode = race::NAV_FOLLOW_LANE;
    k.nav.frame = frame;
    return k;
}

// The steering byte lies in bits 32 to 39, with 128 as the centre.
std::uint8_t steer_of(race::Pad p) { return static_cast<std::uint8_t>(p >> 32); }

TEST(Autopilot, ChangesLaneOnlyWhenFarOffAndFourTimesNearerElsewhere) {
    struct Case {
        const char* what;
        std::int32_t kart_y;              // the kart is 300 units beside lane 0 and this high
        std::int32_t lane1_z, lane2_z;    // depths of the other lanes (0: no such lane)
        std::uint8_t lane;
        std::uint16_t mode;
    };
    // Four times nearer is meant in squared distance, so half as far. At height 1 the kart is
    // 90001 from lane 0 in squares, above 300 * 300, and lane 1 at 150 gives 4 * 22500 = 90000,
    // which changes; 151 gives 91204, which does not. With depths 450 and 150 both lanes are 150
    // away, and with 160 lane 2 is only 140 away.
    const Case cases[] = {
        {"exactly 300 off does not look", 0, 450, 0, 0, race::NAV_FOLLOW_LANE},
        {"one more looks and changes at four times", 1, 450, 0, 1, race::NAV_CHANGE_LANE},
        {"the other lane a unit too far", 1, 451, 0, 0, race::NAV_FOLLOW_LANE},
        {"a tie keeps the first lane found", 1, 450, 150, 1, race::NAV_CHANGE_LANE},
        {"the nearer of two wins", 1, 450, 160, 2, race::NAV_CHANGE_LANE},
    };
    for (const Case& c : cases) {
        loader::level::Level level;
        level.nav_paths[0].frames = line(20);
        if (c.lane1_z != 0) level.nav_paths[1].frames = line(20, c.kart_y, c.lane1_z);
        if (c.lane2_z != 0) level.nav_paths[2].frames = line(20, c.kart_y, c.lane2_z);
        // The kart stands 30 units past frame 7 along the lane. This must not count as distance,
        // or the first case would already be more than 300 off.
        KartSim k = kart_at(pos(730, c.kart_y, 300), 7);
        (void)race::bot::autopilot_input(k, level, false);
        EXPECT_EQ(k.nav.lane, c.lane) << c.what;
        EXPECT_EQ(k.nav.mode, c.mode) << c.what;
        if (c.mode == race::NAV_CHANGE_LANE) {
            EXPECT_EQ(k.nav.prev_lane, 0) << c.what;
            EXPECT_EQ(k.nav.prev_frame, 7u) << c.what;
            EXPECT_EQ(k.nav.frame, 7u) << c.what;
        }
    }
}

TEST(Autopilot, ThirtySlowFramesOnTheGroundBackItOutForThirty) {
    loader::level::Level level;
    level.nav_paths[0].frames = line(20);
    // Facing a little left of the lane, so driving and backing out steer to opposite sides.
    KartSim k = kart_at(pos(500, 0, 0), 5);
    k.driver.angle = 1024 - 300;
    const std::uint8_t forward = steer_of(race::bot::autopilot_input(k, level, false));
    // A centred pad would make the side comparison below meaningless.
    ASSERT_NE(forward, 128);
    // The test never moves the kart, so what changes between calls is the state kept in k. The
    // thirtieth slow call already brakes, which gives frames 30 to 59, and steering goes to the
    // other side while backing.
    for (int frame = 1; frame <= 62; ++frame) {
        const race::Pad p = race::bot::autopilot_input(k, level, true);
        const bool back = frame >= 30 && frame <= 59;
        EXPECT_EQ(race::pad_buttons(p), back ? race::PAD_BRAKE : race::PAD_GAS) << frame;
        EXPECT_EQ(steer_of(p) < 128, back ? forward > 128 : forward < 128) << frame;
    }
    // Frame 60 drives forward again without counting; 61 and 62 make the 2.
    EXPECT_EQ(k.nav.stuck, 2);  // counting again after the frame the timer was 1

    struct Case {
        const char* what;
        bool started;
        std::int32_t speed;
        std::uint8_t state;
        std::uint16_t stuck;
    };
    // From 10 the counter goes to 11 only when the race has started, the kart state is 0 and the
    // speed lies strictly between -512 and 512; otherwise it returns to 0.
    const Case resets[] = {
        {"before the start", false, 0, 0, 0}, {"at 512", true, 512, 0, 0},   {"at -512", true, -512, 0, 0},
        {"not driving", true, 0, 1, 0},        {"at 511", true, 511, 0, 11}, {"at -511", true, -511, 0, 11},
    };
    for (const Case& c : resets) {
        KartSim s = kart_at(pos(500, 0, 0), 5);
        s.nav.stuck = 10;
        s.driver.speed_approx = c.speed;
        s.driver.kart_state = c.state;
        (void)race::bot::autopilot_input(s, level, c.started);
        EXPECT_EQ(s.nav.stuck, c.stuck) << c.what;
    }
}

TEST(Autopilot, AimsAcrossAGapThatBeginsWithinTheLookAhead) {
    struct Case {
        const char* what;
        std::size_t gap;  // the frame before the gap; its two kill-plane frames follow
        std::int32_t look;
        std::int32_t tx, tz;  // where the kart should aim
    };
    // The kart stands on frame 1 at (100, 0, 0); the landing lies (400, 300) past the gap's start.
    const Case cases[] = {
        {"gap at the kart's own frame: m = D", 1, 300, 100 + 240, 180},
        {"gap 100 ahead: m = D - 100", 2, 300, 200 + 160, 120},
        {"gap 300 ahead, walked exactly D: m = 0", 4, 300, 400, 0},
        {"the landing nearer than D: on the landing", 2, 700, 600, 300},
        {"gap 400 ahead, beyond D: along the lane", 5, 300, 400, 0},
    };
    for (const Case& c : cases) {
        loader::level::Level level;
        auto frames = line(20);
        frames[c.gap].special_bits = race::bot::NAV_SPECIAL_GAP;
        frames[c.gap + 1].flags = race::bot::NAV_KILL_PLANE;
        frames[c.gap + 2].flags = race::bot::NAV_KILL_PLANE;
        frames[c.gap + 3] = at(static_cast<std::int32_t>(100 * c.gap) + 400, 0, 300);
        level.nav_paths[0].frames = frames;
        // x goes first because heading 0 points along +z and 1024 along +x.
        const std::int32_t aim = math::ratan2(c.tx - 100, c.tz);
        // The two offsets show that a centred pad comes from a right aim and not from steering
        // that never reacts.
        for (const std::int32_t off : {0, 40, -40}) {
            KartSim k = kart_at(pos(100, 0, 0), 1);
            k.nav.look_base = c.look;
            k.driver.angle = static_cast<std::int16_t>(aim + off);
            const race::Pad p = race::bot::autopilot_input(k, level, false);
            EXPECT_EQ(race::pad_buttons(p), race::PAD_GAS) << c.what;
            if (off == 0) EXPECT_EQ(steer_of(p), 128) << c.what;
            else EXPECT_NE(steer_of(p), 128) << c.what << " off " << off;
        }
    }
}

TEST(Autopilot, InTheAirTurnsTowardTheLandingOfTheGapItIsOver) {
    struct Case {
        const char* what;
        bool gap;
        std::int16_t heading;  // the new direction of flight
    };
    // Frame 2 begins a gap over frames 3-11 and lands on frame 12, drawn aside to (1200, 0, 300);
    // the kart flies along +x over frame 5.
    const Case cases[] = {
        {"over a gap: toward its landing, at most 64 a frame", true, 1024 - 64},
        {"no gap: along the lane", false, 1024},
    };
    for (const Case& c : cases) {
        loader::level::Level level;
        auto frames = line(20);
        if (c.gap) {
            frames[2].special_bits = race::bot::NAV_SPECIAL_GAP;
            for (std::size_t i = 3; i <= 11; ++i) frames[i].flags = race::bot::NAV_KILL_PLANE;
            frames[12].pos.z = 300;
        }
        level.nav_paths[0].frames = frames;
        KartSim k = kart_at(pos(500, 0, 0), 5, false);
        k.driver.velocity = {4000, 0, 0};
        race::bot::air_correction(k, level);
        EXPECT_EQ(k.driver.axis_rotation_x, c.heading) << c.what;
        // Only the direction turns: the old speed of 4000 is spread over sine and cosine, where
        // 4096 stands for 1.
        const auto [sn, cs] = math::sin_cos(c.heading);
        EXPECT_EQ(k.driver.velocity.x, (4000 * sn) >> 12) << c.what;
        EXPECT_EQ(k.driver.velocity.z, (4000 * cs) >> 12) << c.what;
        // The gap's start lies behind the kart at frame 2, and finding it must not move the kart's
        // own frame.
        EXPECT_EQ(k.nav.frame, 5u) << c.what;
    }
}

}  // namespace
