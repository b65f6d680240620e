/*
 * Converts a real frame time into game time, and game time into a number of fixed steps that are
 * due.
 */
#include "engine/time/time.hpp"

#include <algorithm>

namespace engine {

Duration VirtualTime::advance_for(Duration real) const {
    if (paused) return Duration{0};
    Duration capped = std::min(real, max_delta);
    if (relative_speed == 1.0) return capped;
    // The negated test also sends a NaN speed to zero.
    if (!(relative_speed > 0.0)) return Duration{0};
    return Duration{static_cast<std::int64_t>(static_cast<double>(capped.count()) * relative_speed)};
}

std::uint32_t fixed_steps_due(FixedTime& fixed, Duration delta) {
    fixed.overstep += delta;
    if (fixed.step <= Duration{0}) return 0;
    auto due = static_cast<std::uint64_t>(fixed.overstep / fixed.step);
    if (fixed.max_steps_per_frame != 0 && due > fixed.max_steps_per_frame) {
        // With 5 steps due and a limit of 2, three come off; two and the remainder stay for the
        // caller.
        fixed.overstep -= fixed.step * static_cast<std::int64_t>(due - fixed.max_steps_per_frame);
        due = fixed.max_steps_per_frame;
    }
    return static_cast<std::uint32_t>(due);
}

}  // namespace engine
