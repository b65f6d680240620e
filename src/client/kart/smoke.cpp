/*
 * Builds the smoke and spark-line meshes of the karts from the one particle list of the drive
 * tick. Each update function finds the first matching camera and the overstep fraction, then looks
 * up the kart every drawing entity is attached to. The matching vertex function filters the list
 * by kart slot and flags and returns a fixed number of vertices, which write moves into the
 * entity's mesh. Smoke is built relative to its entity and spark lines in world space, so only
 * update_smoke sets a translation.
 */
#include "client/kart/smoke.hpp"

#include <glm/gtc/quaternion.hpp>

#include "client/drive/drive.hpp"
#include "client/kart/assembly.hpp"
#include "client/common/pose.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"

namespace client::exhaust {
namespace {

namespace pt = render::particles;

// Particle axes count 256ths of a level unit, and a level unit is 0.01 scene units, so a value of
// 25600 becomes 1.0.
constexpr float TO_WORLD = 0.01f / 256.0f;
constexpr float SPRITE = 0.25f * 0.01f;
constexpr float ASPECT = 16.0f / 9.0f;

// Position relative to the kart, moved along the velocity by the overstep (no acceleration).
glm::vec3 offset(const pt::Particle& p, float alpha) {
    glm::vec3 out;
    for (int a = 0; a < 3; ++a) {
        out[a] = (static_cast<float>(p.axes[static_cast<std::size_t>(a)].value) +
                  static_cast<float>(p.axes[static_cast<std::size_t>(a)].velocity) * alpha) *
                 TO_WORLD;
    }
    return out;
}

// Red is in the lowest byte. The scale sets which byte value means full brightness: with 128, a
// byte of 255 comes out near 2.0, with 255 it is exactly 1.0.
glm::vec4 colour(const pt::Particle& p, float scale) {
    const std::uint32_t c = p.color();
    return {static_cast<float>(c & 0xFF) / scale, static_cast<float>((c >> 8) & 0xFF) / scale,
            static_cast<float>((c >> 16) & 0xFF) / scale, 1.0f};
}

void write(engine::Assets<engine::Mesh>& meshes, const engine::Handle<engine::Mesh>& handle, LineVertices&& v) {
    engine::Mesh* mesh = meshes.get_mut(handle);
    if (!mesh) return;
    mesh->positions = std::move(v.positions);
    mesh->colors = std::move(v.colors);
    mesh->changes.reset();
}

struct Kart {
    glm::vec3 translation;
    glm::quat rotation;
    std::uint64_t slot;
};

// Yields nothing once the kart entity is gone or lacks a transform or slot; the callers then skip
// the drawing entity and leave its mesh as it was.
std::optional<Kart> kart_of(const engine::World& world, engine::Entity e) {
    if (!world.alive(e)) return std::nullopt;
    const auto* t = world.get<engine::Transform>(e);
    const auto* s = world.get<kart::KartSlot>(e);
    if (!t || !s) return std::nullopt;
    return Kart{t->translation, t->rotation, s->value};
}

}  // namespace

LineVertices smoke_vertices(std::span<const drive::OwnedParticle> list, std::uint64_t slot, const Smoke& smoke, float alpha,
                            glm::vec3 kart, glm::vec3 origin, glm::vec3 right, glm::vec3 up) {
    // The vertex count is the same on every call. Quads without a particle keep all four corners
    // at zero and so cover no area, and matches after the 64th are not drawn.
    LineVertices out{std::vector<glm::vec3>(SMOKE_VERTICES, glm::vec3(0.0f)), std::vector<glm::vec4>(SMOKE_VERTICES, glm::vec4(0.0f))};
    std::size_t n = 0;
    for (const auto& e : list) {
        if (n == SMOKE_QUADS) break;
        const pt::Particle& p = e.particle;
        // KEEP_PREVIOUS marks the particles that spark_line_vertices draws, so no particle appears
        // in both. The style is held in bits 5 and 6 of the flags.
        if (e.owner != slot || (p.flags & pt::KEEP_PREVIOUS) || p.kind != smoke.kind || ((p.flags >> 5) & 3u) != smoke.style) continue;
        const std::size_t quad = n++;
        const auto corners = p.corners(smoke.width, smoke.height);
        // The quad is already counted, so a particle without corners leaves an empty quad and
        // still uses up one of the 64.
        if (!corners) continue;
        const glm::vec3 o = offset(p, alpha);
        // Only the height can be absolute; x and z are relative to the kart in either case. With
        // the kart at height 2 and an offset of 0.5, the centre lies at 2.5, or at 0.5 with the
        // flag.
        const glm::vec3 centre{kart.x + o.x, o.y + ((p.flags & pt::ABSOLUTE_HEIGHT) ? 0.0f : kart.y), kart.z + o.z};
        const glm::vec4 c = colour(p, 128.0f);
        for (std::size_t k = 0; k < 4; ++k) {
            const float sx = static_cast<float>((*corners)[k].first) * SPRITE;
            const float sy = static_cast<float>((*corners)[k].second) * SPRITE * ASPECT;
            // Corner y counts downwards, hence the minus before up. Taking off the origin cancels
            // the entity's translation, which is added again when the mesh is drawn.
            out.positions[4 * quad + k] = centre + right * sx - up * sy - origin;
            out.colors[4 * quad + k] = c;
        }
    }
    return out;
}

LineVertices spark_line_vertices(std::span<const drive::OwnedParticle> list, std::uint64_t slot, std::uint8_t which,
                                 float alpha, glm::vec3 kart, glm::vec3 camera) {
    LineVertices out{std::vector<glm::vec3>(SMOKE_VERTICES, glm::vec3(0.0f)), std::vector<glm::vec4>(SMOKE_VERTICES, glm::vec4(0.0f))};
    std::size_t n = 0;
    for (const auto& e : list) {
        if (n == SMOKE_QUADS) break;
        const pt::Particle& p = e.particle;
        const std::uint8_t entity_bit = static_cast<std::uint8_t>((p.flags & pt::SPARK_LINE_ENTITY) >> 7);
        // The test skips on equality because the numbering is reversed: entity 0 takes the
        // particles whose bit is set, entity 1 those whose bit is clear.
        if (e.owner != slot || !(p.flags & pt::KEEP_PREVIOUS) || entity_bit == which) continue;
        const std::size_t line = n++;
        const glm::vec3 head = kart + offset(p, alpha);
        const pt::Vec3i tr = p.trail();
        const glm::vec3 tail = head + glm::vec3(static_cast<float>(tr[0]), static_cast<float>(tr[1]), static_cast<float>(tr[2])) * TO_WORLD;
        // The cross product is at right angles to both the line and the view towards it, so the
        // strip shows its full width of 0.012 to the camera. It is zero for a line without length
        // or one pointing straight at the camera; the side then becomes zero too, which avoids
        // dividing by zero.
        const glm::vec3 across = glm::cross(tail - head, camera - head);
        const float len = glm::length(across);
        const glm::vec3 side = len > 0.0f && std::isfinite(len) ? across / len * 0.006f : glm::vec3(0.0f);
        const glm::vec4 c = colour(p, 255.0f);
        // A black tail adds nothing under additive blending, so the line runs out towards its
        // previous position.
        const glm::vec4 end = (p.flags & pt::FADE_TAIL) ? glm::vec4(0.0f, 0.0f, 0.0f, 1.0f) : c;
        out.positions[4 * line + 0] = head + side;
        out.positions[4 * line + 1] = head - side;
        out.positions[4 * line + 2] = tail + side;
        out.positions[4 * line + 3] = tail - side;
        out.colors[4 * line + 0] = c;
        out.colors[4 * line + 1] = c;
        out.colors[4 * line + 2] = end;
        out.colors[4 * line + 3] = end;
    }
    return out;
}

void update_smoke(engine::World& world) {
    const auto* list = world.try_resource<drive::Particles>();
    const auto* fixed = world.try_resource<engine::FixedTime>();
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    if (!list || !fixed || !meshes) return;
    std::optional<glm::mat4> camera;
    for (auto [cam, t] : engine::Query<const engine::Camera, const engine::GlobalTransform, engine::Without<scene::OverlayCamera>,
                                       engine::Without<sky::SkyCamera>, engine::Without<Smoke>, engine::Without<kart::KartSlot>>(world)) {
        (void)cam;
        camera = t.matrix;
        break;
    }
    if (!camera) return;
    const glm::vec3 right = glm::normalize(glm::vec3((*camera)[0]));
    const glm::vec3 up = glm::normalize(glm::vec3((*camera)[1]));
    const float alpha = drive::shown_fraction(*fixed, world.try_resource<drive::Drive>());
    const engine::World& peek = world;
    for (auto [smoke, attached, transform, mesh3d] :
         engine::Query<const Smoke, const kart::Attached, engine::Transform, const engine::Mesh3d>(world)) {
        const auto k = kart_of(peek, attached.kart);
        if (!k) continue;
        // Set before the vertices are built, since smoke_vertices takes this point as its origin.
        // It lies 0.56 along the kart's own negative z axis, and moving it does not shift the
        // smoke on screen.
        transform.translation = k->translation + k->rotation * glm::vec3(0.0f, 0.0f, -0.56f);
        write(*meshes, mesh3d.mesh,
              smoke_vertices(list->entries, k->slot, smoke, alpha, k->translation, transform.translation, right, up));
    }
}

void update_spark_lines(engine::World& world) {
    const auto* list = world.try_resource<drive::Particles>();
    const auto* fixed = world.try_resource<engine::FixedTime>();
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    if (!list || !fixed || !meshes) return;
    std::optional<glm::vec3> camera;
    for (auto [cam, t] : engine::Query<const engine::Camera, const engine::GlobalTransform, engine::Without<scene::OverlayCamera>,
                                       engine::Without<sky::SkyCamera>, engine::Without<SparkLines>>(world)) {
        (void)cam;
        camera = t.translation();
        break;
    }
    if (!camera) return;
    const float alpha = drive::shown_fraction(*fixed, world.try_resource<drive::Drive>());
    const engine::World& peek = world;
    for (auto [lines, attached, mesh3d] : engine::Query<const SparkLines, const kart::Attached, const engine::Mesh3d>(world)) {
        const auto k = kart_of(peek, attached.kart);
        if (!k) continue;
        write(*meshes, mesh3d.mesh, spark_line_vertices(list->entries, k->slot, lines.value, alpha, k->translation, *camera));
    }
}

}  // namespace client::exhaust
