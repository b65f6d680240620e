/*
 * Shows, moves and fades the mask heads and beams that accompany karts. Each part remembers its
 * placement in the last two race frames; place_masks shifts that pair when the race frame changes,
 * then blends it by the clock's fraction on every rendered frame. A placement is resolved to a
 * world pose only at blending time, because it may be relative to the kart's pose of that moment.
 * Beams also have their vertices and material colours updated, each only when the race's value
 * changes.
 */
#include "client/kart/mask.hpp"

#include <algorithm>

#include "client/common/frames.hpp"
#include "client/drive/tick.hpp"
#include "client/kart/assembly.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "render/model_mesh.hpp"

namespace client::mask {

// The race's integers become scene values here: positions and offsets are multiplied by 0.01, and
// 4096 is full scale, so 2048 gives 0.5. A negative scale becomes 0, which place_masks treats as
// hidden. Without rot_y the rotation stays the identity; with it the part turns about the y axis
// only.
MaskPlacement placement(const vehicle::MaskHead& head, const vehicle::MaskShown& shown, std::uint8_t part) {
    const vehicle::Placed& p = part == 0 ? shown.head : shown.beam;
    MaskPlacement out;
    if (p.rot_y) {
        gte::Gte g{};
        out.rotation = kart::fixed_basis_to_quat(math::matrix_from_angles(g, {0, *p.rot_y, 0}));
    }
    out.offset = glm::vec3(p.offset[0], p.offset[1], p.offset[2]) * 0.01f;
    out.scale = static_cast<float>(std::max<std::int16_t>(p.scale, 0)) / 4096.0f;
    out.pos = glm::vec3(head.pos[0], head.pos[1], head.pos[2]) * 0.01f;
    out.world_space = shown.world_space;
    return out;
}

// A world-space part ignores the kart entirely. A carried part ignores pos instead, and its offset
// is turned with the kart but not multiplied by the kart's scale.
WorldPose world_pose(const MaskPlacement& p, const engine::Transform& kart) {
    if (p.world_space) return {p.pos + p.offset, p.rotation};
    return {kart.translation + kart.rotation * p.offset, kart.rotation * p.rotation};
}

// A value of 1024 gives 0.75, and values above 4096 stay at 0 instead of going negative.
glm::vec4 beam_colour(std::uint16_t beam_alpha, bool alpha_mask) {
    const float v = std::clamp(1.0f - static_cast<float>(beam_alpha) / 4096.0f, 0.0f, 1.0f);
    return {v, v, v, alpha_mask ? 1.0f : v};
}

void place_masks(engine::World& world, engine::Ctx&) {
    const auto* session = world.try_resource<drive::RaceSession>();
    const auto* clock = world.try_resource<engine::FixedTime>();
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    auto* materials = world.try_resource<engine::Assets<engine::Material>>();
    if (session == nullptr || !session->rollback || clock == nullptr || meshes == nullptr || materials == nullptr) return;
    const race::Race& race = session->rollback->race();
    const std::uint32_t race_frame = session->rollback->frame();
    const float f = clock->overstep_fraction();
    const engine::World& peek = world;
    for (auto [e, mask, attached, transform, visibility, children] :
         engine::Query<engine::Entity, MaskPart, const kart::Attached, engine::Transform, engine::Mut<engine::Visibility>,
                       const engine::Children>(world)) {
        (void)e;
        const auto* slot = peek.get<kart::KartSlot>(attached.kart);
        const auto* motion = peek.get<kart::KartMotion>(attached.kart);
        if (!peek.alive(attached.kart) || slot == nullptr || motion == nullptr) continue;
        const vehicle::MaskHead* head =
            slot->value < race.karts.size() && race.karts[slot->value].driver.mask ? &*race.karts[slot->value].driver.mask : nullptr;
        // Both kinds of mask exist as parts on a kart, so the one that does not match good_guy is
        // hidden here even while the other is on show.
        if (head == nullptr || !head->shown || (head->good_guy ? 1 : 0) != mask.kind) {
            visibility.set_if_neq(engine::Visibility::Hidden);
            // Forgetting both placements makes a mask that returns start at its new place rather
            // than slide there from where it was last seen.
            mask.previous.reset();
            mask.current.reset();
            continue;
        }
        const vehicle::MaskShown& shown = *head->shown;
        // Several rendered frames can fall within one race frame, so the pair is shifted only when
        // the frame number changes. On first sight both ends get the same placement and the part
        // stands still for that step.
        if (!mask.current || mask.race_frame != race_frame) {
            const MaskPlacement next = placement(*head, shown, mask.part);
            mask.previous = mask.current ? mask.current : next;
            mask.current = next;
            mask.race_frame = race_frame;
        }
        // Both placements are carried by this one pose, which is already interpolated, so the
        // kart's own movement is not blended a second time.
        const engine::Transform kart_pose = motion->display_pose(f);
        // Each placement follows its own world_space flag, so a part that passes from the kart to
        // a fixed place glides between the two during that step.
        const WorldPose a = world_pose(*mask.previous, kart_pose);
        const WorldPose b = world_pose(*mask.current, kart_pose);
        transform.translation = a.translation * (1.0f - f) + b.translation * f;
        transform.rotation = kart::slerp_short(a.rotation, b.rotation, f);
        transform.scale = glm::vec3(mask.previous->scale * (1.0f - f) + mask.current->scale * f);
        // Visibility goes by the newest scale, not the blended one: a part whose scale drops to 0
        // disappears at the start of the step although the blend is still above 0.
        visibility.set_if_neq(mask.current->scale <= 0.0f ? engine::Visibility::Hidden : engine::Visibility::Inherited);
        // What follows changes vertices and materials for beams only; heads are finished here.
        if (mask.part != 1) continue;
        // Rebuilding the vertices is the costly part, so it waits for a new frame number. The
        // frames come from animation 0 of the model's first level of detail.
        if (shown.beam_frame != mask.beam_frame) {
            mask.beam_frame = shown.beam_frame;
            const loader::model::Lod& lod = kart::body_lod(mask.model);
            if (const auto frame = animation::frame_at(lod.animations, 0, static_cast<std::int16_t>(shown.beam_frame))) {
                const auto positions =
                    render::mesh::level::model_frame_positions(lod, frame->vertices, render::mesh::level::UNIT_SCALE);
                for (std::size_t p = 0; p < 4; ++p) {
                    if (!mask.parts[p]) continue;
                    if (engine::Mesh* mesh = meshes->get_mut(mask.parts[p])) {
                        mesh->positions.resize(positions[p].size());
                        for (std::size_t i = 0; i < positions[p].size(); ++i) {
                            mesh->positions[i] = glm::vec3(positions[p][i][0], positions[p][i][1], positions[p][i][2]);
                        }
                    }
                }
            }
        }
        // The materials are touched only when the fade value changes. They belong to the part's
        // children, and each picks its alpha by its own blend mode.
        if (shown.beam_alpha != mask.beam_alpha) {
            mask.beam_alpha = shown.beam_alpha;
            for (const engine::Entity c : children.entities) {
                const auto* handle = peek.get<engine::MeshMaterial>(c);
                if (handle == nullptr) continue;
                engine::Material* m = materials->get_mut(handle->material);
                if (m == nullptr) continue;
                const glm::vec4 v = beam_colour(mask.beam_alpha, m->blend == engine::BlendMode::Mask);
                m->base_color = {v.r, v.g, v.b, v.a};
            }
        }
    }
}

}  // namespace client::mask
