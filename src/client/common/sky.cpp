/*
 * Builds the sky dome's mesh and the camera that draws it, then keeps that camera turned like the
 * main one. spawn_sky goes through sky_mesh and adds the camera only if a mesh was made. Each
 * frame follow_main_camera copies just the rotation, so the sky camera never moves from the origin
 * it was spawned at.
 */
#include "client/common/sky.hpp"

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "engine/render/plugin.hpp"
#include "render/sky.hpp"

namespace client::sky {

SkyMesh sky_mesh(engine::Commands& commands, scene::SpawnStores stores, const loader::level::Skybox& sky, unsigned layer,
                 std::optional<engine::Entity> parent) {
    const render::sky::SkyVertices v = render::sky::sky_vertices(sky);
    if (v.positions.empty()) return {0.0f, false};
    engine::Mesh mesh;
    mesh.positions.reserve(v.positions.size());
    for (const auto& p : v.positions) mesh.positions.emplace_back(p[0], p[1], p[2]);
    for (const auto& c : v.colors) mesh.colors.emplace_back(c[0], c[1], c[2], c[3]);
    // The vertices are a plain list with no sharing, so the indices simply count up.
    for (std::uint32_t i = 0; i < v.positions.size(); ++i) mesh.indices.push_back(i);
    engine::Material material;
    material.cull = engine::CullMode::None;
    const engine::Entity e = commands.spawn(engine::Mesh3d{stores.meshes.add(std::move(mesh))},
                                            engine::MeshMaterial{stores.materials.add(material)},
                                            engine::RenderLayers::layer(layer), engine::Transform{});
    if (parent) commands.entity(e).insert(engine::ChildOf{*parent});
    return {v.radius, true};
}

void spawn_sky(engine::Commands& commands, scene::SpawnStores stores, const loader::level::Skybox& sky,
               std::optional<loader::level::Rgb> clear, engine::Perspective& projection) {
    const SkyMesh made = sky_mesh(commands, stores, sky, SKY_LAYER, std::nullopt);
    // Without a mesh the caller's projection stays untouched and no sky camera exists.
    if (!made.made) return;
    engine::LinearRgba colour = engine::LinearRgba::black();
    if (clear) colour = engine::LinearRgba::from_srgb((*clear)[0] / 255.0f, (*clear)[1] / 255.0f, (*clear)[2] / 255.0f);
    const float reach = 2.0f * made.radius;
    // The far plane only grows: with a radius of 300, 500 becomes 600 and 1000 stays. A NaN radius
    // is kept out because it would become the far plane of a projection that has none.
    if (!std::isnan(reach)) projection.far = std::max(projection.far.value_or(reach), reach);
    engine::Camera camera;
    camera.order = SKY_CAMERA_ORDER;
    camera.clear = engine::ClearColorConfig::custom(colour);
    camera.projection = projection;
    commands.spawn(SkyCamera{}, camera, engine::Transform{}, engine::RenderLayers::layer(SKY_LAYER));
}

glm::quat rotation_of(const glm::mat4& m) {
    glm::vec3 x(m[0]), y(m[1]), z(m[2]);
    const float det = glm::dot(glm::cross(x, y), z);
    x = glm::normalize(x);
    y = glm::normalize(y);
    z = glm::normalize(z);
    // A quaternion cannot hold a mirroring, so one axis is flipped back first. Axes (-1,0,0),
    // (0,1,0), (0,0,1) have determinant -1 and come out as the identity.
    if (det < 0.0f) x = -x;
    return glm::quat_cast(glm::mat3(x, y, z));
}

void follow_main_camera(engine::Ctx& ctx) {
    std::optional<glm::quat> rotation;
    for (auto [camera, global] : ctx.query<const engine::Camera, const engine::GlobalTransform, engine::Without<SkyCamera>>()) {
        if (camera.order != 0 || !std::holds_alternative<engine::Perspective>(camera.projection)) continue;
        rotation = rotation_of(global.matrix);
        break;
    }
    // With no matching camera the sky keeps its last rotation.
    if (!rotation) return;
    for (auto [transform] : ctx.query<engine::Transform, engine::With<SkyCamera>>()) transform.rotation = *rotation;
}

void SkyPlugin::build(engine::App& app) {
    // Running before propagation lets the rotation written here reach the sky camera's global
    // transform in the same pass.
    app.add_systems(engine::Schedule::PostUpdate, engine::SystemConfigs(&follow_main_camera).before(engine::transform_propagate));
}

}  // namespace client::sky
