/*
 * Builds a rotation from two columns of a fixed-point matrix: both are brought to unit length,
 * their cross product gives the third axis, and the three become a quaternion.
 */
#include "client/shadow.hpp"

#include <cmath>

#include <glm/geometric.hpp>

namespace client::shadow {

namespace {
glm::vec3 unit_or_zero(glm::vec3 v) {
    // A zero vector has an infinite inverse and comes back as zero instead of spreading NaN.
    const float inv = 1.0f / glm::length(v);
    if (!std::isfinite(inv) || !std::isnormal(inv) || inv <= 0.0f) return glm::vec3(0.0f);
    return v * inv;
}
}  // namespace

glm::quat shadow_transform(const ShadowPose& pose) {
    const auto& m = pose.matrix;
    const glm::vec3 a = unit_or_zero(glm::vec3(m[1], m[4], m[7]) / 4096.0f);
    const glm::vec3 b = unit_or_zero(glm::vec3(m[2], m[5], m[8]) / 4096.0f);
    const glm::vec3 c = glm::cross(a, b);
    float s, k;
    glm::quat q;  // glm stores (w, x, y, z); set the fields by name
    // The signs pick the branch in which `s` is at least 1, which keeps the root and the division
    // away from zero. For the axes x, y, z themselves `s` is 4 and `k` is 0.25, giving w = 1.
    if (c.z <= 0.0f) {
        if (b.y - a.x <= 0.0f) {
            s = (1.0f - c.z) - (b.y - a.x);
            k = 0.5f / std::sqrt(s);
            q.x = s * k, q.y = (a.y + b.x) * k, q.z = (a.z + c.x) * k, q.w = (b.z - c.y) * k;
        } else {
            s = (1.0f - c.z) + (b.y - a.x);
            k = 0.5f / std::sqrt(s);
            q.x = (a.y + b.x) * k, q.y = s * k, q.z = (b.z + c.y) * k, q.w = (c.x - a.z) * k;
        }
    } else if (b.y + a.x <= 0.0f) {
        s = (1.0f + c.z) - (b.y + a.x);
        k = 0.5f / std::sqrt(s);
        q.x = (a.z + c.x) * k, q.y = (b.z + c.y) * k, q.z = s * k, q.w = (a.y - b.x) * k;
    } else {
        s = (1.0f + c.z) + (b.y + a.x);
        k = 0.5f / std::sqrt(s);
        q.x = (b.z - c.y) * k, q.y = (c.x - a.z) * k, q.z = (a.y - b.x) * k, q.w = s * k;
    }
    return q;
}

}  // namespace client::shadow
