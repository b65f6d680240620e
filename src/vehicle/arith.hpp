#pragma once
// Small integer helpers that the kart steps share.
#include <algorithm>
#include <cstdint>

#include "math/types.hpp"
#include "util/int.hpp"

namespace vehicle {

// |v|; the most negative value wraps to itself.
constexpr std::int32_t iabs(std::int32_t v) { return util::wabs(v); }

// Moves v toward t by at most `step`, never past t; a negative step does not move it. Summed in
// 64 bits: v + step can leave the 32-bit range although the result never does.
constexpr std::int32_t approach(std::int32_t v, std::int32_t t, std::int32_t step) {
    const std::int64_t s = std::max(step, 0);
    if (v < t) return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{v} + s, t));
    if (v > t) return static_cast<std::int32_t>(std::max<std::int64_t>(std::int64_t{v} - s, t));
    return v;
}

// A position with 8 fraction bits in whole level units, each axis cut to 16 bits.
constexpr math::SVec3 level_units(const math::Vec3& p) {
    return {static_cast<std::int16_t>(util::shr(p.x, 8)), static_cast<std::int16_t>(util::shr(p.y, 8)),
            static_cast<std::int16_t>(util::shr(p.z, 8))};
}

}  // namespace vehicle
