// The body-animation step: which of the racer's animations plays, and its frame.
#include <algorithm>

#include "util/int.hpp"
#include "vehicle/arith.hpp"
#include "vehicle/pose.hpp"

namespace vehicle {
namespace {

constexpr std::uint8_t ANIM_STEER = 0;
constexpr std::uint8_t ANIM_REVERSE = 1;
constexpr std::uint8_t ANIM_CRASH = 2;
constexpr std::uint8_t ANIM_AIR = 3;
constexpr std::uint8_t ANIM_SPIN = 4;
constexpr std::int16_t BURN_SHAKE_MS = 480;
constexpr std::int16_t AIRBORNE_JUMP_HEIGHT = 1536;
constexpr std::int64_t AIRBORNE_CLEARANCE = 128 * 256;

// Moves f toward t by at most k.
std::int16_t step_toward(std::int16_t f, std::int32_t t, std::int32_t k) {
    if (t < f) return static_cast<std::int16_t>(std::max<std::int32_t>(f - k, t));
    if (f < t) return static_cast<std::int16_t>(std::min<std::int32_t>(f + k, t));
    return f;
}

void clear_special(Driver& d) {
    set_special(d, KartAnim::none());
}

// The airborne animation's jump pose table of each racer.
std::uint8_t jump_table(std::uint8_t racer) {
    if (racer == 13) return 10;
    if (racer == 14 || racer == 15) return 7;
    return static_cast<std::uint8_t>(racer + FIRST_JUMP_TABLE);
}

// The steering animation's wanted frame for a count of n frames.
std::int32_t steer_target(const Driver& d, std::int32_t n) {
    const std::int32_t last = n - 1;
    // The offset steps through -8, -4, 0, 4, 8, changing every 32 of the timer; 480 is three
    // rounds. With n = 21 and a timer of 100 the frame is 10 + 12 - 8 = 14.
    if (d.burn_timer >= 1 && d.burn_timer < BURN_SHAKE_MS) {
        // A burning kart shakes about the middle frame.
        const std::int32_t shake = n / 2 + ((d.burn_timer / 32) % 5) * 4 - 8;
        return std::clamp(shake, 0, last);
    }
    if ((d.actions_flag_set & ACTION_NO_TARGET) != 0) {
        const std::int32_t t = d.amp_turn_state;
        if (t > 63) return 0;
        if (t < -63) return last;
        return last * (64 - t) / 128;
    }
    const std::int32_t k = d.stats.turn_rate;
    const std::int32_t s = d.simp_turn_state;
    // A zero turn rate is caught by these two tests, so the division below has a positive divisor.
    // With last = 20, k = 64 and s = 32 it gives (1280 + 128) / 256 = 5.
    if (s >= k) return 0;
    if (s <= -k) return last;
    // last * (k - s) / (2k), rounded half up; k - s lies in 1 .. 2k - 1.
    return (2 * last * (k - s) + 2 * k) / (4 * k);
}

// The first part of SpinFirst and SpinLast: another body animation winds down before the steering
// animation takes over. Returns true once animation 0 plays.
bool wind_down_to_steering(Driver& d) {
    // The frame moves by 4 a step, toward the last frame for the spin animation and toward 0 for
    // the others. The switch comes on the step after the frame arrives, and the frame number
    // carries over into the steering animation.
    if (d.anim_index == ANIM_STEER) return true;
    if (d.anim_index >= 8) return false;
    if (d.anim_index == ANIM_SPIN) {
        // Only the spin animation runs to its end, so only it needs its frame count.
        const std::int16_t n = anim_frame_count(d, d.anim_index);
        if (n == 0) return false;
        if (d.anim_frame != n - 1) {
            d.anim_frame = step_toward(d.anim_frame, n - 1, 4);
            return false;
        }
    } else {
        // The special pose of the crash and air animations goes as soon as they start to wind
        // down.
        if (d.anim_index == ANIM_CRASH || d.anim_index == ANIM_AIR) clear_special(d);
        if (d.anim_frame != 0) {
            d.anim_frame = step_toward(d.anim_frame, 0, 4);
            return false;
        }
    }
    d.anim_index = ANIM_STEER;
    return true;
}

void spin_step(Driver& d, bool last_phase) {
    if (!wind_down_to_steering(d)) return;
    const std::int16_t n = anim_frame_count(d, ANIM_STEER);
    if (n == 0) return;
    // The first phase runs to an end frame chosen by the sign of drift_boost_time_ms. The last
    // phase moves toward an end only while turn_angle_curr is heading back to zero, and otherwise
    // holds its frame.
    if (!last_phase) {
        const std::int32_t end = d.drift_boost_time_ms < 0 ? 0 : n - 1;
        d.anim_frame = step_toward(d.anim_frame, end, 4);
        return;
    }
    std::int32_t target = d.anim_frame;
    if (d.turn_angle_curr < 0 && d.turn_angle_lerp_vel >= 1) target = 0;
    else if (d.turn_angle_lerp_vel < 0 && d.turn_angle_curr >= 1) target = n - 1;
    d.anim_frame = step_toward(d.anim_frame, target, 3);
}

// drift_boost_time_ms serves as a direction here: 1 runs the frame down by 5 a step, -1 runs it
// up, and reaching the end clears it to 0. From then on the frame moves by 2 toward the middle,
// and arriving there sets init_pending. With 21 frames, 18 + 5 = 23 is cut to 20.
void spin_stop_step(Driver& d) {
    const std::int16_t n = d.anim_index >= 8 ? 0 : anim_frame_count(d, d.anim_index);
    if (d.drift_boost_time_ms == 1) {
        d.anim_frame = util::wsub<std::int16_t>(d.anim_frame, 5);
        if (d.anim_frame < 0) {
            d.anim_frame = 0;
            d.drift_boost_time_ms = 0;
        }
    } else if (d.drift_boost_time_ms == -1) {
        d.anim_frame = util::wadd<std::int16_t>(d.anim_frame, 5);
        if (d.anim_frame >= n) {
            d.anim_frame = static_cast<std::int16_t>(n - 1);
            d.drift_boost_time_ms = 0;
        }
    } else {
        if (n == 0) {
            d.init_pending = true;
            return;
        }
        d.anim_frame = step_toward(d.anim_frame, n / 2, 2);
        if (d.anim_frame == n / 2) d.init_pending = true;
    }
}

void slam_wall_step(Driver& d) {
    d.anim_frame = util::wadd<std::int16_t>(d.anim_frame, 1);
    d.matrix_index = util::wadd<std::uint8_t>(d.matrix_index, 1);
    // The whole 16-bit count here, unlike the other steps.
    const bool done = d.anim_index >= 8 || d.anim_frame >= static_cast<std::int32_t>(d.anim_num_frames[d.anim_index]) - 1;
    if (!done) return;
    // Steering resumes at its middle frame. When it has no frames the pose stays as it is, but
    // init_pending is still set.
    if (d.anim_num_frames[0] != 0) {
        d.anim_index = ANIM_STEER;
        d.matrix_index = 0;
        d.anim_frame = static_cast<std::int16_t>(d.anim_num_frames[0] / 2);
        d.matrix_array = KartAnim::none();
    }
    d.init_pending = true;
}

void mask_grab_step(Driver& d, SoundQueue& sounds) {
    const std::int32_t t = d.no_input_timer;
    if (d.grab.still_falling) {
        if (t < 960 && !d.grab.whistle) {
            sounds.push_back(SoundCommand::one_shot(85, 0));
            d.grab.whistle = true;
        }
        if (t >= 1296) {
            d.speed = 0;
            d.speed_approx = 0;
            d.pos_curr = d.pos_prev;
        } else if (t >= 961) {
            // From 0 the stretch climbs by 720 a step to 7920, then sits at 8000.
            if (d.jump_squish_stretch >= 7280 && d.jump_squish_stretch <= 32047) d.jump_squish_stretch = 8000;
            else d.jump_squish_stretch = util::wadd<std::int16_t>(d.jump_squish_stretch, 720);
        } else {
            d.jump_squish_stretch = d.jump_squish_stretch > 800 ? static_cast<std::int16_t>(d.jump_squish_stretch - 800) : 0;
        }
    } else {
        clear_special(d);
        d.axis_angle2_normal_vec = d.grab.angle_axis_normal_vec;
    }
    if (!d.mask) return;
    MaskHead& m = *d.mask;
    // Set afresh on each step so that the countdown in mask_step does not run out and start the
    // fade.
    m.duration = 7680;
    if (t > 960) {
        m.scale = 0;
        return;
    }
    if (d.grab.lifting_player) {
        d.speed = 0;
        // Current and previous height rise by the same 4096, which is 16 level units, so the lift
        // leaves their difference unchanged.
        d.pos_curr.y = util::wadd<std::int32_t>(d.pos_curr.y, 32 * 128);
        d.pos_prev.y = util::wadd<std::int32_t>(d.pos_prev.y, 32 * 128);
    } else {
        m.pos[1] = util::wsub<std::int16_t>(m.pos[1], 32);
    }
    const math::SVec3 at = level_units(d.pos_curr);
    m.pos[0] = at.x;
    m.pos[2] = at.z;
    const std::int16_t ground = at.y;
    // The mask sinks 32 units a step until it would pass below the kart. It is then held at kart
    // height and lifting starts with the next step, after which this same clamp carries it up with
    // the kart.
    if (m.pos[1] < ground) {
        m.pos[1] = ground;
        d.grab.lifting_player = true;
    }
    // The scale grows as the timer falls from 960 to 720: 840 gives 4096 * 120 / 240 = 2048.
    m.scale = t <= 720 ? std::int16_t{4096} : static_cast<std::int16_t>((4096 * (960 - t)) / 240);
}

void tumble_step(Driver& d) {
    d.matrix_array = KartAnim::of(KartAnim::Kind::Blasted);
    // One pose per 32 of the timer, in a cycle of 27: 1000 gives 31, then frame 4, or 22 when
    // reversed.
    const std::int32_t k = util::shr<std::int32_t>(d.no_input_timer, 5);
    // A negative timer counts from the start of the cycle as well.
    const std::int32_t frame = ((k % 27) + 27) % 27;
    const bool reversed = (d.num_frames_drifting & 0xFF) != 0;
    d.matrix_index = static_cast<std::uint8_t>(reversed ? 26 - frame : frame);
}

}  // namespace

std::int16_t anim_frame_count(const Driver& driver, std::uint8_t index) {
    if (index >= driver.anim_num_frames.size()) return 0;
    // With the top bit masked off the count cannot turn negative. 0 stands for an animation
    // without frames, the same answer as for an index out of range.
    return static_cast<std::int16_t>(driver.anim_num_frames[index] & 0x7FFF);
}

void anim_frame(Driver& d) {
    if (d.anim_index >= 8) return;
    const std::int16_t n = anim_frame_count(d, d.anim_index);
    if (n == 0) return;

    // Air is tested last and so wins over reverse. Starting it needs both jump height and
    // clearance; once it plays, clearance alone keeps it, so it does not flicker around the height
    // limit.
    std::uint8_t wanted = ANIM_STEER;
    if (d.speed_approx < 1 && d.fire_speed < 0) wanted = ANIM_REVERSE;
    const std::int64_t clearance = static_cast<std::int64_t>(d.pos_curr.y) - d.quad_block_height;
    if ((d.anim_index == ANIM_AIR || d.jump_height_curr > AIRBORNE_JUMP_HEIGHT) && clearance > AIRBORNE_CLEARANCE) {
        wanted = ANIM_AIR;
    }

    if (d.anim_index != wanted) {
        // The playing animation first returns to its rest frame.
        std::int32_t rest = 0;
        if (d.anim_index == ANIM_STEER) rest = n / 2;
        else if (d.anim_index == ANIM_CRASH || d.anim_index == ANIM_SPIN) rest = n - 1;
        const std::int32_t by = d.anim_index == ANIM_STEER ? 6 : d.anim_index == ANIM_CRASH ? 1 : 2;
        // With 21 steering frames, frame 20 goes to 14 and then to 10, and the switch happens in
        // that second step. The new animation starts to advance one step later.
        d.anim_frame = step_toward(d.anim_frame, rest, by);
        if (d.anim_index == ANIM_CRASH || d.anim_index == ANIM_AIR) {
            d.matrix_index = static_cast<std::uint8_t>(d.anim_frame);
            if (d.anim_frame == 0) d.matrix_array = KartAnim::none();
        }
        if (d.anim_frame != rest) return;
        d.anim_index = wanted;
        d.anim_frame = wanted == ANIM_STEER ? steer_rest_frame(d) : std::int16_t{0};
        clear_special(d);
        return;
    }

    if (d.anim_index == ANIM_AIR) {
        d.anim_frame = step_toward(d.anim_frame, n - 1, 1);
        // An eaten kart keeps its current special pose.
        if (d.kart_state != KART_EATEN) {
            set_special(d, KartAnim::jump(jump_table(d.character)), static_cast<std::uint8_t>(d.anim_frame));
        }
    } else if (d.anim_index == ANIM_STEER) {
        d.anim_frame = step_toward(d.anim_frame, steer_target(d, n), 1);
    }
}

// Runs one animation step chosen by the physics state. The steps leave phys_state alone; those
// that bring a state to its end set init_pending.
void anim_step(Driver& d, SoundQueue& sounds) {
    switch (d.phys_state) {
        case PhysState::Driving:
        case PhysState::FreezeVShift:
        case PhysState::PowerSlide: anim_frame(d); break;
        case PhysState::SlamWall: slam_wall_step(d); break;
        case PhysState::SpinFirst: spin_step(d, false); break;
        case PhysState::SpinLast: spin_step(d, true); break;
        case PhysState::SpinStop: spin_stop_step(d); break;
        case PhysState::MaskGrab: mask_grab_step(d, sounds); break;
        case PhysState::PlantEaten: break;
        case PhysState::RevEngine: break;  // the rev meter's body squash runs with the rev step
        case PhysState::Tumble: tumble_step(d); break;
    }
}

}  // namespace vehicle
