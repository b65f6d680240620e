/*
 * Advances a kart's boost flame, rev meter, jump meter and fruit counter by one frame, and derives
 * from the same Driver record what is drawn and heard. The steps write their results back into
 * that record and append commands to a SoundQueue, while kart_effects also rebuilds a KartEffects
 * value from scratch. They are coupled through Driver fields: rev_step sets the charge state,
 * meter room and body scale that kart_effects later turns into exhaust puffs. Within kart_effects
 * the skid bits and scrape volume are settled first, because write_skid_marks and held_sounds read
 * them.
 */
#include "vehicle/effects.hpp"

#include <algorithm>

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"
#include "vehicle/arith.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/pose.hpp"
#include "vehicle/terrain.hpp"

namespace vehicle {

namespace {

using util::shr;

// The ids are compared with terrain_meta1 and also serve as bit positions in the 32-bit masks
// below, so an id used there must stay under 32.
constexpr std::uint8_t T_DIRT = 1, T_GRASS = 2, T_WATER = 4, T_SNOW = 9, T_SLOWGRASS = 19, T_SLOWDIRT = 20;
constexpr std::uint8_t T_WOOD = 3, T_TRACK = 7, T_FASTWATER = 13;
// Terrains that throw no sparks on a hard landing.
constexpr std::uint32_t SOFT_LANDING = (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4) | (1u << 6) | (1u << 7) |
                                       (1u << 9) | (1u << 11) | (1u << 13) | (1u << 14) | (1u << 19) | (1u << 20);
// Terrains that give no skid sound.
constexpr std::uint32_t SILENT_SKID = (1u << T_WATER) | (1u << TERRAIN_ICE) | (1u << NO_TERRAIN) |
                                      (1u << T_FASTWATER) | (1u << TERRAIN_MUD);

std::uint8_t u8(std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

// Held channels get a command even when quiet: volume 0, neutral 128 for pitch and pan, and the
// playing flag off.
SoundCommand silent(std::uint8_t channel, std::uint8_t reverb) {
    return SoundCommand::held(channel, 0, 128, 128, false, 0, reverb);
}

// M x (x, y, z), each row shifted right by 12.
I32x3 apply(const math::Matrix& m, std::int32_t x, std::int32_t y, std::int32_t z) {
    I32x3 r{};
    // The products are summed before the shift, so the fraction is dropped once per row. A matrix
    // entry of 4096 stands for 1.0.
    for (std::size_t i = 0; i < 3; ++i) r[i] = shr(m.m[i][0] * x + m.m[i][1] * y + m.m[i][2] * z, 12);
    return r;
}

// Destroys the Turbo record, so a caller holding a reference to it must not touch it afterwards.
void end_flame(Driver& d, SoundQueue& sounds) {
    d.actions_flag_set &= ~ACTION_ITEM_BOOST;
    if (!muted(d)) sounds.push_back(silent(HELD_BOOST, reverb_bit(d.actions_flag_set)));
    d.turbo.reset();
}

// Marks live in a ring of eight slots. A wheel's trailing edge goes into the newest slot and a
// provisional leading edge into the one before it, which becomes the newest slot next frame. With
// index 3 the slots are 3 and 2; if the skid goes on, the next frame overwrites slot 2 and the
// strip continues, otherwise it ends at the provisional edge.
void write_skid_marks(Driver& d, const Pose& pose, bool ice) {
    const math::MatrixRows& m = pose.matrix.m;
    const auto [s, c] = math::sin_cos(d.axis_rotation_x);
    // Heading is (s, c) in x and z. With s = 4096 the centre moves back 7 units, and fx then
    // places the leading edge 15 units ahead of the trailing one.
    const std::int32_t rx = pose.pos[0] - shr(15 * s, 13), rz = pose.pos[2] - shr(15 * c, 13);
    // The width runs along (c, -s), at right angles to the heading. For c = 4096 the trailing edge
    // reaches 10 units to either side and the leading edge 5, so the end of a strip tapers.
    const std::int32_t w10x = shr(5 * c, 11), w10z = shr(-5 * s, 11);
    const std::int32_t w5x = shr(5 * c, 12), w5z = shr(-5 * s, 12);
    const std::int32_t fx = shr(15 * s, 12), fz = shr(15 * c, 12);
    const std::uint8_t flags = ice ? 1 : 0;
    auto point = [](std::int32_t x, std::int32_t y, std::int32_t z) {
        return I16x3{util::trunc<std::int16_t>(x), util::trunc<std::int16_t>(y), util::trunc<std::int16_t>(z)};
    };
    auto pair = [&](std::size_t first, std::int32_t x0, std::int32_t x1, std::int32_t z) {
        const std::size_t newest = d.skidmark_frame_index & 7;
        const std::size_t next = (newest + 7) & 7;
        for (std::size_t k = 0; k < 2; ++k) {
            const std::int32_t x = k == 0 ? x0 : x1;
            const std::int32_t wx = rx + shr(x * m[0][0] + z * m[0][2], 12);
            const std::int32_t wy = pose.pos[1] + shr(x * m[1][0] + z * m[1][2], 12);
            const std::int32_t wz = rz + shr(x * m[2][0] + z * m[2][2], 12);
            d.skidmarks[newest][first + k] = {{point(wx + w10x, wy, wz + w10z), point(wx - w10x, wy, wz - w10z)}, flags};
            d.skidmarks[next][first + k] = {{point(wx + fx + w5x, wy, wz + fz + w5z), point(wx + fx - w5x, wy, wz + fz - w5z)}, flags};
        }
    };
    if (d.actions_flag_set & ACTION_BACK_SKID) {
        pair(0, -30, 30, -20);
        // Bits 0 and 1 match entries 0 and 1 of the slot, and the front pair uses bits 2 and 3.
        // kart_effects shifts the word by four per frame and keeps six frames of bits, fewer than
        // the ring's eight slots.
        d.skidmark_enable_flags |= 0x3;
    }
    if (d.actions_flag_set & ACTION_FRONT_SKID) {
        pair(2, -30, 30, 40);
        d.skidmark_enable_flags |= 0xC;
    }
}

void held_sounds(Driver& d, SoundQueue& sounds) {
    const std::uint8_t reverb = reverb_bit(d.actions_flag_set);
    const std::uint8_t t = d.terrain_meta1;
    const Terrain& ground = terrain(t);
    const std::int32_t v = iabs(d.speed_approx);

    // Terrain roll.
    const bool rolls = on_ground(d) && t != T_WOOD && t != T_TRACK && ground.roll_sound != NO_SOUND;
    std::int32_t volume = 0, pitch = 108;
    if (d.speed_approx != 0) {
        // Volume reaches its ceiling at 5000 and pitch at 12000: a speed of 3000 gives volume 120,
        // and 6000 gives pitch 108 + 51 = 159.
        volume = v < 5000 ? v / 25 : 200;
        pitch = v < 12000 ? 108 + v * 102 / 12000 : 210;
    }
    sounds.push_back(SoundCommand::held(HELD_TERRAIN, u8(volume), u8(pitch), 128, rolls,
                                        rolls ? u8(ground.roll_sound) : 0, reverb));

    // Wall scrape.
    sounds.push_back(d.engine_vol != 0 ? SoundCommand::held(HELD_SCRAPE, u8(d.engine_vol), 128, 128, true, SOUND_SCRAPE, reverb)
                                       : silent(HELD_SCRAPE, reverb));

    // Skid.
    const bool skids = on_ground(d) && (d.actions_flag_set & ACTION_ALL_SKID) && v >= 513;
    if (!skids) {
        sounds.push_back(silent(HELD_SKID, reverb));
        return;
    }
    // Faster skids are louder and lower, and turning adds to both volume and pitch. The middle
    // formula meets the outer cases at its ends: 2000 gives 20 and 146, 12000 gives 170 and 120,
    // and 7000 lies between with 95 and 133 before the turn is added.
    const std::int32_t r = iabs(d.simp_turn_state);
    std::int32_t p = 0;
    if (v <= 2000) {
        volume = r / 2 + 20;
        p = 146;
    } else if (v >= 12000) {
        volume = r / 2 + 170;
        p = 120;
    } else {
        volume = r / 2 + (150 * v - 300000) / 10000 + 20;
        p = (52000 - 26 * v) / 10000 + 146;
    }
    if (d.kart_state == KART_SLIDING) p = std::max(p - iabs(d.turn_wobble_angle), 0);
    pitch = std::min(r + p, 146);
    const std::int32_t pan = 128 - shr<std::int32_t>(d.simp_turn_state, 2);
    // On a terrain without a skid sound the command is still sent, with the playing flag off and
    // sound 0.
    const bool given = !((SILENT_SKID >> t) & 1) && ground.skid_sound != NO_SOUND;
    sounds.push_back(SoundCommand::held(HELD_SKID, u8(volume), u8(pitch), u8(pan), given, given ? u8(ground.skid_sound) : 0, reverb));
}

}  // namespace

void boost_flame_step(Driver& d, SoundQueue& sounds) {
    if (!d.turbo) return;
    Turbo& t = *d.turbo;
    if (!muted(d)) {
        // alpha_scale runs from 0 to 4096 as the flame fades. Volume holds at 130 until about
        // halfway, then falls: 3072 gives 256 - 192 = 64.
        const std::int32_t volume = t.alpha_scale < 4096 ? std::min(256 - t.alpha_scale / 16, 130) : 0;
        const std::int32_t pitch = std::clamp(t.fire_audio_distort + 16, 0, 128);
        sounds.push_back(SoundCommand::held(HELD_BOOST, u8(volume), u8(pitch), 128, true, SOUND_FLAME, reverb_bit(d.actions_flag_set)));
    }
    if (t.fire_audio_distort < 192) ++t.fire_audio_distort;
    // These states cut the flame off without a fade. The return is required, since end_flame has
    // destroyed what `t` refers to.
    if (d.kart_state == KART_SLAMMED || d.kart_state == KART_EATEN || d.kart_state == KART_STATE_10) {
        end_flame(d, sounds);
        return;
    }
    t.fire_anim_index = static_cast<std::int16_t>((t.fire_anim_index + 1) % 8);
    if (t.fire_disappear_countdown > 0) --t.fire_disappear_countdown;
    if (t.fire_visibility_cooldown > 0) t.fire_visibility_cooldown = static_cast<std::int16_t>(std::max(t.fire_visibility_cooldown - 32, 0));
    if (t.fire_visibility_cooldown == 0) t.hidden = false;
    // The countdown above stops at 0, and 1 already counts as over. A negative countdown is
    // neither, so such a flame lasts until the reserves drop below 16.
    const bool countdown_over = t.fire_disappear_countdown == 0 || t.fire_disappear_countdown == 1;
    if (countdown_over || d.reserves < 16) {
        // An expired countdown fades the flame from 0 to 4096 in 16 frames; low reserves alone
        // take 64. The flame is removed in the frame after it reaches 4096.
        if (t.alpha_scale < 4096) t.alpha_scale = static_cast<std::uint16_t>(t.alpha_scale + (countdown_over ? 256 : 64));
        else end_flame(d, sounds);
    } else if (t.alpha_scale >= 4096) {
        // Reached when the countdown or reserves were renewed after a complete fade. A partly
        // faded flame keeps its alpha_scale, as nothing in this step lowers it.
        end_flame(d, sounds);
    }
}

// While charging, fire_level climbs towards boost_meter; otherwise it drains. Charging needs the
// gas, a finished release cooldown and both low lockout bits clear. Letting go above `a` and
// falling back below it raises boost_meter for the next rev, so well-timed pumping reaches a
// higher level.
bool approach_limited(RevEngine& rev, std::int32_t a, std::int32_t b, bool gas, std::int32_t step) {
    if (gas && rev.release_cooldown_timer_ms == 0 && (rev.lockout_flags & 0x3) == 0) {
        const std::int32_t diff = rev.boost_meter - rev.fire_level;
        // Moves half the gap, held between 256 and 5000: a gap of 12000 closes by 5000, 3000 by
        // 1500 and 300 by 256. The min and max on the next lines prevent overshoot.
        std::int32_t by = iabs(diff) > 5000 ? 5000 : std::max(iabs(diff) / 2, 256);
        if (diff > 0) rev.fire_level = std::min(rev.fire_level + by, rev.boost_meter);
        else rev.fire_level = std::max(rev.fire_level - by, rev.boost_meter);
        rev.charge_state = 2;
        if (rev.fire_level < rev.boost_meter) {
            rev.over_rev_timer_ms = 0;
            return false;
        }
        // Counts time spent at the meter. With a step of 32, six frames make 192 and are
        // tolerated; the seventh makes 224 and over-revs. The lockout bits set then send the next
        // call to the draining path, so true is reported once per over-rev.
        rev.over_rev_timer_ms = static_cast<std::int16_t>(rev.over_rev_timer_ms + step);
        if (rev.over_rev_timer_ms >= 193) {
            rev.charge_state = 0;
            rev.lockout_flags |= 0x3;
            return true;
        }
        return false;
    }
    rev.over_rev_timer_ms = 0;
    // State 2 means the previous call was charging, so this is the moment of release. State 1
    // remembers that it happened above `a`; a release at or below `a` earns no raise.
    if (rev.charge_state == 2) {
        rev.release_cooldown_timer_ms = 256;
        rev.charge_state = rev.fire_level > a ? 1 : 0;
    }
    if (rev.charge_state == 1 && rev.fire_level < a) {
        rev.charge_state = 0;
        // With b = 3000 the meter starts at a + 1000, rises by at most 1003 to a + 2003, then
        // stops at a + 3000. The added 3 makes up for the rounding of b / 3.
        const std::int32_t target = a + b, most = b / 3 + 3;
        rev.boost_meter = rev.boost_meter < target ? std::min(rev.boost_meter + most, target) : std::max(rev.boost_meter - most, target);
    }
    // An empty level forfeits the raises earned so far and clears lockout bit 1. Bit 0 clears
    // separately once the gas is released, so after an over-rev both must happen before charging
    // resumes.
    if (rev.fire_level <= 0) {
        rev.lockout_flags &= static_cast<std::uint8_t>(~0x2);
        rev.boost_meter = a + b / 3;
    } else {
        const std::int32_t cap = (rev.lockout_flags & 0x2) ? 3000 : 1000;
        // Drains half the level, at least 256 and at most 1000, or 3000 after an over-rev: a level
        // of 4000 loses 1000 or 2000.
        const std::int32_t drop = std::max(std::min(cap, rev.fire_level / 2), 256);
        if (drop >= rev.fire_level) {
            rev.fire_level = 0;
            rev.empty_cooldown_timer_ms = 192;
        } else {
            rev.fire_level -= drop;
        }
    }
    if (!gas) rev.lockout_flags &= static_cast<std::uint8_t>(~0x1);
    return false;
}

void rev_step(Driver& d, SoundQueue& sounds) {
    const std::int32_t a = d.stats.accel_speed_class_stat, b = d.stats.sacred_fire_speed;
    if (approach_limited(d.rev, a, b, d.fire_speed >= 1, 32)) {
        sounds.push_back(SoundCommand::one_shot(SOUND_OVER_REV, reverb_bit(d.actions_flag_set)));
    }
    const std::int32_t f = d.rev.fire_level;
    // Room shrinks as the level rises: `full` when empty, `warn` at `a`, and 1 from a + b upwards.
    // With full 640, warn 160, a 8000 and b 2000, a level of 4000 leaves 401 and 9000 leaves 81.
    // The order of the tests also keeps both divisors above zero.
    const std::int32_t full = 32 * d.stats.turbo_max_room, warn = 32 * d.stats.turbo_low_room_warning;
    d.speedometer_needle_value = static_cast<std::int16_t>(f & 0xFFFF);
    std::int32_t room = 1;
    if (f < 1) room = full;
    else if (f < a) room = full - f * (full - warn - 1) / a;
    else if (f == a) room = warn;
    else if (f < a + b) room = warn - (f - a) * (warn - 1) / b;
    d.turbo_meter_room_left = static_cast<std::int16_t>(room);
    // The body gets lower and wider with the level: 6400 gives a squash of 100, taking 100 off the
    // height and adding 60 to width and depth.
    const std::int32_t squash = std::max(shr<std::int32_t>(static_cast<std::int16_t>(f & 0xFFFF), 6), 0);
    d.jump_squish_stretch = static_cast<std::int16_t>(squash);
    d.inst_scale_y = static_cast<std::int16_t>(KART_SCALE - squash);
    d.inst_scale_x = static_cast<std::int16_t>(KART_SCALE + shr(squash * 9831, 14));
    d.inst_scale_z = d.inst_scale_x;
}

void jump_meter_step(Driver& d, SoundQueue& sounds) {
    // Muting skips the whole step, so neither the meter nor the landing boost runs.
    if (muted(d)) return;
    if (d.actions_flag_set & ACTION_IN_HOP) {
        // Compares against last frame's meter, so it must precede the assignment below; the voice
        // is then queued once, as the jump crosses 1153.
        if (d.jump_landing_boost >= 1153 && d.jump_meter < 1153) sounds.push_back(SoundCommand::voice(VOICE_BIG_JUMP, d.driver_id));
        d.jump_meter = static_cast<std::int16_t>(std::min<std::int32_t>(d.jump_landing_boost, 2400));
        // Re-armed throughout the hop; at 32 per frame it lasts 45 frames after the landing frame.
        d.jump_meter_timer = 1440;
        return;
    }
    if (d.actions_flag_set_prev_frame & ACTION_IN_HOP) {
        // This is the landing frame. A meter below 640 earns nothing, 640 gives strength 0, 960
        // gives 128 and 1440 gives 256.
        if (d.jump_meter >= 640) {
            const std::int32_t strength = d.jump_meter >= 1440 ? 256 : d.jump_meter >= 960 ? 128 : 0;
            start_boost(d, 960, BOOST_DRIFT, strength, sounds);
        }
        return;
    }
    // The meter empties in the frame after the one its timer ran out in.
    if (d.jump_meter_timer != 0) d.jump_meter_timer = static_cast<std::int16_t>(std::max(d.jump_meter_timer - 32, 0));
    else d.jump_meter = 0;
}

void fruit_step(Driver& d, SoundQueue& sounds) {
    if (d.pickup_pomru_collected <= 0) return;
    // A running cooldown is all that happens in its frame: one unit every six frames.
    if (d.pickup_pomru_cooldown != 0) {
        --d.pickup_pomru_cooldown;
        return;
    }
    --d.pickup_pomru_collected;
    // The fruit sounds carry no echo flag.
    if (!muted(d)) {
        const std::int32_t before = d.num_pomrus;
        std::int32_t n = std::min(before + 1, 10);
        if (n < 0) n = 0;
        d.num_pomrus = static_cast<std::int8_t>(n);
        // Testing the old count limits this sound to the step from below ten to ten; further fruit
        // at the cap does not repeat it.
        if (n == 10 && before < 10) sounds.push_back(SoundCommand::one_shot(SOUND_FRUIT_FULL, 0));
    }
    // A muted kart also uses up the pending fruit and queues this sound, though its count stays as
    // it was.
    sounds.push_back(SoundCommand::one_shot(SOUND_FRUIT, 0));
    if (d.pickup_pomru_collected > 0) d.pickup_pomru_cooldown = 5;
}

void kart_effects(Driver& d, std::uint32_t frame, SoundQueue& sounds, KartEffects& out) {
    out = KartEffects{};
    if (d.phys_state == PhysState::PlantEaten) return;
    const Pose pose = anim_pose(d);
    const math::Matrix& mat = pose.matrix;
    const math::MatrixRows& m = mat.m;
    const std::uint8_t t = d.terrain_meta1;
    // Checked before `t` is used as a shift count and a table index.
    util::check(t < TERRAIN_COUNT, "terrain of the kart is outside the table");

    // Sparks of a hard landing.
    if ((d.actions_flag_set & ACTION_LANDED) && !((SOFT_LANDING >> t) & 1) && iabs(d.speed_approx) >= 1537 &&
        iabs(d.jump_height_prev) >= 5633) {
        // Column 2 is the kart's z axis and column 0 its x axis. For an entry of 4096 the burst
        // starts 6144 behind, spreads 6144 sideways and drifts backwards at 512.
        out.burst = LandingBurst{{shr(-3 * m[0][2], 1), shr(-3 * m[1][2], 1), shr(-3 * m[2][2], 1)},
                                 {shr(3 * m[0][0], 1), shr(3 * m[1][0], 1), shr(3 * m[2][0], 1)},
                                 {shr<std::int32_t>(-m[0][2], 3), shr<std::int32_t>(-m[1][2], 3), shr<std::int32_t>(-m[2][2], 3)}};
    }

    // Sparks of a wall rub, on the side nearer the wall.
    if (d.wall_rub_timer == WALL_RUB_MS && d.kart_state != KART_EATEN && iabs(d.speed_approx) >= 513) {
        // Candidate points sit at the front when driving forwards and at the rear when reversing,
        // one on either side.
        const std::int32_t f = d.speed_approx > 0 ? 10240 : -5120;
        const I32x3 p = apply(mat, -8704, 2560, f), q = apply(mat, 8704, 2560, f);
        // Wall coordinates are scaled by 256 to match pos_curr. The 16-bit result holds offsets of
        // just under 128 wall units either way.
        const std::int32_t wx = util::trunc<std::int16_t>(d.pos_wall_coll.x * 256 - d.pos_curr.x);
        const std::int32_t wy = util::trunc<std::int16_t>(d.pos_wall_coll.y * 256 - d.pos_curr.y);
        const std::int32_t wz = util::trunc<std::int16_t>(d.pos_wall_coll.z * 256 - d.pos_curr.z);
        const auto dot = [&](const I32x3& a) {
            return static_cast<std::int32_t>((static_cast<std::int64_t>(a[0]) * wx + static_cast<std::int64_t>(a[1]) * wy +
                                              static_cast<std::int64_t>(a[2]) * wz) >> 12);
        };
        out.single |= 1;
        // The larger dot product points more towards the wall; a tie keeps the negative x side.
        out.single_pos = dot(p) < dot(q) ? q : p;
        out.single_matrix = mat;
    }

    // Dust from the wheels.
    if ((d.actions_flag_set & (ACTION_ON_GROUND | ACTION_NO_TARGET)) == ACTION_ON_GROUND && (iabs(d.fire_speed) >= 768 || iabs(d.speed_approx) >= 768)) {
        // Stays empty on other terrains, which gives no dust. Either fire_speed or speed_approx
        // may reach the threshold, so a kart that has barely started moving can already raise
        // dust.
        std::optional<std::uint8_t> kind;
        if (t == T_DIRT || t == T_SLOWDIRT) kind = 0;
        else if (t == T_GRASS || t == T_SLOWGRASS) kind = (frame & 1) ? 2 : 1;
        else if (t == T_SNOW) kind = 3;
        if (kind) {
            DustPoints dust{{}, mat, *kind};
            // The front wheels join in during a slide; the rear pair below is added in either
            // case.
            if (d.kart_state == KART_SLIDING) {
                dust.points.push_back(apply(mat, -30, 10, 40));
                dust.points.push_back(apply(mat, 30, 10, 40));
            }
            dust.points.push_back(apply(mat, -30, 10, -20));
            dust.points.push_back(apply(mat, 30, 10, -20));
            out.burst_points = std::move(dust);
        }
    }

    if (d.failed_boost_exhaust_timer > 0) --d.failed_boost_exhaust_timer;

    // Exhaust puffs from both pipes.
    const std::int32_t sx = d.inst_scale_x, sy = d.inst_scale_y, sz = d.inst_scale_z;
    // A quarter of the up axis minus the forward axis, so puffs rise and trail behind.
    const I32x3 vel{shr(m[0][1] - m[0][2], 2), shr(m[1][1] - m[1][2], 2), shr(m[2][1] - m[2][2], 2)};
    bool ready = false;
    if (d.kart_state == KART_REVVING) ready = d.rev.charge_state == 2;
    else ready = d.turbo_meter_room_left >= 129 && d.turbo_meter_room_left <= d.stats.turbo_low_room_warning * 32 + 64;
    out.sparks.reserve(out.sparks.size() + 2);
    // Offsets scale with the body, so the pipes follow the squash set by rev_step. A scale of 4096
    // puts them 4608 to either side.
    for (const I32x3 off : {apply(mat, sx + shr(sx, 3), shr(7 * sy, 1), shr(-7 * sz, 1)),
                            apply(mat, -shr(9 * sx, 3), shr(7 * sy, 1), shr(-7 * sz, 1))}) {
        const bool under = d.split_line && static_cast<std::int64_t>(d.pos_curr.y) + off[1] - vel[1] < 256;
        out.sparks.push_back({off, vel, static_cast<std::uint8_t>(ready), static_cast<std::uint8_t>(under)});
    }

    if (d.current_terrain == TERRAIN_MUD && static_cast<std::uint16_t>(d.speed) >= 1281 &&
        static_cast<std::uint16_t>(d.speed) <= 64255) {
        // The unsigned range 1281 to 64255 covers signed speeds of at least 1281 in either
        // direction, since 64255 is -1281 in 16 bits.
        d.mud_particles = (d.actions_flag_set & ACTION_LANDED) ? 10 : 1;
    }

    // Skid marks.
    d.skidmark_enable_flags = (d.skidmark_enable_flags & 0xFFFFF) << 4;
    // Adding 7 modulo 8 steps back one slot, 0 going to 7. This must come before write_skid_marks,
    // which treats the index as the newest slot.
    d.skidmark_frame_index = static_cast<std::uint8_t>((d.skidmark_frame_index + 7) & 7);
    const bool ice = t == TERRAIN_ICE;
    // Ice forces all skid bits on, so marks appear there without a real skid, while SILENT_SKID
    // keeps the sound off. The wheelie cases must follow, or ice would restore the front bits they
    // clear.
    if (ice) d.actions_flag_set |= ACTION_ALL_SKID;
    const KartAnim::Kind special = d.matrix_array.kind;
    if (special == KartAnim::Kind::WheelieHold || special == KartAnim::Kind::WheelieRecover) {
        d.actions_flag_set &= ~ACTION_FRONT_SKID;
    } else if (special == KartAnim::Kind::WheelieStart) {
        d.actions_flag_set = (d.actions_flag_set | ACTION_BACK_SKID) & ~ACTION_FRONT_SKID;
    }
    if (on_ground(d) && (d.actions_flag_set & ACTION_ALL_SKID) &&
        iabs(d.speed_approx) >= 513) {
        write_skid_marks(d, pose, ice);
    }

    // Wall scrape volume, then the held sounds.
    const bool rubbing = d.wall_rub_timer == WALL_RUB_MS && d.kart_state != KART_EATEN;
    // Ramps by 20 per frame, reaching 255 from zero in 13 frames, and runs before held_sounds so
    // this frame's level is heard. It also advances for muted karts.
    d.engine_vol = static_cast<std::int16_t>(rubbing ? std::min(d.engine_vol + 20, 255) : std::max(d.engine_vol - 20, 0));
    if (!muted(d)) held_sounds(d, sounds);
}

void queue_voice(std::uint32_t flags, std::uint8_t slot, std::uint8_t type, I32x3 pos, SoundQueue& sounds) {
    // Types 2 and 3 keep these defaults. An unknown type panics before anything is queued.
    std::uint8_t sound = 82, line = 15;
    switch (type) {
        case 0: sound = 71, line = 10; break;
        case 1: sound = 74, line = 11; break;
        case 4: sound = 77, line = 12; break;
        case 2:
        case 3: break;
        default: util::panic("weapon launch type out of range");
    }
    if (type == 0 || type == 1 || type == 4) {
        queue_jolt(sounds, slot);
    }
    sounds.push_back(SoundCommand::positioned(pos[0], pos[1], pos[2], sound));
    if (!(flags & ACTION_RETAIL_BOT)) sounds.push_back(SoundCommand::voice(line, slot));
}

}  // namespace vehicle
