/*
 * Checks that a mesh's streams fit together, stopping at the first mismatch; empty colours or uvs
 * pass, since they stand for defaults.
 */
#include "engine/render/mesh.hpp"

namespace engine {

util::Result<void> Mesh::validate() const {
    const auto n = positions.size();
    if (!colors.empty() && colors.size() != n)
        return util::fail("mesh has {} colours for {} positions", colors.size(), n);
    if (!uvs.empty() && uvs.size() != n)
        return util::fail("mesh has {} uvs for {} positions", uvs.size(), n);
    if (indices.size() % 3 != 0)
        return util::fail("mesh index count {} is not a multiple of 3", indices.size());
    // With no positions n is 0, so a single index is enough to fail.
    for (std::size_t i = 0; i < indices.size(); ++i)
        if (indices[i] >= n) return util::fail("mesh index {} at {} is past {} vertices", indices[i], i, n);
    return {};
}

}  // namespace engine
