#pragma once
// Kart shadows: the ground-aligned orientation of a shadow pose as an engine rotation.
#include <array>
#include <cstdint>

#include <glm/gtc/quaternion.hpp>

namespace client::shadow {

// Where a kart's ground shadow lies: position, shade, and the 4.12 orientation m0..m8 row by row.
struct ShadowPose {
    std::array<std::int32_t, 3> position{};
    std::int32_t shade = 0;
    std::array<std::int16_t, 9> matrix{};
};

// The rotation taking x to the matrix's second column, y to its third and z to their cross
// product; rebuilding the third axis keeps it a rotation even for a skewed fixed-point matrix.
glm::quat shadow_transform(const ShadowPose& pose);

}  // namespace client::shadow
