#pragma once
// TEMPORARY: stand-ins for math/loader records that other branches are landing; removed on rebase.
#include <array>
#include <cstdint>

#include "util/record.hpp"

namespace math {
#define SVEC3_FIELDS(X) X(std::int16_t, x) X(std::int16_t, y) X(std::int16_t, z)
BRUMAK_RECORD(SVec3, SVEC3_FIELDS)
#define VEC3_FIELDS(X) X(std::int32_t, x) X(std::int32_t, y) X(std::int32_t, z)
BRUMAK_RECORD(Vec3, VEC3_FIELDS)
using Matrix3 = std::array<std::array<std::int16_t, 3>, 3>;
#define MATRIX_FIELDS(X) X(Matrix3, m)
BRUMAK_RECORD(Matrix, MATRIX_FIELDS)
}  // namespace math

namespace loader {
using NavRot = std::array<std::uint8_t, 4>;
#define NAV_FRAME_FIELDS(X)                                                                          \
    X(math::SVec3, pos) X(NavRot, rot) X(std::int16_t, dist_to_next_xyz) X(std::int16_t, dist_to_next_xz) \
    X(std::uint16_t, flags) X(std::int16_t, path_change_opcode) X(std::uint8_t, go_back_count)        \
    X(std::uint8_t, special_bits)
BRUMAK_RECORD(NavFrame, NAV_FRAME_FIELDS)
}  // namespace loader
