#pragma once
// The console commands of online play, carried out after the refusal guard. Each answer goes out
// in the `Outcome`, so one action is a plain function over the lobby and its surroundings.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/common/command.hpp"
#include "client/data/config.hpp"
#include "client/common/smoothing.hpp"
#include "client/learned/brains.hpp"
#include "client/lobby/events.hpp"
#include "client/lobby/lag.hpp"
#include "client/common/lobby.hpp"
#include "client/lobby/progress.hpp"
#include "client/data/maps.hpp"
#include "engine/ecs/system.hpp"

namespace client::lobby::commands {

// Starts the network thread: hosting without a target, else joining it.
using StartFn = std::function<util::Result<net::NetHandle>(std::optional<net::PeerAddr> target, bool watching,
                                                           std::uint8_t character, std::string_view nickname)>;

// Resource, optional: how this program starts the network thread (a tool's own options).
struct StartSeam {
    StartFn start;
};

struct Env {
    std::string nickname;             // as the settings hold it
    std::uint8_t racer = 0;           // the racer this player drives
    std::uint32_t current_track = 0;  // the track shown in the scene
    float now = 0.0f;                 // the game clock's elapsed seconds
    std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
    lag::FakeLag* lag = nullptr;
    progress::RollbackToasts* rollback_toasts = nullptr;
    kart::Smoothing* smoothing = nullptr;
    config::Config* config = nullptr;
    maps::TrackCatalogue* catalogue = nullptr;  // none: the process-wide one
    learned::Brains* brains = nullptr;  // the brain bots and the autopilot
    StartFn start;  // empty: net::start with the game's options
};

// The player among the roster's guests (not its first entry, the host) whose key, display name
// or nickname is `typed` ignoring ASCII case; all matches.
std::vector<const RosterEntry*> find_player(const Lobby& lobby, std::string_view typed);

// The answer of /bots for the current setting.
std::string bots_answer(const BotSettings& bots, bool changed, bool racing);

// One action: the guard, then the action.
void run_action(Lobby& lobby, const command::Action& action, Env& env, Outcome& out);

// The system.
void run(engine::Ctx& ctx);

}  // namespace client::lobby::commands
