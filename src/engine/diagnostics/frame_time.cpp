/*
 * Turns each frame's real duration into a milliseconds and a frames-per-second measurement, each
 * kept in a bounded history. The plugin inserts the resource and schedules the system that feeds
 * both diagnostics.
 */
#include "engine/diagnostics/frame_time.hpp"

#include <numeric>

namespace engine {

void Diagnostic::add(double value) {
    history_.push_back(value);
    while (history_.size() > max_history_) history_.pop_front();
    // With a smoothing of 0.5, values 10 and then 20 give 10 and then 10 + 0.5 * 10 = 15.
    smoothed_ = smoothed_ ? *smoothed_ + smoothing_ * (value - *smoothed_) : value;
}

std::optional<double> Diagnostic::value() const {
    if (history_.empty()) return std::nullopt;
    return history_.back();
}

std::optional<double> Diagnostic::average() const {
    if (history_.empty()) return std::nullopt;
    return std::accumulate(history_.begin(), history_.end(), 0.0) / static_cast<double>(history_.size());
}

namespace {
void measure_frame_time(Ctx& ctx) {
    Duration delta = ctx.res<RealTime>().delta;
    auto& d = ctx.res_mut<FrameTimeDiagnostics>();
    d.frames += 1;
    // The frame is already counted, but a zero duration would divide by zero below. A 20 ms frame
    // yields 20.0 and 50.0.
    if (delta <= Duration{0}) return;
    double seconds = std::chrono::duration<double>(delta).count();
    d.frame_time_ms.add(seconds * 1000.0);
    d.fps.add(1.0 / seconds);
}
}  // namespace

void FrameTimeDiagnosticsPlugin::build(App& app) {
    app.insert_resource(FrameTimeDiagnostics{Diagnostic(max_history, smoothing_factor),
                                             Diagnostic(max_history, smoothing_factor), 0});
    app.add_systems(Schedule::PreUpdate, system(measure_frame_time).reads<RealTime>().writes<FrameTimeDiagnostics>());
}

}  // namespace engine
