#pragma once
// How long a rollback correction of a kart's shown place takes to fade, and the rules that decide
// whether a correction is hidden or shown as a jump.
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace client::kart {

// The smoothing time: a fixed duration, or "ping" (from the measured ping to the kart's player)
// or "replay" (from how far re-simulations of the kart went back).
struct Smoothing {
    struct Ping {};
    struct Replay {};
    std::variant<Ping, Replay, std::chrono::nanoseconds> mode = Ping{};
};

// Seconds: "ping" is 1.5 x the ping clamped to 100-330 ms, 200 ms without a ping (offline, no
// lobby entry for the slot, no measurement); "replay" is (1 + resim_depth) / 30 s clamped to
// 66-330 ms; a duration is taken as it is.
double smoothing_seconds(const Smoothing& s, std::optional<std::chrono::nanoseconds> ping, float resim_depth);

// The factor a correction shrinks by per stepped frame, so that after `seconds` a tenth is left;
// 0 (a correction lasts one frame) when that is less than one frame.
float decay_factor(double seconds);

// The smoothed depth of re-simulations after one that went back `frames`.
float next_resim_depth(float depth, std::uint32_t frames);

// Whether a kart found `moved` world units from where it was shown, moving `per_frame` units a
// frame, must jump rather than be smoothed over a re-simulation of `frames`.
bool correction_jumps(float moved, float per_frame, std::uint32_t frames);

// A scale correction factor: the old over the new scale, kept within 0.25 to 4 twice over.
float corrected_scale(float old_scale, float new_scale, float correction);

}  // namespace client::kart
