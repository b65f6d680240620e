/*
 * Places and sizes the flat shadows under the race's spiders. The pose and model helpers supply a
 * shadow's fixed placement and its mesh, while the scaling system rewrites the size from the
 * current race state whenever it runs.
 */
#include "client/spider.hpp"

#include "client/drive/tick.hpp"
#include "client/kart/pose.hpp"
#include "engine/ecs/query.hpp"
#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "util/panic.hpp"

namespace client::spider {

// Only x and z follow the size: 4096 gives {0.5, 1, 0.5}.
glm::vec3 shadow_scale(std::int32_t size) {
    const float v = static_cast<float>(size) * (1.0f / 8192.0f);
    return {v, 1.0f, v};
}

engine::Transform shadow_pose(const instance::Spider& spider) {
    gte::Gte g{};
    engine::Transform t;
    t.rotation = kart::fixed_basis_to_quat(math::matrix_from_angles(g, {0, 512, 0}));
    // The height comes from `base_y`, so a change in `pos[1]` does not move the shadow.
    t.translation = glm::vec3(static_cast<float>(spider.pos[0]), static_cast<float>(spider.base_y - 8),
                              static_cast<float>(spider.pos[2])) *
                    0.01f;
    return t;
}

const loader::model::Model* shadow_model(std::span<const loader::model::Model> models) {
    for (const loader::model::Model& m : models) {
        if (m.id == 83) return &m;
    }
    return nullptr;
}

void scale_shadows(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    // Without a race the shadows keep their last scale.
    if (session == nullptr || !session->rollback) return;
    const auto& spiders = session->rollback->race().instances.spiders;
    for (auto [shadow, t] : ctx.query<const SpiderShadow, engine::Transform>()) {
        util::check(shadow.spider < spiders.size(), "a spider shadow names a spider of the race");
        t.scale = shadow_scale(spiders[shadow.spider].scale);
    }
}

}  // namespace client::spider
