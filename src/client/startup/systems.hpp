#pragma once
// Small per-frame systems of the application that belong to no plugin.
#include <cstdint>
#include <functional>

#include "client/data/config.hpp"
#include "engine/ecs/system.hpp"

namespace client::main {

inline constexpr std::uint32_t RACERS = 16;

// The racer the cycling keys choose from `racer`, or none when neither or both controls were
// pressed this frame. Two keys of one control step once.
std::optional<std::uint32_t> cycled_racer(std::uint32_t racer, const config::Controls& controls,
                                          const std::function<bool(engine::KeyCode)>& just_pressed);

// System: the "next-racer" and "previous-racer" keys as an `Action` "Character".
void cycle_racer(engine::Ctx& ctx);

}  // namespace client::main
