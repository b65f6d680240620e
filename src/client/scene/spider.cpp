/*
 * Builds a spider's shadow once and afterwards only stretches it. `spawn_shadow` finds the shadow
 * model, turns one frame of it into a mesh and tags the new entity with the spider's position in
 * the race's list. That index is the link back to the race: `scale_shadows` follows it on each run
 * and rewrites the scale, leaving the place set by `shadow_pose` alone.
 */
#include "client/scene/spider.hpp"

#include "client/drive/plugin.hpp"
#include "client/drive/tick.hpp"
#include "client/scene/props.hpp"
#include "engine/ecs/query.hpp"
#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "render/model_mesh.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"

namespace client::spider {

// Sizes are fixed point: 8192 gives 1.0 and 4096 gives 0.5 in x and z.
glm::vec3 shadow_scale(std::int32_t size) {
    const float v = static_cast<float>(size) * (1.0f / 8192.0f);
    return {v, 1.0f, v};
}

engine::Transform shadow_pose(const instance::Spider& spider) {
    gte::Gte g{};
    engine::Transform t;
    t.rotation = props::fixed_matrix_to_quat(math::matrix_from_angles(g, {0, 512, 0}));
    // Race units are hundredths of a scene unit, so a rest height of 108 becomes (108 - 8) * 0.01
    // = 1.0. `pos[1]` is not used, so the shadow's height does not follow the spider up and down.
    t.translation = glm::vec3(static_cast<float>(spider.pos[0]), static_cast<float>(spider.base_y - 8),
                              static_cast<float>(spider.pos[2])) *
                    0.01f;
    return t;
}

void spawn_shadow(std::span<const std::uint32_t> model_offsets, const loader::dram::Dram& dram,
                  const loader::vram::Vram& vram, const instance::Spider& spider, std::size_t position,
                  engine::Commands& commands, engine::Assets<engine::Image>& images, scene::SpawnStores stores,
                  std::uint32_t max_pages) {
    // Parsed anew for every spider: levels hold a handful of spiders and this runs once per level.
    std::optional<loader::model::Model> found;
    for (const std::uint32_t offset : model_offsets) {
        // An offset that fails to parse is passed over like a model with another id, and the
        // search goes on.
        auto m = loader::model::Model::parse(dram.payload, offset);
        if (m && m->id == 83) {
            found = *std::move(m);
            break;
        }
    }
    if (!found || found->lods.empty()) {
        util::log::get("client::spider").warn("level has no spider shadow model");
        return;
    }
    const loader::model::Lod& lod = found->lods[0];
    const loader::model::Frame* frame = nullptr;
    // An animated model lends the first frame of its first animation; otherwise the part's single
    // frame is used.
    if (!lod.animations.empty() && !lod.animations[0].frames.empty()) frame = &lod.animations[0].frames[0];
    else if (lod.frame) frame = &*lod.frame;
    if (frame == nullptr) return;
    auto mesh = render::mesh::level::model_parts(lod, frame->vertices, vram, render::mesh::level::pack_scale(8192, 8192, 8192),
                                                 max_pages);
    engine::Material material;
    material.base_color = engine::LinearRgba::white();
    // If the atlas makes no image, the material stays plain white without a texture.
    if (auto image = engine::Image::rgba(mesh.atlas.width, mesh.atlas.height, std::move(mesh.atlas.rgba))) {
        material.texture = images.add(*std::move(image));
    }
    material.cull = engine::CullMode::None;
    material.depth_bias = 1'000'000.0f;
    const engine::Entity shadow = commands.spawn(SpiderShadow{position}, shadow_pose(spider), engine::Visibility::Inherited);
    // The parts get an identity transform; the pose and the changing scale belong to the shadow
    // entity.
    scene::spawn_model(std::move(mesh.parts), material, engine::Transform{}, shadow, commands, stores, 0);
}

void scale_shadows(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    // Without a running simulation the shadows keep the scale they had.
    if (session == nullptr || !session->rollback) return;
    const auto& spiders = session->rollback->race().instances.spiders;
    for (auto [shadow, t] : ctx.query<const SpiderShadow, engine::Transform>()) {
        util::check(shadow.spider < spiders.size(), "a spider shadow names a spider of the race");
        t.scale = shadow_scale(spiders[shadow.spider].scale);
    }
}

void SpiderPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::Update,
                    engine::system(&scale_shadows).in_set(drive::slot(drive::UpdateSlot::SpiderShadows)));
}

}  // namespace client::spider
