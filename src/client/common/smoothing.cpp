/*
 * Turns a smoothing setting into a fade time and that time into a per-frame shrink factor, with
 * separate limits for jumps and scale corrections; the functions keep no state between calls.
 */
#include "client/common/smoothing.hpp"

#include <algorithm>
#include <cmath>

namespace client::kart {

double smoothing_seconds(const Smoothing& s, std::optional<std::chrono::nanoseconds> ping, float resim_depth) {
    if (std::holds_alternative<Smoothing::Ping>(s.mode)) {
        if (!ping) return 0.2;
        const double ms = 1.5 * std::chrono::duration<double, std::milli>(*ping).count();
        // A ping of 100 ms gives 0.15 s; one of 60 ms would give 90 ms and is raised to 0.1 s.
        return std::clamp(ms, 100.0, 330.0) / 1000.0;
    }
    if (std::holds_alternative<Smoothing::Replay>(s.mode)) {
        return std::clamp((1.0 + resim_depth) * 0.033333333, 0.066, 0.330);
    }
    return std::chrono::duration<double>(std::get<std::chrono::nanoseconds>(s.mode)).count();
}

float decay_factor(double seconds) {
    const float n = 30.0f * static_cast<float>(seconds);
    // One second is n = 30, so the factor is 0.1^(1/30), about 0.926; the test also keeps a zero
    // duration from dividing by zero.
    return n >= 1.0f ? std::pow(0.1f, 1.0f / n) : 0.0f;
}

float next_resim_depth(float depth, std::uint32_t frames) {
    return depth + 0.3f * (static_cast<float>(frames) - depth);
}

bool correction_jumps(float moved, float per_frame, std::uint32_t frames) {
    const float limit = std::max(3.0f * static_cast<float>(frames) * per_frame, 4.0f);
    return moved > limit;
}

float corrected_scale(float old_scale, float new_scale, float correction) {
    return std::clamp(std::clamp(old_scale / new_scale, 0.25f, 4.0f) * correction, 0.25f, 4.0f);
}

}  // namespace client::kart
