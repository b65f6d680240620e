/*
 * Turns a packet's arrival time into its release time, drawing one random number per packet while
 * a setting is present and none otherwise.
 */
#include "client/lobby/lag.hpp"

#include <algorithm>
#include <atomic>
#include <random>

namespace client::lobby::lag {

namespace {

// Seeded from the operating system once, advanced at every use.
std::uint64_t fresh_seed() {
    static std::atomic<std::uint64_t> keys = [] {
        std::random_device rd;
        return (std::uint64_t{rd()} << 32) ^ std::uint64_t{rd()};
    }();
    return keys.fetch_add(0x9E3779B97F4A7C15ull, std::memory_order_relaxed);
}

}  // namespace

FakeLag FakeLag::make() { return FakeLag{fresh_seed(), std::nullopt}; }

double FakeLag::next_unit() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits scaled by 2^-53 fit a double exactly, so the result stays below 1.
    return static_cast<double>(z >> 11) * 0x1.0p-53;
}

std::chrono::nanoseconds FakeLag::release_time(std::chrono::nanoseconds now, std::chrono::nanoseconds last) {
    std::chrono::nanoseconds t = now;
    if (setting) {
        using Secs = std::chrono::duration<double>;
        const double u = next_unit();
        // 2u - 1 runs from -1 to 1: with 100 ms delay and 20 ms jitter, u = 0.75 gives 110 ms.
        // Jitter larger than the delay is cut off at zero.
        const double extra = std::max(0.0, Secs(setting->delay).count() + Secs(setting->jitter).count() * (2.0 * u - 1.0));
        t = now + std::chrono::duration_cast<std::chrono::nanoseconds>(Secs(extra));
    }
    // Taking the later time keeps packets in order when a short delay follows a long one.
    return std::max(t, last);
}

}  // namespace client::lobby::lag
