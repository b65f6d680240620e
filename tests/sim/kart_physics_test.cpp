// The first half of the kart's physics frame: reactions, the state machine, timers, target
// speed, steering and the angular step.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/physics.hpp"

namespace {

using vehicle::Driver;
using vehicle::KartInput;
using vehicle::PhysState;
using vehicle::SoundCommand;
using vehicle::SoundQueue;

// Runs the parts of the physics frame one by one, from top speed and steering to the state
// machine, and at the end the whole physics_step. The tests set a Driver's fields near the edge of
// a rule, make a call and read the fields back. pad() builds the input: held and pressed buttons
// are passed apart, so a test can hold a button without pressing it anew, and axis 0 steers with
// 128 as its centre. Frame adds the level, collision state and context that the state machine
// needs.
KartInput pad(std::uint32_t held, std::uint32_t pressed = 0, std::uint8_t steer = 128) {
    KartInput in;
    in.held = held;
    in.pressed = pressed;
    in.analog[0] = steer;
    return in;
}

TEST(KartPhysics, TopSpeedPerClassFruitMaskAndCap) {
    struct Case {
        const char* name;
        std::uint8_t racer;
        std::int8_t fruit, turbo_const;
        bool mask;
        std::int16_t reserves, fire_cap, squish;
        std::int32_t top;
    };
    // A fire cap squeezes the other bonuses: the mask's 3900 shrinks to 2048 beside a cap of 4096
    // and to 0 beside 8192. turbo_const 7 adds 5 x D to the nine fruit, 7249914 / 4096 = 1769.
    // With a cap of 20000 the sum would be 33140 and is cut to 25600.
    const Case cases[] = {
        {"class 0", 0, 0, 0, false, 0, 0, 0, 13140},
        {"class 1", 3, 0, 0, false, 0, 0, 0, 13520},
        {"class 2", 2, 0, 0, false, 0, 0, 0, 13900},
        {"class 3", 6, 0, 0, false, 0, 0, 0, 12950},
        // D = 1500 x 4096 / 5 - 1 = 1228799; (9 x D / 10) / 4096 = 269.
        {"nine fruit", 0, 9, 0, false, 0, 0, 0, 13140 + 269},
        {"ten fruit as nine", 0, 10, 0, false, 0, 0, 0, 13140 + 269},
        {"turbo const", 0, 10, 7, false, 0, 0, 0, 13140 + (1105919 + 5 * 1228799) / 4096},
        {"mask", 0, 0, 0, true, 0, 0, 0, 13140 + 3900},
        {"boost adds its cap", 0, 9, 0, false, 500, 2048, 0, 13140 + 2048 + 269},
        {"boost caps the bonus", 0, 0, 0, true, 500, 4096, 0, 13140 + 4096 + 2048},
        {"boost leaves no bonus", 0, 9, 0, true, 500, 8192, 0, 13140 + 8192},
        {"never above 25600", 0, 0, 0, false, 500, 20000, 0, 25600},
        {"squished", 0, 0, 0, false, 0, 0, 64, 13140 - 4096},
    };
    for (const Case& c : cases) {
        Driver d = Driver::make(0, c.racer);
        d.num_pomrus = c.fruit;
        d.turbo_const = c.turbo_const;
        if (c.mask) d.actions_flag_set |= vehicle::ACTION_MASK;
        d.reserves = c.reserves;
        d.fire_speed_cap = c.fire_cap;
        d.squish_timer = c.squish;
        EXPECT_EQ(vehicle::top_speed(d), c.top) << c.name;
    }
    Driver clock = Driver::make(0, 0);
    clock.clock_receive = 100;
    clock.driver_rank = 4;
    EXPECT_EQ(vehicle::top_speed(clock), 13140 - 16 * 4096 / 16);
}

TEST(KartPhysics, TargetSpeedFromPedalsAxesAndTerrain) {
    struct Case {
        const char* name;
        std::uint32_t held;
        std::uint8_t brake_axis, throttle_axis;
        std::uint8_t terrain;
        std::int16_t fire, base;
    };
    // base_speed is fire_speed after the terrain, so the two differ on dirt: 13140 x 140 / 256 =
    // 7185. The throttle axis is full at 0 and idle at 128: at 40, 5120 / 79 is cut to 64, and
    // 13140 x 64 / 128 = 6570.
    const Case cases[] = {
        {"gas", vehicle::BUTTON_GAS, 128, 128, 10, 13140, 13140},
        {"gas on dirt", vehicle::BUTTON_GAS, 128, 128, 1, 13140, 13140 * 140 / 256},
        {"gas and brake", vehicle::BUTTON_GAS | vehicle::BUTTON_BRAKE, 128, 128, 10, 6570, 6570},
        {"brake reverses on the axis", vehicle::BUTTON_BRAKE, 240, 128, 10, -3840, -3840},
        {"throttle axis full", 0, 128, 0, 10, 13140, 13140},
        {"throttle axis half", 0, 128, 40, 10, 13140 * ((10240 - 128 * 40) / 79) / 128, 13140 * ((10240 - 128 * 40) / 79) / 128},
        {"nothing", 0, 128, 128, 10, 0, 0},
        {"brake axis alone reverses", 0, 240, 128, 10, -5120, -5120},
    };
    for (const Case& c : cases) {
        Driver d = Driver::make(0, 0);
        d.terrain_meta2 = c.terrain;
        KartInput in = pad(c.held);
        in.analog[1] = c.brake_axis;
        in.analog[2] = c.throttle_axis;
        vehicle::target_speed_step(d, in);
        EXPECT_EQ(d.fire_speed, c.fire) << c.name;
        EXPECT_EQ(d.base_speed, c.base) << c.name;
    }
    // A boost drives on without the gas; braking off a pad empties it first.
    Driver b = Driver::make(0, 0);
    b.reserves = 300;
    b.fire_speed_cap = 2048;
    vehicle::target_speed_step(b, pad(0));
    EXPECT_EQ(b.fire_speed, 13140 + 2048);
    // The same kart goes on, so the brake finds the boost of the call before and empties it.
    vehicle::target_speed_step(b, pad(vehicle::BUTTON_BRAKE));
    EXPECT_EQ(b.reserves, 0);
}

TEST(KartPhysics, SteeringAxisMapsToTurnState) {
    struct Case {
        std::uint8_t axis;
        std::int8_t steer;
    };
    // Class 0: G = 28, G / 5 = 5.
    const Case cases[] = {{0, 28}, {1, 28}, {20, 5 + 23 * 26 / 94}, {50, 5 * 60 / 94}, {128, 0}, {200, -(5 * 48 / 94)},
                          {230, -(5 + 23 * 14 / 94)}, {255, -28}};
    for (const Case& c : cases) {
        Driver d = Driver::make(0, 0);
        EXPECT_EQ(vehicle::steering_step(d, pad(0, 0, c.axis)), 28);
        EXPECT_EQ(d.simp_turn_state, c.steer) << int(c.axis);
    }
    Driver d = Driver::make(0, 0);
    vehicle::steering_step(d, pad(0, 0, 0));
    EXPECT_NE(d.actions_flag_set & 0x10, 0u);
    EXPECT_EQ(d.wheel_rotation, 24);  // toward 64 by at most 24
    // Turning the other way clears the direction bit 0x10 and starts the count of steering frames
    // over at 0.
    vehicle::steering_step(d, pad(0, 0, 255));
    EXPECT_EQ(d.actions_flag_set & 0x10, 0u);
    EXPECT_EQ(d.num_frames_spent_steering, 0);
    // Rubbing a wall turns at 48; quick pedal taps at 90.
    Driver w = Driver::make(0, 0);
    w.wall_rub_timer = 100;
    EXPECT_EQ(vehicle::steering_step(w, pad(0, 0, 0)), 48);
    // The wall rub set above is still on, so this also shows that the taps' 90 wins over the
    // wall's 48.
    w.accel_tap_count = 7;
    EXPECT_EQ(vehicle::steering_step(w, pad(0, 0, 0)), 90);
}

// Holds the world that state_step needs across several calls. Clearing the queue first leaves it
// with the sounds of the last step alone, and ctx stays open so that a test can change the
// countdown between steps.
struct Frame {
    loader::level::Level level = support::parse_lev(support::drivable_lev());
    coll::Collision coll;
    vehicle::FrameContext ctx;
    SoundQueue q;
    std::uint8_t step(Driver& d, const KartInput& in) {
        q.clear();
        return vehicle::state_step(d, coll, level, ctx, in, q);
    }
};

TEST(KartPhysics, VShiftFreezeAfterTheGuard) {
    Frame f;
    Driver d = Driver::make(0, 0);
    d.v_shift_count = 5;
    d.v_shift_window_timer = 640;
    // Five shifts are enough to freeze the kart, but a running guard holds the freeze off for this
    // step.
    d.v_shift_start_guard_timer = 32;
    f.step(d, pad(0));
    EXPECT_EQ(d.phys_state, PhysState::Driving);
    d.v_shift_start_guard_timer = 0;
    f.step(d, pad(0));
    EXPECT_EQ(d.phys_state, PhysState::FreezeVShift);
    EXPECT_EQ(d.kart_state, 9);
    d.speed = 500;
    f.step(d, pad(0));
    EXPECT_EQ(d.speed, 0);  // held still
    // A target speed other than 0 thaws the kart. The guard then starts at 96, so a new freeze
    // cannot follow at once.
    d.fire_speed = 100;
    f.step(d, pad(0));
    EXPECT_EQ(d.phys_state, PhysState::Driving);
    EXPECT_EQ(d.v_shift_start_guard_timer, 96);
    EXPECT_EQ(d.v_shift_window_timer, 640);
}

TEST(KartPhysics, PowerSlideStartsAndJudgesItsBoostWindow) {
    Frame f;
    Driver d = Driver::make(0, 0);
    d.actions_flag_set |= 0x2;  // just landed
    d.simp_turn_state = 20;     // above 28 / 2
    // The setup meets the slide's start in one step: just landed, steering 20 past half of 28,
    // speed 7000, and the button that began the hop still held.
    d.button_used_to_start_drift = vehicle::BUTTON_HOP;
    d.speed_approx = 7000;
    d.speed = 7000;
    f.step(d, pad(vehicle::BUTTON_HOP));
    ASSERT_EQ(d.phys_state, PhysState::PowerSlide);
    EXPECT_TRUE(d.init_pending);
    EXPECT_EQ(d.kart_state, 2);
    EXPECT_EQ(d.mult_drift, 14 << 8);
    EXPECT_EQ(d.turbo_meter_room_left, 30 * 32);

    struct Case {
        std::int16_t room;
        bool boost;
    };
    // The window opens below 480, half of the full 960, and the less room is left, the bigger the
    // boost: 100 gives 1920 - 400 = 1520, 479 gives 1920 - 1916 = 4, and 480 is the first miss.
    // Neither a hit nor a miss ends the slide while the button stays down.
    for (const Case c : {Case{100, true}, Case{479, true}, Case{480, false}, Case{900, false}}) {
        Driver s = d;
        s.turbo_meter_room_left = c.room;
        f.step(s, pad(vehicle::BUTTON_HOP | vehicle::BUTTON_GAS, vehicle::BUTTON_HOP));
        EXPECT_EQ(s.reserves != 0, c.boost) << c.room;
        EXPECT_EQ(s.failed_boost_exhaust_timer, c.boost ? 0 : 8) << c.room;
        EXPECT_EQ(s.turbo_meter_room_left, 0);
        EXPECT_EQ(s.num_boosts_attempted, 1);
        if (c.boost) {
            EXPECT_EQ(s.reserves, 1920 - c.room * 1920 / 480) << c.room;
            EXPECT_EQ(s.num_boosts_success, 1);
            EXPECT_EQ(s.drift_boost_time_ms, 15 * 32);
        }
        EXPECT_EQ(s.phys_state, PhysState::PowerSlide);
    }

    // Releasing the hop button ends the slide.
    Driver r = d;
    r.init_pending = false;
    // Gas alone is held here; the missing hop button ends the slide, and last_drift_end keeps the
    // reason.
    f.step(r, pad(vehicle::BUTTON_GAS));
    EXPECT_EQ(r.phys_state, PhysState::Driving);
    EXPECT_EQ(r.last_drift_end, vehicle::DriftEnd::ButtonReleased);
    EXPECT_EQ(r.time_until_drift_spinout, 15 * 32);
    // Steering into the slide too long spins the kart.
    Driver o = d;
    o.init_pending = false;
    o.num_frames_drifting = 61;
    f.step(o, pad(vehicle::BUTTON_HOP));
    EXPECT_EQ(o.phys_state, PhysState::SpinFirst);
    EXPECT_EQ(o.no_input_timer, 960);
}

TEST(KartPhysics, StateTransitions) {
    Frame f;
    Driver s = Driver::make(0, 0);
    s.phys_state = PhysState::SpinFirst;
    s.speed_approx = 2000;
    // SpinFirst lasts while no_input_timer runs; at 0 it hands on to SpinLast.
    s.no_input_timer = 64;
    f.step(s, pad(0));
    EXPECT_EQ(s.phys_state, PhysState::SpinFirst);
    s.no_input_timer = 0;
    f.step(s, pad(0));
    EXPECT_EQ(s.phys_state, PhysState::SpinLast);
    // SpinLast waits until the turn angle is within less than 16 of 0, on either side: 16 stays,
    // -15 moves on.
    s.turn_angle_curr = 16;
    f.step(s, pad(0));
    EXPECT_EQ(s.phys_state, PhysState::SpinLast);
    s.turn_angle_curr = -15;
    f.step(s, pad(0));
    EXPECT_EQ(s.phys_state, PhysState::SpinStop);
    // SpinStop reads init_pending as the sign that it is done and clears it on the way to Driving.
    s.init_pending = true;  // the animation finished
    f.step(s, pad(0));
    EXPECT_EQ(s.phys_state, PhysState::Driving);
    EXPECT_FALSE(s.init_pending);

    Driver t = Driver::make(0, 0);
    t.phys_state = PhysState::Tumble;
    t.matrix_array = vehicle::KartAnim::of(vehicle::KartAnim::Kind::Blasted);
    t.no_input_timer = 0;
    f.step(t, pad(0));
    EXPECT_EQ(t.phys_state, PhysState::Driving);
    EXPECT_EQ(t.matrix_array, vehicle::KartAnim::none());

    // A mask grab counts down and then puts the kart back on the track.
    Driver g = Driver::make(0, 0);
    g.phys_state = PhysState::MaskGrab;
    g.kart_state = 5;
    // 64 is two frames of 32: the first step returns 0, and the second, which puts the kart back,
    // returns 1.
    g.no_input_timer = 64;
    g.last_valid = 0;
    EXPECT_EQ(f.step(g, pad(0)), 0);
    EXPECT_EQ(f.step(g, pad(0)), 1);
    EXPECT_EQ(g.phys_state, PhysState::RevEngine);
    EXPECT_EQ(g.kart_state, 4);

    // The revved start waits for the countdown, then boosts when the rev was held high enough.
    Driver r = Driver::make(0, 0);
    r.phys_state = PhysState::RevEngine;
    r.rev.fire_level = 20000;
    r.rev.boost_meter = 100;
    f.ctx.countdown = 100;
    f.step(r, pad(0));
    EXPECT_EQ(r.phys_state, PhysState::RevEngine);
    // The countdown of 100 held the kart in RevEngine whatever its rev level; at 0 the next step
    // lets it go and pays out the boost.
    f.ctx.countdown = 0;
    f.step(r, pad(0));
    EXPECT_EQ(r.phys_state, PhysState::Driving);
    EXPECT_EQ(r.reserves, 960);
    EXPECT_EQ(f.q.front(), SoundCommand::boost_strength(32));
}

TEST(KartPhysics, PendingReactions) {
    SoundQueue q;
    // Being eaten costs two fruit and a tumble three (5 to 3, 13 to 10). Both return true, while a
    // spin returns false although it too changes the state.
    Driver e = Driver::make(0, 0);
    e.pending_eaten = true;
    e.num_pomrus = 5;
    e.cloud = vehicle::Cloud{};
    e.cloud->age = 9;
    EXPECT_TRUE(vehicle::take_pending_reactions(e, q));
    EXPECT_EQ(e.phys_state, PhysState::PlantEaten);
    EXPECT_EQ(e.kart_state, 5);
    EXPECT_EQ(e.num_pomrus, 3);
    EXPECT_FALSE(e.cloud.has_value());
    // The cloud is moved to the fading ones and its age begins again at 0, not at the 9 it had.
    ASSERT_EQ(e.fading_clouds.size(), 1u);
    EXPECT_EQ(e.fading_clouds[0].age, 0u);

    Driver t = Driver::make(0, 0);
    t.pending_tumble = true;
    t.num_pomrus = 13;
    // The tumble starts halfway through the animation: 17 / 2 is cut to 8.
    t.anim_num_frames[0] = 17;
    EXPECT_TRUE(vehicle::take_pending_reactions(t, q));
    EXPECT_EQ(t.phys_state, PhysState::Tumble);
    EXPECT_EQ(t.num_pomrus, 10);
    EXPECT_EQ(t.anim_frame, 8);

    Driver s = Driver::make(0, 0);
    s.pending_spin = true;
    EXPECT_FALSE(vehicle::take_pending_reactions(s, q));
    EXPECT_EQ(s.phys_state, PhysState::SpinFirst);
}

TEST(KartPhysics, ItemAndHopPresses) {
    vehicle::FrameContext ctx;
    Driver d = Driver::make(0, 0);
    d.held_item_id = 2;
    vehicle::item_and_hop_step(d, ctx, pad(vehicle::BUTTON_ITEM, vehicle::BUTTON_ITEM));
    EXPECT_NE(d.actions_flag_set & vehicle::ACTION_ITEM_USED, 0u);
    // Not while the previous item's delay runs.
    Driver w = Driver::make(0, 0);
    w.held_item_id = 2;
    w.no_item_timer = 5;
    vehicle::item_and_hop_step(w, ctx, pad(vehicle::BUTTON_ITEM, vehicle::BUTTON_ITEM));
    EXPECT_EQ(w.actions_flag_set & vehicle::ACTION_ITEM_USED, 0u);
    // A late roulette stops at once.
    Driver r = Driver::make(0, 0);
    r.held_item_id = 16;
    r.item_roll_timer = 69;
    vehicle::item_and_hop_step(r, ctx, pad(vehicle::BUTTON_ITEM, vehicle::BUTTON_ITEM));
    EXPECT_EQ(r.item_roll_timer, 0);

    Driver h = Driver::make(0, 0);
    vehicle::item_and_hop_step(h, ctx, pad(vehicle::BUTTON_HOP | vehicle::BUTTON_HOP2, vehicle::BUTTON_HOP | vehicle::BUTTON_HOP2));
    EXPECT_EQ(h.button_used_to_start_drift, 0x400);
    EXPECT_EQ(h.jump_ten_buffer, 10);
    EXPECT_NE(h.actions_flag_set & vehicle::ACTION_JUMP_REQUESTED, 0u);
    // With no hop button held the request ends at once: the buffer drops from 4 to 0 in one call
    // and does not count down through 3.
    h.jump_ten_buffer = 4;
    vehicle::item_and_hop_step(h, ctx, pad(0));
    EXPECT_EQ(h.actions_flag_set & vehicle::ACTION_JUMP_REQUESTED, 0u);
    EXPECT_EQ(h.jump_ten_buffer, 0);
}

TEST(KartPhysics, WholeFrameOnTheGround) {
    Frame f;
    Driver d = Driver::make(0, 0);
    // The moving matrix is built on this normal, so the check of m[1][1] below depends on it.
    d.axis_angle2_normal_vec = {0, 4096, 0};
    d.actions_flag_set |= 0x1;
    d.terrain_meta1 = 0;
    d.terrain_meta2 = 0;
    d.speed_approx = 4000;
    d.speed = 4000;
    EXPECT_EQ(vehicle::physics_step(d, f.coll, f.level, f.ctx, pad(vehicle::BUTTON_GAS, 0, 0), 0, f.q), 0);
    EXPECT_EQ(d.fire_speed, 13140);
    EXPECT_EQ(d.simp_turn_state, 28);
    EXPECT_GT(d.rotation_spin_rate, 0);
    EXPECT_GT(d.amp_turn_state, 0);
    // The moving matrix stands on the up normal.
    EXPECT_EQ(d.matrix_moving_dir.m[1][1], 4096);
    // Neutral frames leave the kart without input.
    Driver n = Driver::make(0, 0);
    // The same gas and full steering are ignored under neutral_input. The context belongs to f, so
    // a step added after this one would be neutral too.
    f.ctx.neutral_input = 1;
    vehicle::physics_step(n, f.coll, f.level, f.ctx, pad(vehicle::BUTTON_GAS, 0, 0), 0, f.q);
    EXPECT_EQ(n.fire_speed, 0);
    EXPECT_EQ(n.simp_turn_state, 0);
}

}  // namespace
