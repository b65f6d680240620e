#pragma once
// A kart in water is drawn in two pieces cut at the water plane: the part above it as usual and
// the part below it with the level's water. This cuts one mesh part by per-vertex heights.
#include <span>
#include <utility>

#include "render/mesh.hpp"

namespace render::submerge {

// (above, below): triangles wholly on one side are copied, crossing ones are cut at the plane
// (height 0 counts as above) into a triangle and a quadrilateral. Triangles naming a vertex past
// the lists or the heights are left out; a trailing incomplete triangle is ignored.
std::pair<mesh::MeshPart, mesh::MeshPart> split_at_water(const mesh::MeshPart& part, std::span<const float> heights);

}  // namespace render::submerge
