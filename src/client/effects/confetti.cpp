/*
 * Keeps one confetti entity in step with the weather record of the drive. The first run only
 * spawns it, hidden; later runs find it by its marker, switch its visibility and rewrite positions
 * and colours in place.
 */
#include "client/effects/confetti.hpp"

#include "client/drive/drive.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/material.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "render/confetti.hpp"

namespace client::confetti {

void show_confetti(engine::World& world, engine::Ctx& ctx) {
    const auto* drive = world.try_resource<drive::Drive>();
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    auto* materials = world.try_resource<engine::Assets<engine::Material>>();
    if (!drive || !meshes || !materials) return;
    std::optional<std::pair<engine::Entity, engine::Handle<engine::Mesh>>> found;
    for (auto [e, marker, mesh3d] : engine::Query<engine::Entity, const ConfettiMesh, const engine::Mesh3d>(world)) {
        (void)marker;
        found = {e, mesh3d.mesh};
        break;
    }
    // The indices are made once here and not touched again; only positions and colours change
    // later. The new entity goes through the command queue, so this run stops and a later one
    // fills the mesh.
    if (!found) {
        engine::Mesh mesh;
        mesh.positions.assign(render::confetti::VERTICES, glm::vec3(0.0f));
        mesh.colors.assign(render::confetti::VERTICES, glm::vec4(0.0f));
        mesh.indices = render::confetti::confetti_indices();
        engine::Material material;
        material.cull = engine::CullMode::None;
        // Frustum culling is off because the vertices move every frame, while the mesh starts with
        // all of them at the origin.
        ctx.commands().spawn(ConfettiMesh{}, engine::Mesh3d{meshes->add(std::move(mesh))},
                             engine::MeshMaterial{materials->add(std::move(material))}, engine::Transform{},
                             engine::Visibility::Hidden, engine::NoFrustumCulling{});
        return;
    }
    const auto& c = drive->weather.confetti;
    const engine::Visibility want = c.current.empty() ? engine::Visibility::Hidden : engine::Visibility::Inherited;
    // Inserts the component only when the value differs or is absent, not on every frame.
    if (const auto* v = world.get<engine::Visibility>(found->first); v == nullptr || *v != want) {
        ctx.commands().entity(found->first).insert(want);
    }
    if (c.current.empty()) return;
    const auto* fixed = world.try_resource<engine::FixedTime>();
    // Without a fixed clock the fraction is 1, the end of the step.
    const float t = fixed ? fixed->overstep_fraction() : 1.0f;
    engine::Mesh* mesh = meshes->get_mut(found->second);
    if (!mesh) return;
    std::vector<std::array<float, 3>> pos;
    std::vector<std::array<float, 4>> col;
    render::confetti::confetti_vertices(c, t, pos, col);
    mesh->positions.resize(pos.size());
    mesh->colors.resize(col.size());
    for (std::size_t i = 0; i < pos.size(); ++i) {
        mesh->positions[i] = {pos[i][0], pos[i][1], pos[i][2]};
        mesh->colors[i] = {col[i][0], col[i][1], col[i][2], col[i][3]};
    }
    mesh->changes.reset();
}

}  // namespace client::confetti
