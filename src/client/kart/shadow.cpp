/*
 * Builds a kart's ground shadow as four quads that meet at one centre point and lie in the plane
 * of the ground's basis. On each frame place_shadows interpolates the kart's last two shadow
 * records through shadow_quads and replaces the mesh's positions and texture coordinates. The
 * vertices already contain the shadow's place in the scene, and the entity's transform is not
 * written here. When there is no visible shadow or no mesh, the entity is hidden instead.
 */
#include "client/kart/shadow.hpp"

#include "client/common/pose.hpp"

namespace client::shadow {

ShadowQuads shadow_quads(const vehicle::GroundShadow& prev_in, const vehicle::GroundShadow& curr, glm::vec2 prev_offset,
                         glm::vec2 offset, float f, const Shadow& rects) {
    // With the current record at both ends, position, turn and size stand still for the step; only
    // the smoothing offsets still blend.
    const vehicle::GroundShadow& prev = prev_in.visible != 0 ? prev_in : curr;
    const float g = 1.0f - f;
    // Records of x = 100 and x = 200 at f = 0.25 give 1.25 before the offsets. The offsets are
    // two-dimensional, so their y component is added to the scene's z.
    const glm::vec3 c(static_cast<float>(prev.x) * 0.01f * g + static_cast<float>(curr.x) * 0.01f * f + prev_offset.x * g +
                          offset.x * f,
                      static_cast<float>(prev.y) * 0.01f * g + static_cast<float>(curr.y) * 0.01f * f,
                      static_cast<float>(prev.z) * 0.01f * g + static_cast<float>(curr.z) * 0.01f * f + prev_offset.y * g +
                          offset.y * f);
    const glm::quat r = kart::slerp_short(kart::fixed_basis_to_quat(prev.matrix), kart::fixed_basis_to_quat(curr.matrix), f);
    const glm::vec3 x = r * glm::vec3(1.0f, 0.0f, 0.0f);
    const glm::vec3 z = r * glm::vec3(0.0f, 0.0f, 1.0f);
    const float size = static_cast<float>(prev.alpha) + static_cast<float>(curr.alpha - prev.alpha) * f;
    // The alpha field sets the size here, not the opacity: at 64, p is 0.0025, so the shadow
    // reaches 0.1 to each side, 0.1025 back and 0.13 forward.
    const float p = size / 64.0f * 0.25f * 0.01f;
    const glm::vec3 s = 40.0f * p * x;
    const glm::vec3 b = 41.0f * p * z;
    const glm::vec3 fw = 52.0f * p * z;
    ShadowQuads q;
    // Each quad lists its outer corner before the one on the centre line, on both sides, so the
    // left and right halves can share the same texture rectangles as mirror images.
    q.positions = {c - s, c, c - s - b, c - b,   //
                   c - s, c, c - s + fw, c + fw,  //
                   c + s, c, c + s - b, c - b,   //
                   c + s, c, c + s + fw, c + fw};
    for (std::size_t quad = 0; quad < 4; ++quad) {
        // Quads 0 and 2 are the rear ones and 1 and 3 the front ones, so the remainder picks the
        // matching half of the image. Reordering the positions above would break this pairing.
        const UvRect& rect = rects.rects[quad % 2];
        for (std::size_t v = 0; v < 4; ++v) q.uvs[4 * quad + v] = rect[v];
    }
    return q;
}

}  // namespace client::shadow

#include "client/kart/assembly.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"

namespace client::shadow {

void place_shadows(engine::World& world, engine::Ctx&) {
    const auto* clock = world.try_resource<engine::FixedTime>();
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    if (clock == nullptr || meshes == nullptr) return;
    const float f = clock->overstep_fraction();
    const engine::World& peek = world;
    for (auto [shadow, attached, mesh3d, visibility] :
         engine::Query<const Shadow, const kart::Attached, const engine::Mesh3d, engine::Mut<engine::Visibility>>(world)) {
        const auto* m = peek.has<kart::KartSlot>(attached.kart) ? peek.get<kart::KartMotion>(attached.kart) : nullptr;
        // Asking for the mesh last folds a missing kart, an invisible shadow and a missing mesh
        // into one null result, which the next test handles by hiding the entity.
        engine::Mesh* mesh = m != nullptr && m->shadow.visible != 0 ? meshes->get_mut(mesh3d.mesh) : nullptr;
        if (mesh == nullptr) {
            visibility.set_if_neq(engine::Visibility::Hidden);
            continue;
        }
        const ShadowQuads q =
            shadow_quads(m->prev_shadow, m->shadow, glm::vec2(m->prev_offset.translation.x, m->prev_offset.translation.z),
                         glm::vec2(m->offset.translation.x, m->offset.translation.z), f, shadow);
        mesh->positions.assign(q.positions.begin(), q.positions.end());
        mesh->uvs.assign(q.uvs.begin(), q.uvs.end());
        visibility.set_if_neq(engine::Visibility::Inherited);
    }
}

}  // namespace client::shadow
