#pragma once
// Meshes are triangle lists with 32-bit indices and separate attribute streams. The CPU copy is
// the asset itself: replacing a stream through `Assets<Mesh>::get_mut` re-uploads the mesh before
// the next frame is drawn.
#include <cstdint>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "util/result.hpp"

namespace engine {

struct Mesh {
    std::vector<glm::vec3> positions;
    // Linear colours; empty means white. Values above 1.0 are kept.
    std::vector<glm::vec4> colors;
    // Empty means (0, 0).
    std::vector<glm::vec2> uvs;
    std::vector<std::uint32_t> indices;

    // The streams must agree in length and every index must name a vertex; a mesh that breaks
    // this is not drawn.
    util::Result<void> validate() const;
};

}  // namespace engine
