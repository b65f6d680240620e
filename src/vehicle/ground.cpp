/*
 * Runs a kart's contact with the ground for one frame. ground_step probes below the kart, decides
 * between ground and air, eases the normals, and then applies steering cost, thrust and jumps
 * before deriving the speed figures from the new velocity. The numbered steps depend on their
 * order, since each reads driver fields that earlier ones wrote. Bit 0x1 of collision_flags,
 * raised by turbo_pads or by tests in ground_step, marks a kart as off the track, and rescue then
 * hands it to the mask. turbo_pads and wall_push adjust the velocity separately.
 */
#include "vehicle/ground.hpp"

#include <algorithm>
#include <cstdlib>

#include "coll/search.hpp"
#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/arith.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/surface.hpp"
#include "vehicle/terrain.hpp"

namespace vehicle {
namespace {

using loader::level::QUAD_ECHO;
using loader::level::QUAD_GROUND;
using loader::level::QUAD_KILL_PLANE;
using loader::level::QUAD_NO_RESPONSE;
using util::shr;
using util::wadd;
using util::wmul;
using util::wsub;

constexpr std::uint16_t PROBE_SEARCH_FLAGS = 0x2;
constexpr std::uint32_t LEVEL_DEEP_FALL = 0x2;
// Compared with positions of 256 steps per level unit, so this is 64 level units; DEEP_FALL_Y is
// 128 level units below zero.
constexpr std::int32_t FALL_BELOW = 0x4000;
constexpr std::int32_t DEEP_FALL_Y = -32768;
// Terrains whose acceleration factor is 1: asphalt, wood, stone, icy road, none, hardpack, metal,
// fast water, sideslip and the three asphalts.
constexpr std::uint32_t FULL_ACCEL_TERRAINS = 0x7BD29;

// The sum is formed in 64 bits but its low 32 bits are what reach the root, so callers must keep
// the true length below 65536.
std::uint32_t length(std::int64_t x, std::int64_t y, std::int64_t z) {
    return math::isqrt(static_cast<std::uint32_t>(x * x + y * y + z * z));
}

const loader::level::RestartPoint& node(const loader::level::Level& level, std::uint32_t index) {
    const loader::level::RestartPoint* p = level.checkpoint_node(index);
    util::check(p != nullptr, "checkpoint node outside the level");
    return *p;
}

// The shortcut check: a block far ahead of the kart's accepted progress, or far behind its last
// valid block, counts as falling off the track.
bool off_course(const Driver& d, const loader::level::Level& level, const loader::level::QuadBlock& c) {
    const std::int64_t lap = node(level, 0).w6;
    const loader::level::RestartPoint& k = node(level, c.checkpoint);
    // Node distances are scaled by 8 to match distance_to_finish_checkpoint, and a lead of more
    // than a quarter lap fails. With a lap of 800 and an accepted 4800, a node at 350 leaves a
    // lead of 2000, over the limit of 1600; a node at 450 leaves 1200 and passes.
    if ((d.actions_flag_set & ACTION_BEHIND_LINE) == 0 && k.b8 >= 2 &&
        (lap >> 2) * 8 < static_cast<std::int64_t>(d.distance_to_finish_checkpoint) - static_cast<std::int64_t>(k.w6) * 8) {
        return true;
    }
    if (d.last_valid) {
        const loader::level::QuadBlock& v = level.quad_blocks.at(*d.last_valid);
        if (v.checkpoint != loader::level::CHECKPOINT_NONE && level.checkpoint_node(v.checkpoint)) {
            const std::int64_t j = level.checkpoint_node(v.checkpoint)->w6;
            // Falling back more than a quarter lap fails, except in the top sixteenth of the lap,
            // so that a step over the line from near 0 to near the full distance is accepted. With
            // a lap of 800 and the last valid block at 300, nodes from 501 to 749 fail.
            if (k.w6 < (lap * 15) >> 4 && (lap >> 2) + j < k.w6) return true;
        }
    }
    return false;
}

void probe(Driver& d, coll::Collision& collision, const loader::level::Level& level) {
    coll::Scratchpad& sps = collision.sps;
    const math::SVec3 p = level_units(d.pos_curr);
    const auto up = wadd<std::int16_t>(p.y, 128);
    const auto down = wsub<std::int16_t>(p.y, 256);
    // Cleared on each probe and set again by ground_step if the block it hits echoes, so the flag
    // follows the current block.
    d.actions_flag_set &= ~ACTION_ECHO;
    sps.quad_block_coll.pos = {p.x, up, p.z};
    sps.quad_block_coll.quad_flags_wanted = 0x3000;
    sps.quad_block_coll.quad_flags_ignored = QUAD_NO_RESPONSE;
    sps.quad_block_coll.search_flags = PROBE_SEARCH_FLAGS;
    sps.quad_block_coll.hit_pos = {p.x, down, p.z};
    sps.bbox.min = {p.x, down, p.z};
    sps.bbox.max = {p.x, up, p.z};
    const auto y16 = static_cast<std::uint16_t>(p.y);
    // 32640 is the first height whose +128 leaves the signed range, and 33023 is -32513, the last
    // whose -256 does. Swapping the bounds there keeps min below max for the box search.
    if (y16 >= 32640 && y16 <= 33023) {
        // Near the top of the 16-bit range the two bounds wrap past each other.
        sps.bbox.min.y = up;
        sps.bbox.max.y = down;
    }
    sps.input1.pos = {p.x, down, p.z};
    sps.num_triangles_tested = 0;
    // A touch left from an earlier search would be taken for this probe's result and skip the box
    // search.
    sps.did_touch_quadblock = 0;
    sps.did_touch_hitbox = 0;
    // The block found under the kart last time is tried first; the search through the level runs
    // when that misses or no block is known.
    if (d.under_driver) coll::test_quad_block(collision, level, *d.under_driver, false);
    if (sps.did_touch_quadblock == 0) coll::search_box(collision, level);
}

void rescue(Driver& d, const loader::level::Level& level) {
    d.kart_state = KART_EATEN;
    d.phys_state = PhysState::MaskGrab;
    d.init_pending = false;
    d.grab = MaskGrab{};
    // The count is read before the fruit is taken below, so a kart holding 10 gets 11520 whatever
    // the loss leaves it.
    put_on_mask(d, d.num_pomrus < 10 ? 7680 : 11520);
    d.turbo_meter_room_left = 0;
    d.reserves = 0;
    d.turbo_outside_timer = 0;
    set_special(d, KartAnim::none());
    d.no_input_timer = 1440;
    d.actions_flag_set &= ~(ACTION_HIGH_JUMP | ACTION_IN_HOP);
    if (!masked(d)) d.num_pomrus = lose_fruit(d.num_pomrus, 2);
    // Near means at most 128 level units above the ground. Both tests need the position where the
    // kart fell, so they must come before pos_curr is overwritten.
    const bool near_ground = static_cast<std::int64_t>(d.quad_block_height) + 32768 >= d.pos_curr.y;
    const bool deep = d.pos_curr.y < DEEP_FALL_Y && (level.h220 & LEVEL_DEEP_FALL) != 0;
    if (near_ground || deep) d.grab.angle_axis_normal_vec = d.axis_angle2_normal_vec;
    else d.grab.still_falling = true;
    // The kart goes back to where it was before this move, with the fraction of a level unit
    // dropped: 0x12AB becomes 0x1200. The mask is then placed 320 level units above it.
    d.pos_curr = {d.pos_prev.x & ~0xFF, d.pos_prev.y & ~0xFF, d.pos_prev.z & ~0xFF};
    d.pos_prev = d.pos_curr;
    d.mask->world_space = true;
    d.mask->pos = {static_cast<std::int16_t>(shr(d.pos_curr.x, 8)), static_cast<std::int16_t>(shr(d.pos_curr.y, 8) + 320),
                   static_cast<std::int16_t>(shr(d.pos_curr.z, 8))};
}

// The slope speed along a normal: how fast the ground rises under the kart's velocity.
std::int32_t slope_speed(const math::SVec3& n, const math::Vec3& v) {
    // A nearly vertical plane gives no usable slope, and this test also keeps a zero n.y out of
    // the division.
    if (n.y >= -20 && n.y <= 20) return 0;
    const std::int32_t num = wadd(wmul<std::int32_t>(n.x, v.x), wmul<std::int32_t>(n.z, v.z));
    if (num == INT32_MIN && n.y == -1) return 0;
    // The sign is reversed: with n.x = -1000, n.y = 4000 and v.x = 800 the result is -200 for
    // ground that rises at 200. jump_step subtracts it, so rising ground adds to the take-off.
    return num / n.y;
}

}  // namespace

bool skips_movement(const Driver& d) {
    return d.phys_state == PhysState::PlantEaten || d.phys_state == PhysState::RevEngine;
}

void turbo_pads(Driver& d, SoundQueue& sounds) {
    // Takes the acceleration in d.accel back out of the velocity before a pad's boost is started.
    d.velocity = {wsub<std::int32_t>(d.velocity.x, d.accel.x), wsub<std::int32_t>(d.velocity.y, d.accel.y),
                  wsub<std::int32_t>(d.velocity.z, d.accel.z)};
    if ((d.step_flag_set & 0x4000) != 0) d.collision_flags |= 0x1;
    // Bit 0x2 is tested first, so with both pad bits set the longer-reaching 0x1 case does not
    // start a second boost.
    if ((d.step_flag_set & 0x2) != 0) start_boost(d, 120, 5, 2048, sounds);
    else if ((d.step_flag_set & 0x1) != 0) start_boost(d, 960, 5, 256, sounds);
}

void wall_push(Driver& d) {
    if ((d.collision_flags & 0x2) == 0) return;
    const std::int32_t wx = shr(d.pos_curr.x, 8) - d.sps_hit_pos.x;
    // The test uses the ground height plus 4, while the push further down uses the kart's own
    // height.
    const std::int32_t wy = shr(d.quad_block_height, 8) - d.sps_hit_pos.y + 4;
    const std::int32_t wz = shr(d.pos_curr.z, 8) - d.sps_hit_pos.z;
    const math::SVec3& n = d.sps_normal_vec;
    // Nothing happens while the point lies on the plane of the hit or on the side its normal
    // faces. Behind it, each unit of offset adds 64 to the velocity, so an x offset of 5 adds 320.
    if (static_cast<std::int64_t>(wx) * n.x + static_cast<std::int64_t>(wy) * n.y + static_cast<std::int64_t>(wz) * n.z >= 0) return;
    d.velocity.x = wadd(d.velocity.x, util::shl(wx, 6));
    d.velocity.y = wadd(d.velocity.y, util::shl(shr(d.pos_curr.y, 8) - d.sps_hit_pos.y, 6));
    d.velocity.z = wadd(d.velocity.z, util::shl(wz, 6));
}

std::int32_t jump_cap(const loader::level::Level& level) {
    const std::uint8_t b = level.h396;
    if (b == 0) return 14080;
    // A byte of 60 gives 15360. From 80 on the result stays at 20480, which is 80 * 256, so the
    // curve has no step there.
    if (b < 80) return b * 256;
    return 20480;
}

void jump_step(Driver& d, coll::Collision& collision, const loader::level::Level& level, math::Vec3& v,
               SoundQueue& sounds) {
    // The branches are in order of priority: a jump still leaving the ground, a forced jump, then
    // the player's own jump. These three go on to the take-off speed below, while the last branch
    // returns early and at most adds the block's lift.
    const bool grounded = on_ground(d);
    const std::int32_t force = d.stats.jump_force;
    if (grounded && d.jump_forced_ms != 0) {
        // The take-off is pushed until the kart has left the ground.
        if (d.jump_high_jump_timer_ms != 0) d.jump_high_jump_timer_ms = 384;
        if (d.kart_state == KART_TUMBLING) {
            queue_jolt(sounds, d.driver_id);
        }
    } else if (d.forced_jump_type != 0) {
        // The sound is left out when a jump with a speed other than the plain force is still
        // running, so a forced jump renewed in the air does not repeat it.
        if (!(d.jump_forced_ms != 0 && d.jump_initial_vel_y != force)) sounds.push_back(SoundCommand::one_shot(126, 0));
        d.jump_forced_ms = 160;
        if (d.forced_jump_type == 2) {
            d.jump_high_jump_timer_ms = 384;
            d.jump_initial_vel_y = static_cast<std::int16_t>(3 * force);
        } else {
            d.jump_initial_vel_y = static_cast<std::int16_t>(3 * force / 2);
        }
        d.forced_jump_type = 0;
    } else if (d.jump_coyote_timer_ms != 0 && d.jump_ten_buffer != 0 && d.jump_cooldown_ms == 0) {
        d.jump_forced_ms = 160;
        d.number_of_jumps = static_cast<std::int16_t>(d.number_of_jumps + 1);
        d.jump_initial_vel_y = static_cast<std::int16_t>(force);
        sounds.push_back(SoundCommand::one_shot(8, reverb_bit(d.actions_flag_set)));
    } else {
        if (grounded && d.under_driver) {
            const std::int32_t lift = level.quad_blocks.at(*d.under_driver).b59;
            if (lift != 0) {
                // The block lifts (or presses) the kart along its up axis with its speed.
                const auto amount = static_cast<std::int16_t>(shr(lift * iabs(d.speed_approx), 8));
                // Uses the rotation that ground_step loaded from matrix_moving_dir, so that load
                // must come before this call.
                const math::SVec3 push = math::rotate(collision.gte, {0, amount, 0});
                v = {wadd<std::int32_t>(v.x, push.x), wadd<std::int32_t>(v.y, push.y), wadd<std::int32_t>(v.z, push.z)};
            }
        }
        return;
    }
    d.jump_ten_buffer = 0;
    d.jump_cooldown_ms = 384;
    d.actions_flag_set |= ACTION_NO_WHEELIE | ACTION_TOOK_OFF;
    const std::int32_t u1 = slope_speed(d.axis_angle4_normal_vec, v);
    const std::int32_t u2 = slope_speed(grounded ? d.axis_angle1_normal_vec : d.axis_angle2_normal_vec, v);
    // The steeper of the two slopes counts, whichever its direction.
    const std::int32_t u = iabs(u1) < iabs(u2) ? u2 : u1;
    const std::int64_t j = d.jump_initial_vel_y;
    // Shifting by 8 under the root divides the result by 16, which the factor 16 below restores,
    // and it keeps the value small enough for a 32-bit root. With u = -300 and j = 400 the sum
    // 250000 becomes 976, its root 31, and the take-off 496 + 300 = 796; on level ground it is
    // about j.
    const auto inside = static_cast<std::uint32_t>((static_cast<std::int64_t>(u) * u + j * j) >> 8);
    const std::int32_t take_off = 16 * static_cast<std::int32_t>(math::isqrt(inside)) - u;
    // The cap limits the take-off, but a kart already rising faster keeps its speed.
    v.y = std::max(std::min(take_off, jump_cap(level)), v.y);
}

std::uint8_t ground_step(Driver& d, coll::Collision& collision, const loader::level::Level& level,
                         const FrameContext& ctx, SoundQueue& sounds) {
    const coll::Scratchpad& sps = collision.sps;
    // 1-3. What lies under the kart.
    probe(d, collision, level);
    if (sps.did_touch_quadblock != 0) {
        if (!sps.hit.quad) util::panic("a hit has a quad block");
        const loader::level::QuadBlock& q = level.quad_blocks.at(*sps.hit.quad);
        const math::SVec3 h = sps.quad_block_coll.hit_pos;
        const math::SVec3 n = sps.hit.plane.normal;
        d.quad_block_height = util::shl<std::int32_t>(h.y, 8);
        d.collision_flags |= 0x4;
        if (q.terrain == 4 || q.terrain == 13 || q.terrain == 14) d.split_line = true;
        const math::SVec3& a3 = d.axis_angle3_normal_vec;
        // A blend of five parts old normal and three parts new, scaled back to unit length by
        // normalize. A sum of zero has no direction, so the old normal stays.
        const std::int32_t sx = 5 * a3.x + 3 * n.x;
        const std::int32_t sy = 5 * a3.y + 3 * n.y;
        const std::int32_t sz = 5 * a3.z + 3 * n.z;
        if (sx != 0 || sy != 0 || sz != 0) d.axis_angle3_normal_vec = math::normalize(sx, sy, sz);
        if (q.flags & QUAD_ECHO) d.actions_flag_set |= ACTION_ECHO;
        d.under_driver = sps.hit.quad;
        // Contact reaches up to 4096, or 16 level units, above the ground. In mud any height below
        // 1 counts as well.
        if (static_cast<std::int64_t>(d.quad_block_height) + 4096 >= d.pos_curr.y || (d.pos_curr.y < 1 && q.terrain == TERRAIN_MUD)) {
            if (q.flags & QUAD_GROUND) {
                d.normal_vec_up = n;
                d.collision_flags |= 0x8;
            }
            // A block already recorded as touched keeps its place, along with its normal.
            if (!d.curr_block_touching) {
                d.curr_block_touching = sps.hit.quad;
                d.axis_angle1_normal_vec = n;
            }
        }
    } else {
        // With no hit the ground is taken to lie 256 level units down, the depth of the probe.
        // That is past the 128 units tested next, so terrain_meta2 is cleared too.
        d.quad_block_height = wsub(d.pos_curr.y, 65536);
    }
    if (wadd(d.quad_block_height, 32768) < d.pos_curr.y) d.terrain_meta2 = NO_TERRAIN;

    // 4. Far below the level's floor.
    const std::int32_t floor = level.bsp.empty() ? -FALL_BELOW : level.bsp[0].bbox.min.y * 256 - FALL_BELOW;
    if (d.pos_curr.y < floor) d.collision_flags |= 0x1;

    // 5. Ground or air.
    std::int32_t weight = 7;
    const loader::level::QuadBlock* touching = d.curr_block_touching ? &level.quad_blocks.at(*d.curr_block_touching) : nullptr;
    if (touching) {
        const loader::level::QuadBlock& c = *touching;
        // The kart touches a block but neither stands on ground nor is marked as fallen, so it is
        // pushed off along the normal by half its length, 2048 for a full one.
        if ((d.collision_flags & 0x9) == 0 && d.kart_state != KART_EATEN) {
            const math::SVec3& a1 = d.axis_angle1_normal_vec;
            d.velocity = {wadd<std::int32_t>(d.velocity.x, shr<std::int32_t>(a1.x, 1)),
                          wadd<std::int32_t>(d.velocity.y, shr<std::int32_t>(a1.y, 1)),
                          wadd<std::int32_t>(d.velocity.z, shr<std::int32_t>(a1.z, 1))};
        }
        d.x_speed = d.velocity.x;
        d.y_speed = d.velocity.y;
        d.z_speed = d.velocity.z;
        if (c.flags & QUAD_KILL_PLANE) {
            d.collision_flags |= 0x1;
        } else if (d.kart_state != KART_EATEN && (c.flags & QUAD_GROUND) && (d.collision_flags & 0x1) == 0 &&
                   c.checkpoint != loader::level::CHECKPOINT_NONE) {
            if (off_course(d, level, c)) d.collision_flags |= 0x1;
            else d.last_valid = d.curr_block_touching;
        }
        d.jump_landing_boost = 0;
        d.actions_flag_set &= ~(ACTION_HIGH_JUMP | ACTION_IN_HOP);
    }
    if (touching && (d.collision_flags & 0x8) != 0) {
        const std::uint8_t t = d.rain_cloud_effect == 2 ? TERRAIN_ICE : touching->terrain;
        // Leaving ice sets -320, but a landing in the same frame overwrites it with 320 below.
        if (t != TERRAIN_ICE && d.current_terrain == TERRAIN_ICE) d.terrain_friction_timer = -320;
        d.current_terrain = t;
        // Numbers outside the terrain table fall back to 0 here, since terrain_meta1 is later used
        // for lookups; current_terrain keeps the raw number.
        d.terrain_meta1 = d.terrain_meta2 = t >= TERRAIN_COUNT ? 0 : t;
        d.jump_coyote_timer_ms = 160;
        d.actions_flag_set |= ACTION_ON_GROUND;
        if ((d.actions_flag_set_prev_frame & ACTION_ON_GROUND) == 0) {
            d.actions_flag_set |= ACTION_ON_GROUND | ACTION_LANDED | ACTION_NO_WHEELIE;
            d.terrain_friction_timer = 320;
            if (d.kart_state != KART_EATEN) sounds.push_back(SoundCommand::one_shot(7, reverb_bit(d.actions_flag_set)));
        }
        weight = 6;
    } else {
        d.x_speed = d.velocity.x;
        d.y_speed = d.velocity.y;
        d.z_speed = d.velocity.z;
        d.terrain_meta1 = NO_TERRAIN;
        d.current_terrain = NO_TERRAIN;
        d.actions_flag_set &= ~ACTION_ON_GROUND;
        if (d.jump_cooldown_ms != 0) d.actions_flag_set |= ACTION_IN_HOP;
        if (d.jump_high_jump_timer_ms != 0) d.actions_flag_set |= ACTION_HIGH_JUMP;
        d.jump_landing_boost = static_cast<std::int16_t>(d.jump_landing_boost + 32);
        // Each step in the air takes 32 off the 160 set on the ground, so the timer runs 128, 96,
        // 64, 32 and ends on the fifth step, which also clears the cooldown and high jump timers.
        d.jump_coyote_timer_ms = static_cast<std::int16_t>(d.jump_coyote_timer_ms - 32);
        if (d.jump_coyote_timer_ms <= 0) {
            d.jump_coyote_timer_ms = 0;
            d.jump_cooldown_ms = 0;
            d.jump_high_jump_timer_ms = 0;
        }
    }

    // 6. The air normal eases toward the ground's; a wobbling engine shakes it.
    {
        const math::SVec3& a2 = d.axis_angle2_normal_vec;
        const math::SVec3& up = d.normal_vec_up;
        // The weights are eighths: on the ground the normal moves a quarter of the way to
        // normal_vec_up, in the air an eighth. From 0 toward 800 that is 200 or 100.
        std::int32_t x = shr(weight * a2.x + (8 - weight) * up.x, 3);
        std::int32_t y = shr(weight * a2.y + (8 - weight) * up.y, 3);
        std::int32_t z = shr(weight * a2.z + (8 - weight) * up.z, 3);
        if (d.hazard_timer >= 1) {
            // The shake circles with a radius of 100, against 4096 for a unit normal, and
            // completes a turn in about 341 timer units. It is rotated by what the GTE holds here,
            // before step 9 loads the moving direction.
            const auto [s, c] = math::sin_cos(12 * d.hazard_timer);
            const math::SVec3 w = math::rotate(collision.gte, {static_cast<std::int16_t>(shr(25 * s, 10)), 0,
                                                         static_cast<std::int16_t>(shr(25 * c, 10))});
            x += w.x;
            y += w.y;
            z += w.z;
        }
        if (x != 0 || y != 0 || z != 0) d.axis_angle2_normal_vec = math::normalize(x, y, z);
        const math::SVec3& n = d.axis_angle2_normal_vec;
        const auto [s, c] = math::sin_cos(d.angle);
        // The roll comes from the normal's sideways part as seen along the heading: at angle 0
        // that is -n.x, so a normal leaning toward -x gives a positive roll.
        d.rot_curr_z = static_cast<std::int16_t>(math::ratan2(shr(s * n.z - c * n.x, 12), n.y));
    }

    // 7. The body bobs on rough ground and while the engine wobbles.
    util::check(d.terrain_meta1 < TERRAIN_COUNT, "terrain number out of range");
    {
        std::int32_t s = d.screen_offset_y;
        std::int32_t dist = d.distance_from_ground;
        const std::uint8_t t = d.terrain_meta1;
        // The mask ignores bit 0x4, so among numbers below 32 this matches 3 and 7.
        const bool rough = (t & 0x1B) == 3;
        if (d.hazard_timer >= 1) {
            if (iabs(s) < 4) {
                dist = 4;
                if (s > 0 && d.kart_state != KART_SPINNING) sounds.push_back(SoundCommand::one_shot(16, 0));
            }
        } else {
            // The unsigned range test on speed means above 4096 or below -4096. On steady rough
            // ground the offset runs 3, 6, 0 and repeats, because bumpy turns false once the
            // offset passes 3.
            const bool bumpy = on_ground(d) &&
                               static_cast<std::uint16_t>(d.speed - 4097) < 0xDFFF && rough && iabs(s) <= 3;
            dist = bumpy ? 4 : 0;
        }
        // distance_from_ground counts the rising frames left, 3 units each. With a wobbling engine
        // the offset runs 3, 6, 9, 12, 4, 0, as the count is renewed while the offset is under 4.
        if (iabs(s) < 10 && dist != 0) {
            dist -= 1;
            s += 3;
        } else {
            dist = 0;
            if (s >= 5) {
                s = std::max(s - 8, 0);
            } else if (s >= 1) {
                s = 0;
                if (rough) {
                    sounds.push_back(SoundCommand::one_shot(static_cast<std::uint8_t>(terrain(t).roll_sound & 0xFF),
                                                            reverb_bit(d.actions_flag_set)));
                }
            } else {
                s = 0;
            }
        }
        d.screen_offset_y = static_cast<std::int8_t>(s);
        d.distance_from_ground = static_cast<std::int16_t>(dist);
        if ((level.h220 & LEVEL_DEEP_FALL) != 0 && d.pos_curr.y < DEEP_FALL_Y) d.collision_flags |= 0x1;
    }

    // 8. A kart off the track is caught by the mask.
    const bool fallen = d.kart_state != KART_EATEN && (d.collision_flags & 0x1) != 0 && d.last_valid && (d.step_flag_set & 0x8) == 0;
    if (fallen && ctx.grab_allowed != 0) rescue(d, level);

    // 9. The steering costs speed; a rubbed wall holds the kart back.
    gte::Gte& g = collision.gte;
    // The thrust below and the block lift in jump_step both rotate by this matrix.
    math::load_rotation(g, d.matrix_moving_dir);
    const Stats& st = d.stats;
    if (!masked(d) && d.reserves == 0 && d.kart_state != KART_SLIDING) {
        const std::int32_t b = static_cast<std::int8_t>(static_cast<std::uint16_t>(d.amp_turn_state) >> 8);
        const std::int32_t r = st.backward_turn_rate;
        std::int32_t step = 0;
        // The cost grows with the turn up to the full rate: a decrease rate of 40 and a turn rate
        // of 64 give 10 at b = 16. The division needs |b| < r, so r is positive there.
        if (b != 0) step = iabs(b) < r ? st.turn_decrease_rate * iabs(b) / r : st.turn_decrease_rate;
        // Limiting the step to the speed itself lets base_speed stop at zero rather than change
        // sign.
        step = std::min(step, iabs(d.base_speed));
        d.base_speed = static_cast<std::int16_t>(d.base_speed > 0 ? d.base_speed - step : d.base_speed + step);
    }
    if (d.wall_rub_timer != 0) {
        const std::int32_t lim = iabs(d.wall_rub_speed_limit);
        d.base_speed = static_cast<std::int16_t>(std::clamp<std::int32_t>(d.base_speed, -lim, lim));
    }

    // 10-11. Thrust along the kart's heading, and the speed it must not exceed.
    const bool grounded = on_ground(d);
    std::int32_t cut = 0;
    if (grounded) {
        const std::uint8_t t = d.terrain_meta1;
        const std::int32_t q = st.accel_class_stat + (d.accel_const * 32) / 5;
        const bool pad = (d.step_flag_set & 0x3) != 0;
        const std::int32_t g0 = d.base_speed;
        const std::int32_t sa = d.speed_approx;
        std::int32_t m = 0;
        if (pad && g0 >= 1) {
            m = 8000;
        } else if (g0 == 0) {
            m = 0;
        } else if (iabs(sa) >= 768 && sa != 0 && (sa < 0) != (g0 < 0) && !(t == TERRAIN_ICE && g0 > 0 && sa < 0)) {
            m = 0;
        } else if (pad) {
            m = q;
        } else {
            m = (g0 >= 1 && d.reserves != 0) ? st.accel_reserves : q;
            if (!masked(d) && ((FULL_ACCEL_TERRAINS >> t) & 1) == 0) {
                // The terrain factor is in 256ths, so 128 halves the acceleration. A masked kart
                // is spared this.
                m = shr(m * terrain(t).accel, 8);
            }
        }
        // An elapsed value of 32 leaves m unchanged. The amount is worked out without a sign, and
        // reversing flips the vector and the impulse afterwards.
        const auto a = static_cast<std::int16_t>(shr(ctx.elapsed * m, 5));
        math::SVec3 f = math::rotate(g, {0, 0, a});
        std::int16_t impulse = a;
        if (g0 < 0) {
            f = {static_cast<std::int16_t>(-f.x), static_cast<std::int16_t>(-f.y), static_cast<std::int16_t>(-f.z)};
            impulse = static_cast<std::int16_t>(-a);
        }
        d.forward_accel_vector = f;
        d.forward_accel_impulse = impulse;
        d.velocity = {wadd<std::int32_t>(d.velocity.x, f.x), wadd<std::int32_t>(d.velocity.y, f.y),
                      wadd<std::int32_t>(d.velocity.z, f.z)};
        const std::int32_t s = static_cast<std::int32_t>(length(d.velocity.x, d.velocity.y, d.velocity.z));
        // The excess over base_speed is taken from the reported speed, by no more than this
        // frame's thrust: at length 5000 and base 4800, a thrust of 150 cuts 150 and one of 300
        // cuts 200. The velocity itself is not shortened.
        cut = std::min<std::int32_t>(a, std::max(s - iabs(g0), 0));
    }

    // 12. Jumps.
    math::Vec3 v = d.velocity;
    jump_step(d, collision, level, v, sounds);
    d.velocity = v;

    // 13. Speed figures of the new velocity.
    const std::uint32_t horizontal = length(v.x, 0, v.z);
    d.speed = static_cast<std::int16_t>(std::max<std::int32_t>(static_cast<std::int32_t>(length(v.x, v.y, v.z)) - cut, 0));
    d.axis_rotation_y = static_cast<std::int16_t>(math::ratan2(wmul(v.y, 256), static_cast<std::int32_t>(horizontal * 256)));
    // The mask brings negative angles into 0 to 4095, so -1024 becomes 3072.
    d.axis_rotation_x = static_cast<std::int16_t>(math::ratan2(v.x, v.z) & 0xFFF);
    const math::Matrix& mm = d.matrix_moving_dir;
    // Splits the velocity along the matrix's second column, the up axis, and takes the rest as
    // speed over the ground, negative when it runs against the third column. With an unrotated
    // matrix and v = (300, 500, -400), jump_height_curr is 500 and speed_approx is -500.
    const std::int64_t k = (static_cast<std::int64_t>(v.x) * mm.m[0][1] + static_cast<std::int64_t>(v.y) * mm.m[1][1] +
                            static_cast<std::int64_t>(v.z) * mm.m[2][1]) >> 12;
    const std::int64_t ux = (mm.m[0][1] * k) >> 12;
    const std::int64_t uy = (mm.m[1][1] * k) >> 12;
    const std::int64_t uz = (mm.m[2][1] * k) >> 12;
    const auto up_len = static_cast<std::int32_t>(length(ux, uy, uz));
    d.jump_height_curr = static_cast<std::int16_t>(k < 0 ? -up_len : up_len);
    const std::int64_t rx = v.x - ux;
    const std::int64_t ry = v.y - uy;
    const std::int64_t rz = v.z - uz;
    const auto rest = static_cast<std::int32_t>(length(rx, ry, rz));
    const bool backward = rx * mm.m[0][2] + ry * mm.m[1][2] + rz * mm.m[2][2] < 0;
    d.speed_approx = static_cast<std::int16_t>(backward ? -rest : rest);

    // 14. The speedometer needle.
    {
        const std::int32_t n = d.speedometer_needle_value;
        const std::int32_t sa = d.speed_approx;
        std::int32_t next;
        // Slow backward motion lets the needle lose an eighth per step. Faster backward motion
        // adds 0 to 336 by frame number, which makes it flicker. Forward it moves three sixteenths
        // of the way: from 0 at speed 1600 it goes to 300.
        if (sa < 0 && sa >= -255) next = n - shr(n, 3);
        else if (sa < 0) next = shr(13 * n + 768 * (ctx.frame & 7), 4);
        else next = shr(13 * n + 3 * sa, 4);
        d.speedometer_needle_value = static_cast<std::int16_t>(next);
    }

    // 15. The V-shift freeze holds the kart until it hops.
    if (d.phys_state == PhysState::FreezeVShift) {
        // Tested after jump_step, so a hop started in this frame releases the kart at once. Until
        // then the position returns to pos_prev on each step, unless the kart was bumped.
        if ((d.actions_flag_set & ACTION_TOOK_OFF) != 0) {
            enter_driving(d);
        } else if ((d.actions_flag_set & ACTION_BUMPED) == 0) {
            d.x_speed = d.y_speed = d.z_speed = 0;
            d.speed = 0;
            d.speed_approx = 0;
            d.pos_curr = d.pos_prev;
        }
    }
    return fallen ? 1 : 0;
}

}  // namespace vehicle
