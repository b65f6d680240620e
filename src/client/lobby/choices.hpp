#pragma once
// The racer and track choices of the console (and the racer-cycling keys): those the lobby allows
// become the scene's pending choice; scene control applies it.
#include "client/common/command.hpp"
#include "client/common/lobby.hpp"
#include "client/scene/control.hpp"
#include "engine/ecs/system.hpp"

namespace client::lobby {

// One action into the pending choice, unless the lobby refuses it (its command system shows why).
void apply_choice(const Lobby* lobby, const command::Action& action, scene::Picked& picked);

void apply_choices(engine::Ctx& ctx);

}  // namespace client::lobby
