// The second half of the kart's physics frame: the speeds in the kart's own frame, friction, and
// the movement through the level in collision passes.
#include <algorithm>
#include <cstdlib>

#include "coll/search.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/arith.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/physics.hpp"
#include "vehicle/surface.hpp"
#include "vehicle/terrain.hpp"

namespace vehicle {
namespace {

using loader::level::QUAD_GROUND;
using loader::level::QUAD_KILL_PLANE;
using loader::level::QUAD_LOW_GRAVITY;
using loader::level::QUAD_REFLECT1;
using util::shr;
using util::wadd;
using util::wsub;

constexpr std::size_t MAX_PASSES = 15;
constexpr std::int32_t MIN_REMAINING = 100;  // of 4096: less motion than this is not worth a pass
constexpr std::int32_t FIRST_TOUCH_MARGIN = 512;
constexpr std::int32_t TOUCH_COUNTER_STEP = 256;
constexpr std::int32_t TOUCH_COUNTER_MAX = 1024;
constexpr std::uint16_t HITBOX_INSTANCE = 0x80;     // the hitbox belongs to a level instance
constexpr std::uint8_t HITBOX_NO_EFFECT = 4;        // its class: the kart passes without a response
constexpr std::uint16_t KART_MODEL = 24;            // who touches, for the instance touch
constexpr std::uint32_t TOUCH_PASS = 2;

// The kart's touch of an instance hitbox: true when the kart passes through it (the instance took
// the touch, or its class has no effect). Passed hitboxes join the list the later passes skip.
bool passes_instance(Driver& d, coll::Scratchpad& sps, const coll::HitboxHit& hb, const FrameContext& ctx) {
    std::uint32_t answer = 1;
    if (ctx.instances.touch) answer = ctx.instances.touch(ctx.instances.lists, *hb.instance, d, KART_MODEL);
    if (answer != TOUCH_PASS && hb.class_ != HITBOX_NO_EFFECT) return false;
    const std::int32_t n = sps.num_bsp_hitboxes_hit;
    if (n >= 0 && n < static_cast<std::int32_t>(sps.bsp_hitboxes_hit.size())) {
        sps.bsp_hitboxes_hit[static_cast<std::size_t>(n)] = hb.offset;
        sps.num_bsp_hitboxes_hit = n + 1;
    }
    return true;
}
// Low gravity (quad flag 0x2) pulls at 41/100 of the kart's gravity, as it does for retail bots.
constexpr std::int32_t LOW_GRAVITY_NUM = 41;
constexpr std::int32_t LOW_GRAVITY_DEN = 100;

// Column j of m dotted with v, as a 4.12 product: v in the matrix's frame.
std::int32_t column_dot(const math::Matrix& m, std::size_t j, std::int64_t x, std::int64_t y, std::int64_t z) {
    return static_cast<std::int32_t>((m.m[0][j] * x + m.m[1][j] * y + m.m[2][j] * z) >> 12);
}
// Row i of m times the kart-frame vector (side, up, forward): back to level space.
std::int32_t row_dot(const math::Matrix& m, std::size_t i, std::int64_t s, std::int64_t u, std::int64_t f) {
    return static_cast<std::int32_t>((m.m[i][0] * s + m.m[i][1] * u + m.m[i][2] * f) >> 12);
}

const loader::level::QuadBlock* quad_under(const Driver& d, const loader::level::Level& level) {
    if (!d.under_driver || *d.under_driver >= level.quad_blocks.size()) return nullptr;
    return &level.quad_blocks[*d.under_driver];
}

struct KartFrame {
    std::int32_t side = 0;
    std::int32_t up = 0;
    std::int32_t forward = 0;
};

// 10. The speeds in the kart's frame: its speed along its pitch, gravity and the slope.
KartFrame linear_step(Driver& d, const loader::level::Level& level, const FrameContext& ctx) {
    const Stats& st = d.stats;
    const math::Matrix& m = d.matrix_moving_dir;
    d.speed = static_cast<std::int16_t>(std::min<std::int32_t>(d.speed, MAX_SPEED));
    d.origin_to_center = {row_dot(m, 0, 0, 25, 0), row_dot(m, 1, 0, 25, 0), row_dot(m, 2, 0, 25, 0)};

    // Last frame's velocity, rebuilt in level space from its length and its two angles (the
    // direction of motion, which a slide, a push or reversing turns away from the heading), then
    // seen in the kart's frame.
    const auto [ps, pc] = math::sin_cos(d.axis_rotation_y);
    const auto [ms, mc] = math::sin_cos(d.axis_rotation_x);
    const std::int32_t level_y = shr(d.speed * static_cast<std::int32_t>(ps), 12);
    const std::int32_t flat = shr(d.speed * static_cast<std::int32_t>(pc), 12);
    const std::int32_t level_x = shr(flat * static_cast<std::int32_t>(ms), 12);
    const std::int32_t level_z = shr(flat * static_cast<std::int32_t>(mc), 12);
    KartFrame k;
    k.side = column_dot(m, 0, level_x, level_y, level_z);
    k.up = column_dot(m, 1, level_x, level_y, level_z);
    k.forward = column_dot(m, 2, level_x, level_y, level_z);
    const bool mud = d.terrain_meta1 == TERRAIN_MUD;

    std::int32_t gravity = st.gravity;
    const loader::level::QuadBlock* under = quad_under(d, level);
    if (under && (under->flags & QUAD_LOW_GRAVITY) != 0) gravity = gravity * LOW_GRAVITY_NUM / LOW_GRAVITY_DEN;
    const std::int32_t fall = shr(-gravity * ctx.elapsed, 5);
    // Gravity along the level's vertical, seen in the kart's frame.
    std::int32_t slope_side = column_dot(m, 0, 0, fall, 0);
    std::int32_t slope_forward = column_dot(m, 2, 0, fall, 0);
    const std::int32_t down = column_dot(m, 1, 0, fall, 0);
    if (slope_forward != 0 && d.forward_accel_impulse != 0 && (slope_forward < 0) != (d.forward_accel_impulse < 0)) {
        slope_forward = 0;
    }
    const bool opposed = d.base_speed != 0 && d.speed_approx != 0 && (d.base_speed < 0) != (d.speed_approx < 0);
    if ((d.actions_flag_set & ACTION_NO_TARGET) != 0 || opposed) {
        slope_forward = 0;
        slope_side = 0;
    }
    k.side += slope_side;
    k.forward += slope_forward;
    k.up += down;

    const std::int32_t terminal = mud && k.up < 0 ? 256 : st.terminal_velocity;
    k.up = std::clamp(k.up, -terminal, terminal);
    if (mud && d.pos_curr.y < -4096 && k.up < 0) k.up = 0;

    const std::int32_t lo = d.fire_speed - st.slope_forward_speed_bonus / 2;
    const std::int32_t hi = d.fire_speed + st.slope_forward_speed_bonus;
    const std::int32_t before = k.forward - slope_forward;
    if (before >= lo && before <= hi) k.forward = std::clamp(k.forward, lo, hi);
    k.side = std::clamp<std::int32_t>(k.side, -st.side_speed_clamp, st.side_speed_clamp);
    if (d.kart_state == KART_EATEN) {
        k.side = 0;
        k.forward = 0;
    }
    return k;
}

// 11. Friction on the forward and side speeds.
void friction_step(Driver& d, KartFrame& k, const FrameContext& ctx, SoundQueue& sounds) {
    const Stats& st = d.stats;
    const Terrain& ground = terrain(d.terrain_meta1);
    const bool was_on_ground = (d.actions_flag_set_prev_frame & ACTION_ON_GROUND) != 0;
    const bool tumbling = d.phys_state == PhysState::Tumble;
    const bool over_terrain_speed = slows(ground) && iabs(d.speed) > d.terrain_scaled_base_speed;
    if (!was_on_ground && !tumbling && !over_terrain_speed) return;

    const std::uint32_t flags = d.actions_flag_set;
    const bool clouded = d.rain_cloud_effect == 5;
    std::int32_t s = 0;
    std::int32_t f = 0;
    if ((flags & ACTION_NO_TARGET) != 0) {
        s = f = clouded ? 16 * st.brake_friction : st.brake_friction;
        if (d.phys_state == PhysState::SpinFirst || d.phys_state == PhysState::SpinLast) s = f = s / 2;
        if (tumbling) s = f = s * 3 / 4;
        if (iabs(d.speed_approx) > SLOW_SPEED) d.actions_flag_set |= ACTION_BACK_SKID;
    } else if (d.base_speed != 0) {
        const bool against = k.forward != 0 && (k.forward < 0) != (d.base_speed < 0) && iabs(d.speed) > SLOW_SPEED;
        if (against) {
            s = st.pedal_friction_perpendicular;
            f = st.brake_friction;
        } else if (d.phys_state == PhysState::PowerSlide) {
            s = st.drift_curve;
            f = st.drift_friction;
        } else {
            s = st.pedal_friction_perpendicular;
            f = st.pedal_friction_forward;
            if (iabs(d.speed) > SLOW_SPEED && iabs(d.speed) < iabs(d.base_speed) / 2) d.actions_flag_set |= ACTION_BACK_SKID;
        }
    } else {
        s = clouded ? 16 * st.brake_friction : st.no_pedal_friction_perpendicular;
        f = clouded ? 16 * st.brake_friction : st.no_pedal_friction_forward;
    }
    s = shr(s * ctx.elapsed, 5);
    f = shr(f * ctx.elapsed, 5);
    if (ground.friction != 256) {
        s = shr(s * ground.friction, 8);
        f = shr(f * ground.friction, 8);
    }
    if (d.terrain_friction_timer > 0) {
        s = std::max(s + shr(s * st.terrain_friction_boost, 8), 0);
        d.terrain_friction_timer = static_cast<std::int16_t>(std::max(d.terrain_friction_timer - ctx.elapsed, 0));
    } else if (d.terrain_friction_timer < 0) {
        // Just off the ice: the side speed is caught at once, and the kart shudders.
        if (d.terrain_friction_timer == -320) s = iabs(k.side) / 2;
        else s = std::max(s + shr(s * st.terrain_friction_boost, 8), 0);
        if (k.side != 0) {
            sounds.push_back(SoundCommand::feedback_motors(d.driver_id, 0x04, 0x7F));
            sounds.push_back(SoundCommand::feedback_pulse(d.driver_id, 4));
            d.actions_flag_set |= ACTION_ALL_SKID;
        }
        d.terrain_friction_timer = static_cast<std::int16_t>(std::min(d.terrain_friction_timer + ctx.elapsed, 0));
    }
    if (d.terrain_meta1 == TERRAIN_MUD && !masked(d)) {
        s = std::max(s, iabs(shr(k.side, 3)));
        const std::int32_t v = k.forward;
        const std::int32_t g = d.base_speed;
        if (v != 0 && g != 0 && (v < 0) != (g < 0)) f = std::max(f, iabs(shr(v, 1)));
        else if ((v >= 0 && v > g) || (v <= 0 && v < g)) f = std::max(f, shr(iabs(g - v), 1));
    }
    if (d.terrain_meta1 == TERRAIN_SIDESLIP) s = std::max(f, shr(3 * s, 2));
    k.forward = approach(k.forward, 0, f);
    k.side = approach(k.side, 0, s);
}

// 12. Back to level space, and the V-shift count of forward/backward changes.
void new_velocity(Driver& d, const KartFrame& k, std::int32_t forward_before) {
    const math::Matrix& m = d.matrix_moving_dir;
    d.velocity = {wadd(row_dot(m, 0, k.side, k.up, k.forward), static_cast<std::int32_t>(d.accel.x)),
                  wadd(row_dot(m, 1, k.side, k.up, k.forward), static_cast<std::int32_t>(d.accel.y)),
                  wadd(row_dot(m, 2, k.side, k.up, k.forward), static_cast<std::int32_t>(d.accel.z))};
    const std::int32_t a = forward_before;
    const std::int32_t b = k.forward;
    if ((a < 0 && b > 0) || (a >= 0 && b < 0) || (a == 0 && b != 0)) {
        if (d.v_shift_window_timer > 0) d.v_shift_count = static_cast<std::int16_t>(d.v_shift_count + 1);
        d.v_shift_window_timer = 640;
    }
    if (d.bool_first_frame_since_rev_engine != 0 && b != 0) {
        d.forward_dir = b < 0 ? -1 : 1;
        d.bool_first_frame_since_rev_engine = 0;
    } else if ((d.actions_flag_set & ACTION_IN_HOP) == 0) {
        if (b < 0) d.forward_dir = -1;
        else if (a <= 0) d.forward_dir = 1;
    }
}

// The separation margin of a touched object: wider each time it is touched again in this call.
std::int32_t touch_margin(coll::Scratchpad& sps, std::optional<std::uint32_t> quad, std::int32_t id) {
    const std::int32_t count = std::clamp<std::int32_t>(sps.num_scrub_triangles, 0, static_cast<std::int32_t>(sps.scrub_triangles.size()));
    for (std::int32_t i = 0; i < count; ++i) {
        coll::ScrubTriangle& t = sps.scrub_triangles[static_cast<std::size_t>(i)];
        if (t.quad == quad && t.triangle_id == id) {
            if (t.scrub_depth <= TOUCH_COUNTER_MAX) t.scrub_depth += TOUCH_COUNTER_STEP;
            return t.scrub_depth + FIRST_TOUCH_MARGIN;
        }
    }
    if (count < static_cast<std::int32_t>(sps.scrub_triangles.size())) {
        sps.scrub_triangles[static_cast<std::size_t>(count)] = {quad, id, 0};
        sps.num_scrub_triangles = count + 1;
    }
    return FIRST_TOUCH_MARGIN;
}

// One walk of the level for the sphere moving from `start` to `end` (level units).
void sphere_search(coll::Collision& collision, const loader::level::Level& level, math::SVec3 start, math::SVec3 end) {
    coll::Scratchpad& sps = collision.sps;
    // The moving test runs from the destination back toward the start.
    sps.input1.pos = end;
    sps.input1.hit_radius = KART_SPHERE_RADIUS;
    sps.input1.hit_radius_squared = KART_SPHERE_RADIUS * KART_SPHERE_RADIUS;
    sps.quad_block_coll.pos = start;
    sps.quad_block_coll.hit_pos = start;
    sps.quad_block_coll.hit_radius = KART_SPHERE_RADIUS;
    sps.quad_block_coll.hit_radius_squared = KART_SPHERE_RADIUS * KART_SPHERE_RADIUS;
    sps.hit_fraction = 4096;
    sps.num_triangles_tested = 0;
    sps.did_touch_quadblock = 0;
    sps.did_touch_hitbox = 0;
    sps.bsp_hitbox.reset();
    auto lo = [](std::int16_t a, std::int16_t b) { return static_cast<std::int16_t>(std::min(a, b) - KART_SPHERE_RADIUS); };
    auto hi = [](std::int16_t a, std::int16_t b) { return static_cast<std::int16_t>(std::max(a, b) + KART_SPHERE_RADIUS); };
    sps.bbox.min = {lo(start.x, end.x), lo(start.y, end.y), lo(start.z, end.z)};
    sps.bbox.max = {hi(start.x, end.x), hi(start.y, end.y), hi(start.z, end.z)};
    coll::walk_leaves(level, sps.bbox, [&](const loader::level::BspNode& node, const loader::level::BspLeaf& leaf) {
        if (node.flags & loader::level::BSP_LEAF_SETS_STEP_FLAG) sps.collision.step_flags |= coll::STEP_MARKED_LEAF;
        for (std::uint64_t q = leaf.quads.first; q < leaf.quads.end; ++q) {
            coll::test_quad_block(collision, level, static_cast<std::uint32_t>(q), true);
        }
        if ((sps.quad_block_coll.search_flags & coll::SEARCH_HITBOXES) && !leaf.hitboxes.empty()) {
            // The hitbox test measures its fraction along hit_pos - pos: give it the kart's own
            // motion (start to end, or to the quad hit that already shortened it), and keep the
            // quad hit's point when no hitbox is nearer.
            const math::SVec3 quad_point = sps.quad_block_coll.hit_pos;
            const std::int16_t touched = sps.did_touch_hitbox;
            if (sps.hit_fraction >= 4096) sps.quad_block_coll.hit_pos = end;
            coll::test_bsp_hitboxes(collision, level, leaf);
            if (sps.did_touch_hitbox == touched) sps.quad_block_coll.hit_pos = quad_point;
        }
    });
}

}  // namespace

bool motion_step(Driver& d, coll::Collision& collision, const loader::level::Level& level, const FrameContext& ctx,
                 SoundQueue& sounds) {
    // A V-shift compares the forward speed after friction with last frame's ground speed:
    // friction alone never changes the sign.
    const std::int32_t forward_before = d.speed_approx;
    KartFrame k = linear_step(d, level, ctx);
    friction_step(d, k, ctx, sounds);
    new_velocity(d, k, forward_before);

    // 13. The movement, in passes that stop at each hit.
    coll::Scratchpad& sps = collision.sps;
    prepare_collision(collision);  // the ground probe leaves its own filters behind
    sps.num_scrub_triangles = 0;
    // The instances passed through are passed for this movement only.
    sps.num_bsp_hitboxes_hit = 0;
    sps.bsp_hitboxes_hit.fill(std::nullopt);
    sps.reset_only_40 = 0;
    sps.collision.step_flags = 0;
    d.collision_flags = 0;
    d.curr_block_touching.reset();
    std::int32_t remaining = 4096;
    for (std::size_t pass = 0; pass < MAX_PASSES && remaining >= MIN_REMAINING; ++pass) {
        auto part = [&](std::int32_t v) { return shr(util::wmul(shr(util::wmul(v, ctx.elapsed), 5), remaining), 12); };
        const math::Vec3 motion{part(d.velocity.x), part(d.velocity.y), part(d.velocity.z)};
        // The sphere sits at the kart's centre, above its origin.
        const math::Vec3 centre{wadd(d.pos_curr.x, d.origin_to_center.x * 256), wadd(d.pos_curr.y, d.origin_to_center.y * 256),
                                wadd(d.pos_curr.z, d.origin_to_center.z * 256)};
        const math::Vec3 end{wadd(centre.x, motion.x), wadd(centre.y, motion.y), wadd(centre.z, motion.z)};
        sphere_search(collision, level, level_units(centre), level_units(end));
        const bool hit = sps.did_touch_quadblock != 0 || (sps.did_touch_hitbox != 0 && sps.bsp_hitbox);
        const std::int32_t fraction = hit ? std::clamp(sps.hit_fraction, 0, 4096) : 4096;
        d.pos_curr = {wadd(d.pos_curr.x, shr(util::wmul(motion.x, fraction), 12)),
                      wadd(d.pos_curr.y, shr(util::wmul(motion.y, fraction), 12)),
                      wadd(d.pos_curr.z, shr(util::wmul(motion.z, fraction), 12))};
        if (!hit) break;

        const SurfaceKind* kind = &SURFACE_KINDS[SURFACE_SOLID];
        std::int32_t margin = FIRST_TOUCH_MARGIN;
        if (sps.did_touch_quadblock != 0 && sps.hit.quad) {
            const loader::level::QuadBlock& q = level.quad_blocks.at(*sps.hit.quad);
            d.collision_flags |= 0x2;
            if (q.flags & QUAD_KILL_PLANE) d.collision_flags |= 0x1;
            if (q.flags & QUAD_GROUND) {
                d.curr_block_touching = sps.hit.quad;
                d.normal_vec_up = sps.hit.plane.normal;
                d.axis_angle1_normal_vec = sps.hit.plane.normal;
                d.collision_flags |= 0x8;
                kind = &SURFACE_KINDS[SURFACE_ROAD];
            } else {
                kind = &SURFACE_KINDS[(q.flags & QUAD_REFLECT1) ? SURFACE_NO_SCRUB : SURFACE_SOLID];
            }
            d.sps_hit_pos = sps.hit.hit_pos;
            d.sps_normal_vec = sps.hit.plane.normal;
            margin = touch_margin(sps, sps.hit.quad, sps.hit.triangle_id);
        } else if (sps.bsp_hitbox) {
            const coll::HitboxHit hb = *sps.bsp_hitbox;
            if ((hb.flag & HITBOX_INSTANCE) && hb.instance) {
                if (passes_instance(d, sps, hb, ctx)) {
                    // The part moved up to the touch is spent; the rest goes on past the instance.
                    remaining -= shr(fraction * remaining, 12);
                    continue;
                }
                kind = &SURFACE_KINDS[hb.class_ < SURFACE_KINDS.size() ? std::size_t{hb.class_} : std::size_t{SURFACE_SOLID}];
            }
            // Other hitboxes answer as solid walls.
            const std::uint64_t id = hb.instance.value_or(0xFFFFFFFFu);
            margin = touch_margin(sps, std::nullopt, static_cast<std::int32_t>(id));
        }
        sps.input1.scrub_depth = static_cast<std::int16_t>(margin);
        if (surface_response(d, collision, level, *kind, sounds) == SurfaceResult::Slammed) {
            d.step_flag_set = sps.collision.step_flags;
            return false;
        }
        remaining -= shr(fraction * remaining, 12);
    }
    d.step_flag_set = sps.collision.step_flags;
    return true;
}

}  // namespace vehicle
