#pragma once
// The vector and matrix types of the fixed-point simulation. Positions are i32 with 8 fraction
// bits over i16 level units; directions and matrix entries are 4.12 (4096 = 1.0).
#include <array>
#include <cstdint>

#include "util/record.hpp"

namespace math {

#define BRUMAK_MATH_SVEC3_FIELDS(X) X(std::int16_t, x) X(std::int16_t, y) X(std::int16_t, z)
BRUMAK_RECORD(SVec3, BRUMAK_MATH_SVEC3_FIELDS)

#define BRUMAK_MATH_VEC3_FIELDS(X) X(std::int32_t, x) X(std::int32_t, y) X(std::int32_t, z)
BRUMAK_RECORD(Vec3, BRUMAK_MATH_VEC3_FIELDS)

// Row by row; applied to a column vector, so column j is m[0][j], m[1][j], m[2][j].
using MatrixRows = std::array<std::array<std::int16_t, 3>, 3>;
#define BRUMAK_MATH_MATRIX_FIELDS(X) X(MatrixRows, m)
BRUMAK_RECORD(Matrix, BRUMAK_MATH_MATRIX_FIELDS)

inline constexpr Matrix IDENTITY{{{{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}}}};

}  // namespace math
