#include "engine/render/camera.hpp"

#include <cmath>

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

}  // namespace engine
