#pragma once
// Clocks, as resources that the app updates at the start of every frame:
//  - RealTime: wall-clock time between frames.
//  - VirtualTime: game time; the real delta capped at max_delta, scaled by relative_speed, stopped
//    while paused.
//  - FixedTime: the fixed-step clock. Virtual time accumulates in the overstep; FixedUpdate runs once
//    per whole step in it, and what remains is the overstep that display code interpolates with.
//  - TimeUpdate: where real time comes from (the steady clock, or a fixed amount per frame, which
//    tests and tools use to drive the app deterministically).
#include <chrono>
#include <cstdint>
#include <optional>

namespace engine {

using Duration = std::chrono::nanoseconds;

inline float seconds_f32(Duration d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<float>(s.count()) + static_cast<float>((d - s).count()) / 1e9f;
}

struct RealTime {
    Duration delta{0};
    Duration elapsed{0};
    std::uint64_t frame = 0;  // frames started so far
    float delta_secs() const { return seconds_f32(delta); }
};

struct VirtualTime {
    Duration delta{0};
    Duration elapsed{0};
    Duration max_delta = std::chrono::milliseconds(250);
    double relative_speed = 1.0;
    bool paused = false;
    float delta_secs() const { return seconds_f32(delta); }

    // The game time that a real frame time of `real` is worth.
    Duration advance_for(Duration real) const;
};

struct FixedTime {
    Duration step{33'333'333};
    Duration overstep{0};
    Duration elapsed{0};
    // At most this many steps in one frame (0: no limit). Whole steps beyond it are dropped, so a
    // stalled frame does not make every later frame run late; the part of a step stays.
    std::uint32_t max_steps_per_frame = 0;

    FixedTime() = default;
    explicit FixedTime(Duration s) : step(s) {}
    // overstep / step, both as f32 seconds.
    float overstep_fraction() const { return seconds_f32(overstep) / seconds_f32(step); }
    float step_secs() const { return seconds_f32(step); }
};

struct TimeUpdate {
    // When set, every frame lasts exactly this long instead of what the steady clock says.
    std::optional<Duration> manual;
};

// Adds `delta` to the overstep and returns how many steps are due now (dropping whole steps over
// the limit). The caller takes one step off the overstep before each run of FixedUpdate.
std::uint32_t fixed_steps_due(FixedTime& fixed, Duration delta);

}  // namespace engine
