#pragma once
// The level's sky dome as plain vertex data: one triangle per face, vertices in face order.
#include <vector>

#include "loader/level.hpp"
#include "render/mesh.hpp"

namespace render::sky {

struct SkyVertices {
    std::vector<mesh::Vec3> positions;  // world units
    std::vector<mesh::Vec4> colors;     // the sRGB bytes made linear, alpha 1
    float radius = 0;                   // distance of the farthest vertex from the origin
};

// Faces of the eight lists in order; a face naming a vertex beyond the list is skipped.
SkyVertices sky_vertices(const loader::level::Skybox& sky);

float srgb_to_linear(float c);

}  // namespace render::sky
