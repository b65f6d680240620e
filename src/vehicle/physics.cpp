/*
 * Advances one kart by one frame, apart from the motion itself, which is handed to motion_step at
 * the end. The order in physics_step is fixed: pending hits, the state machine, timers, a snapshot
 * of last frame's values, then item and hop buttons, target speed, steering and turning. The steps
 * talk through the Driver, above all through phys_state and actions_flag_set. The state machine
 * runs before the flags are rebuilt, so it judges landing, wall contact and braking by what the
 * previous frame left. The turning code then runs for the state just chosen, so a state change
 * shows in the same frame.
 */
#include "vehicle/physics.hpp"

#include <algorithm>
#include <cstdlib>

#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/arith.hpp"
#include "vehicle/cloud.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/pose.hpp"
#include "vehicle/surface.hpp"
#include "vehicle/terrain.hpp"

namespace vehicle {
namespace {

using util::shr;
using util::wadd;
using util::wmul;
using util::wsub;




// Counts a timer down by `by`, stopping at 0; a timer at or below 0 is left alone.
template <class T>
void count_down(T& timer, std::int32_t by) {
    // The arithmetic is done in 32 bits, so a large step on a 16-bit timer ends at 0 instead of
    // wrapping round.
    if (timer > 0) timer = static_cast<T>(std::max<std::int32_t>(0, timer - by));
}

// Masking also brings negative sums into 0..4095: -1 becomes 4095, so callers can subtract without
// a check.
std::int16_t wrap12(std::int32_t a) { return static_cast<std::int16_t>(a & 0xFFF); }
// A 12-bit angle difference as a signed value (-2048..2047).
std::int32_t signed12(std::int32_t a) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << 20) >> 20; }

// G: the class's turn rate plus the kart's turn bonus.
std::int32_t base_turn_rate(const Driver& d) { return d.stats.turn_rate + d.turn_const * 2 / 5; }


// Grip, steering and push use terrain_meta1; the speed factor in target_speed_step is looked up
// with terrain_meta2 instead.
const Terrain& ground_terrain(const Driver& d) { return terrain(d.terrain_meta1); }

// The swing of the kart's body after a sharp change of lean: 8 frames at +-20, stopping early
// when the angle leaves -50..50.
void start_swing(Driver& d) {
    d.turn_wobble_timer = 8;
    d.turn_wobble_velocity = static_cast<std::int16_t>(d.turn_angle_curr < 0 ? -20 : 20);
}
void swing_step(Driver& d) {
    if (d.turn_wobble_timer <= 0) return;
    d.turn_wobble_angle = wadd(d.turn_wobble_angle, d.turn_wobble_velocity);
    d.turn_wobble_timer = static_cast<std::int16_t>(d.turn_wobble_timer - 1);
    // The test follows the add, so the angle can end past the limit: from 0 at 20 a step it reads
    // 20, 40, 60, and the third step ends the swing.
    if (d.turn_wobble_angle < -50 || d.turn_wobble_angle > 50) d.turn_wobble_timer = 0;
}

// The turn-speed decay rate (kept in the fourth value of `rot_prev`) and `rot_curr_w` moving
// toward `target` with it.
void camera_spin_step(Driver& d, std::int32_t target, std::int32_t elapsed) {
    // The wanted rate is an eighth of the current value, at least 1 so that small values still
    // move, and at most drift_camera_lerp_step.
    const std::int32_t wanted = std::min(std::max(iabs(d.rot_curr_w) / 8, 1), static_cast<std::int32_t>(d.stats.drift_camera_lerp_step));
    d.rot_prev[3] = static_cast<std::int16_t>(approach(d.rot_prev[3], wanted, 8));
    // Shifting by 5 makes the rate a step per 32 units of elapsed time, the scale used throughout
    // the turning code.
    d.rot_curr_w = static_cast<std::int16_t>(approach(d.rot_curr_w, target, (d.rot_prev[3] * elapsed) >> 5));
}

}  // namespace

// Common way back to normal driving, used at the end of slides, freezes, tumbles and starts. It
// clears the forward-backward count and restarts both of its timers, so a kart that has just left
// a freeze can't freeze again until the 96 guard has run out.
void enter_driving(Driver& d) {
    d.phys_state = PhysState::Driving;
    d.kart_state = KART_NORMAL;
    d.turbo_meter_room_left = 0;
    d.v_shift_count = 0;
    d.v_shift_start_guard_timer = 96;
    d.v_shift_window_timer = 640;
    d.init_pending = false;
}

// Applies hits queued on the driver. The checks run in order and a later one overwrites the state
// set by an earlier one: a kart both eaten and tumbled ends up in Tumble, having lost fruit for
// both unless masked. A false return, given for a spin, makes physics_step skip state_step, so the
// new spin isn't judged in its first frame.
bool take_pending_reactions(Driver& d, SoundQueue& sounds) {
    if (d.pending_eaten) {
        d.pending_eaten = false;
        d.kart_state = KART_EATEN;
        d.phys_state = PhysState::PlantEaten;
        d.init_pending = false;
        d.turbo_meter_room_left = 0;
        d.reserves = 0;
        d.turbo_outside_timer = 0;
        // Drops the hop flags so the eaten state doesn't carry an unfinished jump with it.
        d.actions_flag_set &= ~(ACTION_IN_HOP | ACTION_HIGH_JUMP);
        end_cloud(d);
        if (!masked(d)) d.num_pomrus = lose_fruit(d.num_pomrus, 2);
    }
    if (d.pending_tumble) {
        d.pending_tumble = false;
        d.kart_state = KART_TUMBLING;
        d.turbo_meter_room_left = 0;
        if (!masked(d)) d.num_pomrus = lose_fruit(d.num_pomrus, 3);
        d.anim_index = 0;
        d.anim_frame = steer_rest_frame(d);
        d.phys_state = PhysState::Tumble;
        d.init_pending = false;
        sounds.push_back(SoundCommand::turn_code(d.driver_id, turn_code_of(d)));
    }
    if (d.pending_spin) {
        d.pending_spin = false;
        start_spin(d, sounds);
        return false;
    }
    return true;
}

namespace {

// Leaves Driving for a slide or a freeze. The slide is tested first, so a kart that meets both
// conditions slides. The landing flag alone isn't enough: the steering must exceed half the base
// turn rate, the button that began the hop must still be down, and the kart must have at least
// half its class speed.
void driving_update(Driver& d, const KartInput& input) {
    const std::int32_t g = base_turn_rate(d);
    const bool landed = (d.actions_flag_set & ACTION_LANDED) != 0;
    const bool start_held = (input.held & static_cast<std::uint16_t>(d.button_used_to_start_drift)) != 0;
    if (landed && iabs(d.simp_turn_state) > shr(g, 1) && (d.actions_flag_set & ACTION_NO_TARGET) == 0 && start_held &&
        d.speed_approx >= d.stats.speed_class_stat / 2) {
        // A hop landed while steering hard: the power slide starts.
        d.kart_state = KART_SLIDING;
        // The slide's turn value is in 256ths, like the steering target in driving_angular. A
        // turn_const of 10 with a drift_turn_base of 20 gives 8 + 20 = 28, stored as 7168; the
        // sign then records the side of the slide.
        const std::int32_t drift = ((d.turn_const * 4 / 5 + d.stats.drift_turn_base) << 8);
        d.mult_drift = static_cast<std::int16_t>(d.simp_turn_state < 0 ? -drift : drift);
        d.num_frames_drifting = 0;
        d.drift_boost_time_ms = 0;
        d.drift_total_time_ms = 0;
        d.num_boosts_attempted = 0;
        d.num_boosts_success = 0;
        d.rotation_spin_rate = 0;
        d.turn_angle_lerp_vel = 0;
        d.time_until_drift_spinout = 0;
        // Fills the turbo meter, which power_slide_update runs down by elapsed time; the factor 32
        // turns frames into that unit.
        d.turbo_meter_room_left = static_cast<std::int16_t>(d.stats.turbo_max_room * 32);
        d.phys_state = PhysState::PowerSlide;
        d.init_pending = true;
    } else if (d.v_shift_start_guard_timer == 0 && d.v_shift_count > 4) {
        // Rocking forward and backward freezes the kart.
        d.kart_state = KART_FROZEN;
        d.phys_state = PhysState::FreezeVShift;
        d.turbo_meter_room_left = 0;
        d.init_pending = false;
        // state_step leaves the freeze when it sees this flag, so an old bump must not stay set or
        // the freeze would end one frame later.
        d.actions_flag_set &= ~ACTION_BUMPED;
    } else if (d.v_shift_window_timer == 0) {
        // The count has to build up within one window; once the window has run out, earlier
        // changes no longer count.
        d.v_shift_count = 0;
    }
}

// Runs the turbo meter, then decides whether the slide goes on, ends in a spin or returns to
// driving. A hop press is a boost attempt; without a press the meter drains and may be refilled.
// The spin checks come before the normal endings, so a kart that has turned in for too long spins
// even if the button was just released.
void power_slide_update(Driver& d, const FrameContext& ctx, const KartInput& input, SoundQueue& sounds) {
    const Stats& st = d.stats;
    if ((input.pressed & (BUTTON_HOP | BUTTON_HOP2)) != 0) {
        // Each press restarts the count that leads to a spin-out, whether or not it earns a boost.
        d.num_frames_drifting = 0;
        if (d.turbo_meter_room_left != 0) {
            const std::int32_t window = st.turbo_low_room_warning * 32;
            if (d.turbo_meter_room_left < window) {
                const std::int32_t gain = st.turbo_full_bar_reserve_gain * 32;
                // Less room left means a longer boost. With a window of 320 and a full gain of
                // 640, a press at 80 left gives 640 - 80 * 640 / 320 = 480, while one at 319 left
                // gives 2. The window can't be 0 here, because a nonzero meter was found to be
                // below it.
                const std::int32_t reserves = gain - d.turbo_meter_room_left * gain / window;
                // The strength uses the count before it is raised, so the first three boosts of a
                // slide pass 0, 64 and 128.
                start_boost(d, static_cast<std::int16_t>(reserves), BOOST_DRIFT, d.num_boosts_success * 64, sounds);
                if (d.num_boosts_success < 2 || d.num_boosts_success > 126) d.actions_flag_set |= ACTION_NO_WHEELIE;
                d.num_boosts_success = static_cast<std::int8_t>(d.num_boosts_success + 1);
                d.drift_boost_time_ms = static_cast<std::int16_t>(st.drift_boost_duration_frames * 32);
            } else {
                // The press came while the meter still had at least the whole window left: no
                // boost, but the attempt is counted below.
                d.failed_boost_exhaust_timer = 8;
            }
            // Hit or miss, the press empties the meter. The refill sits in the branch without a
            // press, so a new meter starts on a later frame at the earliest.
            d.turbo_meter_room_left = 0;
            d.num_boosts_attempted = static_cast<std::int8_t>(d.num_boosts_attempted + 1);
        }
    } else {
        if (d.turbo_meter_room_left > 0) {
            count_down(d.turbo_meter_room_left, ctx.elapsed);
            if (d.turbo_meter_room_left == 0) {
                sounds.push_back(SoundCommand::one_shot(0x0F, reverb_bit(d.actions_flag_set)));
                // Letting the meter run out costs three attempts at once, which makes the refill
                // test below fail for the rest of this slide.
                d.num_boosts_attempted = static_cast<std::int8_t>(d.num_boosts_attempted + 3);
            }
        }
        // Refills an empty meter while fewer than three attempts are used up.
        if (d.turbo_meter_room_left == 0 && d.num_boosts_attempted < 3) {
            d.turbo_meter_room_left = static_cast<std::int16_t>(st.turbo_max_room * 32);
        }
    }

    const std::int32_t till = st.drifting_frames_till_spinout;
    // num_frames_drifting is kept by power_slide_angular: above 0 it counts frames steered into
    // the slide, below 0 frames steered against it. Too many on the positive side spin the kart;
    // too many on the negative side just end the slide further down.
    if (d.num_frames_drifting > till) {
        d.no_input_timer = 960;
        start_spin(d, sounds);
        return;
    }
    // Rolling backward in a slide spins the kart, unless one of the low two step flags is set;
    // that spin gets twice the input lock of the one above.
    if (d.speed_approx < 0 && (d.step_flag_set & 0x3) == 0) {
        d.no_input_timer = 1920;
        start_spin(d, sounds);
        return;
    }
    const bool held = (input.held & static_cast<std::uint16_t>(d.button_used_to_start_drift)) != 0;
    const bool fast = d.speed >= st.speed_class_stat / 2;
    const bool wall = (d.actions_flag_set & ACTION_WALL) != 0;
    const bool braking = (d.actions_flag_set & (ACTION_BRAKING | ACTION_NO_TARGET)) != 0;
    // All five conditions must hold for the slide to go on; what follows only works out which one
    // failed.
    if (d.num_frames_drifting >= -till && fast && !wall && !braking && held) return;
    DriftEnd end = DriftEnd::ButtonReleased;
    // When several reasons apply at once the first in this chain is recorded, so a slow kart
    // scraping a wall is reported as TooSlow.
    if (d.num_frames_drifting < -till) end = DriftEnd::SwitchWayLimit;
    else if (!fast) end = DriftEnd::TooSlow;
    else if (wall) end = DriftEnd::WallScrape;
    else if (braking) end = DriftEnd::Brake;
    d.last_drift_end = end;
    // Keeps the slide's turn value for driving_angular, which fades it out over the assist time
    // set on the next line. The kart therefore doesn't lose its turn in one frame.
    d.previous_frame_mult_drift = d.mult_drift;
    d.time_until_drift_spinout = static_cast<std::int16_t>(st.drift_release_turn_assist_frames * 32);
    enter_driving(d);
}

// Waits out the input lock of an eaten or mask-held kart, then puts it back on the track. The
// timer is counted here because timer_step counts it just for SpinFirst and Tumble. Returns 1 in
// the frame of the recovery and 0 while waiting; the value goes up through state_step to the
// caller of physics_step.
std::uint8_t countdown_then_recover(Driver& d, coll::Collision& collision, const loader::level::Level& level,
                                    const FrameContext& ctx) {
    count_down(d.no_input_timer, ctx.elapsed);
    if (d.no_input_timer != 0) return 0;
    if (d.phys_state == PhysState::MaskGrab && d.mask) {
        d.mask->world_space = false;
        d.mask->scale = 4096;
    }
    recover(d, collision, level);
    return 1;
}

// Holds the kart until the start, or until the mask has lowered it, then goes to Driving with or
// without a start boost. The two waits exclude each other: a kart on the mask ignores the
// countdown.
void rev_engine_update(Driver& d, const FrameContext& ctx, SoundQueue& sounds) {
    if (d.rev.bool_mask_grab) {
        // Hanging from the mask: wait until the kart is near the ground.
        if (static_cast<std::int64_t>(d.pos_curr.y) - d.quad_block_height > 0x4000) return;
        if (d.mask) d.mask->duration = 0;
    } else if (ctx.countdown > 0) {
        return;
    }
    const std::int32_t full = d.stats.accel_speed_class_stat;
    // A boost needs a fire level above the top class speed and both low lockout bits clear.
    if (d.rev.fire_level > full && (d.rev.lockout_flags & 0x3) == 0) {
        // The boost meter picks between two strengths: with full at 13000 and sacred_fire_speed at
        // 2000, a meter of 14999 gives 32 and one of 15000 gives 128.
        const std::int32_t strength = d.rev.boost_meter < full + d.stats.sacred_fire_speed ? 32 : 128;
        start_boost(d, 960, 0, strength, sounds);
    }
    enter_driving(d);
}

}  // namespace

// Moves the kart between physics states, before timers and flags are renewed for this frame. A
// state entered with init_pending set has it cleared here if it is one of the six listed; another
// state falls back to Driving. The second switch reads phys_state again, so a kart sent back to
// Driving is handled as driving in the same call.
std::uint8_t state_step(Driver& d, coll::Collision& collision, const loader::level::Level& level,
                        const FrameContext& ctx, const KartInput& input, SoundQueue& sounds) {
    if (d.init_pending) {
        switch (d.phys_state) {
            case PhysState::PowerSlide:
            case PhysState::SpinFirst:
            case PhysState::MaskGrab:
            case PhysState::PlantEaten:
            case PhysState::RevEngine:
            case PhysState::Tumble: d.init_pending = false; break;
            default: enter_driving(d); break;
        }
    }
    switch (d.phys_state) {
        case PhysState::Driving: driving_update(d, input); break;
        case PhysState::FreezeVShift:
            // fire_speed is the target from the previous frame, so pressing a pedal thaws the kart
            // one frame later. A bump or a brake flag does so too.
            if (d.fire_speed != 0 || (d.actions_flag_set & (ACTION_BUMPED | ACTION_BRAKING | ACTION_NO_TARGET)) != 0) {
                enter_driving(d);
            } else {
                // Zeroed again each frame, since other code may have pushed the kart meanwhile.
                d.speed = 0;
                d.speed_approx = 0;
            }
            break;
        case PhysState::PowerSlide: power_slide_update(d, ctx, input, sounds); break;
        case PhysState::SpinFirst:
            // The fast part of the spin ends with the input lock or when the kart is nearly
            // stopped, whichever comes first.
            if (d.no_input_timer == 0 || iabs(d.speed_approx) < SLOW_SPEED) d.phys_state = PhysState::SpinLast;
            break;
        case PhysState::SpinLast:
            // spin_angular slows the turn near straight, so that the lean lands within these 15
            // units instead of jumping over them.
            if (iabs(d.turn_angle_curr) <= 15) d.phys_state = PhysState::SpinStop;
            break;
        case PhysState::MaskGrab:
        case PhysState::PlantEaten: return countdown_then_recover(d, collision, level, ctx);
        case PhysState::RevEngine: rev_engine_update(d, ctx, sounds); break;
        case PhysState::Tumble:
            // timer_step counts this timer down after state_step has run, so the tumble ends in
            // the frame after it reached 0.
            if (d.no_input_timer == 0) {
                set_special(d, KartAnim::none());
                enter_driving(d);
            }
            break;
        case PhysState::SlamWall:
        case PhysState::SpinStop: break;
    }
    return 0;
}

// Runs the driver's timers by elapsed time. It comes after state_step, so states see the values of
// the frame before, and before the speed and steering steps, which use the new ones.
void timer_step(Driver& d, const FrameContext& ctx) {
    const std::int32_t e = ctx.elapsed;
    // Other states leave the lock to countdown_then_recover; counting it here for them as well
    // would run it twice as fast.
    if (d.phys_state == PhysState::SpinFirst || d.phys_state == PhysState::Tumble) count_down(d.no_input_timer, e);
    if (d.phys_state == PhysState::RevEngine) {
        count_down(d.rev.release_cooldown_timer_ms, e);
        count_down(d.rev.empty_cooldown_timer_ms, e);
    }
    for (std::int16_t* t : {&d.reserves, &d.turbo_outside_timer, &d.veh_fire_audio_cooldown, &d.wall_rub_timer,
                            &d.jump_forced_ms, &d.jump_cooldown_ms, &d.jump_high_jump_timer_ms, &d.burn_timer,
                            &d.squish_timer, &d.v_shift_start_guard_timer, &d.v_shift_window_timer,
                            &d.super_engine_timer, &d.clock_receive, &d.accel_tap_window_timer}) {
        count_down(*t, e);
    }
    // This buffer is in frames, not time, so it drops by 1 whatever the elapsed time.
    count_down(d.jump_ten_buffer, 1);
    // Copies the effect once per frame so later steps can compare a plain number; without a cloud
    // it is set to NO_CLOUD.
    d.rain_cloud_effect = d.cloud ? d.cloud->effect : NO_CLOUD;
}

// Keeps hazard_timer, whose lowest bit tells whether a hazard is active: odd while one is, even
// otherwise. The source is the clock first, then the squish, then the race clock for a kart under
// cloud effect 0. At a speed of 256 or less the value turns negative, above it the value takes the
// source's size.
void wobble_step(Driver& d, const FrameContext& ctx, SoundQueue& sounds) {
    std::int32_t source = 0;
    if (d.clock_receive > 0) source = d.clock_receive;
    else if (d.squish_timer > 0) source = d.squish_timer;
    else if (d.rain_cloud_effect == 0 && ctx.race_clock != 0) source = ctx.race_clock;
    if (source != 0) {
        if (d.speed <= 256) d.hazard_timer = static_cast<std::int16_t>(-iabs(d.hazard_timer));
        else d.hazard_timer = static_cast<std::int16_t>(iabs(source));
        if (on_ground(d)) {
            const std::int32_t s = math::sin_cos(d.clock_receive * 16).first;
            // Motor strength is a base of 24 plus capped shares for clock time and speed, and a
            // small sine. A squished kart with no clock at speed 4096 gets 24 + 0 + 16 + 0 = 40.
            const std::int32_t value = 24 + std::min(d.clock_receive / 64, 64) + std::min(shr<std::int32_t>(d.speed, 8), 32) + shr(s, 5);
            sounds.push_back(SoundCommand::feedback_motors(d.driver_id, 4, static_cast<std::uint8_t>(value)));
        }
        // Setting the low bit comes last, after either assignment, so the value is odd and can't
        // be 0.
        d.hazard_timer = static_cast<std::int16_t>(d.hazard_timer | 1);
        return;
    }
    // With no hazard the value runs on below zero while the kart moves and is kept even. A
    // positive remainder doesn't count down to the end: 1921 less 32 is 1889, which is not below
    // -1, so it becomes -2 at once.
    if (d.speed > 256) d.hazard_timer = wsub<std::int16_t>(d.hazard_timer, static_cast<std::int16_t>(ctx.elapsed));
    if (d.hazard_timer < -1) d.hazard_timer = static_cast<std::int16_t>(d.hazard_timer & ~1);
    else d.hazard_timer = -2;
}

// Takes the snapshot of last frame's values. It must run before item_and_hop_step rebuilds the
// flags and before angular_step changes the lean, because facing_and_push needs the difference
// between the old lean and the new one.
void remember_previous(Driver& d) {
    d.actions_flag_set_prev_frame = d.actions_flag_set;
    d.rot_prev[0] = d.rot_curr_x;
    d.rot_prev[1] = d.rot_curr_y;
    // The fourth value of rot_prev is left alone on purpose: camera_spin_step keeps its rate there
    // from frame to frame.
    d.rot_prev[2] = d.rot_curr_z;
    d.pos_prev = d.pos_curr;
    d.jump_height_prev = d.jump_height_curr;
    d.turn_angle_prev = d.turn_angle_curr;
    d.axis_angle4_normal_vec = on_ground(d) ? d.axis_angle1_normal_vec : d.axis_angle2_normal_vec;
    d.normal_vec_id = 0;
}

// Starts this frame's action flags and reads the item and hop buttons. The flags are built in a
// local copy and stored at the end, so target_speed_step and steering_step must come later or the
// bits they set would be lost.
void item_and_hop_step(Driver& d, const FrameContext& ctx, const KartInput& input) {
    // Read before the countdown, so a delay of 1, which reaches 0 in this very frame, already
    // counts as over.
    const bool delay_over = d.no_item_timer == 0 || d.no_item_timer == 1;
    if (d.no_item_timer > 0) {
        d.no_item_timer = static_cast<std::int16_t>(d.no_item_timer - 1);
        // The item is taken away when its delay ends, not when the last one is used, so the id
        // stays readable until then.
        if (d.no_item_timer == 0 && d.num_held_items == 0) d.held_item_id = NO_ITEM;
    }
    count_down(d.invincible_timer, ctx.elapsed);
    // Everything outside the kept set is cleared here and must be set again by this frame's steps.
    std::uint32_t flags = d.actions_flag_set & ACTION_KEPT_EACH_FRAME;
    if (d.mask) flags |= ACTION_MASK;

    if ((input.pressed & BUTTON_ITEM) != 0 &&
        (d.kart_state == KART_NORMAL || d.kart_state == KART_SLIDING || d.kart_state == KART_FROZEN)) {
        // One press does one thing, in this order: set off a thrown bomb, throw a held shield, use
        // the held item, or cut short the item roll.
        if (d.bomb_thrown) {
            d.bomb_thrown = false;
            d.detonate_bomb = true;
        } else if (d.shield && d.shield->holding) {
            d.shield->shoot = true;
            d.shield->holding = false;
        } else if (d.item_roll_timer == 0) {
            const std::uint8_t id = d.held_item_id;
            const bool known = id <= 4 || (id >= 6 && id <= 11) || id == 15 || id == 16;
            if (!known) {
                // A press with an id outside the known list empties the slot; that covers 5, 12 to
                // 14 and all ids above 16.
                d.held_item_id = NO_ITEM;
            } else if (id != 5 && id <= 11 && delay_over && d.rain_cloud_effect != 1 && d.clock_receive <= 0) {
                // This just marks the item as used. Ids 15 and 16 pass the list above but get no
                // mark.
                flags |= ACTION_ITEM_USED;
            }
        } else if (d.item_roll_timer <= 69) {
            // While the item is still rolling, a press stops the roll at once if 69 or less is
            // left; before that it does nothing.
            d.item_roll_timer = 0;
        }
    }

    const std::uint32_t hops = input.pressed & (BUTTON_HOP | BUTTON_HOP2);
    const bool held_hop = (input.held & (BUTTON_HOP | BUTTON_HOP2)) != 0;
    if (hops != 0 && d.kart_state != KART_SLIDING) {
        // Remembers which button began the hop, because driving_update and power_slide_update want
        // that same button held. If both are pressed in one frame, BUTTON_HOP wins.
        d.button_used_to_start_drift = static_cast<std::int16_t>((hops & BUTTON_HOP) != 0 ? BUTTON_HOP : BUTTON_HOP2);
        if (d.rain_cloud_effect != 3) {
            // The request stays valid for ten frames, counted by timer_step, so a press shortly
            // before landing isn't lost.
            d.jump_ten_buffer = 10;
            flags |= ACTION_JUMP_REQUESTED;
        }
    } else if (held_hop) {
        // A held button asks again if no request is standing, so holding it keeps the kart
        // hopping. Presses during a slide arrive here too.
        if (d.rain_cloud_effect != 3 && (flags & ACTION_JUMP_REQUESTED) == 0) {
            flags |= ACTION_JUMP_REQUESTED;
            d.jump_ten_buffer = 10;
        }
    } else {
        // With no hop button down, a request kept from an earlier frame is withdrawn together with
        // its buffer.
        flags &= ~ACTION_JUMP_REQUESTED;
        if (d.jump_ten_buffer > 0) d.jump_ten_buffer = 0;
    }
    d.actions_flag_set = flags;
}

// Works out the highest speed for this frame: class speed, plus fruit, turbo_const and mask
// bonuses, plus a running boost, less the worst damage penalty. The result is limited from above
// by MAX_SPEED and has no lower limit here.
std::int32_t top_speed(const Driver& d) {
    const Stats& st = d.stats;
    // One fifth of the gap between the two class speeds, in 4096ths and one less. For a gap of
    // 2560 this is 2097151. Nine fruit alone add 9/10 of a step, which is 460; a turbo_const of 5
    // alone adds 2559, just short of the whole gap.
    const std::int32_t step = (st.accel_speed_class_stat - st.speed_class_stat) * 4096 / 5 - 1;
    std::int32_t bonus = shr(std::min<std::int32_t>(d.num_pomrus, 9) * step / 10 + std::min<std::int32_t>(d.turbo_const, 5) * step, 12);
    if (masked(d)) bonus += st.mask_speed;
    std::int32_t base = st.speed_class_stat;
    if (d.reserves != 0) {
        // During a boost the other bonuses may fill just what the boost leaves free. With
        // sacred_fire_speed 2048, a cap of 2048 and single_turbo_speed 1024 that is 1024; a
        // stronger boost can bring it down to 0.
        bonus = std::min(bonus, std::max(2 * st.sacred_fire_speed - d.fire_speed_cap - st.single_turbo_speed, 0));
        base += d.fire_speed_cap;
    }
    std::int32_t penalty = 0;
    if (d.squish_timer > 0 || d.burn_timer > 0 || d.rain_cloud_effect == 0) penalty = st.damaged_speed;
    else if (d.tnt_scale_y) penalty = st.damaged_speed / 2;
    // The clock slows leaders more: rank 0 loses 20/16 of damaged_speed, rank 4 exactly 16/16,
    // rank 7 13/16. Taking the larger value means penalties don't add up.
    if (d.clock_receive > 0) penalty = std::max(penalty, shr((20 - d.driver_rank) * st.damaged_speed, 4));
    return std::min(base + bonus - penalty, MAX_SPEED);
}

// Turns pedals and axes into a target speed. fire_speed gets the target before terrain and
// base_speed the one after it; the next frame's state_step and the turning code rely on them. A
// negative target means reverse. The flags are written through a reference, so the bits are on the
// driver at once.
void target_speed_step(Driver& d, const KartInput& input) {
    const Stats& st = d.stats;
    std::uint32_t& flags = d.actions_flag_set;
    const bool on_pad = (d.step_flag_set & 0x3) != 0;
    bool gas = (input.held & BUTTON_GAS) != 0;
    bool brake = (input.held & BUTTON_BRAKE) != 0;
    const std::int32_t b = input.analog[1];
    const std::int32_t a = input.analog[2];
    // Braking throws away the boost unless the kart stands on a pad, and must come before the
    // boost test below.
    if (brake && !on_pad) d.reserves = 0;
    if (d.reserves != 0 || d.rain_cloud_effect == 6) {
        // A boost drives the kart whatever the pedals say.
        if (!gas && a > 79) flags |= ACTION_DRIVEN_BY_BOOST;
        if (brake && iabs(d.speed_approx) > SLOW_SPEED) flags |= ACTION_BACK_SKID;
        gas = true;
        if (on_pad) brake = false;
    }

    const std::int32_t top = top_speed(d);
    const std::int32_t back = st.backward_speed;
    // The throttle axis drives forward at its low end and backward at its high end, with 80 to 176
    // as the dead zone. The factor is in 128ths: 0 and 1 give 128, 2 gives 126, 79 gives 1.
    const std::int32_t forward_factor = a <= 1 ? 128 : a <= 79 ? (10240 - 128 * a) / 79 : 0;
    // The mirror image for reverse: 177 gives -1, 254 gives -126 and 255 the full -128.
    const std::int32_t reverse_factor = a == 255 ? -128 : a >= 177 ? -(128 * (a - 176) / 79) : 0;
    const bool reversing = (flags & ACTION_REVERSING) != 0;
    // The brake axis must pass 237 to start reversing but needs to stay above 176 to keep it, so a
    // trembling stick doesn't flip between the two.
    const bool brake_axis = b > 176 && (b > 237 || reversing);
    std::int32_t target = 0;
    if (brake) {
        flags |= ACTION_BRAKING;
        if (brake_axis) {
            target = -(3 * back) / 4;
            flags |= ACTION_REVERSING;
        } else if (gas) {
            target = top / 2;
        } else if (a >= 80 && a <= 176) {
            flags |= ACTION_NO_TARGET;
        } else if (a >= 177) {
            // The shift of 8, against 7 in the branch without the brake, halves the axis target;
            // the forward case below divides by 256 for the same reason.
            target = shr(reverse_factor * back, 8);
        } else {
            target = forward_factor * top / 256;
        }
    } else {
        // Without the brake the reversing flag is dropped first and set again by the branches that
        // really reverse.
        flags &= ~ACTION_REVERSING;
        if (gas) {
            target = top;
        } else if (a >= 80 && a <= 176) {
            if (brake_axis) {
                target = -back;
                flags |= ACTION_REVERSING;
            }
        } else if (a >= 177) {
            // Reversing on the throttle axis waits until the kart has nearly stopped, and not
            // while the steering stays on the side where it was refused.
            const std::int32_t steer = d.simp_turn_state;
            if (iabs(d.speed_approx) < SLOW_SPEED || steer == 0) flags &= ~(ACTION_REVERSE_REFUSED_NEG | ACTION_REVERSE_REFUSED_POS);
            else if (steer < 0) flags &= ~ACTION_REVERSE_REFUSED_POS;
            else flags &= ~ACTION_REVERSE_REFUSED_NEG;
            const std::uint32_t side = steer < 0 ? ACTION_REVERSE_REFUSED_NEG : steer > 0 ? ACTION_REVERSE_REFUSED_POS : 0;
            // A refusal is stored per steering side. It holds until the kart is slow, the steering
            // is centred or it crosses to the other side, and the checks above have already
            // cleared what no longer applies.
            if (d.speed_approx > SLOW_SPEED || (side != 0 && (flags & side) != 0)) {
                target = 0;
                flags |= ACTION_NO_TARGET | side;
            } else {
                target = shr(reverse_factor * back, 7);
                flags |= ACTION_REVERSING;
            }
        } else {
            target = forward_factor * top / 128;
        }
    }

    // Accelerator taps: quick pedal changes within 256 ms of each other.
    if (d.accel_tap_window_timer == 0 || (d.kart_state != KART_NORMAL && d.kart_state != KART_FROZEN)) d.accel_tap_count = 0;
    // Compares the new target with last frame's, so fire_speed must be overwritten afterwards. The
    // first change merely opens the window; later changes inside it are counted, and steering_step
    // reacts to more than six.
    if ((target > 0) != (d.fire_speed > 0)) {
        if (d.accel_tap_window_timer > 0) d.accel_tap_count = static_cast<std::int16_t>(d.accel_tap_count + 1);
        d.accel_tap_window_timer = 256;
    }
    d.fire_speed = static_cast<std::int16_t>(target);
    std::int32_t scaled_top = top;
    // With the mask or on the brake the terrain factor is skipped. Otherwise 256 means full speed,
    // so a factor of 128 halves both the target and the scaled top speed.
    if ((flags & (ACTION_MASK | ACTION_BRAKING)) == 0) {
        const std::int32_t factor = terrain(d.terrain_meta2).speed;
        target = shr(target * factor, 8);
        scaled_top = shr(top * factor, 8);
    }
    d.terrain_scaled_base_speed = static_cast<std::int16_t>(scaled_top);
    d.base_speed = static_cast<std::int16_t>(target);
}

// Turns the steering axis into simp_turn_state and the wheel angle. It returns the turn rate that
// counted as full lock, which angular_step passes on so that a slide can scale the steering
// against the same limit.
std::int32_t steering_step(Driver& d, const KartInput& input) {
    const std::int32_t speed = iabs(d.speed);
    const std::int32_t g0 = base_turn_rate(d);
    std::int32_t g = g0;
    // Rapid pedal taps at low speed get a fixed turn rate of 90, ahead of the wall and brake
    // cases.
    if (iabs(d.speed_approx) <= 9727 && d.accel_tap_count > 6) {
        g = 90;
    } else if (d.wall_rub_timer > 0) {
        g = 48;
    } else if ((d.actions_flag_set & (ACTION_BRAKING | ACTION_NO_TARGET)) != 0) {
        g = 64;
        const std::int32_t half = d.stats.speed_class_stat / 2;
        if ((input.held & BUTTON_GAS) != 0 && speed > 768) {
            // With gas and brake together the rate rises from 64 at speed 768 to the base rate at
            // half class speed. For a base rate of 100 and a half speed of 6768, speed 3768 gives
            // 64 + 3000 * 36 / 6000 = 82.
            g = speed <= half ? 64 + (speed - 768) * (g0 - 64) / (half - 768) : g0;
        }
    }
    const std::int32_t a = input.analog[0];
    // The inner part of the stick covers a fifth of the rate, the outer part the rest, for fine
    // control near the centre. With a rate of 100, an axis of 200 steers -10 and one of 240 steers
    // -48.
    const std::int32_t g5 = g / 5;
    std::int32_t steer = 0;
    std::int32_t wheel = 0;
    if (a >= 81 && a <= 175) {
        // A large count stands for not steering freshly; the steering ramp in driving_angular
        // stops counting at this value.
        d.num_frames_spent_steering = 10000;
    } else if (a >= 176 && a <= 222) {
        steer = -(g5 * (2 * a - 352) / 94);
        wheel = -(24 * (a - 176) / 94);
    } else if (a >= 223 && a <= 254) {
        steer = -(g5 + (g - g5) * (2 * a - 446) / 94);
        wheel = -(12 + 104 * (a - 223) / 94);
    } else if (a == 255) {
        steer = -g;
        wheel = -64;
    } else if (a >= 34) {
        steer = g5 * (160 - 2 * a) / 94;
        wheel = 24 * (80 - a) / 94;
    } else if (a >= 2) {
        steer = g5 + (g - g5) * (66 - 2 * a) / 94;
        wheel = 12 + 104 * (33 - a) / 94;
    } else {
        steer = g;
        wheel = 64;
    }
    // Steering to a new side restarts the ramp count. The old simp_turn_state is needed for this,
    // so it is replaced after the test.
    if (steer > 0 && d.simp_turn_state <= 0) {
        d.num_frames_spent_steering = 0;
        d.actions_flag_set |= ACTION_STEER_SIDE;
    } else if (steer < 0 && d.simp_turn_state >= 0) {
        d.num_frames_spent_steering = 0;
        d.actions_flag_set &= ~ACTION_STEER_SIDE;
    }
    d.simp_turn_state = static_cast<std::int8_t>(steer);
    d.wheel_rotation = static_cast<std::int16_t>(approach(d.wheel_rotation, wheel, 24));
    return g;
}

namespace {

// Turns a driving kart in the numbered steps below. Steering becomes a turn speed, the turn speed
// decides how far the body leans, and the two then move the heading (angle), the drawn rotation
// (rot_curr_y) and the direction of motion (axis_rotation_x) by separate amounts.
void driving_angular(Driver& d, const FrameContext& ctx) {
    const Stats& st = d.stats;
    const std::int32_t e = ctx.elapsed;
    const Terrain& ground = ground_terrain(d);
    const bool ice = d.terrain_meta1 == TERRAIN_ICE;
    const std::int32_t sa = iabs(d.speed_approx);
    const std::int32_t speed = iabs(d.speed);

    // 1. The camera's turn speed decays.
    camera_spin_step(d, 0, e);

    // 2. Direction of travel.
    const bool n = d.speed_approx < 0 || d.base_speed < 0;
    const bool c = d.base_speed < 0 && d.speed_approx <= 0;
    const std::int16_t previous_dir = d.forward_dir;
    if (!n) d.forward_dir = 1;
    else if (c) d.forward_dir = -1;
    // A kart still rolling backward while its target is forward again keeps the reverse steering
    // of the previous frames until it stops rolling back.
    const bool reversing = n && (c || previous_dir == -1);
    std::int32_t steer = d.simp_turn_state;
    if (reversing) {
        steer = -steer;
        d.actions_flag_set ^= ACTION_STEER_SIDE;
    }

    // 3. The steering target, faded in at low speed on the ground.
    std::int32_t target = steer * 256;
    if (on_ground(d) && (d.step_flag_set & 0x3) == 0) {
        // Between 17 and 767 the target grows with speed: at 392 it is 376/752, one half. A
        // standing kart therefore doesn't turn on the spot.
        if (sa < 17) target = 0;
        else if (sa <= 767) target = target * (sa - 16) / 752;
    }

    // 4. The turn speed follows the target.
    const std::int32_t grow = (st.turn_input_delay + d.turn_const * 100) * ground.steer / 256;
    const std::int32_t shrink = (st.turn_input_delay + d.turn_const * 50) * ground.steer / 256;
    const std::int32_t rate = d.rotation_spin_rate;
    // Growing means further out on the same side, or away from 0. Turning back or changing sides
    // uses the other rate, where turn_const counts half as much.
    const bool growing = target != 0 && (rate == 0 || (rate < 0) == (target < 0)) && iabs(target) > iabs(rate);
    d.rotation_spin_rate = static_cast<std::int16_t>(approach(rate, target, growing ? grow : shrink));

    // 5. The turn value, with the assist after a slide.
    std::int32_t v = d.rotation_spin_rate;
    if (d.time_until_drift_spinout > 0) {
        // The old slide's turn is added in full while more than 320 is left and then fades: at 160
        // left, half of it remains.
        v += d.previous_frame_mult_drift * std::min<std::int32_t>(d.time_until_drift_spinout, 320) / 320;
        count_down(d.time_until_drift_spinout, e);
    }

    // 6. Resistance: how much turn the kart takes before it leans.
    const std::int32_t g = base_turn_rate(d);
    std::int32_t lo, hi, limit;
    if ((d.actions_flag_set & ACTION_BRAKING) != 0) {
        // The brake halves both speed limits by shifting one bit more, so the kart starts to lean
        // at half the speed.
        lo = (st.turn_resist_min * st.speed_class_stat) >> 9;
        hi = (st.turn_resist_max * st.speed_class_stat) >> 9;
        if (sa > SLOW_SPEED) d.actions_flag_set |= ACTION_BACK_SKID;
        limit = st.model_rot_vel_min;
        if (d.base_speed != 0) {
            limit = math::remap(speed, SLOW_SPEED, st.speed_class_stat / 2, st.model_rot_vel_min, st.model_rot_vel_max);
        }
    } else {
        lo = (st.turn_resist_min * st.speed_class_stat) >> 8;
        hi = (st.turn_resist_max * st.speed_class_stat) >> 8;
        limit = st.model_rot_vel_max;
    }
    const std::int32_t full = g * 256;
    std::int32_t free_turn = 0;
    // The kart takes the full turn without leaning up to speed lo and none from hi upward. With lo
    // 4000 and hi 8000, speed 5000 leaves three quarters. The division is reached just when the
    // speed lies between the two, so hi - lo isn't 0.
    if (speed <= lo) free_turn = full;
    else if (speed < hi) free_turn = full + (lo - speed) * full / (hi - lo);

    // 7. The lean target.
    std::int32_t lean_target = 0;
    if (sa >= lo && iabs(v) > free_turn) {
        // The lean grows with the part of the turn beyond the free share. Being over free_turn and
        // under full guarantees a nonzero divisor.
        lean_target = iabs(v) < full ? limit * (iabs(v) - free_turn) / (full - free_turn) : limit;
        if (v < 0) lean_target = -lean_target;
    }
    const std::int32_t lean = d.turn_angle_curr;
    const bool below_same_side = lean_target != 0 && (lean < 0) == (lean_target < 0) && iabs(lean) < iabs(lean_target);
    d.turn_angle_lerp_target = static_cast<std::int16_t>(below_same_side ? lean_target : 0);

    // 8. The lean speed.
    std::int32_t lean_speed = 0;
    // In the frame where the wall timer is at its full value the lean speed aims for 0, so fresh
    // wall contact holds the lean back.
    if (d.wall_rub_timer != WALL_RUB_MS) {
        const std::int32_t gap = lean_target - lean;
        const bool beyond = (lean_target >= 0 && lean > lean_target) || (lean_target <= 0 && lean < lean_target);
        if (beyond) {
            std::int32_t cap = st.model_turn_return_strength;
            // A lean above the normal maximum, such as one left over from a slide, may return
            // fifteen times as fast.
            if (iabs(lean) > st.model_rot_vel_max) cap *= 15;
            // At least 1, so a lean past its target does get back; the branch for an increasing
            // lean has no such minimum and rests when the gap is under 4.
            lean_speed = std::min(std::max(iabs(gap) / 4, 1), cap);
        } else {
            const bool other_side = lean != 0 && lean_target != 0 && (lean < 0) != (lean_target < 0);
            const std::int32_t cap = other_side ? st.model_turn_negative_return_strength : st.model_turn_counter_steer_strength;
            lean_speed = std::min(iabs(gap) / 4, cap);
        }
        if (gap < 0) lean_speed = -lean_speed;
    }
    d.turn_angle_lerp_vel = static_cast<std::int16_t>(approach(d.turn_angle_lerp_vel, lean_speed, st.model_turn_velocity_lerp));
    const std::int32_t applied = shr(d.turn_angle_lerp_vel * ground.ice_turn, 8);
    d.turn_angle_curr = static_cast<std::int16_t>(lean + shr(applied * e, 5));

    // 9. Steering ramp: a fresh steer turns harder for a few frames.
    if (on_ground(d) && sa > 767) {
        const std::int32_t f = d.num_frames_spent_steering;
        const std::int32_t s2 = st.steer_accel_stage2_first_frame;
        const std::int32_t s3 = s2 + st.steer_accel_stage2_frame_length;
        const std::int32_t s4 = st.steer_accel_stage4_first_frame;
        std::int32_t ramp = 0;
        // The ramp rises from the minimum to the maximum over the first s2 frames, holds until s3
        // and falls to 0 at s4. With 10 to 50 over 8 frames, frame 4 gives 30.
        if (f < s2) ramp = st.steer_accel_stage1_min_steer + (st.steer_accel_stage1_max_steer - st.steer_accel_stage1_min_steer) * f / s2;
        else if (f < s3) ramp = st.steer_accel_stage1_max_steer;
        else if (f < s4) ramp = st.steer_accel_stage1_max_steer * (s4 - f) / (s4 - s3);
        if (d.num_frames_spent_steering < 10000) d.num_frames_spent_steering = static_cast<std::int16_t>(f + 1);
        // The extra turn is also tied to the present turn value, so a kart that hardly turns yet
        // gets little from the ramp.
        const std::int32_t gain = std::min(iabs(v) * st.steer_accel_turn_vel_scale / 256, ramp);
        const std::int32_t lim = st.steer_accel_turn_vel_limit;
        if (steer > 0) {
            const std::int32_t before = v;
            v += gain;
            // If the kart was still turning the other way, the value is held at lim or more on
            // that side, so the extra turn can't flip the direction by itself.
            if (before < 0) v = std::min(v, -lim);
        } else if (steer < 0) {
            const std::int32_t before = v;
            v -= gain;
            if (before > 0) v = std::max(v, lim);
        }
    }

    // 10. The body's wobble.
    if (!on_ground(d) || ice || iabs(d.turn_angle_curr) * 4 <= limit * 3) {
        // In the air, on ice or at up to three quarters of the lean limit the wobble dies away by
        // 10 a frame instead of starting anew.
        d.turn_wobble_velocity = static_cast<std::int16_t>(approach(d.turn_wobble_velocity, 0, 10));
        d.turn_wobble_angle = static_cast<std::int16_t>(approach(d.turn_wobble_angle, 0, 10));
        d.turn_wobble_timer = 0;
    } else if (d.turn_wobble_timer == 0 && iabs(d.turn_angle_lerp_vel) <= 2 && iabs(d.turn_wobble_angle) <= 9) {
        start_swing(d);
    }
    swing_step(d);

    // 11. Heading and motion direction.
    d.amp_turn_state = static_cast<std::int16_t>(v);
    const std::int32_t ls = d.turn_angle_lerp_vel;
    // Below speed 1536 part of the lean change is taken back out of the heading: all of it at a
    // standstill, half at 768. The body's nose then stays put while the lean settles.
    std::int32_t l = sa > 1535 ? 0 : ls - sa * ls / 1536;
    std::int32_t l2 = shr(l * e, 5);
    // Tiny remainders are dropped so that rounding doesn't make the heading creep.
    if (l2 >= -1 && l2 <= 1) l2 = 0;
    // Turn values are in 256ths per 32 units of time: 25600 with 32 elapsed turns the heading by
    // 100 of 4096.
    d.angle = wrap12(d.angle + shr(v * e, 13) - l2);
    d.rot_curr_y = static_cast<std::int16_t>(d.turn_wobble_angle + d.turn_angle_curr + d.angle);
    std::int32_t vm = v;
    // With no target speed, or when tapping the pedal, the motion follows at 10/256 of the turn
    // while the heading turns fully, so the kart pivots without changing course.
    if ((d.actions_flag_set & ACTION_NO_TARGET) != 0 || d.accel_tap_count > 6) vm = shr(v * 10, 8);
    else if (ice) vm = shr(v * ground.spin, 8);
    d.axis_rotation_x = wrap12(d.axis_rotation_x + shr(vm * e, 13));
}

// Turns a sliding kart. The slide itself gives a steady turn to one side, the steering adds a spin
// value to it, and their sum moves the heading. The motion direction isn't steered directly: it is
// drawn toward the heading, plus a kick after each boost.
void power_slide_angular(Driver& d, const FrameContext& ctx, std::int32_t turn_rate) {
    const Stats& st = d.stats;
    const std::int32_t e = ctx.elapsed;
    d.actions_flag_set |= ACTION_ALL_SKID;
    const std::int32_t drift_side = d.mult_drift < 0 ? -1 : 1;

    // Heading and motion direction close in on each other.
    const std::int32_t diff = signed12(d.axis_rotation_x - d.angle);
    std::int32_t step = shr(diff, 3);
    // A gap of 1 to 7 shifts down to 0 and would never close, so it gets a step of 1.
    if (diff >= 1 && diff <= 7) step += 1;
    const std::int32_t max_step = (64 * e) >> 5;
    step = std::clamp(step, -max_step, max_step);
    d.angle = wrap12(d.angle + step);
    // Both angles move toward each other, so a gap of 80 shrinks by 20 in one frame, within the
    // step limit set above.
    d.axis_rotation_x = wrap12(d.axis_rotation_x - step);
    camera_spin_step(d, drift_side * st.drifting_camera_spin_rate, e);

    // The spin target from the steering: into the slide or against it.
    const std::int32_t steer = d.simp_turn_state;
    const bool into = steer != 0 && (steer < 0) == (drift_side < 0);
    std::int32_t spin_target = 0;
    if (steer != 0) {
        spin_target = drift_side * (into ? st.steer_vel_drift_standard : st.steer_vel_drift_switch_way) * 256;
        // Scaled by the share of full lock; the test keeps the result from exceeding the full
        // value.
        if (iabs(steer) < turn_rate) spin_target = spin_target * iabs(steer) / turn_rate;
    }
    const std::int32_t rate = d.rotation_spin_rate;
    d.rotation_spin_rate = static_cast<std::int16_t>(
        approach(rate, spin_target, spin_target > rate ? (st.drift_spin_rate_accel * e) >> 5 : (st.drift_spin_rate_decel * e) >> 5));

    // Steering into the slide counts up, steering against it first resets to 0 and then counts
    // down, and no steering goes back toward 0 by one a frame. power_slide_update ends or spins
    // the slide from this count.
    if (steer == 0) d.num_frames_drifting = static_cast<std::int16_t>(approach(d.num_frames_drifting, 0, 1));
    else if (into) d.num_frames_drifting = static_cast<std::int16_t>(std::min(d.num_frames_drifting + 1, 32766));
    else d.num_frames_drifting = static_cast<std::int16_t>(d.num_frames_drifting > 0 ? 0 : d.num_frames_drifting - 1);

    // The slide angle ramps up from its start over the ramp time.
    const std::int32_t ramp_ms = st.drift_turn_ramp_frames * 32;
    const std::int32_t start = shr(d.mult_drift * st.drift_turn_startup_scale, 8);
    const std::int32_t t = std::min<std::int32_t>(d.drift_total_time_ms, ramp_ms);
    // With a slide value of 7168 and a startup scale of 64 the turn starts at 1792 and reaches
    // 4480 halfway through the ramp. Without a ramp time the full value applies at once.
    const std::int32_t slide = ramp_ms > 0 ? start + (d.mult_drift - start) * t / ramp_ms : d.mult_drift;
    // The spin may cancel the slide's turn but not outweigh it, so the sum keeps the side of the
    // slide.
    if (slide > 0) d.rotation_spin_rate = static_cast<std::int16_t>(std::max<std::int32_t>(d.rotation_spin_rate, -slide));
    else d.rotation_spin_rate = static_cast<std::int16_t>(std::min<std::int32_t>(d.rotation_spin_rate, -slide));
    const std::int32_t spin = d.rotation_spin_rate;

    // The lean follows the slide, more when the spin turns into it.
    const bool spin_into = spin != 0 && (spin < 0) == (drift_side < 0);
    const std::int32_t extra_full = spin_into ? st.drift_turn_same_direction_angle : st.drift_turn_opposite_direction_angle;
    const std::int32_t span = iabs(spin_into ? st.steer_vel_drift_standard : st.steer_vel_drift_switch_way) * 256;
    // The extra lean grows with the spin up to its full value, and a span of 0 gives none instead
    // of dividing by it.
    const std::int32_t extra = span > 0 ? extra_full * std::min(iabs(spin), span) / span : 0;
    const std::int32_t lean_target = drift_side * (st.drift_turn_angle_scale + extra);
    const std::int32_t gap = lean_target - d.turn_angle_curr;
    std::int32_t lean_step = shr(gap, 3);
    if (gap >= 1 && gap <= 7) lean_step = 1;
    d.turn_angle_curr = static_cast<std::int16_t>(d.turn_angle_curr + lean_step);

    // The body starts to swing once half the allowed frames on either side are used up, well
    // before the slide ends.
    if (iabs(d.num_frames_drifting) > st.drifting_frames_till_spinout / 2 && d.turn_wobble_timer == 0) start_swing(d);
    swing_step(d);

    d.amp_turn_state = static_cast<std::int16_t>(slide + spin);
    d.angle = wrap12(d.angle + shr((slide + spin) * e, 13));
    if (d.drift_boost_time_ms > 0) {
        count_down(d.drift_boost_time_ms, e);
        // While the time from the last boost runs, the motion direction is turned further toward
        // the side of the lean.
        const std::int32_t kick = (st.drift_boost_axis_kick_rate * e) >> 5;
        d.axis_rotation_x = wrap12(d.axis_rotation_x + (d.turn_angle_curr < 0 ? -kick : kick));
    }
    d.rot_curr_y = static_cast<std::int16_t>(d.turn_angle_curr + d.turn_wobble_angle + d.angle);
    // Capped at the ramp time, so a long slide can't overflow the 16-bit value.
    d.drift_total_time_ms = static_cast<std::int16_t>(std::min<std::int32_t>(d.drift_total_time_ms + e, ramp_ms));
}

// Turns a spinning or tumbling kart. Drive is off, the turn speed or lean speed fades by an eighth
// each frame, and the steering has no effect. While spinning, num_frames_drifting holds the turn
// added to the lean per frame, not a count of frames.
void spin_angular(Driver& d, const FrameContext& ctx) {
    const std::int32_t e = ctx.elapsed;
    d.base_speed = 0;
    d.fire_speed = 0;
    d.num_frames_spent_steering = 10000;
    if (d.phys_state == PhysState::Tumble) {
        d.actions_flag_set |= ACTION_SPINNING | ACTION_ALL_SKID | ACTION_NO_TARGET;
        d.turn_angle_lerp_vel = static_cast<std::int16_t>(d.turn_angle_lerp_vel - shr<std::int16_t>(d.turn_angle_lerp_vel, 3));
        d.turn_wobble_angle = static_cast<std::int16_t>(d.turn_wobble_angle - shr<std::int16_t>(d.turn_wobble_angle, 3));
        d.turn_angle_curr = static_cast<std::int16_t>(signed12(d.turn_angle_curr + d.turn_angle_lerp_vel));
        d.jump_forced_ms = 96;
        // Each bounce is lower as the tumble runs out: 7920 with 960 left, 6000 at the end.
        d.jump_initial_vel_y = static_cast<std::int16_t>(2 * d.no_input_timer + 6000);
    } else {
        d.rotation_spin_rate = static_cast<std::int16_t>(d.rotation_spin_rate - shr<std::int16_t>(d.rotation_spin_rate, 3));
        d.turn_wobble_angle = static_cast<std::int16_t>(d.turn_wobble_angle - shr<std::int16_t>(d.turn_wobble_angle, 3));
        if (d.phys_state == PhysState::SpinFirst) {
            d.actions_flag_set |= ACTION_SPINNING | ACTION_ALL_SKID | ACTION_NO_TARGET;
            d.turn_angle_curr = static_cast<std::int16_t>(signed12(d.turn_angle_curr + d.num_frames_drifting));
        } else {
            // The last spin phase slows the spin down as the lean nears straight.
            d.actions_flag_set |= ACTION_SPINNING | ACTION_NO_TARGET;
            const std::int32_t lean = d.turn_angle_curr;
            std::int32_t amount = d.num_frames_drifting;
            // Close to straight and turning toward it, the step becomes half the lean, or 32 once
            // the lean is small. A lean of 300 goes 150, 75, 38, 6, and at 6 state_step ends the
            // phase.
            if (lean > 0 && lean < 400 && amount < 0) amount = lean < 65 ? -32 : -(lean >> 1);
            else if (lean < 0 && lean > -400 && amount > 0) amount = lean >= -65 ? 32 : (-lean) >> 1;
            d.num_frames_drifting = static_cast<std::int16_t>(amount);
            std::int32_t next = lean + amount;
            // A step that would cross straight stops on it, since otherwise the kart could swing
            // from side to side without coming to rest.
            if ((lean > 0 && next < 0) || (lean < 0 && next > 0)) next = 0;
            d.turn_angle_curr = static_cast<std::int16_t>(signed12(next));
        }
    }
    d.amp_turn_state = d.rotation_spin_rate;
    d.angle = wrap12(d.angle + shr(d.rotation_spin_rate * e, 13));
    d.rot_curr_y = static_cast<std::int16_t>(d.turn_wobble_angle + d.turn_angle_curr + d.angle);
    d.rot_curr_w = static_cast<std::int16_t>(approach(d.rot_curr_w, 0, e));
}

// For a stopped spin or a kart against a wall: the heading goes on with the last turn value, while
// lean and camera spin run back to 0. The motion direction is left as it was.
void crash_angular(Driver& d, const FrameContext& ctx) {
    const std::int32_t e = ctx.elapsed;
    d.base_speed = 0;
    d.fire_speed = 0;
    d.angle = wrap12(d.angle + shr(d.amp_turn_state * e, 13));
    d.rot_curr_y = static_cast<std::int16_t>(d.turn_angle_curr + d.angle + d.turn_wobble_angle);
    d.rot_curr_w = static_cast<std::int16_t>(approach(d.rot_curr_w, 0, e));
    d.turn_angle_curr = static_cast<std::int16_t>(approach(d.turn_angle_curr, 0, 4 * e));
}

// The facing matrix from the ground normal and the heading, left in the coprocessor's
// rotation registers too, and the sideways push of a leaning kart on its terrain.
void facing_and_push(Driver& d, coll::Collision& collision) {
    gte::Gte& g = collision.gte;
    const math::Matrix m = math::matrix_from_normal(g, d.axis_angle2_normal_vec, d.angle);
    d.matrix_moving_dir = m;
    math::load_rotation(g, m);

    // Cleared before the early return, so a push from an earlier frame can't act again.
    d.accel = {0, 0, 0};
    const bool pushes = iabs(d.speed_approx) > SLOW_SPEED && d.kart_state != KART_SLAMMED && on_ground(d) &&
                        (d.actions_flag_set & ACTION_SPINNING) == 0 && d.wall_rub_timer == 0 &&
                        d.terrain_meta1 != TERRAIN_ICE && d.terrain_meta1 != NO_TERRAIN;
    if (!pushes) return;
    const std::int32_t cap = d.stats.model_turn_counter_steer_strength;
    // The push comes from the change of lean in this frame, not from the lean itself; a kart
    // holding a steady lean gets none. The turn_angle_prev used here is the one stored by
    // remember_previous.
    const std::int32_t delta = std::clamp<std::int32_t>(d.turn_angle_curr - d.turn_angle_prev, -cap, cap);
    // With side_push 256 the first part is -8000; a sine of 512 out of 4096 then gives -1000 along
    // the kart's own sideways axis.
    const std::int32_t side = shr(shr(ground_terrain(d).side_push * -8000, 8) * math::sin_cos(delta).first, 12);
    // Turns the push into world axes with the rotation loaded above, so nothing may change those
    // registers in between.
    d.accel = math::rotate(g, {static_cast<std::int16_t>(side), 0, 0});
}

}  // namespace

// Picks the turning code for the state that state_step has just left. A false return tells
// physics_step to skip motion_step, because eaten karts and karts waiting at the start don't move
// by themselves. In the other cases the facing matrix and push are brought up to date first.
bool angular_step(Driver& d, coll::Collision& collision, const FrameContext& ctx, std::int32_t turn_rate) {
    switch (d.phys_state) {
        case PhysState::PlantEaten:
        case PhysState::MaskGrab:
            d.simp_turn_state = 0;
            d.base_speed = 0;
            d.jump_ten_buffer = 0;
            d.actions_flag_set |= ACTION_NO_TARGET;
            // A kart held by the mask still runs the driving code, with steering and target speed
            // at 0, so its lean and camera settle.
            if (d.phys_state == PhysState::PlantEaten) return false;
            driving_angular(d, ctx);
            break;
        case PhysState::RevEngine:
            if (d.rev.bool_mask_grab) {
                // Lowers the hanging kart by a fixed amount per frame and keeps the mask alive;
                // rev_engine_update lets go once the kart is close enough to the ground.
                d.pos_curr.y = wsub(d.pos_curr.y, 512);
                if (d.mask) d.mask->duration = 7680;
            }
            return false;
        case PhysState::Driving:
        case PhysState::FreezeVShift: driving_angular(d, ctx); break;
        case PhysState::PowerSlide: power_slide_angular(d, ctx, turn_rate); break;
        case PhysState::SlamWall:
        case PhysState::SpinStop: crash_angular(d, ctx); break;
        case PhysState::SpinFirst:
        case PhysState::SpinLast:
        case PhysState::Tumble: spin_angular(d, ctx); break;
    }
    facing_and_push(d, collision);
    return true;
}

// Entry point for one kart and one frame. Returns 1 in the frame where an eaten or mask-held kart
// has been put back, otherwise 0.
std::uint8_t physics_step(Driver& d, coll::Collision& collision, const loader::level::Level& level,
                          const FrameContext& ctx, const KartInput& raw_input, std::size_t kart_index,
                          SoundQueue& sounds) {
    (void)kart_index;
    // Neutral input replaces the pad for the whole step, so no later function needs to know that
    // control is taken away.
    const KartInput input = ctx.neutral_input != 0 ? KartInput::neutral() : raw_input;
    std::uint8_t result = 0;
    if (take_pending_reactions(d, sounds)) result = state_step(d, collision, level, ctx, input, sounds);
    timer_step(d, ctx);
    wobble_step(d, ctx, sounds);
    // Placed between the state machine, which still needs last frame's flags, and the steps that
    // replace them.
    remember_previous(d);
    item_and_hop_step(d, ctx, input);
    target_speed_step(d, input);
    // Needs the brake flags from target_speed_step, and its result is the full-lock rate for
    // angular_step.
    const std::int32_t turn_rate = steering_step(d, input);
    if (angular_step(d, collision, ctx, turn_rate)) motion_step(d, collision, level, ctx, sounds);
    return result;
}

}  // namespace vehicle
