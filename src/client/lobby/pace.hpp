#pragma once
// The pace of the game clock during an online race: a racing peer slows down when it runs ahead
// of the others, a watcher or finisher follows the depth of the pads it holds. None of it touches
// the simulation; the fixed-step loop only gets its time at another rate.
#include <chrono>
#include <optional>

#include "client/common/lobby.hpp"

namespace client::lobby {

struct Pace {
    std::chrono::nanoseconds max_step{};
    float speed = 1.0f;
};

// `effects_speed`: the effects panel's game speed, when that resource exists.
Pace pace(const Lobby& lobby, std::optional<float> effects_speed);

// Whether the clock's relative speed must be set to `chosen` (compared in single precision).
bool speed_changes(float chosen, double current);

}  // namespace client::lobby
