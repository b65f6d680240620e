// Boost flame, rev meter, jump meter, fruit pickups and the kart's effect output.
#include <gtest/gtest.h>

#include <algorithm>

#include "vehicle/effects.hpp"
#include "vehicle/terrain.hpp"

namespace {

using vehicle::Driver;
using vehicle::SoundCommand;
using vehicle::SoundQueue;

TEST(KartEffects, BoostFlameFadesOutAfterTheBoost) {
    struct Case {
        std::int8_t countdown;
        int frames;  // frames until the flame is gone
    };
    for (const Case c : {Case{-1, 65}, Case{1, 17}}) {
        Driver d = Driver::make(0, 0);
        d.turbo = vehicle::Turbo{};
        d.turbo->fire_disappear_countdown = c.countdown;
        d.reserves = 10;
        SoundQueue q;
        int frames = 0;
        while (d.turbo && frames < 100) {
            vehicle::boost_flame_step(d, q);
            ++frames;
        }
        EXPECT_EQ(frames, c.frames) << int(c.countdown);
        EXPECT_EQ(q.back(), SoundCommand::held(vehicle::HELD_BOOST, 0, 128, 128, false, 0, 0));
    }
    // While the boost runs the flame stays and its sound plays.
    Driver d = Driver::make(0, 0);
    d.turbo = vehicle::Turbo{};
    d.turbo->fire_disappear_countdown = -1;
    d.reserves = 500;
    SoundQueue q;
    for (int i = 0; i < 10; ++i) vehicle::boost_flame_step(d, q);
    EXPECT_TRUE(d.turbo.has_value());
    EXPECT_EQ(q.front(), SoundCommand::held(vehicle::HELD_BOOST, 130, 16, 128, true, 14, 0));
}

TEST(KartEffects, RevMeterLocksOutWhenHeldTooLong) {
    vehicle::RevEngine rev;
    rev.boost_meter = 16000;
    int frames = 0;
    bool locked = false;
    while (!locked && frames < 40) {
        locked = vehicle::approach_limited(rev, 14640, 4096, true, 32);
        ++frames;
    }
    EXPECT_TRUE(locked);
    EXPECT_EQ(rev.lockout_flags & 0x3, 0x3);
    EXPECT_EQ(rev.charge_state, 0);
    EXPECT_EQ(rev.fire_level, 16000);
    // Released, the level drains and the gas does nothing until the lockout clears.
    EXPECT_FALSE(vehicle::approach_limited(rev, 14640, 4096, true, 32));
    EXPECT_LT(rev.fire_level, 16000);

    // A kart in the revved start shows the level on its needle and squashes.
    Driver d = Driver::make(0, 0);
    d.phys_state = vehicle::PhysState::RevEngine;
    d.rev.fire_level = 14640;
    d.rev.release_cooldown_timer_ms = 100;
    SoundQueue q;
    vehicle::rev_step(d, q);
    EXPECT_EQ(d.turbo_meter_room_left, 30 * 32 - d.rev.fire_level * (30 * 32 - 15 * 32 - 1) / 14640);
    EXPECT_EQ(d.speedometer_needle_value, static_cast<std::int16_t>(d.rev.fire_level));
    EXPECT_EQ(d.inst_scale_y, vehicle::KART_SCALE - (d.rev.fire_level >> 6));
}

TEST(KartEffects, JumpMeterRewardsLongJumps) {
    struct Case {
        std::int16_t air_ms;
        std::int16_t reserves;
        };
    for (const Case c : {Case{1500, 960}, Case{700, 960}, Case{600, 0}}) {
        Driver d = Driver::make(0, 0);
        SoundQueue q;
        d.actions_flag_set = 0x00080000;
        d.jump_landing_boost = c.air_ms;
        vehicle::jump_meter_step(d, q);
        d.actions_flag_set_prev_frame = d.actions_flag_set;
        d.actions_flag_set = vehicle::ACTION_ON_GROUND;
        q.clear();
        vehicle::jump_meter_step(d, q);
        EXPECT_EQ(d.reserves, c.reserves) << c.air_ms;
        if (c.reserves != 0) {
            EXPECT_EQ(q.front(), SoundCommand::boost_strength(c.air_ms >= 1440 ? 256 : 0)) << c.air_ms;
        }
    }
}

TEST(KartEffects, FruitIsCountedOneAtATime) {
    Driver d = Driver::make(0, 0);
    d.num_pomrus = 8;
    d.pickup_pomru_collected = 3;
    std::vector<int> counted;
    for (int frame = 0; frame < 20; ++frame) {
        SoundQueue q;
        const std::int8_t before = d.num_pomrus;
        vehicle::fruit_step(d, q);
        if (d.num_pomrus != before || (!q.empty() && q.back() == SoundCommand::one_shot(0x42, 0))) counted.push_back(frame);
    }
    EXPECT_EQ(counted, (std::vector<int>{0, 5, 10}));
    EXPECT_EQ(d.num_pomrus, 10);
}

TEST(KartEffects, IceSkidMarksAndScrape) {
    Driver d = Driver::make(0, 0);
    d.matrix_facing_dir = math::IDENTITY;
    d.actions_flag_set = vehicle::ACTION_ON_GROUND;
    d.terrain_meta1 = vehicle::TERRAIN_ICE;
    d.speed_approx = 3000;
    SoundQueue q;
    vehicle::KartEffects fx;
    vehicle::kart_effects(d, 0, q, fx);
    EXPECT_EQ(d.skidmark_enable_flags & 0xF, 0xFu);
    EXPECT_EQ(d.skidmark_frame_index, 7);
    for (const auto& mark : d.skidmarks[7]) EXPECT_EQ(mark.flags, 1);
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[2].bytes[5], 0);  // no skid sound on ice
    EXPECT_EQ(fx.sparks.size(), 2u);

    // Rubbing a wall slowly: no sparks, but the scrape rises by 20 a frame.
    Driver w = Driver::make(0, 0);
    w.matrix_facing_dir = math::IDENTITY;
    w.wall_rub_timer = 240;
    w.speed_approx = 400;
    vehicle::KartEffects wf;
    q.clear();
    vehicle::kart_effects(w, 0, q, wf);
    vehicle::kart_effects(w, 1, q, wf);
    EXPECT_EQ(wf.single, 0u);
    EXPECT_EQ(w.engine_vol, 40);
    w.speed_approx = 600;
    vehicle::kart_effects(w, 2, q, wf);
    EXPECT_EQ(wf.single, 1u);
}

TEST(KartEffects, WeaponLaunchSounds) {
    SoundQueue q;
    vehicle::queue_voice(0, 2, 1, {10, 20, 30}, q);
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[2], SoundCommand::positioned(10, 20, 30, 74));
    EXPECT_EQ(q[3], SoundCommand::voice(11, 2));
    q.clear();
    vehicle::queue_voice(vehicle::ACTION_RETAIL_BOT, 5, 3, {0, 0, 0}, q);
    EXPECT_EQ(q, (SoundQueue{SoundCommand::positioned(0, 0, 0, 82)}));
}

}  // namespace
