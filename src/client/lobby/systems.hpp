#pragma once
// The lobby's per-frame systems: each gathers its resources and runs the plain functions of this
// module, then writes what they decided as toasts, console lines and log records.
#include <string>
#include <vector>

#include "client/lobby/progress.hpp"
#include "engine/ecs/system.hpp"

namespace client::lobby {

// Texts waiting for the clipboard: set on the main thread at the next frame, so the frame that
// asked never waits for the platform.
struct ClipboardQueue {
    std::vector<std::string> texts;
};

// Hands a text to the clipboard queue of the world behind `ctx`.
void copy_to_clipboard(engine::Ctx& ctx, std::string text);

// Host side: steps the countdown and hands the race to the network thread when it ends.
void publish_state(engine::Ctx& ctx);
// Drains the network thread's events and applies them.
void handle_events(engine::Ctx& ctx);
// Once the scene shows the lobby race's track: the race is loaded here, and the network thread is
// told so (it gives the go once every racer is). The program's racer loading does this with the
// karts; tools without a racer pack use this alone.
void mark_loaded(engine::Ctx& ctx);
// Paces the virtual clock during an online race.
void pace_clock(engine::Ctx& ctx);

namespace progress {

// Announces finishers, ends the race and scores it on the host.
void track_progress(engine::Ctx& ctx);
// Shows rollbacks as toasts when switched on.
void toast_rollbacks(engine::Ctx& ctx);

}  // namespace progress

}  // namespace client::lobby
