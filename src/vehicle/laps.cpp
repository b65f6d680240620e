/*
 * Turns kart positions into distances to the finish, lap events, places and split times. Every
 * kart is measured first, then those still racing are ranked against each other, and last the lap
 * times, winner and splits are recorded from the results. A forward crossing shows as the distance
 * jumping from near zero to a large value, so each measure depends on the one stored the frame
 * before. A kart that reverses over the line carries a flag until it comes back, which keeps it
 * from gaining a lap.
 */
#include "vehicle/laps.hpp"

#include <algorithm>

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"

namespace vehicle {

namespace {

using loader::level::CHECKPOINT_NONE;
using loader::level::Level;
using loader::level::RestartPoint;

constexpr std::int32_t LINE_NEAR = 1200;    // a distance this small is just before the line
constexpr std::int32_t LINE_FAR = 32000;    // a distance above this is just past it
// A unit heading of 4096 shifted right by 5 is 128, so facing exactly back gives 4096 * 128 =
// 524288; this limit is about 0.707 of that, the cosine of 45 degrees.
constexpr std::int32_t WRONG_WAY_DOT = 370689;
constexpr std::int64_t BACKWARDS_MAX = 1000;
constexpr std::uint32_t BACKWARDS_AFTER_REVERSE = 600;
constexpr std::size_t MAX_NODES = 255;

// The checkpoint node that a kart's progress is measured from, if any.
std::optional<std::uint32_t> kart_node(const Driver& d, const Level& level) {
    if (d.bot) return d.bot->checkpoint_index;
    if (!d.last_valid) return std::nullopt;
    util::check(*d.last_valid < level.quad_blocks.size(), "last valid quad block is outside the level");
    return level.quad_blocks[*d.last_valid].checkpoint;
}

// The distance to the finish of a kart past node `n`, measured along the node's way to the next
// one; none when the nodes do not allow a measure.
std::optional<std::int32_t> measure(Driver& d, const Level& level, std::uint32_t n) {
    const std::size_t count = level.restart_points.size();
    if (n == CHECKPOINT_NONE) return std::nullopt;
    const RestartPoint* node = level.checkpoint_node(n);
    if (!node || node->b8 >= count) return std::nullopt;
    const RestartPoint& a = *node;
    const RestartPoint& b = level.restart_points[a.b8];

    // The vector runs from the next node back to this one, so driving forward lowers the
    // projection: 50 units past a node with w6 100 gives 800 - 50 = 750.
    std::int32_t ux = util::wsub<std::int16_t>(a.pos.x, b.pos.x);
    std::int32_t uy = util::wsub<std::int16_t>(a.pos.y, b.pos.y);
    std::int32_t uz = util::wsub<std::int16_t>(a.pos.z, b.pos.z);
    // Each square can reach 2^30; three of them overflow a signed 32-bit sum but fit an unsigned
    // one.
    const std::uint32_t len2 = static_cast<std::uint32_t>(ux * ux) + static_cast<std::uint32_t>(uy * uy) +
                               static_cast<std::uint32_t>(uz * uz);
    const auto len = static_cast<std::int32_t>(math::isqrt(len2));
    // Two nodes at the same place leave a zero direction: the distance is then based on the node
    // alone, and the wrong-way flag is cleared.
    if (len > 0) {
        ux = ux * 4096 / len;
        uy = uy * 4096 / len;
        uz = uz * 4096 / len;
    }
    const std::int32_t dx = util::wsub(util::trunc<std::int16_t>(util::shr(d.pos_curr.x, 8)), a.pos.x);
    const std::int32_t dy = util::wsub(util::trunc<std::int16_t>(util::shr(d.pos_curr.y, 8)), a.pos.y);
    const std::int32_t dz = util::wsub(util::trunc<std::int16_t>(util::shr(d.pos_curr.z, 8)), a.pos.z);
    const std::int32_t along = util::wadd(util::wadd(util::wmul(ux, dx), util::wmul(uy, dy)), util::wmul(uz, dz));
    std::int32_t dist = util::wadd(util::shr(along, 12), static_cast<std::int32_t>(a.w6) * 8);
    const std::int32_t lap = static_cast<std::int32_t>(level.restart_points[0].w6) * 8;
    if (lap != 0) dist = util::rem(dist, lap);

    // Facing within about 45 degrees of the way back.
    const math::MatrixRows& m = d.matrix_moving_dir.m;
    const std::int32_t dot = ux * util::shr<std::int32_t>(m[0][2], 5) + uy * util::shr<std::int32_t>(m[1][2], 5) +
                             uz * util::shr<std::int32_t>(m[2][2], 5);
    if (dot >= WRONG_WAY_DOT) d.actions_flag_set |= ACTION_WRONG_WAY;
    else d.actions_flag_set &= ~ACTION_WRONG_WAY;

    // Must run before checkpoint_current_index is updated: the first node that differs from the
    // branching one is stored as the way taken.
    if ((d.actions_flag_set & ACTION_AT_BRANCH) && n != d.checkpoint_current_index) {
        d.checkpoint_branch_choice_index = static_cast<std::uint8_t>(n);
        d.actions_flag_set &= ~ACTION_AT_BRANCH;
    }
    if (node->b9 != CHECKPOINT_NONE) d.actions_flag_set |= ACTION_AT_BRANCH;
    d.checkpoint_current_index = static_cast<std::uint8_t>(n);
    return dist;
}

// Measures one kart and handles its line crossings; returns its lap event word.
std::uint64_t kart_progress(Driver& d, const Level& level, const LapRecords& r) {
    const std::size_t count = level.restart_points.size();
    const bool nodes = count > 0 && count <= MAX_NODES;
    const auto d0 = static_cast<std::int32_t>(d.distance_to_finish_curr);
    std::int32_t d1 = d0;
    if (nodes) {
        if (const auto n = kart_node(d, level)) {
            if (const auto dist = measure(d, level, *n)) d1 = *dist;
        }
    }
    d.distance_to_finish_curr = static_cast<std::uint32_t>(d1);
    // Growing distance adds to the count and shrinking distance takes from it: a count of 300 and
    // a move from 5000 to 5050 give 350.
    const std::int64_t back = static_cast<std::int64_t>(d.distance_driven_backwards) + d1 - d0;
    d.distance_driven_backwards = static_cast<std::uint32_t>(std::clamp<std::int64_t>(back, 0, BACKWARDS_MAX));
    if (!nodes) return 0;

    std::uint64_t event = 0;
    if (d0 >= LINE_FAR + 1 && d1 < LINE_NEAR) {
        d.distance_driven_backwards = BACKWARDS_AFTER_REVERSE;
        d.actions_flag_set |= ACTION_BEHIND_LINE;
    } else if (d0 < LINE_NEAR && d1 > LINE_FAR) {
        // The jump in distance at the line has just pushed the count to its limit of 1000,
        // although the kart went forward.
        d.distance_driven_backwards = 0;
        // Coming back over the line only undoes the reversal: no lap is counted, and lap_time
        // keeps its old start.
        if (d.actions_flag_set & ACTION_BEHIND_LINE) {
            d.actions_flag_set &= ~ACTION_BEHIND_LINE;
            return 0;
        }
        d.distance_to_finish_checkpoint = static_cast<std::uint32_t>(d1);
        if (d.lap_index < r.laps) {
            const std::int32_t duration = util::wsub(r.race_time, d.lap_time);
            // The unsigned cast keeps a negative duration from sign-extending into the flags above
            // bit 31.
            event |= static_cast<std::uint32_t>(duration) | LAP_COMPLETED;
            d.lap_time = r.race_time;
            d.lap_index = static_cast<std::uint8_t>(d.lap_index + 1);
            // With 3 laps, lap_index going from 1 to 2 begins the last lap, and reaching 3
            // finishes the race.
            if (d.lap_index + 1 == r.laps) event |= LAP_LAST_BEGUN;
        }
        if (d.lap_index == r.laps && !(d.actions_flag_set & ACTION_FINISHED)) {
            d.actions_flag_set |= ACTION_FINISHED;
            event |= LAP_FINISHED;
        }
    } else if (!(d.actions_flag_set & ACTION_BEHIND_LINE)) {
        // Progress is taken forward only, by at most a quarter of the track at a time.
        const std::uint32_t quarter = static_cast<std::uint32_t>(level.restart_points[0].w6 >> 2) * 8;
        // The unsigned difference also rejects backward moves: 4900 to 5000 wraps to 4294967196,
        // far above the limit. With w6 5000 a quarter is 1250 * 8 = 10000.
        if (d.distance_to_finish_checkpoint - static_cast<std::uint32_t>(d1) <= quarter) {
            d.distance_to_finish_checkpoint = static_cast<std::uint32_t>(d1);
        }
    }
    return event;
}

// Just behind the line the distance is small, which would rank a reversed kart ahead; one lap
// less, -1 on the first, puts it behind.
std::int32_t effective_laps(const Driver& d) {
    return static_cast<std::int32_t>(d.lap_index) - ((d.actions_flag_set & ACTION_BEHIND_LINE) ? 1 : 0);
}

}  // namespace

void progress_step(std::span<Driver* const> karts, const Level& level, LapRecords& r, std::span<std::uint64_t> events) {
    util::check(events.size() == karts.size() && r.lap_times.size() == karts.size() &&
                    r.half_laps.size() == karts.size() && r.split_times.size() == karts.size(),
                "lap records do not match the karts");
    std::int32_t places_taken = 0;
    for (std::size_t k = 0; k < karts.size(); ++k) {
        Driver& d = *karts[k];
        events[k] = kart_progress(d, level, r);
        if (events[k] & LAP_FINISHED) {
            // Karts that finish in the same frame take their places in slot order.
            d.driver_rank = r.next_place;
            r.next_place = util::wadd<std::int16_t>(r.next_place, 1);
            r.finish_frames.push_back(r.frame);
        }
        // Rank -1 marks a kart as still to be placed, so each unfinished kart needs it before the
        // ranking below; finished karts keep their rank and the rest follow them.
        if (d.actions_flag_set & ACTION_FINISHED) places_taken = std::max<std::int32_t>(places_taken, d.driver_rank + 1);
        else d.driver_rank = -1;
    }

    // The unfinished karts: most laps first, then nearest the finish, then the lower slot.
    for (std::int32_t place = places_taken;; ++place) {
        Driver* best = nullptr;
        for (Driver* d : karts) {
            if (d->driver_rank != -1) continue;
            if (!best) {
                best = d;
                continue;
            }
            const std::int32_t laps = effective_laps(*d), best_laps = effective_laps(*best);
            if (laps > best_laps || (laps == best_laps && static_cast<std::int32_t>(d->distance_to_finish_curr) <
                                                              static_cast<std::int32_t>(best->distance_to_finish_curr))) {
                best = d;
            }
        }
        if (!best) break;
        best->driver_rank = static_cast<std::int16_t>(place);
    }

    for (std::size_t k = 0; k < karts.size(); ++k) {
        if (events[k] & LAP_COMPLETED) r.lap_times[k].push_back(static_cast<std::int32_t>(events[k] & 0xFFFFFFFF));
        if ((events[k] & LAP_FINISHED) && !r.winner && karts[k]->driver_rank == 0) r.winner = Winner{k, r.frame};
    }

    if (level.restart_points.empty() || level.restart_points.size() > MAX_NODES) return;
    const std::int32_t l8 = static_cast<std::int32_t>(level.restart_points[0].w6) * 8;
    const std::int32_t l4 = static_cast<std::int32_t>(level.restart_points[0].w6) * 4;
    for (std::size_t k = 0; k < karts.size(); ++k) {
        // At 0 the count has not started; an odd value waits for less than l4 to go, an even one
        // for more than l4. With w6 5000, h goes from 1 to 2 once p is under 20000, and to 3 when
        // the crossing puts p between 20000 and 40000. For 3 laps it stops after 6 splits.
        std::uint16_t& h = r.half_laps[k];
        const auto p = static_cast<std::int32_t>(karts[k]->distance_to_finish_checkpoint);
        if (h == 0) {
            if (p < l8) h = 1;
            continue;
        }
        const bool in_half = (h & 1) ? (0 < p && p < l4) : (l4 < p && p < l8);
        if (in_half && h <= 2 * r.laps) {
            r.split_times[k].push_back(r.race_time);
            ++h;
        }
    }
}

void advance_race_clock(LapRecords& r, std::int32_t countdown) {
    // During the countdown race_time stands still while frame already counts.
    if (countdown <= 0) r.race_time = util::wadd(r.race_time, 32);
    ++r.frame;
}

}  // namespace vehicle
