/*
 * Places karts on closed lanes of nav frames and answers where they are, where the lane leads and
 * how to steer. A cursor names the last frame passed; track_frame first moves it locally with
 * advance_to_passed and searches wider only when that fails or the kart is too far off. Projection
 * and progress share one horizontal segment length, while the distance to a segment also counts
 * height. Frame indices wrap from the last frame to the first. The arithmetic is integer
 * throughout, with products taken before divisions to keep precision.
 */
#include "race/bot/path.hpp"

#include <algorithm>
#include <limits>

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"

namespace race::bot {

namespace {

// A kart this close to its segment (1500 units, squared, plus one) keeps its cursor.
constexpr std::int64_t KEEP_DISTANCE2 = 2'250'001;
constexpr std::size_t LOOK_FRAMES = 16;
constexpr std::int64_t WINDOW_HALF = 48;
constexpr std::size_t WINDOW_FRAMES = 2 * WINDOW_HALF + 1;
// Frames of a gap's edge lie within 255 units of its start.
constexpr std::int64_t GAP_EDGE2 = 65535;

Point at(const NavFrame& f) { return {f.pos.x, f.pos.y, f.pos.z}; }

// The remainder of a negative number is negative in C++, so m is added before the second one: with
// n = 10, -1 becomes 9.
std::size_t wrap(std::int64_t i, std::size_t n) {
    const auto m = static_cast<std::int64_t>(n);
    return static_cast<std::size_t>(((i % m) + m) % m);
}

std::int64_t distance2(Point a, Point b) {
    const std::int64_t dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return dx * dx + dy * dy + dz * dz;
}

std::int64_t distance2_xz(Point a, Point b) {
    const std::int64_t dx = a.x - b.x, dz = a.z - b.z;
    return dx * dx + dz * dz;
}

// The scaled (4096) unit vector of d; zero for a zero vector.
Point unit(Point d) {
    const std::int64_t l2 = d.x * d.x + d.y * d.y + d.z * d.z;
    if (l2 == 0) return {};
    // l2 is at least 1 here, so the root is too and the divisions below are defined.
    const std::int64_t len = math::isqrt64(l2);
    return {d.x * 4096 / len, d.y * 4096 / len, d.z * 4096 / len};
}

// Cursors store 16 bits, so a lane's frame indices must stay below 65536.
std::uint16_t cursor_frame(std::size_t i) { return static_cast<std::uint16_t>(i); }

// The kart's projection onto segment i: clamped to [0, L], with L the segment's horizontal length.
struct SegmentFrame {
    // `d` keeps the height difference although `length` is horizontal, so a point moved along the
    // segment climbs in proportion to its horizontal travel.
    Point a, d;
    std::int64_t length = 0;
};
SegmentFrame segment_at(Frames frames, std::size_t i) {
    const Point a = at(frames[i]), b = at(frames[next_frame(i, frames.size())]);
    const Point d{b.x - a.x, b.y - a.y, b.z - a.z};
    return {a, d, math::isqrt64(d.x * d.x + d.z * d.z)};
}
// The dot product over the length gives level units. With d = (300, 400) in x and z, length 500
// and a kart at (150, 200) from the start, it is 125000 / 500 = 250. The zero test guards the
// division on vertical segments.
std::int64_t along(const SegmentFrame& s, std::int64_t x, std::int64_t z) {
    if (s.d.x * s.d.x + s.d.z * s.d.z == 0) return 0;
    const std::int64_t t = ((x - s.a.x) * s.d.x + (z - s.a.z) * s.d.z) / s.length;
    return std::clamp<std::int64_t>(t, 0, s.length);
}

// The cursor of a kart found anew on a lane of at least two frames.
NavCursor found_on(Frames frames, Point point) {
    // The nearest frame may still lie ahead of the kart, so the cursor is then moved to the last
    // frame really passed.
    NavCursor c{cursor_frame(nearest_frame(frames, point)), 0};
    advance_to_passed(c, frames, point);
    c.searches = 0;
    return c;
}

}  // namespace

Point point_of(const math::Vec3& p) {
    return {util::shr(p.x, 8), util::shr(p.y, 8), util::shr(p.z, 8)};
}

std::size_t next_frame(std::size_t i, std::size_t n) { return i + 1 == n ? 0 : i + 1; }

// The sum of the unit vectors into and out of the frame is the normal of a plane through it, so a
// corner is split evenly however long its two segments are. For a lane turning from +x to +z the
// sum is (4096, 4096); a point 10 short in x and 20 on in z gives 40960 and has passed.
Passed frame_passed(Frames frames, std::size_t n, Point point) {
    const std::size_t count = frames.size();
    util::check(n < count, "nav frame index out of range");
    const Point cur = at(frames[n]), prev = at(frames[(n + count - 1) % count]),
                next = at(frames[next_frame(n, count)]);
    const Point u1 = unit({cur.x - prev.x, cur.y - prev.y, cur.z - prev.z});
    const Point u2 = unit({next.x - cur.x, next.y - cur.y, next.z - cur.z});
    const Point s{u1.x + u2.x, u1.y + u2.y, u1.z + u2.z};
    std::int64_t dot = (point.x - cur.x) * s.x + (point.z - cur.z) * s.z;
    // A vertical lane (a drop straight down) is told apart by height alone.
    if (s.x == 0 && s.z == 0) dot += (point.y - cur.y) * s.y;
    return {dot >= 0, dot};
}

// Looks forward first and stops before the first frame not passed: from 5, with 6 and 7 passed and
// 8 not, the cursor becomes 7. If the very next frame is not passed, it looks back, starting with
// the current one. When a direction runs out, the cursor still moves 16 frames and the result is
// false, so callers see a changed cursor on failure. The lane must not be empty.
bool advance_to_passed(NavCursor& cursor, Frames frames, Point point) {
    const std::size_t n = frames.size();
    const std::size_t a = cursor.frame;
    bool all_passed = true;
    for (std::size_t k = 1; k <= LOOK_FRAMES; ++k) {
        if (frame_passed(frames, (a + k) % n, point).passed) continue;
        const std::size_t candidate = (a + k - 1) % n;
        if (candidate != a) {
            cursor.frame = cursor_frame(candidate);
            return true;
        }
        all_passed = false;
        break;
    }
    if (all_passed) {
        cursor.frame = cursor_frame((a + LOOK_FRAMES) % n);
        return false;
    }
    for (std::size_t k = 0; k < LOOK_FRAMES; ++k) {
        const std::size_t b = wrap(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(k), n);
        if (frame_passed(frames, b, point).passed) {
            cursor.frame = cursor_frame(b);
            return true;
        }
    }
    cursor.frame = cursor_frame(wrap(static_cast<std::int64_t>(a) - static_cast<std::int64_t>(LOOK_FRAMES), n));
    return false;
}

std::int64_t segment_distance(std::size_t n, Frames frames, Point point) {
    util::check(n < frames.size(), "nav frame index out of range");
    const Point a = at(frames[n]), b = at(frames[next_frame(n, frames.size())]);
    const Point d{b.x - a.x, b.y - a.y, b.z - a.z};
    const std::int64_t l2 = d.x * d.x + d.y * d.y + d.z * d.z;
    Point v{point.x - a.x, point.y - a.y, point.z - a.z};
    if (l2 != 0) {
        // Dividing by the squared length only at the end avoids a root. For a segment (10, 0, 0)
        // and a point at (4, 3, 0), t is 40 of 100, which takes 4 off x and leaves a squared
        // distance of 9.
        const std::int64_t t = std::clamp<std::int64_t>(v.x * d.x + v.y * d.y + v.z * d.z, 0, l2);
        v.x -= d.x * t / l2;
        v.y -= d.y * t / l2;
        v.z -= d.z * t / l2;
    }
    return v.x * v.x + v.y * v.y + v.z * v.z;
}

std::size_t nearest_frame(Frames frames, Point point) {
    util::check(!frames.empty(), "a lane without frames");
    std::size_t best = 0;
    std::int64_t best2 = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const std::int64_t d2 = distance2(point, at(frames[i]));
        if (d2 < best2) {
            best2 = d2;
            best = i;
        }
    }
    return best;
}

bool track_frame(NavCursor& cursor, Frames frames, const math::Vec3& position) {
    const std::size_t n = frames.size();
    if (n < 2) return false;
    const Point point = point_of(position);
    // An index past the end cannot belong to this lane, so the cursor is rebuilt and its search
    // count restarts at 0.
    if (cursor.frame >= n) {
        cursor = found_on(frames, point);
        return true;
    }
    // Both conditions matter: a passed frame can be found while the kart is far off to the side,
    // and then the wider search must run.
    if (advance_to_passed(cursor, frames, point) && segment_distance(cursor.frame, frames, point) < KEEP_DISTANCE2) {
        return false;
    }
    std::optional<std::size_t> winner;
    // The window is centred on the cursor as already moved above. Lanes of 97 frames or fewer skip
    // it, since it would cover the whole lane anyway. A hit 1500 units away or less wins;
    // otherwise the whole lane is searched.
    if (n > WINDOW_FRAMES) {
        std::int64_t best2 = std::numeric_limits<std::int64_t>::max();
        std::size_t best = 0;
        for (std::int64_t m = -WINDOW_HALF; m <= WINDOW_HALF; ++m) {
            const std::size_t i = wrap(static_cast<std::int64_t>(cursor.frame) + m, n);
            const std::int64_t d2 = distance2(point, at(frames[i]));
            if (d2 < best2) {
                best2 = d2;
                best = i;
            }
        }
        if (best2 < KEEP_DISTANCE2) winner = best;
    }
    cursor.frame = cursor_frame(winner ? *winner : nearest_frame(frames, point));
    advance_to_passed(cursor, frames, point);
    cursor.searches = static_cast<std::uint16_t>(cursor.searches + 1);
    return true;
}

Projection project_on_path(std::size_t n, Frames frames, const math::Vec3& position, std::int32_t ahead) {
    const std::size_t count = frames.size();
    if (count == 0) return {position, 0};
    if (count == 1) {
        const Point a = at(frames[0]);
        return {{static_cast<std::int32_t>(a.x * 256), static_cast<std::int32_t>(a.y * 256),
                 static_cast<std::int32_t>(a.z * 256)},
                0};
    }
    const Point point = point_of(position);
    std::size_t i = n >= count ? n % count : n;
    SegmentFrame s = segment_at(frames, i);
    // A negative `ahead` counts as 0, so the point never falls behind the kart's projection.
    std::int64_t r = along(s, point.x, point.z) + std::max<std::int32_t>(ahead, 0);
    // With segments of 100, a kart 80 along and 150 ahead, r goes 230, 130, 30 and the point lies
    // 30 into the second segment after the start. Zero-length segments are stepped over while r is
    // above 0. The step limit ends the walk after one lap of the lane, and any remainder is cut to
    // the segment's end below.
    for (std::size_t steps = 0; r > s.length && steps < count; ++steps) {
        r -= s.length;
        i = next_frame(i, count);
        s = segment_at(frames, i);
    }
    Point p = s.a;
    if (s.length != 0) {
        const std::int64_t m = std::min(r, s.length);
        p = {s.a.x + s.d.x * m / s.length, s.a.y + s.d.y * m / s.length, s.a.z + s.d.z * m / s.length};
    }
    return {{static_cast<std::int32_t>(p.x * 256), static_cast<std::int32_t>(p.y * 256),
             static_cast<std::int32_t>(p.z * 256)},
            i};
}

// `distances` must be the `before` list of path_distances for the same lane. Both use the same
// truncated segment length, so a kart at the end of one segment has the same progress as at the
// start of the next, except at the wrap to frame 0.
std::int64_t path_progress(Frames frames, std::span<const std::uint64_t> distances, std::size_t n, std::int32_t x,
                           std::int32_t z) {
    if (frames.size() < 2 || n >= frames.size()) return 0;
    util::check(n < distances.size(), "a distance for every nav frame");
    const SegmentFrame s = segment_at(frames, n);
    return static_cast<std::int64_t>(distances[n]) + along(s, util::shr(x, 8), util::shr(z, 8));
}

LaneHit nearest_frame_in_lane(const NavPaths& paths, std::uint8_t lane, const math::Vec3& position, Point point) {
    util::check(lane < paths.size(), "bot path index out of range");
    const Frames frames = paths[lane].frames;
    util::check(!frames.empty(), "a lane without frames");
    NavCursor c;
    if (frames.size() >= 2) c = found_on(frames, point_of(position));
    // The cursor comes from `position` but the distance is measured from `point`, so the two may
    // differ. On a lane of one frame the segment has no length and this is the distance to that
    // frame.
    return {lane, c, segment_distance(c.frame, frames, point)};
}

Split split_ahead(Frames frames, std::size_t n) {
    const std::size_t count = frames.size();
    util::check(n < count, "nav frame index out of range");
    const Split none{false, count};
    if ((frames[n].special_bits & NAV_SPECIAL_GAP) == 0 || count == 1) return none;
    const Point start = at(frames[n]);
    bool kill = false;
    // Up to four following frames may lead to the kill plane. The flag is tested before the
    // distance, so the kill-plane frame itself may be farther off than the edge limit; an ordinary
    // frame beyond it first means no gap.
    for (std::size_t k = 1; k <= std::min<std::size_t>(count - 1, 4); ++k) {
        const NavFrame& f = frames[(n + k) % count];
        if (f.flags & NAV_KILL_PLANE) {
            kill = true;
            break;
        }
        if (distance2_xz(at(f), start) > GAP_EDGE2) return none;
    }
    if (!kill) return none;
    for (std::size_t k = 1; k < count; ++k) {
        const std::size_t i = (n + k) % count;
        // The landing needs both conditions, because unflagged frames near the start still belong
        // to the edge. If the whole lane offers none, there is no split.
        if ((frames[i].flags & NAV_KILL_PLANE) == 0 && distance2_xz(at(frames[i]), start) > GAP_EDGE2) {
            return {true, i};
        }
    }
    return none;
}

std::optional<std::pair<std::size_t, std::size_t>> find_split_near(Frames frames, std::size_t n) {
    const std::size_t count = frames.size();
    if (count < 2) return std::nullopt;
    // Starts two frames back, so the earliest start wins when several frames qualify.
    for (std::int64_t k = -2; k <= 2; ++k) {
        const std::size_t i = wrap(static_cast<std::int64_t>(n) + k, count);
        const Split s = split_ahead(frames, i);
        if (s.gap) return std::pair{i, s.landing};
    }
    return std::nullopt;
}

// Positive errors give bytes from 80 down to 1, negative ones 176 up to 255, and errors within
// `dead` give 128. With dead 10, full 110 and error 60, e is 50 and the linear amount 48 + 39 =
// 87, so the byte is 41; error -60 gives 215.
std::uint8_t steer_amount(std::int32_t error, std::int32_t dead, std::int32_t full, bool curved) {
    const std::int64_t m = error < 0 ? -static_cast<std::int64_t>(error) : error;
    if (static_cast<std::uint32_t>(m) <= static_cast<std::uint32_t>(dead)) return 128;
    const std::int64_t range = static_cast<std::int64_t>(full) - dead;
    const std::int64_t e = std::min<std::int64_t>(m - dead, range);
    std::int64_t amount;
    if (!curved) {
        amount = 48 + util::div<std::int64_t>(e * 79, range);
    } else {
        // The inverse of a stick response that gives the first 47 steps a fifth of the turn.
        const std::int64_t q = util::div<std::int64_t>(e * 4096, range);
        auto response = [](std::int64_t s) { return s < 95 ? (s - 48) * 1638 / 94 : (s - 95) * 6554 / 94 + 819; };
        // Takes the smallest amount whose response reaches q. For half the range q is 2048; 112
        // gives 2004 and 113 gives 2074, so the amount is 113. The response at 127 is 3050, so
        // larger demands all end at full lock.
        amount = 48;
        while (amount < 127 && response(amount) < q) ++amount;
    }
    if (error == 0) return 128;
    return static_cast<std::uint8_t>(error > 0 ? 128 - amount : 128 + amount);
}

std::optional<std::pair<std::uint8_t, NavCursor>> other_lane(const NavPaths& paths, std::uint8_t lane,
                                                             const math::Vec3& position,
                                                             std::span<const std::uint8_t> allowed) {
    // From lane 2 this tries 0 and then 1. The order of `allowed` has no effect, and lanes with
    // fewer than two frames are passed over because found_on needs two.
    for (std::uint8_t k = 1; k <= 2; ++k) {
        const auto candidate = static_cast<std::uint8_t>((lane + k) % 3);
        if (std::find(allowed.begin(), allowed.end(), candidate) == allowed.end()) continue;
        const Frames frames = paths[candidate].frames;
        if (frames.size() < 2) continue;
        return std::pair{candidate, found_on(frames, point_of(position))};
    }
    return std::nullopt;
}

}  // namespace race::bot

namespace race {

PathDistances path_distances(bot::Frames frames) {
    PathDistances out;
    const std::size_t count = frames.size();
    out.before.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The total is stored before the segment is added, so entry 0 is 0, and the last segment,
        // back to frame 0, counts only in the total. Sides of 3, 4 and 5 give 0, 3, 7 and a total
        // of 12.
        out.before.push_back(out.total);
        if (count == 1) continue;
        const auto& a = frames[i].pos;
        const auto& b = frames[bot::next_frame(i, count)].pos;
        const std::int64_t dx = static_cast<std::int64_t>(b.x) - a.x, dz = static_cast<std::int64_t>(b.z) - a.z;
        out.total += static_cast<std::uint64_t>(math::isqrt64(dx * dx + dz * dz));
    }
    return out;
}

}  // namespace race
