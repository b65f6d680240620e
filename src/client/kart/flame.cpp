/*
 * Drives the flame entities parented to a kart from the turbo state of that kart's driver in the
 * current race. For each flame, update_flames finds the kart through the parent link, hides the
 * flame unless the turbo names its model for its pipe, and otherwise sets its place, size and
 * fade. The small functions turn the race's integer values into render values. Nothing is
 * remembered between frames, so a race state that was rolled back needs no special handling here.
 */
#include "client/kart/flame.hpp"

#include <algorithm>

#include "client/drive/tick.hpp"
#include "client/common/pose.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"

namespace client::flame {

// Pipe 1 runs three frames ahead in a cycle of eight, so the two flames differ: index 6 gives 6
// for pipe 0 and (6 + 3) & 7 = 1 for pipe 1. Pipe 0's index is passed on without wrapping.
std::int16_t pipe_frame(std::int16_t fire_anim_index, std::uint64_t pipe) {
    util::check(pipe < 2, "a flame's pipe is 0 or 1");
    return pipe == 0 ? fire_anim_index : static_cast<std::int16_t>((fire_anim_index + 3) & 7);
}

// At an instance scale of 4096 on each axis the pipes lie at (18, 48, -52) and (-18, 48, -52). The
// two x formulas have the same ratio with opposite signs.
glm::ivec3 pipe_offset(std::uint64_t pipe, std::int16_t sx, std::int16_t sy, std::int16_t sz) {
    util::check(pipe < 2, "a flame's pipe is 0 or 1");
    const std::int32_t x = pipe == 0 ? util::shr(sx * 9, 11) : util::shr(-(sx * 18), 12);
    return {x, util::shr(sy * 3, 8), util::shr(sz * -52, 12)};
}

// Sizes outside 4 to 8 are clamped first: 2 gives 0.5, 6 gives 0.75 and 20 gives 1.0.
float flame_size(std::int16_t fire_size) { return static_cast<float>(std::clamp<std::int16_t>(fire_size, 4, 8)) / 8.0f; }

glm::vec4 fade_colour(float w, bool alpha_mask) { return {w, w, w, alpha_mask ? 1.0f : w}; }

void update_flames(engine::World& world, engine::Ctx&) {
    const auto* session = world.try_resource<drive::RaceSession>();
    const auto* clock = world.try_resource<engine::FixedTime>();
    auto* materials = world.try_resource<engine::Assets<engine::Material>>();
    if (session == nullptr || !session->rollback || clock == nullptr || materials == nullptr) return;
    const race::Race& race = session->rollback->race();
    const float f = clock->overstep_fraction();
    const engine::World& peek = world;
    for (auto [flame, parent, transform, visibility, children] :
         engine::Query<const Flame, const engine::ChildOf, engine::Transform, engine::Mut<engine::Visibility>,
                       engine::Opt<const engine::Children>>(world)) {
        const auto* slot = peek.get<kart::KartSlot>(parent.parent);
        const auto* motion = peek.get<kart::KartMotion>(parent.parent);
        if (slot == nullptr || motion == nullptr) continue;
        const vehicle::Driver* d = slot->value < race.karts.size() ? &race.karts[slot->value].driver : nullptr;
        // The index is compared with each spawned flame's own model number, so changing frame
        // means hiding one entity and showing another rather than editing a mesh.
        if (d == nullptr || !d->turbo || d->turbo->hidden ||
            static_cast<std::int64_t>(flame.model) != pipe_frame(d->turbo->fire_anim_index, flame.pipe)) {
            visibility.set_if_neq(engine::Visibility::Hidden);
            continue;
        }
        visibility.set_if_neq(engine::Visibility::Inherited);
        const glm::vec3 k = motion->display_pose(f).scale;
        const glm::ivec3 o = pipe_offset(flame.pipe, d->inst_scale_x, d->inst_scale_y, d->inst_scale_z);
        const float s = flame_size(d->turbo->fire_size);
        // The flame is a child and inherits the kart's display scale, so offset and size are
        // divided by it to cancel it out. An offset of 18 is 0.18 scene units, or 0.225 locally
        // under a kart scale of 0.8. No component of that scale may be zero.
        transform.translation = glm::vec3(o) * 0.01f / k;
        // The negative x scale mirrors the model for pipe 1.
        transform.scale = glm::vec3(flame.pipe == 1 ? -s : s, s, s) / k;
        // An alpha_scale of 1024 leaves 0.75 of the colour, and 4096 or more leaves none.
        const float w = std::clamp(1.0f - static_cast<float>(d->turbo->alpha_scale) / 4096.0f, 0.0f, 1.0f);
        if (children == nullptr) continue;
        for (const engine::Entity c : children->entities) {
            const auto* handle = peek.get<engine::MeshMaterial>(c);
            engine::Material* m = handle != nullptr ? materials->get_mut(handle->material) : nullptr;
            if (m == nullptr) continue;
            const glm::vec4 v = fade_colour(w, m->blend == engine::BlendMode::Mask);
            m->base_color = {v.r, v.g, v.b, v.a};
        }
    }
}

}  // namespace client::flame
