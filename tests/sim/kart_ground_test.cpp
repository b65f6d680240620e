// The race frame's movement of a player kart: ground, landing, thrust, jumps and the rescue of a
// kart that fell off the track, on the drivable fixture level.
#include <gtest/gtest.h>

#include <algorithm>

#include "math/fixed.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/ground.hpp"

namespace {

using vehicle::Driver;
using vehicle::KartInput;
using vehicle::PhysState;

// Runs a player kart frame by frame over the fixture level and checks where it ends up. Track
// keeps what lasts between frames: the level, the collision state, the context and the prev value
// passed to kart_input. frame() clears the queue, turns the pad into input, runs physics_step and
// then, unless the kart's state skips movement, the turbo pads, the wall push and the ground step
// in that order. It returns the result of ground_step, or 0 when movement was skipped.
struct Track {
    loader::level::Level level = support::parse_lev(support::drivable_lev());
    coll::Collision coll;
    vehicle::FrameContext ctx;
    vehicle::SoundQueue q;
    std::uint32_t prev = 0;

    Driver start(math::SVec3 pos, std::int16_t yaw) {
        Driver d = Driver::make(0, 0);
        // Set before place_on_grid, which takes the start frame from entry 0, here 9 >> 1 = 4.
        d.anim_num_frames = {9, 3, 5, 6, 10, 0, 0, 0};
        vehicle::place_on_grid(d, coll, level, pos, {0, yaw, 0});
        return d;
    }
    std::uint8_t frame(Driver& d, std::uint64_t pad) {
        q.clear();
        const KartInput in = vehicle::kart_input(d, pad, prev);
        vehicle::physics_step(d, coll, level, ctx, in, 0, q);
        std::uint8_t off = 0;
        // Asked after physics_step, since that call may have changed the kart's state in this very
        // frame.
        if (!vehicle::skips_movement(d)) {
            vehicle::turbo_pads(d, q);
            vehicle::wall_push(d);
            off = vehicle::ground_step(d, coll, level, ctx, q);
        }
        ++ctx.frame;
        return off;
    }
};

// Bytes 3 to 5 hold 128, the resting value of an axis, and no button bit is set.
constexpr std::uint64_t NEUTRAL = 0x0000808080000000ull;
constexpr std::uint64_t GAS = NEUTRAL | vehicle::BUTTON_GAS;

TEST(KartGround, GasDrivesTheKartAlongItsHeading) {
    Track t;
    Driver d = t.start({0, 64, -1500}, 0);  // facing +z
    for (int i = 0; i < 30; ++i) t.frame(d, GAS);
    EXPECT_NE(d.actions_flag_set & vehicle::ACTION_ON_GROUND, 0u);
    EXPECT_EQ(d.terrain_meta1, 0);  // asphalt
    EXPECT_GT(d.speed, 4000);
    EXPECT_LE(d.speed, 13140);
    // Positions count 256 to the unit, so 10000 is about 39 units of travel in 30 frames.
    EXPECT_GT(d.pos_curr.z, -1500 * 256 + 10000);
    EXPECT_LT(std::abs(d.pos_curr.x), 256);
    EXPECT_LT(std::abs(d.pos_curr.y), 8 * 256);
    EXPECT_GT(d.speed_approx, 0);
    EXPECT_EQ(d.phys_state, PhysState::Driving);
    // Released, it coasts to a stop.
    for (int i = 0; i < 200; ++i) t.frame(d, NEUTRAL);
    EXPECT_LT(std::abs(d.speed_approx), 300);
}

TEST(KartGround, FacingAQuarterTurnDrivesAlongX) {
    Track t;
    Driver d = t.start({-1500, 64, 0}, 1024);
    for (int i = 0; i < 20; ++i) t.frame(d, GAS);
    EXPECT_GT(d.pos_curr.x, -1500 * 256 + 5000);
    EXPECT_LT(std::abs(d.pos_curr.z), 256);
}

TEST(KartGround, HopLeavesTheGroundAndLands) {
    Track t;
    Driver d = t.start({0, 64, -1500}, 0);
    for (int i = 0; i < 5; ++i) t.frame(d, GAS);
    t.frame(d, GAS | vehicle::BUTTON_HOP);
    EXPECT_EQ(d.number_of_jumps, 1);
    EXPECT_EQ(d.jump_cooldown_ms, 384);
    EXPECT_TRUE(std::find(t.q.begin(), t.q.end(), vehicle::SoundCommand::one_shot(8, 0)) != t.q.end());
    bool left = false;
    bool landed = false;
    // A landing counts only after the kart was seen off the ground. The loop stops in that frame,
    // so the landed flag and the queue checked below are still those of the landing.
    for (int i = 0; i < 40 && !landed; ++i) {
        t.frame(d, GAS);
        if ((d.actions_flag_set & vehicle::ACTION_ON_GROUND) == 0) left = true;
        else if (left) landed = true;
    }
    EXPECT_TRUE(left);
    EXPECT_TRUE(landed);
    EXPECT_NE(d.actions_flag_set & vehicle::ACTION_LANDED, 0u);
    EXPECT_TRUE(std::find(t.q.begin(), t.q.end(), vehicle::SoundCommand::one_shot(7, 0)) != t.q.end());
}

TEST(KartGround, JumpTakeOffAndForcedJumps) {
    const loader::level::Level level = support::parse_lev(support::drivable_lev());
    coll::Collision c;
    vehicle::SoundQueue q;
    struct Case {
        std::uint8_t forced;
        std::int16_t force;
        std::int16_t initial;
        std::int16_t high_timer;
    };
    // Types 1 and 7 give 3/2 of the force, cut to a whole number (1001 gives 1501). Type 2 gives
    // three times the force and starts the 384 ms high jump timer.
    for (const Case k : {Case{1, 1001, 1501, 0}, Case{2, 1001, 3003, 384}, Case{7, 1000, 1500, 0}}) {
        Driver d = Driver::make(0, 0);
        d.stats.jump_force = k.force;
        d.forced_jump_type = k.forced;
        d.axis_angle1_normal_vec = d.axis_angle2_normal_vec = d.axis_angle4_normal_vec = {0, 4096, 0};
        // The jump replaces the fall of -50 and does not add to it. For 1501, the square >> 8 is
        // 8800, its whole root 93 and the new speed 16 x 93 = 1488.
        math::Vec3 v{0, -50, 0};
        vehicle::jump_step(d, c, level, v, q);
        EXPECT_EQ(d.jump_initial_vel_y, k.initial);
        EXPECT_EQ(d.jump_high_jump_timer_ms, k.high_timer);
        EXPECT_EQ(d.forced_jump_type, 0);
        EXPECT_EQ(d.jump_forced_ms, 160);
        // Flat ground: 16 x isqrt(j^2 >> 8), at most the level's cap (14080 for byte 0).
        EXPECT_EQ(v.y, std::min<std::int32_t>(16 * math::isqrt(static_cast<std::uint32_t>(k.initial * k.initial) >> 8), 14080));
        EXPECT_EQ(q.back(), vehicle::SoundCommand::one_shot(126, 0));
    }
    // A jump never lowers the vertical speed it finds.
    Driver d = Driver::make(0, 0);
    d.forced_jump_type = 1;
    math::Vec3 fast{0, 14000, 0};
    vehicle::jump_step(d, c, level, fast, q);
    EXPECT_EQ(fast.y, 14000);

    loader::level::Level capped = level;
    // The byte counts in steps of 256: 79 gives 20224, while 80 and 200 both give 20480. Byte 0
    // stands for a default of 14080.
    for (const auto& [byte, cap] : {std::pair<std::uint8_t, std::int32_t>{0, 14080}, {79, 20224}, {80, 20480}, {200, 20480}}) {
        capped.h396 = byte;
        EXPECT_EQ(vehicle::jump_cap(capped), cap);
    }
}

TEST(KartGround, FallingOffTheTrackIsRescuedByTheMask) {
    Track t;
    Driver d = t.start({0, 64, 1500}, 0);  // near the +z edge, facing it
    std::uint8_t off = 0;
    int frames = 0;
    // off keeps the result of the frame that began the grab. Skipped movement yields 0, so the 1
    // expected below comes from ground_step.
    for (; frames < 200 && d.phys_state != PhysState::MaskGrab; ++frames) off = t.frame(d, GAS);
    ASSERT_EQ(d.phys_state, PhysState::MaskGrab);
    EXPECT_EQ(off, 1);
    EXPECT_EQ(d.kart_state, 5);
    ASSERT_TRUE(d.mask.has_value());
    EXPECT_TRUE(d.mask->world_space);
    EXPECT_EQ(d.no_input_timer, 1440);
    // The grab counts down, then the kart is put back at its checkpoint and drops into a revved start.
    std::uint8_t put_back = 0;
    // 1440 ms is 45 frames of 32, so 60 leave room. physics_step is called directly because
    // frame() drops its result, which is 1 when the kart is put back.
    for (int i = 0; i < 60 && d.phys_state == PhysState::MaskGrab; ++i) {
        t.q.clear();
        const KartInput in = vehicle::kart_input(d, NEUTRAL, t.prev);
        put_back = vehicle::physics_step(d, t.coll, t.level, t.ctx, in, 0, t.q);
    }
    EXPECT_EQ(put_back, 1);
    EXPECT_EQ(d.phys_state, PhysState::RevEngine);
    EXPECT_LT(std::abs(d.pos_curr.x), 2048 * 256);
    EXPECT_LT(std::abs(d.pos_curr.z), 2048 * 256);
    EXPECT_GE(d.pos_curr.y, 126 * 256);  // 128 above the ground found under the checkpoint
    EXPECT_LE(d.pos_curr.y, 128 * 256);
}

}  // namespace
