// The kart's upkeep after the weapons: boost flame, rev meter, jump meter, fruit, effects and
// held sounds, and the weapons' launch sounds.
#include <gtest/gtest.h>

#include <algorithm>

#include "vehicle/effects.hpp"
#include "vehicle/terrain.hpp"

namespace {

using vehicle::Driver;
using vehicle::SoundCommand;
using vehicle::SoundQueue;

// Checks the kart's upkeep one step at a time. A test builds a Driver by hand, sets the fields
// that put it in the wanted state, calls the step and reads back two results: the driver's changed
// fields and the commands in the SoundQueue. Where the queue is compared whole it is fresh or just
// cleared, because the steps add to what they are given. Where a rule spans frames, the test calls
// the step repeatedly or sets the previous frame's fields itself.
bool has(const SoundQueue& q, const SoundCommand& c) { return std::ranges::find(q, c) != q.end(); }

// The held command of a channel, if queued.
const SoundCommand* held(const SoundQueue& q, std::uint8_t channel) {
    for (const SoundCommand& c : q) {
        // Kind 10 is a held command and byte 1 its channel. The first match wins, and the pointer
        // leads into q, so it is good only until the queue is cleared or grows.
        if (c.kind() == 10 && c.bytes[1] == channel) return &c;
    }
    return nullptr;
}

Driver with_flame(std::int8_t countdown, std::int16_t reserves) {
    Driver d = Driver::make(1, 0);
    vehicle::Turbo t{};
    t.fire_disappear_countdown = countdown;
    d.turbo = t;
    d.reserves = reserves;
    return d;
}

TEST(KartEffects, BoostFlameFadesOnceTheBoostIsOver) {
    struct Case {
        const char* what;
        std::int8_t countdown;
        std::int16_t reserves;
        int frames;  // until the flame is gone
    };
    // The flame goes one frame after its 4096 is used up: 4096 / 64 = 64 frames and one more make
    // 65. A countdown of 3 gives 1 + 16 + 1 = 18, even with 500 in reserve.
    const Case cases[] = {
        {"reserves run low: 64 a frame", -1, 10, 4096 / 64 + 1},
        {"countdown over: 256 a frame", 3, 500, 1 + 4096 / 256 + 1},
    };
    for (const Case& c : cases) {
        Driver d = with_flame(c.countdown, c.reserves);
        SoundQueue q;
        int frames = 0;
        while (d.turbo && frames < 200) {
            // Cleared on every turn, so that after the loop q.back() belongs to the frame that
            // removed the flame. The bound of 200 ends the loop if the flame stays.
            q.clear();
            vehicle::boost_flame_step(d, q);
            ++frames;
        }
        EXPECT_EQ(frames, c.frames) << c.what;
        EXPECT_EQ(q.back(), SoundCommand::held(vehicle::HELD_BOOST, 0, 128, 128, false, 0, 0)) << c.what;
    }

    // A running boost keeps its flame and sounds it; a retail bot's is silent.
    Driver d = with_flame(-1, 500);
    SoundQueue q;
    vehicle::boost_flame_step(d, q);
    ASSERT_TRUE(d.turbo);
    EXPECT_EQ(q, (SoundQueue{SoundCommand::held(vehicle::HELD_BOOST, 130, 16, 128, true, vehicle::SOUND_FLAME, 0)}));
    EXPECT_EQ(d.turbo->fire_audio_distort, 1);
    Driver bot = with_flame(-1, 500);
    bot.actions_flag_set |= vehicle::ACTION_RETAIL_BOT;
    q.clear();
    vehicle::boost_flame_step(bot, q);
    EXPECT_TRUE(q.empty());

    // A slammed kart loses its flame at once.
    Driver slammed = with_flame(-1, 500);
    // kart_state 1 outweighs the 500 in reserve, which kept the flame of the first kart above.
    slammed.kart_state = 1;
    vehicle::boost_flame_step(slammed, q);
    EXPECT_FALSE(slammed.turbo);
}

TEST(KartEffects, RevMeterOverRevsAndLocksOut) {
    vehicle::RevEngine rev{};
    const std::int32_t a = 14640, b = 4096;
    rev.boost_meter = a + b / 3;
    int over = -1;
    for (int f = 0; f < 40 && over < 0; ++f) {
        // A true result marks the frame of the over-rev. Its index stays -1 if 40 frames pass
        // without one, which the assertion below catches.
        if (vehicle::approach_limited(rev, a, b, true, 32)) over = f;
    }
    ASSERT_GE(over, 0);
    EXPECT_EQ(rev.lockout_flags & 0x3, 0x3);
    EXPECT_EQ(rev.charge_state, 0);
    // Locked out, the gas no longer raises the level, which falls away.
    const std::int32_t level = rev.fire_level;
    // Bit 0 of the lockout holds while the gas stays down and drops with the first call that has
    // it released.
    EXPECT_FALSE(vehicle::approach_limited(rev, a, b, true, 32));
    EXPECT_LT(rev.fire_level, level);
    EXPECT_EQ(rev.lockout_flags & 0x1, 0x1);
    vehicle::approach_limited(rev, a, b, false, 32);
    EXPECT_EQ(rev.lockout_flags & 0x1, 0);

    // Releasing the gas after a charge starts the release cooldown.
    vehicle::RevEngine r{};
    r.boost_meter = a + b / 3;
    // Three frames are enough to reach charge state 2 and too few to over-rev, which would set the
    // state back to 0.
    for (int f = 0; f < 3; ++f) vehicle::approach_limited(r, a, b, true, 32);
    EXPECT_EQ(r.charge_state, 2);
    vehicle::approach_limited(r, a, b, false, 32);
    EXPECT_EQ(r.release_cooldown_timer_ms, 256);

    // A kart in the revved start shows the level on its needle and squashes.
    Driver k = Driver::make(0, 0);
    k.phys_state = vehicle::PhysState::RevEngine;
    k.rev.fire_level = 14640;
    k.rev.release_cooldown_timer_ms = 100;
    SoundQueue q;
    vehicle::rev_step(k, q);
    // The level is read after the step, since rev_step may have moved it. At a level of 14640 the
    // room would be 960 - 479 = 481 and the squash 14640 >> 6 = 228; at 0 the room is the full
    // 960.
    EXPECT_EQ(k.turbo_meter_room_left, 30 * 32 - k.rev.fire_level * (30 * 32 - 15 * 32 - 1) / 14640);
    EXPECT_EQ(k.speedometer_needle_value, static_cast<std::int16_t>(k.rev.fire_level));
    EXPECT_EQ(k.inst_scale_y, vehicle::KART_SCALE - (k.rev.fire_level >> 6));
}

// A case takes two calls: one with bit 0x00080000 set, which fills the meter, and one with the bit
// gone, which pays out the boost.
TEST(KartEffects, LongJumpsBoostOnLanding) {
    struct Case {
        std::int16_t air_ms;
        bool boost;
        std::int32_t strength;
    };
    const Case cases[] = {{500, false, 0}, {700, true, 0}, {1000, true, 128}, {1500, true, 256}};
    for (const Case& c : cases) {
        Driver d = Driver::make(0, 0);
        SoundQueue q;
        d.actions_flag_set |= 0x00080000;
        d.jump_landing_boost = c.air_ms;
        vehicle::jump_meter_step(d, q);
        EXPECT_EQ(d.jump_meter, c.air_ms);
        EXPECT_EQ(has(q, SoundCommand::voice(vehicle::VOICE_BIG_JUMP, 0)), c.air_ms >= 1153) << c.air_ms;
        q.clear();
        // The landing shows as a change between frames: the bit is set in the previous flags and
        // clear in the current ones, so the copy has to come before the bit is removed.
        d.actions_flag_set_prev_frame = d.actions_flag_set;
        d.actions_flag_set &= ~0x00080000u;
        vehicle::jump_meter_step(d, q);
        EXPECT_EQ(d.reserves > 0, c.boost) << c.air_ms;
        if (c.boost) {
            EXPECT_TRUE(has(q, SoundCommand::boost_strength(c.strength))) << c.air_ms;
        }
    }
    // The meter empties in the first frame that finds its timer run out: 1440 takes 45 steps of 32.
    Driver d = Driver::make(0, 0);
    SoundQueue q;
    d.jump_meter = 900;
    d.jump_meter_timer = 1440;
    for (int i = 0; i < 45; ++i) vehicle::jump_meter_step(d, q);
    EXPECT_EQ(d.jump_meter_timer, 0);
    EXPECT_EQ(d.jump_meter, 900);
    vehicle::jump_meter_step(d, q);
    EXPECT_EQ(d.jump_meter, 0);
}

TEST(KartEffects, FruitCountsOneUnitEverySixFrames) {
    // A running cooldown only counts down in its frame; the next pickup is counted the frame after
    // it reached 0.
    Driver d = Driver::make(0, 0);
    d.num_pomrus = 7;
    d.pickup_pomru_collected = 3;
    SoundQueue q;
    std::vector<int> counted;
    // A count starts a cooldown that takes five frames to run out, so the counts fall on frames 0,
    // 6 and 12. Twenty frames also cover the cooldown after the third count, which ends at frame
    // 17.
    for (int f = 0; f < 20; ++f) {
        const std::int8_t before = d.num_pomrus;
        vehicle::fruit_step(d, q);
        if (d.num_pomrus != before) counted.push_back(f);
    }
    EXPECT_EQ(counted, (std::vector<int>{0, 6, 12}));
    EXPECT_EQ(d.num_pomrus, 10);
    EXPECT_EQ(d.pickup_pomru_collected, 0);
    EXPECT_EQ(d.pickup_pomru_cooldown, 0);
}

TEST(KartEffects, FruitCountAndItsSounds) {
    using vehicle::SOUND_FRUIT;
    using vehicle::SOUND_FRUIT_FULL;
    struct Case {
        std::int8_t count;
        bool retail_bot;
        std::int8_t after;
        SoundQueue sounds;
    };
    // Reaching 10 plays the full sound ahead of the fruit sound; a kart already at 10 gets the
    // fruit sound alone. A count of -2 would become -1 and is lifted to 0.
    const Case cases[] = {
        {9, false, 10, {SoundCommand::one_shot(SOUND_FRUIT_FULL, 0), SoundCommand::one_shot(SOUND_FRUIT, 0)}},
        {10, false, 10, {SoundCommand::one_shot(SOUND_FRUIT, 0)}},
        {9, true, 9, {SoundCommand::one_shot(SOUND_FRUIT, 0)}},  // a retail bot's count never rises
        {-1, false, 0, {SoundCommand::one_shot(SOUND_FRUIT, 0)}},
        {-2, false, 0, {SoundCommand::one_shot(SOUND_FRUIT, 0)}},  // below zero after the pickup: 0
    };
    for (const Case& c : cases) {
        Driver d = Driver::make(0, 0);
        d.num_pomrus = c.count;
        d.pickup_pomru_collected = 1;
        d.actions_flag_set |= vehicle::ACTION_ECHO;  // echo on: fruit sounds still carry no flag
        if (c.retail_bot) d.actions_flag_set |= vehicle::ACTION_RETAIL_BOT;
        SoundQueue q;
        vehicle::fruit_step(d, q);
        // The cast prints the count as a number; an int8_t would be streamed as a character.
        EXPECT_EQ(d.num_pomrus, c.after) << int(c.count);
        EXPECT_EQ(q, c.sounds) << int(c.count);
        EXPECT_EQ(d.pickup_pomru_collected, 0);
    }
}

// A kart moving on the ground with nothing else going on: both terrain fields agree, and so do
// both speeds, so a further effect comes from what the test adds.
Driver driving(std::uint8_t terrain, std::int16_t speed) {
    Driver d = Driver::make(0, 0);
    d.matrix_moving_dir = math::IDENTITY;
    d.terrain_meta1 = terrain;
    d.current_terrain = terrain;
    d.actions_flag_set |= vehicle::ACTION_ON_GROUND;
    d.speed = speed;
    d.speed_approx = speed;
    return d;
}

TEST(KartEffects, SkidMarksOnIceWithoutSkidSound) {
    Driver d = driving(vehicle::TERRAIN_ICE, 4000);
    d.skidmark_frame_index = 0;
    SoundQueue q;
    vehicle::KartEffects out;
    vehicle::kart_effects(d, 0, q, out);
    // The index runs downward and wraps from 0 to 7, and the frame's four marks go into the slot
    // it now names. They take the low four enable bits, hence 0xF.
    EXPECT_EQ(d.skidmark_frame_index, 7);
    EXPECT_EQ(d.skidmark_enable_flags, 0xFu);
    for (const vehicle::Mark& m : d.skidmarks[7]) {
        EXPECT_EQ(m.flags, 1);
        EXPECT_NE(m.edge[0], m.edge[1]);
    }
    const SoundCommand* skid = held(q, vehicle::HELD_SKID);
    ASSERT_NE(skid, nullptr);
    EXPECT_EQ(skid->bytes[5], 0);  // no sound on ice

    // On asphalt a sliding kart skids with the terrain's sound; older marks shift up.
    Driver a = driving(0, 4000);
    a.actions_flag_set |= 0x800;
    a.skidmark_enable_flags = 0x3;
    q.clear();
    vehicle::kart_effects(a, 0, q, out);
    // Last frame's 0x3 moves up four bits to 0x30, and this frame's two marks add 0x3.
    EXPECT_EQ(a.skidmark_enable_flags, 0x33u);
    ASSERT_NE(held(q, vehicle::HELD_SKID), nullptr);
    EXPECT_EQ(held(q, vehicle::HELD_SKID)->bytes[5], 1);
    EXPECT_EQ(held(q, vehicle::HELD_SKID)->bytes[6], vehicle::terrain(0).skid_sound);
}

TEST(KartEffects, WallRubSparksOnlyWhenFastButScrapeAlways) {
    struct Case {
        std::int16_t speed;
        bool spark;
    };
    // The speed is judged by its size, as -600 sparks like 600; the threshold lies between 400 and
    // 600.
    for (const Case c : {Case{400, false}, Case{600, true}, Case{-600, true}}) {
        Driver d = driving(0, c.speed);
        d.wall_rub_timer = 240;
        d.engine_vol = 100;
        SoundQueue q;
        vehicle::KartEffects out;
        vehicle::kart_effects(d, 0, q, out);
        EXPECT_EQ(out.single & 1, c.spark ? 1u : 0u) << c.speed;
        // The volume rises by 20 in this frame, and the scrape below is queued at the new 120, not
        // at the 100 it started with.
        EXPECT_EQ(d.engine_vol, 120) << c.speed;
        const SoundCommand* scrape = held(q, vehicle::HELD_SCRAPE);
        ASSERT_NE(scrape, nullptr);
        EXPECT_EQ(*scrape, SoundCommand::held(vehicle::HELD_SCRAPE, 120, 128, 128, true, vehicle::SOUND_SCRAPE, 0));
    }
}

TEST(KartEffects, DustLandingSparksAndExhaust) {
    Driver d = driving(1, 2000);  // dirt
    SoundQueue q;
    vehicle::KartEffects out;
    vehicle::kart_effects(d, 0, q, out);
    ASSERT_TRUE(out.burst_points);
    EXPECT_EQ(out.burst_points->kind, 0);
    EXPECT_EQ(out.burst_points->points.size(), 2u);
    EXPECT_EQ(out.sparks.size(), 2u);
    EXPECT_FALSE(out.burst);  // no landing this frame

    // A hard landing on asphalt throws sparks; dirt does not.
    Driver hard = driving(0, 2000);
    hard.actions_flag_set |= 0x2;
    hard.jump_height_prev = -6000;
    vehicle::kart_effects(hard, 0, q, out);
    EXPECT_TRUE(out.burst);

    // An eaten kart shows nothing.
    Driver eaten = driving(0, 2000);
    eaten.phys_state = vehicle::PhysState::PlantEaten;
    q.clear();
    vehicle::kart_effects(eaten, 0, q, out);
    // out is reused from the calls above, so an empty list also shows that kart_effects starts it
    // afresh.
    EXPECT_TRUE(out.sparks.empty());
    EXPECT_TRUE(q.empty());
}

TEST(KartEffects, WeaponFireSounds) {
    struct Case {
        std::uint8_t type, sound, line;
        bool feedback;
    };
    const Case cases[] = {{0, 71, 10, true}, {1, 74, 11, true}, {4, 77, 12, true}, {2, 82, 15, false}, {3, 82, 15, false}};
    for (const Case& c : cases) {
        SoundQueue q;
        vehicle::queue_voice(0, 3, c.type, {1, 2, 3}, q);
        // The expected order is feedback pulse, motors, positioned sound, voice line. Types 2 and
        // 3 have no feedback, so their queue begins with the sound.
        SoundQueue want;
        if (c.feedback) {
            want.push_back(SoundCommand::feedback_pulse(3, 8));
            want.push_back(SoundCommand::feedback_motors(3, 8, 127));
        }
        want.push_back(SoundCommand::positioned(1, 2, 3, c.sound));
        want.push_back(SoundCommand::voice(c.line, 3));
        EXPECT_EQ(q, want) << int(c.type);
        q.clear();
        vehicle::queue_voice(vehicle::ACTION_RETAIL_BOT, 3, c.type, {1, 2, 3}, q);
        // The voice line is the last command, so dropping it leaves what a retail bot queues: the
        // same sound and feedback without the line.
        want.pop_back();
        EXPECT_EQ(q, want) << int(c.type);
    }
}

}  // namespace
