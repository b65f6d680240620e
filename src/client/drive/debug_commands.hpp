#pragma once
// The race debug commands (the held item, the pomru count, finishing first, a stall) and the debug
// HUD switch. Each reads every command message since its last run, in order.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/common/command.hpp"
#include "client/data/config.hpp"
#include "client/drive/tick.hpp"
#include "client/common/toast.hpp"
#include "engine/ecs/system.hpp"

namespace client::drive {

// A duration in the engine's short form: "3s", "1.5s", "500ms", "20us", "7ns".
std::string duration_text(std::chrono::nanoseconds d);

// Carries out one command on the race; `online` while a lobby race runs. `stall` blocks the
// calling thread. Gives the toasts to show.
std::vector<toast::Toast> debug_command(const command::Action& action, RaceRollback* race, bool online,
                                        const std::function<void(std::chrono::nanoseconds)>& stall);

// Switches `debug_hud` (0 off, 1 on, 2 toggle) and saves; a failed save gives its toast.
std::optional<toast::Toast> toggle_hud(config::Config& config, std::uint8_t value,
                                       const std::function<util::Result<void>(const config::Config&)>& save);

// Systems: debug_commands runs in the drive's DebugCommands place, hud_toggle in Update always.
void debug_commands(engine::Ctx& ctx);
void hud_toggle(engine::Ctx& ctx);

}  // namespace client::drive
