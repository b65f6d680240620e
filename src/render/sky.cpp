/*
 * Unrolls the indexed sky faces into parallel position and colour lists, repeating shared
 * vertices, scaling positions by 0.01 and keeping the largest distance as the radius.
 */
#include "render/sky.hpp"

#include <cmath>

namespace render::sky {

float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

SkyVertices sky_vertices(const loader::level::Skybox& sky) {
    SkyVertices out;
    for (const auto& list : sky.faces) {
        for (const auto& face : list) {
            // All three indices are checked before the first push, so a bad face adds nothing and
            // the lists stay in whole triangles.
            if (face[0] >= sky.vertices.size() || face[1] >= sky.vertices.size() || face[2] >= sky.vertices.size()) continue;
            for (const std::uint16_t i : face) {
                const auto& v = sky.vertices[i];
                const mesh::Vec3 p{v.pos.x * 0.01f, v.pos.y * 0.01f, v.pos.z * 0.01f};
                out.positions.push_back(p);
                out.colors.push_back({srgb_to_linear(v.color[0] / 255.0f), srgb_to_linear(v.color[1] / 255.0f),
                                      srgb_to_linear(v.color[2] / 255.0f), 1.0f});
                const float d = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
                if (d > out.radius) out.radius = d;  // false for NaN: the radius stays
            }
        }
    }
    return out;
}

}  // namespace render::sky
