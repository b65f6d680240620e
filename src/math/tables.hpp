#pragma once
// Constant lookup tables of the fixed-point maths. They are stored rather than computed at
// start-up so that no floating point runs inside the simulation.
#include <array>
#include <cstdint>

namespace math {

// Entry i (0..1023) = (floor(4096 sin(2 pi i / 4096)), floor(4096 cos(2 pi i / 4096))): the first
// quarter turn of 12-bit angles; the other quarters follow by symmetry.
extern const std::array<std::array<std::int16_t, 2>, 1024> SIN_TABLE;

// Entry i (0..1024) = floor(2048 / pi * atan((i + 3/8) / 1024) + 1/2): the first octant in
// 4096-per-turn units. The 3/8 offset is what the game's table was built with.
extern const std::array<std::int16_t, 1025> ATAN_TABLE;

}  // namespace math
