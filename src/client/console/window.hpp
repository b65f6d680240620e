#pragma once
// The console window: UI nodes in the lower left corner with the log area (the last lines, at
// most 24) above the command line's input row. Lines fade a minute after they arrived, the
// background a few seconds after the last activity, and the window hides when nothing in it shows.
#include <cstdint>
#include <optional>

#include "engine/app/app.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/color.hpp"
#include "engine/render/image.hpp"

namespace client::console {

struct Log;

// Markers and per-node values.
struct ConsoleWindow {};
struct LogArea {};
struct ChatIcon {};
struct Ink {
    engine::LinearRgba color;
};
struct Born {
    float secs = 0.0f;
};
// A small racer portrait on an image node; absent: hidden.
struct SmallPortrait {
    std::optional<std::size_t> racer;
    bool operator==(const SmallPortrait&) const = default;
};

inline constexpr std::size_t ROWS_SHOWN = 24;
inline constexpr float TEXT_SIZE = 18.0f;
inline constexpr float LINE_HOLD_SECS = 60.0f;

// The strength of a line born at `born`: full for 60 s, then 1 s of fade; full while the view is
// held up and for 1 s after.
float line_factor(float born, float held_at, float now);
// The background's strength: full for 2 s after the last activity, then 1 s of fade.
float window_fade(float active_at, float now);

void spawn_console(engine::Ctx& ctx);
// Queues the nodes of one line under the log area at strength `factor`.
void spawn_log_rows(engine::Commands& commands, engine::Entity area, const Log& line, float factor);
void fade_lines(engine::Ctx& ctx);
void show_log(engine::Ctx& ctx);
void show_portraits(engine::Ctx& ctx);

}  // namespace client::console
