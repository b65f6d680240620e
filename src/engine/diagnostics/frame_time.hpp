#pragma once
// Frame-time diagnostics: every frame's real duration as frames per second and as milliseconds,
// each with a bounded history and an exponentially smoothed value (the debug readout shows those).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "engine/app/app.hpp"

namespace engine {

class Diagnostic {
public:
    Diagnostic(std::size_t max_history, double smoothing) : max_history_(max_history), smoothing_(smoothing) {}

    // The first measurement starts the smoothed value; each later one moves it by `smoothing` of
    // the difference.
    void add(double value);
    std::optional<double> value() const;  // the latest measurement
    std::optional<double> smoothed() const { return smoothed_; }
    std::optional<double> average() const;  // of the history
    const std::deque<double>& history() const { return history_; }

private:
    std::size_t max_history_;
    double smoothing_;
    std::deque<double> history_;
    std::optional<double> smoothed_;
};

// Resource.
struct FrameTimeDiagnostics {
    Diagnostic fps;
    Diagnostic frame_time_ms;
    std::uint64_t frames = 0;
};

// Measures each frame from RealTime at the start of PreUpdate. A frame of no duration (the first)
// gives no measurement.
struct FrameTimeDiagnosticsPlugin : Plugin {
    std::size_t max_history = 120;
    double smoothing_factor = 2.0 / 121.0;
    void build(App& app) override;
};

}  // namespace engine
