#pragma once
// The console's systems and the plugin that registers them.
#include "engine/app/app.hpp"

namespace client::console {

// Every frame, in this order: a /clear removes the lines stored before it; the intake stores the
// channel's lines, then the frame's `Log` messages; the wheel moves the view while the command line
// is open.
void clear_log(engine::Ctx& ctx);
void collect_log(engine::Ctx& ctx);
void scroll_log(engine::Ctx& ctx);

// The real-time clock in seconds (0 before the clock exists).
float now_secs(const engine::Ctx& ctx);

struct ConsolePlugin : engine::Plugin {
    void build(engine::App& app) override;
};

}  // namespace client::console
