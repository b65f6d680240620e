#pragma once
// The effects settings a player can try during a race or in the viewer, as the drive, the karts and
// the lobby read them: confetti, the game speed, freezing and single steps, and the two kinds of
// rain. Local to this machine; nothing of it reaches other players. The effects panel and its
// command live with the effects.
#include <cstdint>

#include "engine/ecs/world.hpp"
#include "render/confetti.hpp"

namespace client::fx {

using ConfettiMode = render::confetti::ConfettiMode;

// Resource.
struct Effects {
    float speed = 1.0f;
    std::uint32_t steps = 0;  // single fixed steps still to run while frozen
    ConfettiMode confetti = ConfettiMode::Auto;
    bool panel = false;
    bool freeze = false;
    bool weather = true;  // the level's rain is drawn
    bool rain = true;     // the rain under beaker clouds is drawn
    bool operator==(const Effects&) const = default;
};

// Run conditions of the two rain drawings; without the settings both are drawn.
inline bool effects_weather(const engine::World& world) {
    const Effects* fx = world.try_resource<Effects>();
    return fx == nullptr || fx->weather;
}
inline bool effects_rain(const engine::World& world) {
    const Effects* fx = world.try_resource<Effects>();
    return fx == nullptr || fx->rain;
}

}  // namespace client::fx
