/*
 * Simulates the rev meter up to the go for many gas patterns and sorts the outcomes into boost
 * classes. rev_timing_row adds one row of classes to a grid, and find_best_run then scores
 * matching cells with run_arms, preferring those whose neighbours give the same class, so that
 * small timing errors matter less.
 */
#include "race/rev.hpp"

#include <algorithm>

#include "util/int.hpp"
#include "vehicle/effects.hpp"

namespace race {

namespace {

std::int16_t cool(std::int16_t timer) {
    const std::int16_t t = util::wsub<std::int16_t>(timer, 32);
    return t < 0 ? std::int16_t{0} : t;
}

bool locked(const vehicle::RevEngine& rev) { return (rev.lockout_flags & 0x3) != 0; }

}  // namespace

void rev_timing_row(const vehicle::RevEngine& rev, const vehicle::Stats& stats, std::uint32_t frames,
                    std::uint32_t length, std::uint32_t a, RevGrid& grid) {
    const std::int32_t e = stats.accel_speed_class_stat, f = stats.sacred_fire_speed;
    std::vector<std::uint8_t> row;
    row.reserve(static_cast<std::size_t>(length) + 1);
    for (std::uint32_t i = 0; i <= length; ++i) {
        // Each column starts from a fresh copy, so patterns do not affect one another.
        vehicle::RevEngine sim = rev;
        // j counts the frames left. With 10 frames, a = 6 and i = 2, the gas is off for 10 to 7,
        // follows the meter rule for 6 to 3 and is held for 2 and 1.
        for (std::uint32_t j = frames; j >= 1; --j) {
            bool held = false;
            if (j <= i) held = true;
            else if (j > a || locked(sim)) held = false;
            else if (sim.charge_state == 2) held = sim.fire_level <= e;
            else held = sim.release_cooldown_timer_ms < 33 && sim.boost_meter < e + f;
            sim.release_cooldown_timer_ms = cool(sim.release_cooldown_timer_ms);
            sim.empty_cooldown_timer_ms = cool(sim.empty_cooldown_timer_ms);
            vehicle::approach_limited(sim, e, f, held, 32);
        }
        std::uint8_t cls = REV_FULL_BOOST;
        // A lockout or a fire level not above the class speed cancels the boost, however full the
        // meter is.
        if (sim.fire_level <= e || locked(sim)) cls = REV_NO_BOOST;
        else if (sim.boost_meter < e + f) cls = REV_BOOST;
        row.push_back(cls);
    }
    grid.push_back(std::move(row));
}

// Counts neighbours only, not the cell itself. In 0 2 2 2 2 0, column 2 has arms 1 and 2 and
// scores 1; a cell at the grid's edge scores 0.
std::uint64_t run_arms(const RevGrid& grid, std::uint8_t v, bool vertical, std::uint32_t r, std::uint32_t c) {
    const std::vector<std::uint8_t>& row = grid.at(r);
    std::uint64_t left = 0, right = 0;
    for (std::size_t x = c; x > 0 && row[x - 1] == v; --x) ++left;
    for (std::size_t x = static_cast<std::size_t>(c) + 1; x < row.size() && row[x] == v; ++x) ++right;
    std::uint64_t score = std::min(left, right);
    if (vertical) {
        // Rows may differ in length; one too short for the column ends the arm.
        auto holds = [&](std::size_t y) { return grid[y].size() > c && grid[y][c] == v; };
        std::uint64_t up = 0, down = 0;
        for (std::size_t y = r; y > 0 && holds(y - 1); --y) ++up;
        for (std::size_t y = static_cast<std::size_t>(r) + 1; y < grid.size() && holds(y); ++y) ++down;
        score = std::min({score, up, down});
    }
    return score;
}

std::optional<RunCell> find_best_run(const RevGrid& grid, std::uint8_t v, bool vertical) {
    std::optional<RunCell> best;
    const std::size_t rows = vertical ? grid.size() : std::min<std::size_t>(grid.size(), 1);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < grid[r].size(); ++c) {
            if (grid[r][c] != v) continue;
            const auto rr = static_cast<std::uint32_t>(r), cc = static_cast<std::uint32_t>(c);
            const std::uint64_t score = run_arms(grid, v, vertical, rr, cc);
            // The first match is taken even at score 0, so an empty result means the class does
            // not occur in the searched rows.
            if (!best || score > best->score) best = RunCell{rr, cc, score};
        }
    }
    return best;
}

}  // namespace race
