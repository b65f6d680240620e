#pragma once
// Game meshes as engine entities: one entity per non-empty blend-mode part, each with the
// material its blend mode asks for and the depth bias of its depth group.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/assets/assets.hpp"
#include "engine/ecs/commands.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/transform/transform.hpp"
#include "render/mesh.hpp"

namespace client::scene {

// The material of part k: the template with blend mode k & 3 (mask, blend, add, subtract) and
// the template's depth bias minus 8 x the bias of the part's group (none past the list).
engine::Material part_material(const engine::Material& base, std::size_t k, std::span<const std::int32_t> group_bias);

// The engine mesh of a part (its vectors moved out).
engine::Mesh to_mesh(render::mesh::MeshPart&& part);

struct SpawnStores {
    engine::Assets<engine::Mesh>& meshes;
    engine::Assets<engine::Material>& materials;
};

// One entity per part that has indices, in part order: mesh, transform, parent, render layer,
// material. The result has one entry per part: the mesh's handle, or none for an empty part.
std::vector<engine::Handle<engine::Mesh>> spawn_mesh_parts(std::vector<render::mesh::MeshPart> parts,
                                                           std::span<const std::int32_t> group_bias,
                                                           const engine::Material& base, const engine::Transform& transform,
                                                           std::optional<engine::Entity> parent, engine::Commands& commands,
                                                           SpawnStores stores, unsigned layer);

// The four parts of a model, without group biases.
std::array<engine::Handle<engine::Mesh>, 4> spawn_model(render::mesh::Parts parts, const engine::Material& base,
                                                        const engine::Transform& transform,
                                                        std::optional<engine::Entity> parent, engine::Commands& commands,
                                                        SpawnStores stores, unsigned layer);

// Replaces a mesh's vertices with quads of four vertices (4n, 4n + 2, 4n + 1 and 4n + 1, 4n + 2,
// 4n + 3); no positions give one degenerate quad at the origin.
void mesh_from_part(engine::Mesh& mesh, std::span<const render::mesh::Vec3> positions,
                    std::span<const render::mesh::Vec4> colors, std::span<const render::mesh::Vec2> uvs);

}  // namespace client::scene
