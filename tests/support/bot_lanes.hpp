#pragma once
// The race ring with three bot lanes: octagons of 64 frames around the ring's centre, with turbo,
// super-turbo, drift, jump and echo frames, a gap over a kill plane with its ramp, and lane-change
// opcodes between the lanes.
#include <array>
#include <optional>

#include "support/lev_builder.hpp"

namespace support {

LevSpec race_ring_bot_lanes_lev_spec();

// The same three lanes with no special frames and no lane changes: plain octagons of radius 1350,
// 1536 and 1720 around the ring.
std::array<std::optional<LevNavSpec>, 3> plain_bot_lanes();

}  // namespace support
