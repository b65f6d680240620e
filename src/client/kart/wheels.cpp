/*
 * Rebuilds the four corners of the wheel sprites from their kart's pose and the first camera that
 * is neither an overlay nor a sky camera. The entity's transform takes the quad's position and the
 * mesh holds the corners relative to it, so the two have to be written together. Wheels whose kart
 * is gone are removed, and without a camera or a mesh store nothing is touched.
 */
#include "client/kart/wheels.hpp"

#include "client/drive/tick.hpp"
#include "client/common/pose.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "render/wheels.hpp"
#include "util/panic.hpp"

namespace client::wheels {

void update_wheels(engine::World& world, engine::Ctx& ctx) {
    std::optional<glm::vec3> camera;
    for (auto [cam, t] : engine::Query<const engine::Camera, const engine::GlobalTransform, engine::Without<scene::OverlayCamera>,
                                       engine::Without<sky::SkyCamera>, engine::Without<Wheels>>(world)) {
        (void)cam;
        camera = t.translation();
        break;
    }
    if (!camera) return;
    const auto* session = world.try_resource<drive::RaceSession>();
    const race::Race* race = session != nullptr && session->rollback ? &session->rollback->race() : nullptr;
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    const engine::World& peek = world;  // reads of other entities must not count as changes
    if (meshes == nullptr) return;
    for (auto [e, w, transform, mesh3d] : engine::Query<engine::Entity, const Wheels, engine::Transform, const engine::Mesh3d>(world)) {
        if (!world.alive(w.kart) || !world.has<engine::Transform>(w.kart)) {
            ctx.commands().despawn(e);
            continue;
        }
        util::check(w.wheel < 4, "a wheel index is below 4");
        util::check(!w.frames.empty(), "a wheel has pictures");
        const engine::Transform& kart = *peek.get<engine::Transform>(w.kart);
        std::optional<render::wheels::WheelMotion> motion;
        if (const auto* m = peek.get<kart::KartMotion>(w.kart)) {
            motion = render::wheels::WheelMotion{m->scale, m->offset.scale, m->wheel_rotation, m->hazard_timer};
        }
        const auto quads = render::wheels::wheel_quads(kart.rotation, kart.translation, motion, *camera, w.size);
        const render::wheels::WheelQuad& q = quads[w.wheel];
        transform.translation = q.position;
        bool split = false;
        if (race != nullptr) {
            if (const auto* slot = peek.get<kart::KartSlot>(w.kart); slot != nullptr && slot->value < race->karts.size()) {
                split = race->karts[slot->value].driver.split_line && q.position.y <= 0.0f;
            }
        }
        engine::Mesh* mesh = meshes->get_mut(mesh3d.mesh);
        if (mesh == nullptr) continue;
        // Four equal points draw nothing, so a wheel copy that is skipped below vanishes instead
        // of keeping last frame's picture.
        mesh->positions.assign(4, glm::vec3(0.0f));
        mesh->uvs.assign(4, glm::vec2(0.0f));
        // Of the two copies just one shows: with the split on and the wheel at or below height 0
        // it is the underwater one, otherwise the other.
        if (split != w.underwater) continue;
        const float k = render::wheels::pull_factor(q.position, *camera, render::wheels::half_size(w.size), q.near);
        // A picture number past the end takes the last picture; the check above rules out an empty
        // list, where size minus one would wrap.
        const auto& rect = w.frames[std::min<std::size_t>(q.picture, w.frames.size() - 1)];
        for (std::size_t v = 0; v < 4; ++v) {
            // Scaling about the camera moves a corner along its line of sight, so its depth
            // changes but not its place on screen.
            mesh->positions[v] = *camera + (q.corners[v] - *camera) * k - q.position;
            mesh->uvs[v] = rect[v];
        }
    }
}

}  // namespace client::wheels
