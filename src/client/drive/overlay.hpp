#pragma once
// The race screen's plain text overlays (debug readout, network line, reserves, the learned
// driver's reward, which a click resets) and the fruit counter row in the game font. The debug
// texts stay empty unless "debug_hud" is on.
#include "client/common/figures.hpp"
#include <string>

#include "engine/engine.hpp"

namespace client::drive::overlay {

struct Hud {};
struct NetHud {};
struct ReservesHud {};
struct RewardHud {};
struct PomruHud {};

// Start-up: one full set each time it runs.
void spawn_overlay(engine::Ctx& ctx);
void show_debug_hud(engine::Ctx& ctx);
void show_reserves(engine::Ctx& ctx);
void show_pomrus(engine::Ctx& ctx);
// The drive tick's network status line into every `NetHud` text, where it differs.
void write_net_status(engine::Ctx& ctx, const std::string& line);
// The policy bots' reward line into every `RewardHud` text, where it differs.
void write_reward(engine::Ctx& ctx, const std::string& line);
// Whether "debug_hud" is on.
bool debug_on(const engine::Ctx& ctx);

}  // namespace client::drive::overlay
