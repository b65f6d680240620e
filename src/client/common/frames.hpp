#pragma once
// A model's vertex animations as the level, the karts and the race objects show them.
#include <cstdint>
#include <optional>
#include <span>

#include "loader/model.hpp"

namespace client::animation {

// The vertex frame of animation row `row` at tick `tick`: ticks below 0 show frame 0, ticks past
// the end the last frame; a half-rate row shows the vertex-wise average of its two frames on odd
// ticks. None for a missing row or one without frames.
std::optional<loader::model::Frame> frame_at(std::span<const loader::model::Animation> rows, std::uint8_t row,
                                             std::int16_t tick);

}  // namespace client::animation
