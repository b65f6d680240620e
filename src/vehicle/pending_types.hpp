#pragma once
// TEMPORARY: stand-ins for loader records that other branches are landing; removed on rebase.
#include <array>
#include <cstdint>

#include "math/types.hpp"
#include "util/record.hpp"

namespace vehicle {
using NavRot = std::array<std::uint8_t, 4>;
#define NAV_FRAME_FIELDS(X)                                                                          \
    X(math::SVec3, pos) X(NavRot, rot) X(std::int16_t, dist_to_next_xyz) X(std::int16_t, dist_to_next_xz) \
    X(std::uint16_t, flags) X(std::int16_t, path_change_opcode) X(std::uint8_t, go_back_count)        \
    X(std::uint8_t, special_bits)
BRUMAK_RECORD(NavFrame, NAV_FRAME_FIELDS)
}  // namespace vehicle
