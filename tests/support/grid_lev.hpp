#pragma once
// A synthetic LEV level of quads x quads ground quads (512 units each, over a vertex grid at 256
// units, centred on the origin) under a balanced BSP tree: the rectangle of quads is halved along
// its longer side until a leaf holds at most 16 quads. For benchmarks that need a level of a
// realistic size.
#include <cstdint>

#include "support/lev_builder.hpp"

namespace support {

struct GridLevOptions {
    int quads = 44;
    // Height of vertex (col, row), level units.
    std::int16_t (*height)(int col, int row) = nullptr;
    std::int8_t normal_shift = 16;  // a flat triangle of 256-unit legs has a cross product of 2^16
    std::int16_t node_min_y = -64, node_max_y = 64;
};

LevSpec grid_lev_spec(const GridLevOptions& options);

}  // namespace support
