#pragma once
// The race's side of the bot paths: lanes for autopilot karts and the retail bots' parameters.
#include <array>
#include <cstdint>

#include "loader/level.hpp"
#include "race/bots.hpp"
#include "race/race.hpp"
#include "vehicle/driver.hpp"

namespace race::bot {

// A bot path counts as a lane when it has at least this many frames.
inline constexpr std::size_t MIN_LANE_FRAMES = 2;

// The lane of player `index` (the given lane when `lane_fixed` is 1) and the autopilot's start
// values, its nav frame the nearest frame of the lane to the kart, advanced past the ones behind.
NavState pick_lane(const loader::level::Level& level, std::size_t index, const vehicle::Driver& driver,
                   std::uint8_t lane_fixed, std::uint8_t lane);

// The retail bots' parameters of a game track (a track id past the table uses row 0): lo then hi.
using TrackRow = std::array<std::int16_t, 28>;
TrackRow track_row(std::optional<std::uint8_t> track);
// `arcade` (first) and `cup` (second) at `difficulty`.
std::pair<I16x14, I16x14> bot_params(const TrackRow& row, std::int16_t difficulty);

}  // namespace race::bot
