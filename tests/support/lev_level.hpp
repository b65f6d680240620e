#pragma once
// Parses a LEV payload from the builder into a `Level`. Header-only, so that the fixture library
// itself needs nothing but util; the test executables that use it link the loader.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "loader/level.hpp"
#include "support/lev_builder.hpp"

namespace support {

inline loader::level::Level parse_lev(const std::vector<std::uint8_t>& payload) {
    auto level = loader::level::Level::parse(payload);
    if (!level) throw std::runtime_error("the LEV fixture does not parse: " + level.error());
    return *std::move(level);
}

// The ring of the golden races, parsed once per process.
inline const loader::level::Level& race_ring_level() {
    static const loader::level::Level level = parse_lev(build_lev(race_ring_lev_spec()).bytes);
    return level;
}

}  // namespace support
