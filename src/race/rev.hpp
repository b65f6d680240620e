#pragma once
// Planning a revved start: the outcome of holding the gas over the frames left before the go, for
// many holding patterns, as a grid of classes, and the search for the safest cell of a class.
// Pure functions of their inputs; the race is never touched.
#include <cstdint>
#include <optional>
#include <vector>

#include "vehicle/driver.hpp"

namespace race {

// Classes of a start: no boost, a boost below the full meter, a full boost.
inline constexpr std::uint8_t REV_NO_BOOST = 0;
inline constexpr std::uint8_t REV_BOOST = 1;
inline constexpr std::uint8_t REV_FULL_BOOST = 2;

using RevGrid = std::vector<std::vector<std::uint8_t>>;

struct RunCell {
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::uint64_t score = 0;
    bool operator==(const RunCell&) const = default;
};

// Appends row `a` of `frames` simulated frames and `length` + 1 columns: column i holds the gas
// through the last i frames; from `a` frames before the end the meter's own rule holds it.
void rev_timing_row(const vehicle::RevEngine& rev, const vehicle::Stats& stats, std::uint32_t frames,
                    std::uint32_t length, std::uint32_t a, RevGrid& grid);

// The run of cells equal to `value` around (row, column): the shorter arm to the left and right,
// and with `vertical` also up and down.
std::uint64_t run_arms(const RevGrid& grid, std::uint8_t value, bool vertical, std::uint32_t row, std::uint32_t column);

// The cell of `value` with the longest arms (row 0 only unless `vertical`); ties go to the lower
// row, then the lower column.
std::optional<RunCell> find_best_run(const RevGrid& grid, std::uint8_t value, bool vertical);

}  // namespace race
