#pragma once
// Wheels are camera-facing tyre pictures, not geometry: per wheel, where it stands on the kart
// (track, axle height, wheelbase, steering, wobble), which of the tyre pictures shows the angle
// between its axle and the view, and the sprite's corners with the picture mirrored on the left.
#include <array>
#include <cstdint>
#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace render::wheels {

inline constexpr std::size_t PICTURE_INDEX_MAX = 128;

// The picture (0-16) for an index 0-128: how far the axle points at the viewer.
std::uint8_t picture_for(std::uint32_t index);

// What the kart's motion adds to the wheels: its instance scale, the smoothing offset's scale,
// the steering (1024 per turn) and the hazard timer that makes the wheels wobble.
struct WheelMotion {
    std::array<std::int32_t, 3> scale{3276, 3276, 3276};
    glm::vec3 offset_scale{1.0f};
    std::int16_t steer = 0;
    std::int16_t hazard = 0;
};

struct WheelQuad {
    std::array<glm::vec3, 4> corners{};  // top left, top right, bottom left, bottom right
    std::uint32_t picture = 0;
    glm::vec3 position{0.0f};
    bool near = false;
};

// The half-size in world units of a wheel sprite of `size` (4.12, 3276 normal).
inline float half_size(std::int32_t size) { return static_cast<float>(size) / 64.0f * 0.25f * 0.01f; }

// The four wheels (0 front right, 1 front left, 2 rear right, 3 rear left; right is the kart's +x)
// of a kart at `rotation`/`translation`, seen from `camera`.
std::array<WheelQuad, 4> wheel_quads(glm::quat rotation, glm::vec3 translation, const std::optional<WheelMotion>& motion,
                                     glm::vec3 camera, std::int32_t size = 3276);

// How far the near-side wheel's corners are pulled towards the camera: 1.5 half-sizes nearer,
// never closer than a tenth of the way.
float pull_factor(glm::vec3 position, glm::vec3 camera, float half, bool near);

}  // namespace render::wheels
