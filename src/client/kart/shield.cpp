/*
 * Draws a kart's shield from several parts that face the chase camera while staying at the kart's
 * position. update_shields reads the shield from the current race, hides the parts that its state
 * rules out, and sets place, scale and fade on the rest. A part's own rotation is taken up by the
 * camera, so the highlight's spin goes onto its child entities, in a second pass after the query.
 * The last fade applied is kept on the part to avoid needless material writes.
 */
#include "client/kart/shield.hpp"

#include <algorithm>
#include <cmath>

#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/kart/assembly.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "gte/gte.hpp"
#include "math/fixed.hpp"

namespace client::shield {

// Part 0 shows with any shield, parts 1 and 2 exclude each other through the blue flag, and the
// highlight depends on its own flag.
bool part_shown(std::uint8_t part, const vehicle::Shield& s) {
    switch (part) {
        case 0: return true;
        case 1: return s.blue;
        case 2: return !s.blue;
        default: return !s.highlight_hidden;
    }
}

// Only the first two scale components are read, and depth is derived from x: at 4096 a normal part
// gets (1, 1, 1) and the highlight (1, 1, 0.73125).
glm::vec3 part_scale(std::uint8_t part, const vehicle::Shield& s) {
    const auto& p = part == 3 ? s.highlight_scale : s.scale;
    const float x = static_cast<float>(p[0]) / 4096.0f;
    const float y = static_cast<float>(p[1]) / 4096.0f;
    return {x, y, part == 3 ? x * 0.73125f : x};
}

glm::quat highlight_rotation(std::int16_t rot_y) {
    gte::Gte g{};
    return kart::fixed_basis_to_quat(math::matrix_from_angles(g, {0, rot_y, 0}));
}

// The square root slows the fade at first: 3072 leaves a quarter, which becomes 0.5. The clamp has
// to come before the root, since a value above 4096 would otherwise give NaN.
float fade(std::uint16_t alpha_scale) {
    return std::sqrt(std::clamp(1.0f - static_cast<float>(alpha_scale) / 4096.0f, 0.0f, 1.0f));
}

void update_shields(engine::World& world, engine::Ctx&) {
    const auto* session = world.try_resource<drive::RaceSession>();
    const auto* clock = world.try_resource<engine::FixedTime>();
    auto* materials = world.try_resource<engine::Assets<engine::Material>>();
    if (session == nullptr || !session->rollback || clock == nullptr || materials == nullptr) return;
    std::optional<glm::quat> camera;
    std::size_t cameras = 0;
    for (auto [t] : engine::Query<const engine::Transform, engine::With<drive::follow::ChaseCamera>, engine::Without<ShieldPart>>(world)) {
        camera = t.rotation;
        ++cameras;
    }
    // The parts need one definite camera to face. With none or several, this frame's update is
    // skipped and the shields stay as they were.
    if (cameras != 1) return;
    const race::Race& race = session->rollback->race();
    const float f = clock->overstep_fraction();
    // Children are turned after the parts, so that the parts' query is not held while writing them.
    std::vector<std::pair<engine::Entity, glm::quat>> turns;
    const engine::World& peek = world;
    for (auto [shield, attached, transform, visibility, children] :
         engine::Query<ShieldPart, const kart::Attached, engine::Transform, engine::Mut<engine::Visibility>,
                       engine::Opt<const engine::Children>>(world)) {
        const auto* slot = peek.get<kart::KartSlot>(attached.kart);
        const auto* motion = peek.get<kart::KartMotion>(attached.kart);
        if (!peek.alive(attached.kart) || slot == nullptr || motion == nullptr) continue;
        const vehicle::Shield* s =
            slot->value < race.karts.size() && race.karts[slot->value].driver.shield ? &*race.karts[slot->value].driver.shield : nullptr;
        if (s == nullptr || !part_shown(shield.part, *s)) {
            visibility.set_if_neq(engine::Visibility::Hidden);
            continue;
        }
        transform.translation = motion->display_pose(f).translation;
        // Taking the camera's rotation keeps the part flat to the view however the kart turns.
        transform.rotation = *camera;
        transform.scale = part_scale(shield.part, *s);
        const glm::quat g = shield.part == 3 ? highlight_rotation(s->highlight_rot_y) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        visibility.set_if_neq(engine::Visibility::Inherited);
        if (children == nullptr) continue;
        // The turns are queued before the fade check below, which skips the rest of the loop when
        // the fade is unchanged. Queued after it, the highlight would stop spinning whenever its
        // fade held steady.
        for (const engine::Entity c : children->entities) turns.emplace_back(c, g);
        if (s->alpha_scale == shield.applied_alpha) continue;
        // The value is remembered per part, so each part updates its own children's materials once
        // for every change.
        shield.applied_alpha = s->alpha_scale;
        const float w = fade(s->alpha_scale);
        for (const engine::Entity c : children->entities) {
            const auto* handle = peek.get<engine::MeshMaterial>(c);
            engine::Material* m = handle != nullptr ? materials->get_mut(handle->material) : nullptr;
            if (m == nullptr) continue;
            m->base_color = {w, w, w, m->blend == engine::BlendMode::Mask ? 1.0f : w};
        }
    }
    // Parts other than the highlight queued the identity, so their children are set to no turn of
    // their own. A child without a transform is passed over.
    for (const auto& [c, g] : turns) {
        if (auto* t = world.get<engine::Transform>(c)) t->rotation = g;
    }
}

}  // namespace client::shield
