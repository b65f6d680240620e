#pragma once
// Simulated network lag for trying poor connections on this machine: received pad packets are
// held back by a delay with jitter before the drive tick sees them. It acts on this machine only,
// so its random numbers agree with nobody and never touch the simulation.
#include <chrono>
#include <cstdint>
#include <optional>

namespace client::lobby::lag {

struct Setting {
    std::chrono::nanoseconds delay{};
    std::chrono::nanoseconds jitter{};
    bool operator==(const Setting&) const = default;
};

// Resource.
struct FakeLag {
    std::uint64_t state = 0;
    std::optional<Setting> setting;  // none: no simulated lag

    // No simulated lag, and a generator state of its own (two values made in one run differ).
    static FakeLag make();
    // One SplitMix64 step, as a number in [0, 1).
    double next_unit();
    // When a packet received at `now` is released: now without a setting, else now plus the
    // delay and jitter (never before now), never before `last`.
    std::chrono::nanoseconds release_time(std::chrono::nanoseconds now, std::chrono::nanoseconds last);
};

}  // namespace client::lobby::lag
