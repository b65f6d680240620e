/*
 * Advances what rides on a kart (shield, mask and cloud) and the kart's own squash, special pose
 * and wake, one step per call, with the Driver as shared state. Shield and mask are reset when
 * they end, so a reference taken at the top of their step is dead after that. The steps affect one
 * another: a present mask ends the cloud, and the cloud closes in on the position and scale that
 * pose_step writes.
 */
#include "vehicle/attach.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/arith.hpp"
#include "vehicle/cloud.hpp"
#include "vehicle/pose.hpp"

namespace vehicle {
namespace {

using util::shr;

using ScalePair = std::array<std::int16_t, 2>;
// Growth plays once, one pair per step, and the pulse then repeats. Both end at 1792, so one leads
// into the other.
constexpr std::array<ScalePair, 8> SHIELD_GROW = {{{977, 1835}, {1792, 2936}, {2205, 2095}, {2335, 1254},
                                                   {1884, 1612}, {1433, 1971}, {1612, 1881}, {1792, 1792}}};
constexpr std::array<ScalePair, 6> SHIELD_PULSE = {{{1845, 1756}, {1899, 1720}, {1971, 1684}, {1899, 1720},
                                                    {1845, 1756}, {1792, 1792}}};
constexpr std::array<ScalePair, 11> SHIELD_POP = {{{2150, 1612}, {2419, 1433}, {2508, 1344}, {2329, 1523},
                                                   {1792, 1792}, {1254, 2150}, {896, 2419}, {716, 2508},
                                                   {537, 2150}, {358, 1254}, {179, 537}}};
constexpr std::array<std::int16_t, 24> MASK_BOB = {0,   0,   -2,  -4,  -8,  -12, -16, -19, -23, -27, -29, -31,
                                                   -32, -31, -29, -27, -23, -19, -16, -12, -8,  -4,  -2,  0};
constexpr std::uint8_t SOUND_SHIELD_GONE = 88;
constexpr std::int16_t MASK_FADE_MS = 512;

// Halfway from a to b.
std::int32_t halfway(std::int32_t a, std::int32_t b) { return a + shr(b - a, 1); }

}  // namespace

void shield_step(Driver& d, std::uint32_t race_frame, SoundQueue& sounds) {
    if (!d.shield) return;
    Shield& s = *d.shield;
    // A popping shield does nothing else: it shows the next pop entry and is removed, with its
    // sound, on the step after the last one.
    if (s.pop_frame) {
        const std::int32_t p = *s.pop_frame;
        if (p >= static_cast<std::int32_t>(SHIELD_POP.size())) {
            sounds.push_back(SoundCommand::one_shot(SOUND_SHIELD_GONE, 0));
            d.shield.reset();
        } else {
            s.scale = SHIELD_POP[static_cast<std::size_t>(std::max(p, 0))];
            s.pop_frame = p + 1;
        }
        return;
    }
    // The glint sweeps round and pauses hidden for 30 frames.
    if (s.highlight_timer != 0) {
        s.highlight_hidden = s.highlight_timer != 1;
        s.highlight_timer = static_cast<std::int16_t>(s.highlight_timer - 1);
    } else {
        s.highlight_rot_y = util::wadd<std::int16_t>(s.highlight_rot_y, 256);
        // The sweep restarts at 3072 and ends eight steps later at 5120, which is 1024 past 4096.
        // The test is for equality, so the angle must stay a multiple of 256.
        if (s.highlight_rot_y >= 0 && s.highlight_rot_y % 4096 == 1024) {
            s.highlight_rot_y = 3072;
            s.highlight_timer = 30;
            s.highlight_hidden = true;
        } else {
            s.highlight_timer = 0;
            s.highlight_hidden = false;
        }
    }
    if (s.grow_frame >= static_cast<std::int32_t>(SHIELD_GROW.size())) {
        // Indexed by the race frame, so shields past their growth pulse in step with one another.
        s.scale = SHIELD_PULSE[race_frame % SHIELD_PULSE.size()];
        s.highlight_scale = s.scale;
    } else {
        s.scale = SHIELD_GROW[static_cast<std::size_t>(std::max(s.grow_frame, 0))];
        s.grow_frame += 1;
    }
    if (!s.blue) {
        // Zero is tested before the subtraction, so the duration must start as a multiple of 32 to
        // hit it. A blue shield skips this block and has no time limit here.
        if (s.duration == 0) {
            sounds.push_back(SoundCommand::one_shot(SOUND_SHIELD_GONE, 0));
            d.shield.reset();
            return;
        }
        s.duration = static_cast<std::int16_t>(s.duration - 32);
        // Below 1920 the value climbs from 1024 toward 4096: a duration of 1600 gives 1024 + 10 *
        // 512 / 10 = 1536.
        if (s.duration < 1920) s.alpha_scale = static_cast<std::uint16_t>(1024 + ((60 - shr<std::int32_t>(s.duration, 5)) * 512) / 10);
    }
    const bool out_of_play = (d.actions_flag_set & ACTION_FINISHED) != 0 || d.kart_state == KART_EATEN;
    if (!s.pop_on_damage && !s.crash_attack && !out_of_play) {
        if (s.shoot) {
            queue_jolt(sounds, d.driver_id);
            if (!muted(d)) sounds.push_back(SoundCommand::voice(13, d.driver_id));
            sounds.push_back(SoundCommand::one_shot(SOUND_SHIELD_GONE, 0));
            // Copied before the reset, because s refers into the shield being destroyed.
            d.shield_shot = s.blue;
            d.shield.reset();
        }
        return;
    }
    s.holding = false;
    // Entry 0 is shown on this step, so the next one continues with entry 1.
    s.pop_frame = 1;
    s.scale = SHIELD_POP[0];
}

void mask_step(Driver& d, std::int32_t elapsed) {
    if (!d.mask) return;
    MaskHead& m = *d.mask;
    m.rot_y = static_cast<std::int16_t>((m.rot_y - 256) & 0xFFF);
    m.beam_frame = static_cast<std::uint16_t>((m.beam_frame + 1) % MASK_BOB.size());
    // A mask in world space gets its position from the mask-grab step, which the bob would
    // overwrite.
    if (!m.world_space) m.pos[1] = MASK_BOB[m.beam_frame];
    if (m.fading) {
        // The same field runs down while the mask is shown and then up to 512 as the fade clock,
        // after which the mask is removed.
        m.duration = static_cast<std::int16_t>(std::min<std::int32_t>(m.duration + elapsed, MASK_FADE_MS));
        if (m.duration >= MASK_FADE_MS) d.mask.reset();
        return;
    }
    m.duration = static_cast<std::int16_t>(std::max<std::int32_t>(m.duration - elapsed, 0));
    if (m.duration == 0) {
        m.fading = true;
        m.rot_y = static_cast<std::int16_t>((m.rot_y - 512) & 0xFFF);
    }
}

// Returns true on the step when a cloud with effect 1 runs out while the driver holds an item or
// id 16. A mask that ends the cloud early gives false.
bool cloud_step(Driver& d, std::int32_t elapsed) {
    const I32x3 over = {d.inst_pos[0], d.inst_pos[1] + 128, d.inst_pos[2]};
    for (Cloud& c : d.fading_clouds) {
        for (std::size_t i = 0; i < 3; ++i) {
            // Half the gap is closed per step: from 0 toward 100 it goes 50, 75, 87.
            c.pos[i] = halfway(c.pos[i], over[i]);
            c.scale[i] = static_cast<std::int16_t>(c.scale[i] - 256);
        }
        c.time_ms = static_cast<std::int16_t>(c.time_ms - 2);
        c.age += 1;
    }
    std::erase_if(d.fading_clouds, [](const Cloud& c) { return c.time_ms < 0; });
    if (!d.cloud) return false;
    Cloud& c = *d.cloud;
    const I16x3 kart_scale = {d.inst_scale_x, d.inst_scale_y, d.inst_scale_z};
    for (std::size_t i = 0; i < 3; ++i) {
        c.pos[i] = halfway(c.pos[i], over[i]);
        c.scale[i] = static_cast<std::int16_t>(halfway(c.scale[i], kart_scale[i]));
    }
    if (d.mask) {
        end_cloud(d);
        return false;
    }
    c.time_ms = static_cast<std::int16_t>(std::max<std::int32_t>(c.time_ms - elapsed, 0));
    // Id 16 is left out so that the roll timer is not restarted once the item has been swapped.
    const bool holds_item = d.held_item_id != NO_ITEM && d.held_item_id != 16;
    if (c.time_ms > 0) {
        if (c.effect == 1 && holds_item && d.no_item_timer == 0) {
            d.held_item_id = 16;
            d.item_roll_timer = 5;
        }
        return false;
    }
    const bool draw = c.effect == 1 && (holds_item || d.held_item_id == 16);
    end_cloud(d);
    return draw;
}

void pose_step(Driver& d, coll::Collision& collision, SoundQueue& sounds) {
    const bool tumbling = d.phys_state == PhysState::Tumble;
    if (!tumbling) {
        std::int32_t squash = 0;
        if (d.kart_state == KART_EATEN && !on_ground(d)) {
            d.inst_scale_y = static_cast<std::int16_t>(KART_SCALE + d.jump_squish_stretch);
            const auto side = static_cast<std::int16_t>(std::max(1024, KART_SCALE - d.jump_squish_stretch * 40 / 256));
            d.inst_scale_x = side;
            d.inst_scale_z = side;
        } else {
            const std::int32_t h = d.jump_height_curr;
            const std::int32_t s2 = d.jump_squish_stretch2;
            std::int32_t s = 0;
            if ((d.actions_flag_set & ACTION_TOOK_OFF) == 0) {
                // jump_squish_stretch2 trails the jump height, taking 7/16 of the gap each step,
                // and f is four times its drop in this step. With 3200 trailing and h = 0 the drop
                // is 1400, f is 5600, and the clamp leaves 800. An f below 2400 in size counts as
                // none.
                const std::int32_t f = 4 * (s2 - shr(9 * s2 + 7 * h, 4));
                s = iabs(f) < 2400 ? 0 : f;
                const bool landing = ((d.actions_flag_set | d.actions_flag_set_prev_frame) & ACTION_LANDED) != 0;
                s = landing ? std::clamp(s, -1600, 800) : std::clamp(s, -800, 800);
            } else {
                s = -800;
            }
            if (d.hazard_timer > 0 && d.hazard_timer < 128) s = std::min(s, -800);
            // Grows as h falls: -1600 gives 640 + 100 = 740, and the slope meets the fixed 800 at
            // -2559.
            if ((d.actions_flag_set & ACTION_TOOK_OFF) == 0 && h < 0) s = h < -2559 ? 800 : std::max(640 - shr(h, 4), s);
            if (d.tnt_scale_y && *d.tnt_scale_y < 2500) s += 2 * *d.tnt_scale_y - 4096;
            // The stronger of the new and the old value wins and then loses 300, down to zero.
            // After one push of 800 the steps give 500, 200, 0.
            std::int32_t kept = iabs(s) >= iabs(d.jump_squish_stretch) ? s : d.jump_squish_stretch;
            kept = iabs(kept) <= 300 ? 0 : kept - (kept > 0 ? 300 : -300);
            d.jump_squish_stretch = static_cast<std::int16_t>(kept);
            d.jump_squish_stretch2 = static_cast<std::int16_t>(shr(7 * h + 9 * s2, 4));
            squash = kept;

            if (d.squish_timer > 0) {
                // Zero height doubles as the mark that the kart was flat, which the next branch
                // uses to fire the pop-up once.
                d.inst_scale_y = 0;
            } else if (d.inst_scale_y == 0) {
                // Squished flat until now: pop back up.
                d.inst_scale_y = static_cast<std::int16_t>(KART_SCALE + squash);
                sounds.push_back(SoundCommand::one_shot(91, reverb_bit(d.actions_flag_set)));
                set_special(d, KartAnim::of(KartAnim::Kind::SquishRecover));
            } else {
                d.inst_scale_y = static_cast<std::int16_t>(approach(d.inst_scale_y, KART_SCALE + squash, 160));
            }
            const std::int32_t side = KART_SCALE - squash * 160 / 256;
            d.inst_scale_x = static_cast<std::int16_t>(approach(d.inst_scale_x, side, 160));
            d.inst_scale_z = static_cast<std::int16_t>(approach(d.inst_scale_z, side, 160));
        }
    }
    // A tumbling kart still turns: only its squash and scale wait.
    d.matrix_facing_dir = math::matrix_from_normal(collision.gte, d.axis_angle2_normal_vec, d.rot_curr_y);

    // The wheelie of a boost at top speed, and the end of the squish recovery.
    using Kind = KartAnim::Kind;
    const bool wheelie = d.reserves != 0 && d.fire_speed >= d.stats.speed_class_stat && (d.actions_flag_set & ACTION_NO_WHEELIE) == 0;
    const std::uint8_t i = d.matrix_index;
    switch (d.matrix_array.kind) {
        case Kind::None:
            if (wheelie) {
                set_special(d, KartAnim::of(Kind::WheelieStart));
            }
            break;
        case Kind::WheelieStart:
            if (wheelie) {
                if (i >= 10) {
                    set_special(d, KartAnim::of(Kind::WheelieHold));
                } else {
                    d.matrix_index = static_cast<std::uint8_t>(i + 1);
                }
            } else {
                // The rise takes 10 steps and the recovery 8, so the index is converted to carry
                // on from the same height: rise 5 becomes (2560 - 1280) / 320 = 4, and the
                // opposite change below turns 4 back into 5.
                set_special(d, KartAnim::of(Kind::WheelieRecover), static_cast<std::uint8_t>(i < 10 ? (2560 - 256 * i) / 320 : 0));
            }
            break;
        case Kind::WheelieHold:
            if (!wheelie) {
                set_special(d, KartAnim::of(Kind::WheelieRecover));
            }
            break;
        case Kind::WheelieRecover:
            if (wheelie) {
                set_special(d, KartAnim::of(Kind::WheelieStart), static_cast<std::uint8_t>(std::max(256 - 32 * i, 0) * 10 / 256));
            } else if (i >= 8) {
                set_special(d, KartAnim::none());
            } else {
                d.matrix_index = static_cast<std::uint8_t>(i + 1);
            }
            break;
        case Kind::SquishRecover:
            if (i >= 14) {
                set_special(d, KartAnim::none());
            } else {
                d.matrix_index = static_cast<std::uint8_t>(i + 1);
            }
            break;
        default: break;
    }

    // The drawn position, and the wake of a kart in water.
    const std::int32_t previous_height = d.inst_pos[1];
    // Read after the special pose is settled for this step. The old height had to be saved first
    // because this overwrites it.
    d.inst_pos = anim_pose(d).pos;
    d.wake_particles = 0;
    const std::int32_t height = d.inst_pos[1];
    // One unsigned comparison covers both directions: it holds for 16-bit speeds above 3072 or
    // below -3072.
    const bool fast = static_cast<std::uint16_t>(d.speed - 3073) < 59391;
    if (height >= -79 && d.split_line) {
        if (d.wake_scale == 0) {
            // A zero wake scale marks the first step of a wake, which may throw 10 particles;
            // later fast steps throw 1.
            d.wake_scale = 4096;
            if (fast && previous_height >= -511) d.wake_particles = 10;
        } else if (fast) {
            d.wake_particles = 1;
        }
        if (height > 0) d.split_line = false;
    } else {
        d.wake_scale = 0;
    }
}

}  // namespace vehicle
