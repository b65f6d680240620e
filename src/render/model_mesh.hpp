#pragma once
// One animation frame of a game model as four blend-mode parts. The three builders walk the same
// triangles with the same blend entries, so vertex j of part n is the same corner in all three.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "loader/model.hpp"
#include "loader/vram.hpp"
#include "render/atlas.hpp"
#include "render/mesh.hpp"

namespace render::mesh::level {

struct ModelMesh {
    Parts parts;
    atlas::AtlasImage atlas;
};

struct FrameVertices {
    std::array<std::vector<Vec3>, 4> positions;
    std::array<std::vector<Vec4>, 4> colors;
};

using FramePositions = std::array<std::vector<Vec3>, 4>;

// Per-axis scale, three 4.12 values packed as x in bits 0-15, y in 16-31, z in 32-47.
constexpr std::uint64_t pack_scale(std::int16_t x, std::int16_t y, std::int16_t z) {
    return std::uint64_t{static_cast<std::uint16_t>(x)} | (std::uint64_t{static_cast<std::uint16_t>(y)} << 16) |
           (std::uint64_t{static_cast<std::uint16_t>(z)} << 32);
}
inline constexpr std::uint64_t UNIT_SCALE = pack_scale(4096, 4096, 4096);

// Full parts (positions, colours, UVs, indices) and the model's own atlas.
ModelMesh model_parts(const loader::model::Lod& model, std::span<const loader::model::Vertex> frame,
                      const loader::vram::Vram& vram, std::uint64_t scale,
                      std::uint32_t max_pages = atlas::MAX_PAGES);
// Positions and colours only, for models that morph or recolour every frame.
FrameVertices model_frame_vertices(const loader::model::Lod& model, std::span<const loader::model::Vertex> frame,
                                   std::uint64_t scale);
// Positions only.
FramePositions model_frame_positions(const loader::model::Lod& model, std::span<const loader::model::Vertex> frame,
                                     std::uint64_t scale);

}  // namespace render::mesh::level
