#pragma once
// The race screen's plain text overlays (debug readout, network line, reserves, the learned
// driver's reward, which a click resets) and the fruit counter row in the game font. The debug
// texts stay empty unless "debug_hud" is on; they stand together at the bottom right.
#include "client/common/figures.hpp"
#include <string>

#include "engine/engine.hpp"

namespace client::drive::overlay {

struct Hud {};
struct NetHud {};
struct ReservesHud {};
struct RewardHud {};
struct PomruHud {};
// The column at the bottom right that holds the reward, the network line and the debug readout.
struct DebugColumn {};
// Where that column begins, in percent of the window's width: right of the console's corner at
// every width the HUD is laid out for (from 1280 px on).
inline constexpr float DEBUG_LEFT_PERCENT = 43.0f;
// The debug texts' size in logical pixels.
inline constexpr float DEBUG_TEXT_SIZE = 18.0f;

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
