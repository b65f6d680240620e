/*
 * Runs the engine sound's per-frame functions on made-up karts and checks the packed control word
 * they return. engine_pitch serves the player's own kart; engine_voice serves an opponent's and
 * also takes distance and pan. EngineRev and EngineVoiceSlot carry smoothed values from one frame
 * to the next, so the tests either call many times to let a value settle or rewrite rev.follow
 * before a call to fix its gap to the target.
 */
#include <gtest/gtest.h>

#include "vehicle/engine_sound.hpp"

namespace {

using vehicle::Driver;
using vehicle::EngineRev;
using vehicle::EngineVoiceSlot;

Driver driver(std::int16_t s = 5000) {
    Driver d;
    d.stats.accel_speed_class_stat = s;
    d.stats.sacred_fire_speed = 0;
    return d;
}

// The control word keeps volume in bits 8-15, pitch in 16-23 and pan in 24-31; pan needs no mask
// because the shift leaves only the top byte.
std::uint32_t volume(std::uint32_t w) { return (w >> 8) & 0xFF; }
std::uint32_t pitch(std::uint32_t w) { return (w >> 16) & 0xFF; }
std::uint32_t pan(std::uint32_t w) { return w >> 24; }

TEST(EngineSound, BurstRisesWhileTheTargetJumpsThenDecays) {
    for (const std::uint8_t state : {vehicle::KART_NORMAL, vehicle::KART_SLIDING}) {
        Driver d = driver();
        d.kart_state = state;
        EngineRev rev;
        std::vector<std::uint16_t> bursts;
        // a target far from the smoothed value, frame after frame
        for (int i = 0; i < 8; ++i) {
            // The call moves follow toward its target, so it is put back to 0 each time; otherwise
            // the gap would close and the burst stop rising.
            rev.follow = 0;
            d.fire_speed = 20000;
            vehicle::engine_pitch(rev, d);
            bursts.push_back(rev.burst);
        }
        EXPECT_EQ(bursts, (std::vector<std::uint16_t>{2000, 4000, 6000, 8000, 10000, 12000, 14000, 14000}));
        // the target settles: -500 a frame down to the state's floor
        d.fire_speed = 0;
        d.actions_flag_set_prev_frame = 0;
        rev.follow = 3840;
        vehicle::engine_pitch(rev, d);
        EXPECT_EQ(rev.burst, 13500);
        // From 13500, at 500 a frame, the floor is 23 frames away when sliding and 27 when not, so
        // 40 frames also show the burst holding there.
        for (int i = 0; i < 40; ++i) {
            rev.follow = 3840;
            vehicle::engine_pitch(rev, d);
        }
        EXPECT_EQ(rev.burst, state == vehicle::KART_SLIDING ? 2000 : 0);
    }
}

TEST(EngineSound, OwnKartPeaksLowerWhileBoosting) {
    for (const bool boosting : {false, true}) {
        Driver d = driver();
        d.fire_speed = 30000;
        if (boosting) d.actions_flag_set |= 1u << 20;
        d.actions_flag_set |= vehicle::ACTION_ECHO;
        EngineRev rev;
        std::uint32_t w = 0;
        for (int i = 0; i < 4; ++i) w = vehicle::engine_pitch(rev, d);
        EXPECT_EQ(volume(w), boosting ? 190u : 230u);  // the burst is past S
        for (int i = 0; i < 40; ++i) w = vehicle::engine_pitch(rev, d);
        EXPECT_EQ(pitch(w), boosting ? 190u : 200u);  // the follow value is past S + 3840
        EXPECT_EQ(pan(w), 128u);
        EXPECT_EQ(w & 1, 1u);
    }
    // the wheels' turn pans and adds volume; bit 3 takes the volume term away
    Driver d = driver();
    // A turn of 400 shifts the pan by 50, an eighth of it, below the centre of 128. An eighth of
    // 1000 would be 125, but the shift stops at 64 on either side.
    d.wheel_rotation = 400;
    EngineRev rev;
    rev.follow = 3840;  // the standing target: no burst
    std::uint32_t w = vehicle::engine_pitch(rev, d);
    EXPECT_EQ(pan(w), 78u);
    EXPECT_EQ(volume(w), 130u + 50u);
    d.wheel_rotation = -1000;
    d.actions_flag_set = vehicle::ACTION_NO_TARGET;
    w = vehicle::engine_pitch(rev, d);
    EXPECT_EQ(pan(w), 192u);
    d.wheel_rotation = 1000;
    w = vehicle::engine_pitch(rev, d);
    EXPECT_EQ(pan(w), 64u);
}

TEST(EngineSound, OpponentVolumeFallsWithDistance) {
    struct Case {
        std::int32_t distance;
        std::uint32_t volume;
    };
    // a kart whose burst is past S: full volume 230
    for (const Case c : {Case{150, 230}, Case{200, 230}, Case{1100, 115}, Case{1999, 0}, Case{2000, 0}, Case{5000, 0}}) {
        Driver d = driver(1000);
        EngineRev rev;
        rev.burst = 14000;
        EngineVoiceSlot slot;
        slot.distance = c.distance;
        std::uint32_t w = 0;
        for (int i = 0; i < 40; ++i) {
            rev.follow = 0;
            w = vehicle::engine_voice(rev, d, c.distance, 128, slot, 0);
        }
        // At 1999 the division truncates to -229, and adding that to 230u wraps round to 1, so
        // this distance is compared with the formula and not with the row's 0.
        if (c.distance == 1999) EXPECT_EQ(volume(w), 230u + (200 - 1999) * 230 / 1800) << c.distance;
        else EXPECT_EQ(volume(w), c.volume) << c.distance;
    }
}

TEST(EngineSound, OpponentPitchAndPanFollowMotion) {
    Driver d = driver(30000);
    // constant distance: no shift; closing in by 160 a frame: 20 steps up, the most
    for (const auto& [step, shift] : {std::pair{0, 0}, std::pair{-160, 20}, std::pair{-800, 20}, std::pair{160, -20}}) {
        EngineRev rev;
        EngineVoiceSlot slot;
        slot.distance = 1000;
        rev.follow = 15000;
        // Both copies start from the same state, so the pitch difference comes from the step
        // alone: 160 / 8 = 20, and 800 is held to 20 as well.
        EngineRev still = rev;
        EngineVoiceSlot still_slot = slot;
        const std::uint32_t moved = vehicle::engine_voice(rev, d, 1000 + step, 128, slot, 0);
        const std::uint32_t base = vehicle::engine_voice(still, d, 1000, 128, still_slot, 0);
        EXPECT_EQ(static_cast<std::int32_t>(pitch(moved)) - static_cast<std::int32_t>(pitch(base)), shift) << step;
    }
    // a pan target that jumps from 0 to 255 takes 26 frames
    EngineRev rev;
    EngineVoiceSlot slot;
    int frames = 0;
    while (pan(vehicle::engine_voice(rev, d, 0, 255, slot, 0)) != 255) ++frames;
    // The loop counts only the calls that fall short of 255, so the call that reaches it is added
    // here. Steps of 10 give 250 after 25 frames and the rest on the 26th.
    EXPECT_EQ(frames + 1, 26);
}

}  // namespace
