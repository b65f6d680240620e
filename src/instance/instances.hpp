#pragma once
// The level's object lists as one race holds them (copied from the level when the race is made)
// and the two counters the race frame keeps beside them.
#include <cstdint>

namespace instance {

// The race's generator starts here on every peer.
inline constexpr std::uint32_t RNG_START = 100;

struct LevelInstances {
    // The object lists (hazards, crates, fruit, doors, plants, paths) go before the counters.

    // The race's random state: a 16-bit generator kept in 32 bits, stepped only through
    // `vehicle::race_rng_step`, in the order the frame's phases run. Not part of the state hash.
    std::uint32_t rng = RNG_START;
    // +1 after the hazard phase of every frame; the last value of the hash's header line.
    std::uint32_t instance_frame = 0;

    bool operator==(const LevelInstances&) const = default;
};

}  // namespace instance
