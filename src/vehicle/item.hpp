#pragma once
// The item roulette's draw: which item a kart gets when its roulette stops, from four weighted
// tables chosen by its place, its lap and the number of karts, with the race's generator.
#include <array>
#include <cstdint>
#include <span>

#include "vehicle/driver.hpp"

namespace vehicle::item {

// Item ids of `held_item_id`.
inline constexpr std::uint8_t TURBO = 0;
inline constexpr std::uint8_t BOMB = 1;
inline constexpr std::uint8_t MISSILE = 2;
inline constexpr std::uint8_t TNT = 3;
inline constexpr std::uint8_t POTION = 4;
inline constexpr std::uint8_t SHIELD = 6;
inline constexpr std::uint8_t MASK = 7;
inline constexpr std::uint8_t CLOCK = 8;
inline constexpr std::uint8_t ZINGLOR = 9;
inline constexpr std::uint8_t THREE_BOMBS = 10;
inline constexpr std::uint8_t THREE_MISSILES = 11;
inline constexpr std::uint8_t ROULETTE = 16;

// The tables, walked cyclically from a random start.
extern const std::array<std::uint8_t, 20> TABLE_A;
extern const std::array<std::uint8_t, 52> TABLE_B;
extern const std::array<std::uint8_t, 20> TABLE_C;
extern const std::array<std::uint8_t, 19> TABLE_D;

// The table a kart of `rank` on lap `lap` draws from among `karts` karts (0-3 for A-D). In a race of
// three, second place steps `rng` once to choose between B and C.
std::uint8_t choose_table(std::size_t karts, std::int16_t rank, std::uint8_t lap, std::uint32_t& rng);

// Stops the roulette: sets `held_item_id` and, for the three-packs, `num_held_items`. A second
// homing weapon while `homing_held` is set becomes three missiles; the first sets it.
void roll_item(Driver& driver, std::size_t karts, std::uint32_t& rng, bool& homing_held);

}  // namespace vehicle::item
