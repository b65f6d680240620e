/*
 * Places path-riding hazards between two recorded points. roller_pose and drum_pose each pick a
 * path and two neighbouring points, and path_pose blends them, positions linearly and rotations
 * spherically. Recorded angles go through the fixed-point matrix code before they become
 * quaternions.
 */
#include "client/scene/path_hazards.hpp"

#include <cmath>

#include "client/scene/props.hpp"
#include "gte/gte.hpp"
#include "instance/hazard.hpp"
#include "math/fixed.hpp"
#include "util/panic.hpp"

namespace client::props {

namespace {

constexpr float WORLD = 0.01f;

glm::vec3 place(const loader::level::SVec3& p, const instance::I32x3& offset) {
    return {static_cast<float>(p.x + offset[0]) * WORLD, static_cast<float>(p.y + offset[1]) * WORLD,
            static_cast<float>(p.z + offset[2]) * WORLD};
}

glm::quat rotation_of(const loader::level::SVec3& angles) {
    gte::Gte g;
    return fixed_matrix_to_quat(math::matrix_from_angles(g, {angles.x, angles.y, angles.z}));
}

}  // namespace

glm::quat blend_rotations(glm::quat a, glm::quat b, float h) {
    float d = glm::dot(a, b);
    // A quaternion and its negative are the same rotation; flipping one makes the blend take the
    // shorter arc.
    if (d < 0.0f) {
        b = -b;
        d = -d;
    }
    // Nearly equal rotations would make the sine below almost 0 and the division unstable.
    if (d > 0.9999999f) return glm::normalize(a * (1.0f - h) + b * h);
    const float theta = std::acos(std::min(d, 1.0f));
    const float s = std::sin(theta);
    return a * (std::sin((1.0f - h) * theta) / s) + b * (std::sin(h * theta) / s);
}

BodyPose path_pose(const instance::RecordedPath& path, std::uint64_t a, std::uint64_t b, const instance::I32x3& offset,
                   float h) {
    // Indices are not wrapped here; callers must pass points within the path.
    if (a >= path.size() || b >= path.size()) util::panic("path point out of range");
    const glm::vec3 p0 = place(path[a].a, offset);
    const glm::vec3 p1 = place(path[b].a, offset);
    return {p0 + (p1 - p0) * h, blend_rotations(rotation_of(path[a].b), rotation_of(path[b].b), h)};
}

BodyPose roller_pose(const instance::Roller& r, std::span<const instance::RecordedPath> paths, std::uint32_t t, float h) {
    if (r.point_index >= paths.size()) util::panic("a path of two points or more");
    const instance::RecordedPath& path = paths[r.point_index];
    const std::uint64_t n = path.size();
    return path_pose(path, instance::hazard::roller::point_at(n, t), instance::hazard::roller::point_at(n, t + 1), {}, h);
}

std::optional<BodyPose> drum_pose(const instance::Drum& d, std::span<const instance::RecordedPath> paths, float h) {
    if (paths.empty() || paths[0].empty()) return std::nullopt;
    const std::uint64_t n = paths[0].size();
    // The modulo closes the path: with 100 points, point 99 blends towards point 0. The offset is
    // in level units, so it moves the drum by 2.73 and -2.72 world units.
    return path_pose(paths[0], d.point_index % n, (d.point_index + 1) % n, {273, 0, -272}, h);
}

}  // namespace client::props
