#pragma once
// The race's own drivers: the autopilot of player karts that are not driven by their pads, and
// the retail bots' race-wide decisions.
#include <cstdint>
#include <span>

#include "loader/level.hpp"
#include "race/pad.hpp"
#include "race/race.hpp"

namespace race::bot {

// The pad the autopilot makes for a kart this frame from its lane, its state and whether the race
// has started; it keeps the kart's lane, frame and stuck state in `nav`.
Pad autopilot_input(KartSim& kart, const loader::level::Level& level, bool started);

// Turns an airborne autopilot kart's flight toward its lane or the landing of the gap it is over.
void air_correction(KartSim& kart, const loader::level::Level& level);

// The bots' shared delay counter, the kart they chase and their shots at the players near them;
// the events of their shots go to the karts' frame records.
void decisions(Race& race, const loader::level::Level& level, std::span<KartFrame> frames);

}  // namespace race::bot

namespace race {

// Item kinds a bot fires.
inline constexpr std::uint8_t BOT_ITEM_BOMB = 0;
inline constexpr std::uint8_t BOT_ITEM_MISSILE = 1;
inline constexpr std::uint8_t BOT_ITEM_TNT = 2;
inline constexpr std::uint8_t BOT_ITEM_BEAKER = 3;

// Retail bot `kart` uses an item of `kind` (no aim buttons), saying voice line `sound`; every kart's
// events of it are appended to its frame record.
void use_items(Race& race, const loader::level::Level& level, std::size_t kart, std::uint8_t kind, std::uint8_t sound,
               std::span<KartFrame> frames);

}  // namespace race
