#pragma once
// Parses a LEV payload from the builder into a `Level`. Header-only, so that the fixture library
// itself needs nothing but util; the test executables that use it link the loader.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "loader/level.hpp"

namespace support {

inline loader::level::Level parse_lev(const std::vector<std::uint8_t>& payload) {
    auto level = loader::level::Level::parse(payload);
    if (!level) throw std::runtime_error("the LEV fixture does not parse: " + level.error());
    return *std::move(level);
}

}  // namespace support
