#pragma once
// The lobby on top of the race scene: the guest's blinking banner between races, this player's
// placing once their kart has finished, and the racers of the current race by name and identity.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/common/lobby.hpp"
#include "engine/ecs/system.hpp"

namespace client::lobby {

namespace hud {

// Marker of the waiting banner's node.
struct WaitingHud {};

inline constexpr const char* WAITING_TEXT = "WAITING FOR HOST TO START THE RACE";

// Whether the banner shows at `seconds` of real time: a guest between races, on even seconds.
bool banner_shown(const Lobby& lobby, float seconds);

void spawn_waiting_hud(engine::Ctx& ctx);
void show_waiting(engine::Ctx& ctx);

}  // namespace hud

namespace placing {

// Marker of the placing's node.
struct Placing {};

// "You came in {}" for a kart's place (0 = first; below 0 counts as first).
std::string placing_text(std::int16_t place);

void show_placing(engine::Ctx& ctx);

}  // namespace placing

// The entries of slots first..end-1 of the race, skipping slots without a racer.
std::vector<RacerEntry> roster_names(const LobbyRace& race, std::size_t first, std::size_t end);
// The entries of the given slots in the given order, skipping slots without a racer.
std::vector<RacerEntry> roster_names(const LobbyRace& race, const std::vector<std::size_t>& slots);

}  // namespace client::lobby
