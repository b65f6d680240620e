#pragma once
// The race ring with three bot lanes: octagons of 64 frames around the ring's centre, with turbo,
// super-turbo, drift, jump and echo frames, a gap over a kill plane with its ramp, and lane-change
// opcodes between the lanes.
#include "support/lev_builder.hpp"

namespace support {

LevSpec race_ring_bot_lanes_lev_spec();

}  // namespace support
