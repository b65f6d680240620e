#pragma once
// What the HUD reads of the race each frame: the viewed kart of the race session, the lobby's
// current race, and the run condition of what shows only while a race is set up.
#include <cstdint>
#include <optional>

#include "client/common/lobby.hpp"
#include "client/drive/tick.hpp"
#include "engine/engine.hpp"

namespace client::hud {

struct Viewed {
    const race::Race& race;
    std::uint32_t slot;
    const vehicle::Driver& driver;
};

// Run condition of the elements that show only while a race is set up.
engine::Condition while_driving();

// None without a race or with a viewed slot that names no kart.
std::optional<Viewed> viewed(const engine::Ctx& ctx);
const lobby::LobbyRace* current_race(const engine::Ctx& ctx);

}  // namespace client::hud
