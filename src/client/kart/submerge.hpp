#pragma once
// Kart bodies cut at the water plane: the pieces that show a body part above and below it.
#include <optional>
#include <utility>

#include "engine/assets/assets.hpp"
#include "engine/ecs/commands.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"

namespace client::submerge {

// What the calling system hands over: the mesh store, the mesh to copy, its commands, the kart
// (the piece's parent) and the body part's material.
struct PieceEnv {
    engine::Assets<engine::Mesh>& meshes;
    const engine::Mesh& mesh;
    engine::Commands& commands;
    engine::Entity kart;
    std::optional<engine::Handle<engine::Material>> material;
};

// A hidden child of the kart showing a copy of the mesh on `layers`; the caller fills the copy
// with the piece's vertices and shows it.
std::pair<engine::Handle<engine::Mesh>, engine::Entity> spawn_piece(PieceEnv env, engine::RenderLayers layers);

}  // namespace client::submerge

#include <array>

#include "engine/app/app.hpp"

namespace client::submerge {

// On a kart once it first drove into water: per body part, the part and its two pieces (above
// and below the water plane).
struct PieceRecord {
    engine::Entity part;
    std::array<engine::Entity, 2> pieces;
    std::array<engine::Handle<engine::Mesh>, 2> meshes;
};
struct Submerged {
    std::vector<PieceRecord> records;
};

// System: cuts the bodies of karts in water at the water plane, or shows them whole.
void update_submerge(engine::World& world, engine::Ctx& ctx);

}  // namespace client::submerge
