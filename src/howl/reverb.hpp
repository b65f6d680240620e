#pragma once
// The processor's reverb: a half-rate core behind a 39-tap half-band filter.
#include <cstdint>

#include "howl/engine.hpp"

namespace howl::reverb {

// Selects reverb number 0-4 (5 or more: none).
void apply_number(Engine& e, std::uint16_t number);
// Feeds one frame of wet input; returns the reverb output, left and right.
Frame process(ReverbUnit& r, std::int32_t wet_left, std::int32_t wet_right);

}  // namespace howl::reverb
