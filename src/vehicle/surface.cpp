/*
 * Works out how a kart's velocity answers a collision hit, and rebuilds its place and state for a
 * restart. surface_response measures the speed into the surface and, once that passes the margin,
 * lets the surface kind's flags select wall marks, sliding and a crash in turn. A crash ends in
 * slam, which clears the motion through stop, as recover does. recover looks for ground along the
 * checkpoint nodes, sets the kart there and hands it to the revving state under a mask. The
 * collision record brings the hit in and remembers a bounce between calls.
 */
#include "vehicle/surface.hpp"

#include <algorithm>
#include <cstdlib>

#include "coll/search.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/arith.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/grid.hpp"

namespace vehicle {
namespace {

using loader::level::QUAD_GROUND;
using util::shr;
using util::wadd;
using util::wmul;
using util::wsub;

// Compared before the shift by 9, where one velocity unit along a 4096-long normal counts 512, so
// this stands for 2560 units into the surface.
constexpr std::int32_t HARD_HIT_APPROACH = -0x140000;
constexpr std::int32_t SLAM_DEPTH = -5120;
constexpr std::int64_t SLAM_SPEED2 = 0x1900000;  // 5120 squared
constexpr std::int16_t RECOVERY_PROBE = 128;
constexpr std::uint32_t STEP_NO_RESPAWN = 0x4000;

math::SVec3 to_math(const loader::level::SVec3& v) { return {v.x, v.y, v.z}; }

// The reflection of v about the plane of unit normal n (4.12), as the coprocessor's rotation
// product forms it: v - 2 ((v . n) >> 12) n >> 12.
math::Vec3 reflect(const math::Vec3& v, const math::SVec3& n) {
    // 64-bit products keep large velocities from overflowing. With v.y = -1000 and n.y = 4096 the
    // dot is -1000, and y becomes -1000 + 2000 = 1000.
    const std::int64_t dot = (static_cast<std::int64_t>(v.x) * n.x + static_cast<std::int64_t>(v.y) * n.y +
                              static_cast<std::int64_t>(v.z) * n.z) >>
                             12;
    auto axis = [&](std::int32_t c, std::int16_t nc) {
        return static_cast<std::int32_t>(c - ((2 * dot * nc) >> 12));
    };
    return {axis(v.x, n.x), axis(v.y, n.y), axis(v.z, n.z)};
}

// Every speed and the velocity to 0.
void stop(Driver& d) {
    d.speed = 0;
    d.speed_approx = 0;
    d.base_speed = 0;
    d.fire_speed = 0;
    d.x_speed = 0;
    d.y_speed = 0;
    d.z_speed = 0;
    d.velocity = {0, 0, 0};
}

// Puts the kart into the crash state from any driving state. The sounds are queued first, and the
// slide's angle is read before the resets below erase it.
void slam(Driver& d, SoundQueue& sounds) {
    sounds.push_back(SoundCommand::one_shot(6, reverb_bit(d.actions_flag_set)));
    sounds.push_back(SoundCommand::voice(VOICE_SLAM, d.driver_id));
    queue_jolt(sounds, d.driver_id);
    if (d.phys_state == PhysState::PowerSlide) {
        // The slide's lean becomes the heading.
        d.angle = static_cast<std::int16_t>((d.angle + d.turn_angle_curr) & 0xFFF);
        d.rot_curr_w = wsub(d.rot_curr_w, d.turn_angle_curr);
    }
    d.anim_frame = 0;
    set_special(d, KartAnim::of(KartAnim::Kind::CrashFall));
    d.anim_index = 2;
    d.screen_offset_y = 0;
    d.kart_state = KART_SLAMMED;
    stop(d);
    d.speedometer_needle_value = 0;
    d.turn_angle_curr = 0;
    d.turn_angle_lerp_vel = 0;
    d.turn_wobble_angle = 0;
    d.turn_wobble_velocity = 0;
    d.turn_wobble_timer = 0;
    d.rotation_spin_rate = 0;
    d.num_frames_spent_steering = 10000;
    d.jump_squish_stretch = 0;
    d.inst_scale_x = KART_SCALE;
    d.inst_scale_y = KART_SCALE;
    d.phys_state = PhysState::SlamWall;
}

}  // namespace

SurfaceResult surface_response(Driver& d, coll::Collision& collision, const loader::level::Level& level,
                               const SurfaceKind& kind, SoundQueue& sounds) {
    const coll::Scratchpad& sps = collision.sps;
    math::SVec3 n = sps.hit.plane.normal;
    const math::SVec3 point = sps.hit.hit_pos;
    const loader::level::QuadBlock* quad = nullptr;
    if (sps.hit.quad) {
        // A hit without a quad leaves the pointer null, which switches off the ground rules below.
        util::check(*sps.hit.quad < level.quad_blocks.size(), "hit quad block outside the level");
        quad = &level.quad_blocks[*sps.hit.quad];
    }
    const bool ground_quad = quad && (quad->flags & QUAD_GROUND) != 0;

    // Creeping along the ground onto another ground block: push straight away from the hit point
    // so the kart does not catch on the seam.
    if (ground_quad && d.under_driver != sps.hit.quad && quad->terrain != TERRAIN_ICE && d.v_shift_count != 0 &&
        std::abs(d.speed_approx) <= 767 && std::abs(d.jump_height_curr) <= 767 && d.base_speed == 0) {
        // The hit point is in level units, so the position is brought down from 1/256 units before
        // subtracting. If the two coincide there is no direction to push in, and the plane's
        // normal stays.
        const std::int32_t dx = wsub(shr(d.pos_curr.x, 8), static_cast<std::int32_t>(point.x));
        const std::int32_t dy = wsub(shr(d.pos_curr.y, 8), static_cast<std::int32_t>(point.y));
        const std::int32_t dz = wsub(shr(d.pos_curr.z, 8), static_cast<std::int32_t>(point.z));
        if (dx != 0 || dy != 0 || dz != 0) n = math::normalize(dx, dy, dz);
    }

    const math::Vec3 before = d.velocity;
    // Negative when the kart moves into the surface. Dropping three bits first leaves room for the
    // 32-bit products: v.y = -8000 against n.y = 4096 gives -4096000, which the shift by 9 below
    // turns back into -8000.
    const std::int32_t approach = wadd(wadd(wmul(shr(before.x, 3), static_cast<std::int32_t>(n.x)),
                                            wmul(shr(before.y, 3), static_cast<std::int32_t>(n.y))),
                                       wmul(shr(before.z, 3), static_cast<std::int32_t>(n.z)));
    if (approach < HARD_HIT_APPROACH) d.actions_flag_set |= ACTION_NO_WHEELIE;
    // The margin is subtracted, so even a kart moving away more slowly than the margin is
    // answered. Zero or more means it already leaves fast enough.
    const std::int32_t m = wsub(shr(approach, 9), static_cast<std::int32_t>(sps.input1.scrub_depth));
    if (m >= 0) return SurfaceResult::None;

    if ((kind.flags & SURFACE_NOT_WALL) == 0) d.actions_flag_set |= ACTION_WALL;
    if ((kind.flags & SURFACE_KEEPS_BOOST) == 0) {
        d.reserves = 0;
        d.turbo_outside_timer = 0;
    }
    // Only surfaces with a real limit hold the kart back while it rubs along them.
    if (kind.rub_speed_limit < NO_RUB_LIMIT && (d.wall_rub_timer == 0 || d.wall_rub_speed_limit >= kind.rub_speed_limit)) {
        // While the timer runs, only an equal or lower limit gets here: with 3328 in force, a
        // limit of 3840 is ignored and does not renew the timer.
        d.wall_rub_timer = WALL_RUB_MS;
        d.wall_rub_speed_limit = static_cast<std::int16_t>(kind.rub_speed_limit);
        d.pos_wall_coll = point;
    }
    // Returning None here still leaves the wall flag, the emptied boost and the rub limit set
    // above.
    if ((kind.flags & SURFACE_SLIDE) == 0) return SurfaceResult::None;

    // Leaves the speed along the normal equal to the margin: an approach of -8000 with a margin of
    // 256 gives m = -8256, and removing it leaves +256. Motion along the surface is kept.
    d.velocity.x = wsub(d.velocity.x, shr(wmul(static_cast<std::int32_t>(n.x), m), 12));
    d.velocity.y = wsub(d.velocity.y, shr(wmul(static_cast<std::int32_t>(n.y), m), 12));
    d.velocity.z = wsub(d.velocity.z, shr(wmul(static_cast<std::int32_t>(n.z), m), 12));
    if (ground_quad && (d.actions_flag_set_prev_frame & ACTION_ON_GROUND) == 0 && collision.sps.reset_only_40 == 0) {
        // Landing hard on the ground bounces once per movement.
        const math::Vec3 r = reflect(d.velocity, n);
        const std::int64_t len2 = static_cast<std::int64_t>(r.x) * r.x + static_cast<std::int64_t>(r.y) * r.y +
                                  static_cast<std::int64_t>(r.z) * r.z;
        // Only the direction of the reflection is used, and speed_approx supplies the length. A
        // reflection shorter than 256 is skipped, as is a kart with no forward speed.
        if (d.speed_approx > 0 && len2 >= 256 * 256) {
            const math::SVec3 dir = math::normalize(r.x, r.y, r.z);
            d.velocity.x = wsub(shr(wmul(static_cast<std::int32_t>(dir.x), static_cast<std::int32_t>(d.speed_approx)), 12), shr<std::int32_t>(n.x, 1));
            d.velocity.y = wsub(shr(wmul(static_cast<std::int32_t>(dir.y), static_cast<std::int32_t>(d.speed_approx)), 12), shr<std::int32_t>(n.y, 1));
            d.velocity.z = wsub(shr(wmul(static_cast<std::int32_t>(dir.z), static_cast<std::int32_t>(d.speed_approx)), 12), shr<std::int32_t>(n.z, 1));
            collision.sps.reset_only_40 = 1;
        }
    }

    // Taken from the velocity before the response, since the current one has already lost its part
    // into the wall. Height is left out, so a steep fall alone cannot crash the kart.
    const std::int64_t horizontal2 = static_cast<std::int64_t>(before.x) * before.x + static_cast<std::int64_t>(before.z) * before.z;
    if ((kind.flags & SURFACE_CAN_SLAM) == 0 || m > SLAM_DEPTH || horizontal2 <= SLAM_SPEED2) return SurfaceResult::Slid;
    // Queued before the glance test, so a hit that only glances sends the code too.
    if (d.kart_state != KART_EATEN) sounds.push_back(SoundCommand::turn_code(d.driver_id, d.simp_turn_state < 1 ? 31 : 47));
    if (kind.bounce_angle != 0) {
        // A hit within the bounce angle of the wall only glances off it.
        const std::int64_t s = math::sin_cos(kind.bounce_angle).first;
        const std::int64_t v2 = static_cast<std::int64_t>(before.x) * before.x + static_cast<std::int64_t>(before.y) * before.y +
                                static_cast<std::int64_t>(before.z) * before.z;
        // Compares squares to avoid a root, with both sides shifted down by 15. With s = 2048 and
        // a speed of 10240 this is 800: m = -5120 also gives 800 and slides, while m = -6000 gives
        // 1098 and crashes.
        const std::int64_t glance = (s * ((s * (v2 >> 15)) >> 12)) >> 12;
        if (glance >= (static_cast<std::int64_t>(m) * m) >> 15) return SurfaceResult::Slid;
    }
    if (d.kart_state == KART_EATEN) return SurfaceResult::Slid;
    slam(d, sounds);
    return SurfaceResult::Slammed;
}

bool good_guy(std::uint8_t racer) {
    static constexpr std::array<bool, 14> GOOD = {true, false, false, true, false, false, true, true,
                                                  false, false, false, false, false, true};
    return racer < GOOD.size() && GOOD[racer];
}

void put_on_mask(Driver& d, std::int16_t duration) {
    if (!d.mask) {
        MaskHead m;
        m.duration = duration;
        m.scale = 4096;
        m.good_guy = good_guy(d.character);
        d.mask = m;
    } else {
        // A mask already worn keeps its scale and its side; only its time is replaced, even if the
        // new time is shorter.
        d.mask->duration = duration;
        d.mask->fading = false;
    }
}

void recover(Driver& d, coll::Collision& collision, const loader::level::Level& level) {
    prepare_collision(collision);
    // The kart's own position and heading stand in when there is no usable last block.
    math::SVec3 place = level_units(d.pos_curr);
    std::int16_t heading = d.angle;
    const loader::level::QuadBlock* block = nullptr;
    if (d.last_valid && *d.last_valid < level.quad_blocks.size()) block = &level.quad_blocks[*d.last_valid];
    const bool has_nodes = level.checkpoint_node(0) != nullptr;
    if (block && has_nodes && block->checkpoint != loader::level::CHECKPOINT_NONE) {
        // From the block's checkpoint node on, the first node whose ground can be found.
        std::uint32_t node = level.checkpoint_node(block->checkpoint) ? block->checkpoint : 0;
        // Bounds the search, since the nodes can link back in a circle. If no node passes, the
        // place and heading of the last one tried are used.
        const std::size_t nodes = level.restart_points.size() + (level.restart_tail ? 1 : 0);
        for (std::size_t tries = 0; tries <= nodes; ++tries) {
            const loader::level::RestartPoint& here = *level.checkpoint_node(node);
            const loader::level::RestartPoint* next = level.checkpoint_node(here.b8);
            // Node 0 stands in for a missing successor; has_nodes has already proved that it
            // exists.
            if (!next) next = level.checkpoint_node(0);
            place = {here.pos.x, wadd(here.pos.y, RECOVERY_PROBE), here.pos.z};
            // Faces the kart from this node towards the next. The mask wraps negative angles into
            // 12 bits: -1024 becomes 3072.
            heading = static_cast<std::int16_t>(math::ratan2(next->pos.x - here.pos.x, next->pos.z - here.pos.z) & 0xFFF);
            // Probes 128 units to either side of the node's height, so a node at 500 is searched
            // from 372 to 628.
            coll::search_segment(collision, level, {here.pos.x, wsub(here.pos.y, RECOVERY_PROBE), here.pos.z},
                                 {here.pos.x, wadd(here.pos.y, RECOVERY_PROBE), here.pos.z}, KART_SPHERE_RADIUS);
            const bool found = collision.sps.did_touch_quadblock != 0 &&
                               (collision.sps.collision.step_flags & STEP_NO_RESPAWN) == 0;
            if (found) break;
            node = level.checkpoint_node(here.b8) ? here.b8 : 0;
        }
    } else if (block) {
        // A block without a usable checkpoint gives the midpoint of its corners 0 and 3, and the
        // heading stays the kart's own.
        const math::SVec3 a = to_math(level.vertices.at(block->vertex_indices[0]).pos);
        const math::SVec3 b = to_math(level.vertices.at(block->vertex_indices[3]).pos);
        place = {static_cast<std::int16_t>(shr(a.x + b.x, 1)), static_cast<std::int16_t>(shr(a.y + b.y, 1)),
                 static_cast<std::int16_t>(shr(a.z + b.z, 1))};
    }

    // The ground under that place.
    reset_on_ground(d, find_ground(d, collision, level, place), RECOVERY_PROBE, {0, heading, 0});
    stop(d);
    d.rotation_spin_rate = 0;

    // Hanging from the mask, the kart drops into a revved start.
    d.kart_state = KART_REVVING;
    d.phys_state = PhysState::RevEngine;
    d.init_pending = false;
    // Reset before the two fields below are set, or it would wipe them.
    d.rev = RevEngine{};
    d.rev.bool_mask_grab = true;
    d.rev.boost_meter = d.stats.accel_speed_class_stat + d.stats.sacred_fire_speed / 3;
    // Ten or more num_pomrus lengthen the mask's time from 7680 to 11520 ms.
    put_on_mask(d, d.num_pomrus >= 10 ? 11520 : 7680);
    d.actions_flag_set &= ~(ACTION_IN_HOP | ACTION_HIGH_JUMP | ACTION_ON_GROUND);
    d.bool_first_frame_since_rev_engine = 1;
}

}  // namespace vehicle
