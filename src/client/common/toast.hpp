#pragma once
// A short notice shown in the column of fading rows. Any system announces something by writing a
// `Toast`; `ToastPlugin` shows each as a row centred near the top of the window, in the small
// game font when every character has a glyph there and in the engine's text otherwise, fading out
// over its last 300 ms of real time.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "engine/engine.hpp"
#include "engine/time/time.hpp"

namespace client::toast {

// sRGB colour components, 0 to 1.
struct Rgb {
    float r = 1.0f, g = 1.0f, b = 1.0f;
    bool operator==(const Rgb&) const = default;
};

// Message.
struct Toast {
    std::string text;
    std::uint64_t duration_ms = 3000;  // real time
    Rgb color;
    float size = 28.0f;
    float margin_top = 0.0f;  // logical pixels above the row
    bool bold = false;
    bool operator==(const Toast&) const = default;
};

// The one node that holds the rows.
struct ToastColumn {};
// A shown row: when it goes (real time since start-up) and its text colour.
struct Showing {
    engine::Duration expiry{0};
    Rgb color;
};

// Resource: a band across the window that a notice of its own holds (the lobby's placing), its
// top in percent of the window's height and its height in logical pixels. While there is one, the
// column starts below it, so that however many rows it holds none stands under that notice.
struct Clear {
    std::optional<std::pair<float, float>> band;
    bool operator==(const Clear&) const = default;
};

void read_toasts(engine::Ctx& ctx);
void spawn_toasts(engine::Ctx& ctx);
void fade_toasts(engine::Ctx& ctx);
// The column's place: its own below the top edge, or below the band of `Clear`.
void place_column(engine::Ctx& ctx);

class ToastPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::toast
