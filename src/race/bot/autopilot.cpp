/*
 * Drives a kart along a level's bot path: one entry point yields a pad for the tick, the other
 * bends the velocity of an airborne kart towards its landing. Both work on the kart's NavState,
 * where lane, frame and the stuck counters carry over from call to call. A pad call first settles
 * lane and frame, then the stuck state, and only then picks a target and turns the angle to it
 * into steering. Angles count 4096 to a full turn; positions carry 8 fraction bits, while lane
 * frames are in whole units.
 */
#include <algorithm>

#include "math/fixed.hpp"
#include "race/bot/drive.hpp"
#include "race/bot/path.hpp"
#include "util/int.hpp"

namespace race::bot {

namespace {

using vehicle::Driver;

constexpr std::int64_t STRAYED2 = 90001;    // 300 units off the lane, squared, plus one
constexpr std::int64_t LEFT_LANE2 = 22501;  // 150 units, squared, plus one
// Slow calls count from 0, so the 30th in a row, which finds 29, starts the backing out.
constexpr std::uint16_t STUCK_FRAMES = 29;
constexpr std::uint16_t BACK_OUT_FRAMES = 30;
constexpr std::int32_t SLOW = 512;
constexpr std::int32_t CLOSE = 256;  // 1/256 units: a target this near gives no error
constexpr std::int32_t AIR_LOOK_BACK = 64;

// Brings an angle difference into -2048..2047, the shorter way round: 3000 becomes -1096. Exactly
// half a turn comes out as -2048.
std::int32_t wrap12(std::int32_t a) { return ((a + 2048) & 0xFFF) - 2048; }

std::int32_t iabs32(std::int32_t v) { return v < 0 ? -v : v; }

// The angle from `from` to `to` (both with 8 fraction bits), none when they are within a unit.
std::optional<std::int32_t> angle_to(const math::Vec3& from, std::int64_t tx, std::int64_t tz) {
    const std::int64_t dx = tx - from.x, dz = tz - from.z;
    if (dx > -CLOSE && dx < CLOSE && dz > -CLOSE && dz < CLOSE) return std::nullopt;
    return math::ratan2(static_cast<std::int32_t>(dx >> 8), static_cast<std::int32_t>(dz >> 8));
}

// The cursor's frame has 16 bits; a larger number is held at 65535 rather than wrapping to an
// unrelated frame.
NavCursor cursor_of(std::uint32_t frame) { return {static_cast<std::uint16_t>(std::min<std::uint32_t>(frame, 0xFFFF)), 0}; }

// Distance grows with speed, capped by the kart's own class stat: speed 5120 with a stat of 4096
// counts as 16, so look_speed 10 and look_base 100 give 260.
std::int32_t look_ahead(const Driver& d, const NavState& nav) {
    const std::int32_t speed = std::min<std::int32_t>(iabs32(d.speed_approx), d.stats.speed_class_stat);
    return util::shr(speed, 8) * nav.look_speed + nav.look_base;
}

// Lane keeping on the ground: the frame on the lane, a change of lane when the kart has strayed,
// and undoing a change that does not bring it nearer.
void keep_lane(KartSim& k, const loader::level::Level& level) {
    NavState& nav = k.nav;
    const Driver& d = k.driver;
    const Point point = point_of(d.pos_curr);
    Frames frames = level.nav_paths[nav.lane].frames;
    NavCursor c = cursor_of(nav.frame);
    track_frame(c, frames, d.pos_curr);
    nav.frame = c.frame;
    if (nav.mode == NAV_FOLLOW_LANE) {
        const std::int64_t own = segment_distance(nav.frame % frames.size(), frames, point);
        // Exactly 300 units (90000) still counts as on the lane.
        if (own < STRAYED2) return;
        std::optional<LaneHit> best;
        for (std::uint8_t lane = 0; lane < 3; ++lane) {
            if (lane == nav.lane || level.nav_paths[lane].frames.size() < 2) continue;
            // The strict comparison lets the lower lane number win a tie.
            const LaneHit hit = nearest_frame_in_lane(level.nav_paths, lane, d.pos_curr, point);
            if (!best || hit.distance2 < best->distance2) best = hit;
        }
        // The distances are squared, so the factor 4 asks for a lane at most half as far away: 400
        // units off needs one within 200. This margin keeps the kart from flipping between lanes
        // about equally near.
        if (best && own >= 4 * best->distance2) {
            nav.mode = NAV_CHANGE_LANE;
            nav.prev_lane = nav.lane;
            nav.prev_frame = nav.frame;
            nav.lane = best->lane;
            nav.frame = best->cursor.frame;
        }
    } else if (nav.mode == NAV_CHANGE_LANE) {
        Frames prev = level.nav_paths[nav.prev_lane % 3].frames;
        if (prev.size() < 2) return;
        NavCursor pc = cursor_of(nav.prev_frame);
        // The old lane's frame is tracked during the change too, so that giving up resumes beside
        // the kart and not where it left.
        track_frame(pc, prev, d.pos_curr);
        const std::int64_t from = segment_distance(pc.frame, prev, point);
        const std::int64_t to = segment_distance(nav.frame % frames.size(), frames, point);
        // The change stands only while the old lane is over 150 units away and the new one
        // strictly nearer; otherwise the old lane returns.
        if (from >= LEFT_LANE2 && to < from) {
            nav.prev_frame = pc.frame;
        } else {
            nav.lane = nav.prev_lane;
            nav.frame = pc.frame;
            nav.mode = NAV_FOLLOW_LANE;
        }
    }
}

// The target ahead on the lane at distance `dist`, or on the far side of a gap within it.
struct Target {
    std::int64_t x = 0, z = 0;  // 8 fraction bits
    bool gap = false;
};
// Walks frame by frame from the kart, adding up distance, until a gap begins or `dist` is used up.
// Without a gap, or with a negative `dist`, the projection on the path decides.
Target target_at(const KartSim& k, Frames frames, std::int64_t dist) {
    const Driver& d = k.driver;
    const std::size_t n = frames.size();
    if (k.nav.gap_enabled && dist >= 0) {
        const Point point = point_of(d.pos_curr);
        std::size_t c = k.nav.frame % n;
        std::int64_t walked = 0;
        for (std::size_t step = 0; step < n && walked <= dist; ++step) {
            const Split s = split_ahead(frames, c);
            if (s.gap) {
                const auto& a = frames[c].pos;
                const auto& l = frames[s.landing].pos;
                const std::int64_t dx = l.x - a.x, dz = l.z - a.z;
                const std::int64_t len = math::isqrt64(dx * dx + dz * dz);
                std::int64_t x = a.x, z = a.z;
                if (len != 0) {
                    // What is left of the distance is laid out from the take-off frame towards the
                    // landing and stops there: `dist` 500 with 300 walked and a 400 wide gap aims
                    // halfway across.
                    const std::int64_t m = std::min(dist - walked, len);
                    x += m * dx / len;
                    z += m * dz / len;
                }
                return {x * 256, z * 256, true};
            }
            const std::size_t next = next_frame(c, n);
            const auto& to = frames[next].pos;
            // The first stretch starts at the kart itself, which is usually between frames.
            if (step == 0) {
                const std::int64_t dx = to.x - point.x, dz = to.z - point.z;
                walked = math::isqrt64(dx * dx + dz * dz);
            } else {
                const auto& from = frames[c].pos;
                const std::int64_t dx = to.x - from.x, dz = to.z - from.z;
                walked += math::isqrt64(dx * dx + dz * dz);
            }
            c = next;
        }
    }
    const Projection p = project_on_path(k.nav.frame, frames, d.pos_curr, static_cast<std::int32_t>(dist));
    return {p.point.x, p.point.z, false};
}

}  // namespace

// Needs a lane below 3. A lane of fewer than two frames has no direction to follow, so the kart
// just accelerates; this test also comes before the frame counts are used as divisors.
Pad autopilot_input(KartSim& k, const loader::level::Level& level, bool started) {
    NavState& nav = k.nav;
    const Driver& d = k.driver;
    util::check(nav.lane < 3, "bot path index out of range");
    if (level.nav_paths[nav.lane].frames.size() < 2) return make_pad(PAD_GAS);
    if (vehicle::on_ground(d)) {
        keep_lane(k, level);
    } else {
        const Frames frames = level.nav_paths[nav.lane].frames;
        if (nav.frame < frames.size()) {
            NavCursor c = cursor_of(nav.frame);
            advance_to_passed(c, frames, point_of(d.pos_curr));
            nav.frame = c.frame;
        }
    }
    // Fetched anew because keep_lane may have switched nav.lane.
    const Frames frames = level.nav_paths[nav.lane].frames;
    const std::size_t n = frames.size();
    const bool curved = nav.steer_curve != 0;

    bool back_out = false;
    if (nav.stuck_timer != 0) {
        // The timer starts at 30 on the triggering call, which already backs out; 29 more follow,
        // and the call that finds 1 drives forward again.
        back_out = nav.stuck_timer != 1;
        nav.stuck_timer -= 1;
    } else if (!started || iabs32(d.speed_approx) >= SLOW || d.kart_state != 0) {
        nav.stuck = 0;
    } else {
        const std::uint16_t old = nav.stuck;
        if (nav.stuck < 0xFFFF) nav.stuck += 1;
        if (old >= STUCK_FRAMES && old < 0xFFFF) {
            nav.stuck = 0;
            nav.stuck_timer = BACK_OUT_FRAMES;
            back_out = true;
        }
    }

    const std::int32_t look = look_ahead(d, nav);
    if (back_out) {
        const Projection t = project_on_path(nav.frame, frames, d.pos_curr, look);
        const auto a = angle_to(d.pos_curr, t.point.x, t.point.z);
        // The error is negated for backing out: a target at 300 with the kart facing 100 gives
        // -200.
        const std::int32_t e = a ? -wrap12(*a - d.angle) : 0;
        return make_pad(PAD_BRAKE, steer_amount(e, 16, nav.steer_full, curved));
    }
    if (vehicle::on_ground(d)) {
        const std::int32_t s = util::shr(iabs32(d.speed_approx), 8);
        // Steering is judged from where the kart will be after predict_frames, in heading and
        // position, not from where it is now.
        std::int32_t h = d.angle;
        if (d.kart_state == 0) h += util::shr(nav.predict_frames * d.amp_turn_state, 8);
        const math::Vec3 q{d.pos_curr.x + nav.predict_frames * d.velocity.x, d.pos_curr.y,
                           d.pos_curr.z + nav.predict_frames * d.velocity.z};
        auto error_at = [&](std::int64_t dist, bool& gap) {
            const Target t = target_at(k, frames, dist);
            gap = gap || t.gap;
            const auto a = angle_to(q, t.x, t.z);
            return a ? wrap12(*a - h) : 0;
        };
        bool gap = false;
        // The target distance is measured from the present position, so the predicted travel is
        // added; otherwise it would eat up the look-ahead.
        std::int32_t e = error_at(look + std::int64_t{nav.predict_frames} * s, gap);
        if (nav.blend_weight != 0) {
            bool unused = false;
            const std::int32_t e2 = error_at(look + std::int64_t{nav.predict_frames + nav.blend_gain} * s, unused);
            // Weighted mean of the two errors in 256ths: weight 64 with errors 100 and 300 gives
            // (300 * 64 + 100 * 192) >> 8 = 150. The farther sample's gap is ignored, so it cannot
            // select gap steering.
            e = util::shr(e2 * nav.blend_weight - e * (nav.blend_weight - 256), 8);
        }
        const std::uint8_t steer = gap && nav.gap_steer_full >= 1 ? steer_amount(e, 0, nav.gap_steer_full, curved)
                                                                  : steer_amount(e, 16, nav.steer_full, curved);
        return make_pad(PAD_GAS, steer);
    }
    std::uint32_t buttons = PAD_GAS;
    // A hop is still possible just after leaving the ground, while the coyote timer runs; it is
    // pressed if the current frame or one of the next four marks a gap or jump.
    if (nav.jump_enabled == 1 && d.kart_state == 0 && d.jump_coyote_timer_ms >= 1 && d.jump_cooldown_ms == 0) {
        for (std::size_t i = 0; i <= 4; ++i) {
            const auto& f = frames[(nav.frame + i) % n];
            if ((f.special_bits & NAV_SPECIAL_GAP) || (f.flags & NAV_JUMP)) {
                buttons |= PAD_HOP;
                break;
            }
        }
    }
    // In the air the nose is steered towards the direction of travel, not the lane; without
    // horizontal motion there is no error.
    std::int32_t e = 0;
    if (d.velocity.x != 0 || d.velocity.z != 0) {
        e = wrap12(math::ratan2(util::shr(d.velocity.x, 4), util::shr(d.velocity.z, 4)) - d.angle);
    }
    return make_pad(buttons, steer_amount(e, 16, nav.steer_full, curved));
}

// Turns the horizontal velocity by at most air_turn per call and keeps its length up to rounding.
// Acts only off the ground, in kart_state 0 and with some horizontal speed.
void air_correction(KartSim& k, const loader::level::Level& level) {
    NavState& nav = k.nav;
    Driver& d = k.driver;
    if (nav.air_turn < 1 || nav.lane >= 3) return;
    const Frames frames = level.nav_paths[nav.lane].frames;
    const std::size_t n = frames.size();
    if (n < 2 || vehicle::on_ground(d) || d.kart_state != 0) return;
    const std::int64_t vx = d.velocity.x, vz = d.velocity.z;
    const std::int64_t v = math::isqrt64(vx * vx + vz * vz);
    if (v == 0) return;

    const std::size_t at = nav.frame % n;
    std::optional<std::size_t> landing;
    for (std::size_t i = 0; i <= 4 && !landing; ++i) {
        const Split s = split_ahead(frames, (at + i) % n);
        if (s.gap) landing = s.landing;
    }
    const auto back = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n) - 1, AIR_LOOK_BACK));
    for (std::size_t i = 1; i <= back && !landing; ++i) {
        const std::size_t s = (at + n - i % n) % n;
        const Split sp = split_ahead(frames, s);
        // A gap behind counts only if the kart is still short of its landing: with 100 frames,
        // take-off 98, landing 10 and the kart at 5, 7 < 12 holds across the lap's wrap.
        if (sp.gap && (at + n - s) % n < (sp.landing + n - s) % n) landing = sp.landing;
    }
    std::int64_t tx, tz;
    if (landing) {
        tx = std::int64_t{frames[*landing].pos.x} * 256;
        tz = std::int64_t{frames[*landing].pos.z} * 256;
    } else {
        const Point point = point_of(d.pos_curr);
        std::size_t c = at;
        // Moves a local cursor only; nav.frame stays as the pad call left it.
        for (std::size_t i = 0; i < 16; ++i) {
            const std::size_t next = next_frame(c, n);
            if (!frame_passed(frames, next, point).passed) break;
            c = next;
        }
        const Projection p = project_on_path(c, frames, d.pos_curr, look_ahead(d, nav));
        tx = p.point.x;
        tz = p.point.z;
    }
    const std::int32_t a = math::ratan2(d.velocity.x, d.velocity.z);
    const auto to = angle_to(d.pos_curr, tx, tz);
    const std::int32_t diff = to ? wrap12(*to - a) : 0;
    // A target more than a quarter turn off the flight direction is left alone.
    if (diff > 1024 || diff < -1024) return;
    const std::int32_t turned = a + std::clamp(diff, -nav.air_turn, nav.air_turn);
    const auto [sn, cs] = math::sin_cos(turned);
    d.velocity.x = static_cast<std::int32_t>((v * sn) >> 12);
    d.velocity.z = static_cast<std::int32_t>((v * cs) >> 12);
    d.axis_rotation_x = static_cast<std::int16_t>(turned & 0xFFF);
}

}  // namespace race::bot
