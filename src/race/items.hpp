#pragma once
// Item use: what a held item does when its kart uses it, the weapons it creates, and the roulette.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "loader/level.hpp"
#include "race/race.hpp"
#include "weapon/step.hpp"

namespace race {

// Kinds of `use_item`.
inline constexpr std::uint8_t USE_BOMB = 0;
inline constexpr std::uint8_t USE_MISSILE = 1;
inline constexpr std::uint8_t USE_TNT = 2;
inline constexpr std::uint8_t USE_BEAKER = 3;
inline constexpr std::uint8_t USE_ZINGLOR = 4;
inline constexpr std::uint8_t USE_CLOCK = 255;

inline constexpr std::size_t MAX_PROJECTILES = 12;
inline constexpr std::size_t MAX_POOLED_MINES = 10;

// Held buttons that throw a beaker: forward, backward.
inline constexpr std::uint32_t AIM_FORWARD = 0x1;
inline constexpr std::uint32_t AIM_BACKWARD = 0x2;

struct ItemContext {
    const loader::level::Level& level;
    std::span<const weapon::KartView> karts;
    std::span<const weapon::DoorView> doors;
};

// Kart `kart` creates the effect of item `kind` (above) with the buttons it holds. Events of every
// kart go to `events` (one list per kart); weapon events to `weapons.pending`.
void use_item(Race& race, std::size_t kart, std::uint8_t kind, std::uint32_t held, const ItemContext& ctx,
              std::span<vehicle::SoundQueue> events);

// The item phase: each player whose item was used this frame.
void item_phase(Race& race, const loader::level::Level& level, std::span<const vehicle::KartInput> inputs,
                std::span<const weapon::KartView> karts, std::span<const weapon::DoorView> doors,
                std::span<vehicle::SoundQueue> events);

// The players' roulettes: a running one counts down, then draws.
void roulette_step(Race& race, std::size_t players);

// The target of a bomb or missile fired by kart `user` facing `heading`: the nearest other kart in
// play inside the 45-degree cone ahead; the earlier kart keeps a tie.
std::optional<std::uint64_t> missile_target(std::span<const weapon::KartView> karts, std::size_t user, std::int16_t heading);

// Every kart's weapon view.
void build_views(const Race& race, std::vector<weapon::KartView>& out);

}  // namespace race
