#pragma once
// A kart's ground shadow in level units: where it lies, how opaque it is and how it is turned.
// Presentation reads it; the race never does.
#include <cstdint>

#include "gte/gte.hpp"
#include "math/types.hpp"
#include "vehicle/driver.hpp"

namespace vehicle {

// `visible` 0: the other fields carry no meaning.
struct GroundShadow {
    std::uint32_t visible = 0;
    std::int32_t x = 0, y = 0, z = 0;
    std::int32_t alpha = 0;  // 0 to 256
    math::Matrix matrix{};
    bool operator==(const GroundShadow&) const = default;
};

// The shadow 3 units above the ground under the kart, fading out over the 256 units above it;
// none beyond that or more than 9 units below the ground. `gte` is a copy of the kart's
// coprocessor state, used for the surface frame.
void ground_shadow(GroundShadow& shadow, const Driver& kart, gte::Gte gte);

}  // namespace vehicle
