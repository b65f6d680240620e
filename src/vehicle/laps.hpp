#pragma once
// Progress along the track: distance to the finish, wrong way, line crossings, laps, half-laps,
// places and the winner. Runs once per race frame after every kart has moved.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "loader/level.hpp"
#include "vehicle/driver.hpp"

namespace vehicle {


// Lap event word of one kart and frame: the lap's duration in the low 32 bits.
inline constexpr std::uint64_t LAP_COMPLETED = 1ull << 32;
inline constexpr std::uint64_t LAP_LAST_BEGUN = 1ull << 40;
inline constexpr std::uint64_t LAP_FINISHED = 1ull << 48;

struct Winner {
    std::uint64_t kart = 0;
    std::uint32_t frame = 0;
    bool operator==(const Winner&) const = default;
};

// The race's share of the lap count; one entry per kart in the per-kart lists.
struct LapRecords {
    std::uint8_t laps = 3;
    std::int32_t race_time = 0;
    std::uint32_t frame = 0;
    std::int16_t next_place = 0;
    std::vector<std::uint32_t> finish_frames;
    std::optional<Winner> winner;
    std::vector<std::vector<std::int32_t>> lap_times;
    std::vector<std::uint16_t> half_laps;
    std::vector<std::vector<std::int32_t>> split_times;

    explicit LapRecords(std::size_t karts = 0, std::uint8_t lap_count = 3)
        : laps(lap_count), lap_times(karts), half_laps(karts, 0), split_times(karts) {}
    bool operator==(const LapRecords&) const = default;
};

// One kart's view for the step: a retail bot reads its node from its own checkpoint index.
// Updates every kart's distances, flags and place, the records, and writes one lap event word
// per kart into `events` (same length as `karts`).
void progress_step(std::span<Driver* const> karts, const loader::level::Level& level, LapRecords& records,
                   std::span<std::uint64_t> events);

// The clock after the frame: the race time runs once the start countdown is over.
void advance_race_clock(LapRecords& records, std::int32_t countdown);

}  // namespace vehicle
