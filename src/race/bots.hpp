#pragma once
// The shared state of the retail bots: the computer drivers the race steers itself. Printed on the
// last line of the race's debug text (field order and widths bind).
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "util/record.hpp"

namespace race {

using I16x14 = std::array<std::int16_t, 14>;
using U8x8 = std::array<std::uint8_t, 8>;
using BotLists = std::array<std::vector<std::uint8_t>, 3>;

// `track` is the game track id when the race runs on one of the game's own tracks.
#define RACE_SETUP_FIELDS(X)                                                                      \
    X(std::int16_t, difficulty) X(std::optional<std::uint8_t>, track) X(bool, cup) X(std::uint64_t, players)
BRUMAK_RECORD(Setup, RACE_SETUP_FIELDS)

// The bots' own generator, apart from the race's: only the bots' driving steps it.
#define RACE_RNG_FIELDS(X) X(std::uint32_t, state0) X(std::uint32_t, state1)
BRUMAK_RECORD(Rng, RACE_RNG_FIELDS)

// `lists` holds, per bot path, the driver ids of the bots on it, the latest first.
#define RACE_BOTS_FIELDS(X)                                                                       \
    X(Setup, setup) X(Rng, rng) X(I16x14, arcade) X(I16x14, cup) X(U8x8, accelerate_order)           \
    X(U8x8, driver_paths) X(U8x8, spawn_order) X(BotLists, lists) X(std::int32_t, path_change_delay)  \
    X(std::optional<std::uint64_t>, best_human)
BRUMAK_RECORD(Bots, RACE_BOTS_FIELDS)

// One step of the bots' generator; returns the new second state. Inline so that the bots' drive
// step in the kart simulation steps the same generator.
inline std::uint32_t bot_rng_step(Rng& rng) {
    const std::uint32_t s0 = (rng.state0 >> 8) | (rng.state1 << 24);
    const std::uint32_t t = (s0 >> 8) + (rng.state1 >> 8) + rng.state0;
    rng.state1 = ((t << 24) | (rng.state1 >> 8)) ^ 0xdeadc0edu;
    rng.state0 = s0;
    return rng.state1;
}

}  // namespace race
