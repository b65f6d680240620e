#pragma once
// Where the bodies of the path-riding hazards (rollers and drums) stand between two race frames:
// blended by the fixed clock's overstep from the point of this frame to the next, turned by a
// spherical blend of the two points' rotations.
#include <cstdint>
#include <span>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "instance/instances.hpp"

namespace client::props {

struct BodyPose {
    glm::vec3 translation{0.0f};  // world units
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

// The spherical blend the shorter way round; a plain blend (normalised) when the two are almost
// equal (|dot| above 0.9999999).
glm::quat blend_rotations(glm::quat a, glm::quat b, float h);

// The pose between points `a` and `b` of `path`, each moved by `offset` (level units), at `h`.
BodyPose path_pose(const instance::RecordedPath& path, std::uint64_t a, std::uint64_t b, const instance::I32x3& offset,
                   float h);

// A roller at race time `instance_frame` on its way to the next frame's point.
BodyPose roller_pose(const instance::Roller& r, std::span<const instance::RecordedPath> paths,
                     std::uint32_t instance_frame, float h);
// A drum on path 0 (none when path 0 is missing or empty).
std::optional<BodyPose> drum_pose(const instance::Drum& d, std::span<const instance::RecordedPath> paths, float h);

}  // namespace client::props
