#pragma once
// Meshes are triangle lists with 32-bit indices and separate attribute streams. The CPU copy is
// the asset itself: replacing a stream through `Assets<Mesh>::get_mut` re-uploads the mesh before
// the next frame is drawn.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "engine/assets/assets.hpp"
#include "util/result.hpp"

namespace engine {

// Vertices first .. end (end excluded) of one stream; empty when first >= end.
struct VertexRange {
    std::uint32_t first = 0xFFFFFFFFu, end = 0;
    bool any() const { return first < end; }
    void add(VertexRange r) {
        if (!r.any()) return;
        first = std::min(first, r.first);
        end = std::max(end, r.end);
    }
};

// Which vertices of which streams changed between two versions of a mesh (as its store counts
// them). The renderer re-uploads only those when it holds version `base` and the mesh keeps its
// sizes; a mesh changed any other way is uploaded whole.
struct MeshChanges {
    std::uint64_t base = 0, version = 0;
    VertexRange positions, colors, uvs;
};

struct Mesh {
    std::vector<glm::vec3> positions;
    // Linear colours; empty means white. Values above 1.0 are kept.
    std::vector<glm::vec4> colors;
    // Empty means (0, 0).
    std::vector<glm::vec2> uvs;
    std::vector<std::uint32_t> indices;
    std::optional<MeshChanges> changes;

    // The streams must agree in length and every index must name a vertex; a mesh that breaks
    // this is not drawn.
    util::Result<void> validate() const;
};

// Opens a mesh for a change of the given vertices only, and records them so that only they are
// uploaded; the caller writes them (and nothing else) before the frame is drawn.
inline Mesh* change_vertices(Assets<Mesh>& store, const Handle<Mesh>& handle, VertexRange positions,
                             VertexRange colors, VertexRange uvs) {
    const std::uint64_t before = store.version(handle.id());
    Mesh* mesh = store.get_mut(handle);
    if (!mesh) return nullptr;
    const std::uint64_t after = store.version(handle.id());
    if (mesh->changes && mesh->changes->version == before) {
        mesh->changes->version = after;
        mesh->changes->positions.add(positions);
        mesh->changes->colors.add(colors);
        mesh->changes->uvs.add(uvs);
    } else {
        mesh->changes = MeshChanges{before, after, positions, colors, uvs};
    }
    return mesh;
}

}  // namespace engine
