#include "client/kart/submerge.hpp"

#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"

namespace client::submerge {

std::pair<engine::Handle<engine::Mesh>, engine::Entity> spawn_piece(PieceEnv env, engine::RenderLayers layers) {
    engine::Mesh copy = env.mesh;
    copy.changes.reset();
    auto handle = env.meshes.add(std::move(copy));
    const engine::Entity e = env.commands.spawn(engine::Mesh3d{handle}, engine::Transform{}, layers,
                                                engine::Visibility::Hidden, engine::ChildOf{env.kart});
    // The subtractive material is the standard one with its own blend, so one handle serves both.
    if (env.material) env.commands.entity(e).insert(engine::MeshMaterial{*env.material});
    return {handle, e};
}

}  // namespace client::submerge
