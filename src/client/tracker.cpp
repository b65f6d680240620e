/*
 * Drives the warning shown when a weapon is homing in on the viewed kart, and builds a frame mesh
 * from one image mirrored into four quads. For a new race frame, track_step refreshes the tracked
 * weapon's flags, picks the nearest weapon aimed at the kart, moves a countdown that indexes the
 * appearing or vanishing scale table, and fills the shown fields. Tracker carries the countdown
 * and the last weapon between calls, so frames must arrive in order.
 */
#include "client/tracker.hpp"

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/pose.hpp"

namespace client::tracker {

namespace {

// `q` is the squared distance that gives the gap, `p` the scaled track distance that hides a far
// zinglor, and `s` the squared distance by which the nearest candidate wins.
struct Candidate {
    std::uint32_t id = 0;
    std::uint16_t flags = 0;
    std::uint8_t kind = 0;
    std::uint32_t q = 0;
    std::int32_t p = 0;
    std::int32_t s = 0;
};

std::int32_t square_sum(std::int32_t dx, std::int32_t dz) {
    return util::wadd(util::wmul(dx, dx), util::wmul(dz, dz));
}

std::int32_t restart_distance(const loader::level::Level& level, std::uint64_t i) {
    return i < level.restart_points.size() ? std::int32_t{level.restart_points[i].w6} : 0;
}

}  // namespace

void track_step(Tracker& t, std::optional<std::uint32_t>& last_frame, const race::Race& race,
                std::uint32_t viewed_slot, const loader::level::Level& level) {
    const std::uint32_t frame = race.records.frame;
    // A repeated frame returns here, so calling more often than the race steps does not speed up
    // the countdown. A lower frame number drops the state left by the later frames.
    if (last_frame == frame) return;
    if (last_frame && *last_frame > frame) {
        t.tracked.reset();
        t.visible.reset();
        t.step = t.gap = t.weapon_flags = 0;
        t.appeared = false;
        t.kind = 0;
    }
    last_frame = frame;
    const auto& weapons = race.weapons;
    if (t.tracked) {
        bool found = false;
        for (const auto& pr : weapons.projectiles)
            if (pr.id == *t.tracked) {
                t.weapon_flags = pr.flags;
                found = true;
                break;
            }
        if (!found)
            for (const auto& z : weapons.zinglors)
                if (z.id == *t.tracked) {
                    t.weapon_flags = z.flags;
                    break;
                }
    }
    const vehicle::Driver& d = race.karts[viewed_slot].driver;
    const std::int32_t kx = d.pos_curr.x >> 8, kz = d.pos_curr.z >> 8;
    const vehicle::Pose pose = vehicle::anim_pose(d);
    const std::int32_t px = pose.pos[0], pz = pose.pos[2];
    std::optional<Candidate> chosen;
    const auto offer = [&](Candidate c, const weapon::I32x3& pos) {
        c.s = square_sum(util::wsub(px, pos[0]), util::wsub(pz, pos[2]));
        if (!chosen || c.s < chosen->s) chosen = c;
    };
    for (const auto& pr : weapons.projectiles) {
        if (pr.kind != weapon::ProjectileKind::Missile || pr.target != std::optional<std::uint64_t>(viewed_slot)) continue;
        const auto q = static_cast<std::uint32_t>(square_sum(util::wsub(kx, pr.pos[0]), util::wsub(kz, pr.pos[2])));
        offer({pr.id, pr.flags, 0, q, 0, 0}, pr.pos);
    }
    for (const auto& z : weapons.zinglors) {
        if (z.target != std::optional<std::uint64_t>(viewed_slot)) continue;
        std::int32_t diff = restart_distance(level, z.node_curr) - restart_distance(level, d.checkpoint_current_index);
        // A negative difference is wrapped by adding the value at restart point 0. With 100 for
        // the weapon, 900 for the kart and 5000 at point 0, -800 becomes 4200, then 33600 after
        // the multiplication by 8, which is over the 16000 limit below.
        if (diff < 0) diff += restart_distance(level, 0);
        offer({z.id, z.flags, 1, z.distance_to_target, util::wmul(diff, 8), 0}, z.pos);
    }
    if (!t.tracked && chosen) {
        t.tracked = chosen->id;
        t.weapon_flags = chosen->flags;
    }
    if (!t.tracked && !chosen && t.step == 0) {
        t.appeared = false;
        t.visible.reset();
        t.kind = 0;
        return;
    }
    // A warning that comes back while the vanishing animation is in its first steps would read
    // past the appearing table; it restarts the appearing animation instead.
    if (chosen && t.step > 7) t.step = 7;
    // Read before the step changes: a new warning shows entry 0 first, its step goes to 8 and at
    // once to 7, and the following frames play entries 7 down to 0.
    const auto scales = t.tracked ? APPEAR_SCALES[t.step] : VANISH_SCALES[t.step];
    if (!chosen) {
        if (t.step == 0) {
            // Vanishing starts at 11 and counts down to 0, after which the early return above
            // hides the warning. If the weapon's last known flags had 0x10 set, the step stays 0
            // and the animation is skipped.
            if ((t.weapon_flags & 0x10) == 0) t.step = 11;
        } else {
            --t.step;
        }
        t.tracked.reset();
        t.visible = true;
        t.flash = false;
    } else {
        const auto adopt = [&] {
            t.tracked = chosen->id;
            t.weapon_flags = chosen->flags;
        };
        if (!t.appeared) {
            if (t.step == 0) {
                t.appeared = true;
                t.step = 8;
            }
            adopt();
            --t.step;
        } else if (t.step == 0 && chosen->id != t.tracked) {
            t.appeared = true;
            t.step = 8;
            adopt();
            --t.step;
        } else {
            adopt();
            if (t.step != 0) --t.step;
        }
        t.kind = chosen->kind;
        t.visible = chosen->kind == 0 || chosen->p < 16000;
        // For q = 1000000 the root is 1000, the gap 40, and the flash comes on every 5th frame.
        // The limits 2525 and 5025 are where the gap passes 100 and 200.
        const std::uint32_t r = math::isqrt(chosen->q);
        t.gap = static_cast<std::uint16_t>(r / 25);
        const std::uint32_t n = r < 2525 ? 5 : (r < 5025 ? 10 : 30);
        t.flash = frame % n == 0;
    }
    t.scale_x = scales[0];
    t.scale_y = scales[1];
    t.shown_gap = t.gap;
    t.shown_kind = t.kind;
}

}  // namespace client::tracker

namespace client::hud {

std::vector<tracker::FrameVertex> mirrored_frame_mesh(std::uint32_t w, std::uint32_t h, std::int16_t sx16, std::int16_t sy16) {
    const std::int32_t sx = sx16, sy = sy16;
    const auto wi = static_cast<std::int32_t>(w), hi = static_cast<std::int32_t>(h);
    // A scale of 4096 is 1.0. A 32 by 30 image at that scale spans -32 to 0 and -30 to 0, and its
    // mirrored copies run from 31 to -1 and from 29 to -1, overlapping the first by one unit at
    // the seam.
    const std::int32_t left = -(sx >> 7), top = -((15 * sy) >> 11);
    const std::int32_t sw = util::wmul(wi, sx) >> 12, sh = util::wmul(hi, sy) >> 12;
    const std::int32_t right = left + sw, bottom = top + sh, ox = sx >> 12, oy = sy >> 12;
    const std::int32_t x2a = right - ox, x2b = left + 2 * sw - ox, y2a = bottom - oy, y2b = top + 2 * sh - oy;
    std::vector<tracker::FrameVertex> out;
    out.reserve(24);
    // Passing x0 greater than x1 mirrors the image, as u stays 0 at x0. A quad mirrored on one
    // axis also has reversed winding, which matters if back faces are culled.
    const auto quad = [&](std::int32_t x0, std::int32_t x1, std::int32_t y0, std::int32_t y1) {
        out.push_back({x0, y0, 0, 0});
        out.push_back({x1, y0, 1, 0});
        out.push_back({x0, y1, 0, 1});
        out.push_back({x1, y0, 1, 0});
        out.push_back({x1, y1, 1, 1});
        out.push_back({x0, y1, 0, 1});
    };
    quad(left, right, top, bottom);
    quad(x2b, x2a, top, bottom);
    quad(left, right, y2b, y2a);
    quad(x2b, x2a, y2b, y2a);
    return out;
}

}  // namespace client::hud
