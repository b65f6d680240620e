/*
 * Builds the sound word of a kart's engine, for the driven kart in engine_pitch and for another
 * kart in engine_voice. Both derive a target from the driver's speeds and pass it to rev_step,
 * which updates the EngineRev; volume is then read from burst and pitch from follow. The state
 * moves one step per call, so a second call in the same frame would speed up the rise, decay and
 * smoothing. engine_voice also keeps its last volume, pan and distance in the slot, which limits
 * jumps and gives the pitch shift.
 */
#include "vehicle/engine_sound.hpp"

#include <algorithm>

#include "vehicle/arith.hpp"

namespace vehicle {
namespace {

constexpr std::uint32_t BOOSTING = 1u << 20;

// The gap is measured against the old follow, before it is updated. Adding 1536 and comparing
// unsigned tests both sides at once: a gap beyond 1536 either way adds 2000 to burst, otherwise
// burst loses 500. While sliding the lower limit also lifts a burst of 0 straight to 2000.
void rev_step(EngineRev& rev, const Driver& d, std::int32_t t) {
    const std::int32_t f = rev.follow;
    if (static_cast<std::uint32_t>(t - f + 1536) > 3072) {
        rev.burst = static_cast<std::uint16_t>(std::min<std::int32_t>(rev.burst + 2000, 14000));
    } else {
        const std::int32_t floor = d.kart_state == KART_SLIDING ? 2000 : 0;
        rev.burst = static_cast<std::uint16_t>(std::max<std::int32_t>(rev.burst - 500, floor));
    }
    // The weights 137 and 375 add up to 512, so the shift by 9 gives an average: from follow 0, a
    // target of 1024 moves it to 274.
    rev.follow = static_cast<std::int16_t>(util::shr(t * 137 + f * 375, 9));
}

// Moves `v` 10 toward `t` when they are 11 or more apart, else onto it.
std::int32_t slew(std::int32_t v, std::int32_t t) {
    if (iabs(t - v) >= 11) return v < t ? v + 10 : v - 10;
    return t;
}

}  // namespace

std::uint32_t engine_pitch(EngineRev& rev, const Driver& d) {
    const std::int32_t s = d.stats.accel_speed_class_stat;
    const bool boosting = (d.actions_flag_set & BOOSTING) != 0;
    std::int32_t t = 0;
    if (d.kart_state == KART_REVVING) {
        const std::int32_t sum = d.speedometer_needle_value * 144 + rev.follow * 64;
        // With a positive fire_speed the target rises by 6400 in total, 2304 from the 0x90000
        // inside the shift and 4096 after it.
        t = d.fire_speed <= 0 ? util::shr(sum, 8) : util::shr(sum + 0x90000, 8) + 4096;
    } else {
        t = iabs(d.fire_speed);
        if (d.kart_state != KART_SLIDING && (d.actions_flag_set_prev_frame & 1) != 0)
            t = util::shr(iabs(d.speed_approx) + t, 1);
        else
            t += 3840;
    }
    rev_step(rev, d, t);

    const std::int32_t b = rev.burst;
    std::int32_t volume = 130;
    // The division is reached with 0 < b < s, so s cannot be zero. Half of s gives 180 without a
    // boost, and the curve meets 230 at b = s.
    if (b > 0) volume = b >= s ? (boosting ? 190 : 230) : util::div((boosting ? 60 : 100) * b, s) + 130;

    const std::int32_t f = rev.follow;
    std::int32_t pitch = 60;
    if (f > 0) {
        const std::int32_t r = s + d.stats.sacred_fire_speed + 3840;
        if (f >= r)
            pitch = boosting ? 190 : 200;
        else
            pitch = static_cast<std::int32_t>(util::div(static_cast<std::uint32_t>((boosting ? 130 : 140) * f),
                                                        static_cast<std::uint32_t>(r))) +
                    60;
    }

    const std::int32_t wobble = static_cast<std::int16_t>(util::wabs(static_cast<std::int16_t>(d.turn_wobble_angle >> 3)));
    if (boosting) {
        pitch = std::max(pitch - wobble, 0);
    } else if (d.kart_state == KART_SLIDING) {
        if (d.turbo_meter_room_left != 0)
            rev.boost = static_cast<std::int16_t>((d.stats.turbo_max_room >> 1) - (d.turbo_meter_room_left >> 6));
        else if (rev.boost != 0)
            rev.boost = static_cast<std::int16_t>(rev.boost - 1);
        pitch = std::max(pitch - wobble, 0) + rev.boost;
    } else {
        pitch += rev.boost;
    }

    const std::int32_t q = d.wheel_rotation >> 3;
    std::uint32_t pan = 64;
    // Pan stays within 64 to 192: a wheel_rotation of 80 gives q = 10 and pan 118.
    if (q <= 64) pan = static_cast<std::uint16_t>(128 - q) >= 192 ? 192 : static_cast<std::uint32_t>(128 - q);

    if ((d.actions_flag_set & ACTION_NO_TARGET) == 0 && d.kart_state != KART_SLIDING) volume += iabs(d.wheel_rotation) >> 3;

    // A boost term that went negative must not reach the other bytes of the word.
    const auto p = static_cast<std::uint32_t>(std::clamp(pitch, 0, 255));
    return pan << 24 | p << 16 | (static_cast<std::uint32_t>(volume) & 0xFF) << 8 | ((d.actions_flag_set >> 16) & 1);
}

std::uint32_t engine_voice(EngineRev& rev, const Driver& d, std::int32_t distance, std::int32_t target_pan,
                           EngineVoiceSlot& slot, std::uint8_t reverb) {
    const std::int32_t s = d.stats.accel_speed_class_stat;
    const std::int32_t previous = slot.distance;
    slot.pan = slew(slot.pan, target_pan);
    slot.distance = distance;

    std::int32_t t = iabs(s);
    if ((d.actions_flag_set_prev_frame & 1) != 0 && d.kart_state != KART_SLIDING)
        t = util::shr(t + iabs(d.speed_approx), 1);
    else
        t += 3840;
    rev_step(rev, d, t);

    const std::int32_t b = rev.burst;
    std::int32_t v = 130;
    if (b > 0) v = b >= s ? 230 : util::div(b * 100, s) + 130;
    if (distance > 1999)
        v = 0;
    else if (distance >= 201)
        v += static_cast<std::int32_t>(util::div(std::int64_t{200 - distance} * v, std::int64_t{1800}));
    slot.volume = slew(slot.volume, v);

    const std::int32_t f = rev.follow;
    std::int32_t p = 60;
    if (f > 0) p = f >= s ? 170 : util::div(f * 110, s) + 60;
    // Growing distance lowers the pitch: going from 400 to 480 takes off 10. A fresh slot holds
    // distance 0, so its first call can already reach the limit of 20.
    const std::int32_t e = std::clamp(util::shr(util::wsub(distance, previous), 3), -20, 20);
    p = std::clamp(p - e, 0, 255);

    // A pan target may be 256, which would not fit the top byte, hence the limit of 255.
    const auto pan = static_cast<std::uint32_t>(std::clamp(slot.pan, 0, 255));
    return pan << 24 | static_cast<std::uint32_t>(p) << 16 | (static_cast<std::uint32_t>(slot.volume) & 0xFF) << 8 | reverb;
}

}  // namespace vehicle
