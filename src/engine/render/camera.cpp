#include "engine/render/camera.hpp"

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

namespace engine {

namespace {

struct ProjectionVisitor {
    TargetInfo target;

    glm::mat4 operator()(const Perspective& p) const {
        const float aspect = float(target.size.x) / float(target.size.y);
        const float f = 1.0f / std::tan(p.fov_y * 0.5f);
        // Right-handed view space looking down -Z; y flipped for Vulkan; infinite far plane with
        // depth = near / -z.
        glm::mat4 m(0.0f);
        m[0][0] = f / aspect;
        m[1][1] = -f;
        m[2][3] = -1.0f;
        m[3][2] = p.near;
        if (p.far && *p.far > p.near) {
            // depth = near (far + z) / (-z (far - near)): 1 at the near plane, 0 at the far one.
            const float range = *p.far - p.near;
            m[2][2] = p.near / range;
            m[3][2] = *p.far * p.near / range;
        }
        return m;
    }

    glm::mat4 operator()(const Orthographic& o) const {
        const float sf = target.scale_factor > 0.0f ? target.scale_factor : 1.0f;
        const float half_w = float(target.size.x) / sf * o.scale * 0.5f;
        const float half_h = float(target.size.y) / sf * o.scale * 0.5f;
        const float depth = o.far - o.near;
        // z = -near maps to 1, z = -far to 0.
        glm::mat4 m(1.0f);
        m[0][0] = 1.0f / half_w;
        m[1][1] = -1.0f / half_h;
        m[2][2] = 1.0f / depth;
        m[3][2] = o.far / depth;
        return m;
    }
};

}  // namespace

glm::mat4 clip_from_view(const Projection& projection, TargetInfo target) {
    if (target.size.x == 0) target.size.x = 1;
    if (target.size.y == 0) target.size.y = 1;
    return std::visit(ProjectionVisitor{target}, projection);
}

namespace {

glm::vec2 logical_size(TargetInfo target) {
    const float sf = target.scale_factor > 0.0f ? target.scale_factor : 1.0f;
    return glm::vec2(float(std::max(target.size.x, 1u)), float(std::max(target.size.y, 1u))) / sf;
}

bool finite(glm::vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

std::optional<glm::vec2> world_to_viewport(const Projection& projection, TargetInfo target,
                                           const glm::mat4& world_from_view, glm::vec3 point) {
    const glm::vec4 clip = clip_from_view(projection, target) * glm::inverse(world_from_view) * glm::vec4(point, 1.0f);
    if (!(clip.w > 0.0f)) return std::nullopt;
    const glm::vec3 ndc = glm::vec3(clip) / clip.w;
    if (!finite(ndc) || ndc.z < 0.0f || ndc.z > 1.0f) return std::nullopt;
    const glm::vec2 size = logical_size(target);
    // Clip space has y down, so the top edge is at -1.
    return glm::vec2((ndc.x + 1.0f) * 0.5f * size.x, (ndc.y + 1.0f) * 0.5f * size.y);
}

std::optional<Ray> viewport_to_world(const Projection& projection, TargetInfo target, const glm::mat4& world_from_view,
                                     glm::vec2 position) {
    const glm::vec2 size = logical_size(target);
    const glm::vec2 ndc(position.x / size.x * 2.0f - 1.0f, position.y / size.y * 2.0f - 1.0f);
    const glm::mat4 world_from_clip = world_from_view * glm::inverse(clip_from_view(projection, target));
    // Depth 1 is the near plane for both projections; 0.5 lies between it and the far plane
    // (infinitely far away only at 0).
    const auto at = [&](float depth) {
        const glm::vec4 p = world_from_clip * glm::vec4(ndc, depth, 1.0f);
        return glm::vec3(p) / p.w;
    };
    const glm::vec3 near = at(1.0f), mid = at(0.5f);
    const glm::vec3 d = mid - near;
    const float length = glm::length(d);
    if (!finite(near) || !finite(mid) || !(length > 0.0f) || !std::isfinite(length)) return std::nullopt;
    return Ray{near, d / length};
}

}  // namespace engine
