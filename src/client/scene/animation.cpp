/*
 * Plays the level's animations from one shared clock, LevelTick. count_fixed_ticks advances it
 * unless the race is held; the texture, vertex and water systems step their attribute copies to
 * that tick and upload the ranges that changed, while animate_models writes prop poses straight
 * into the meshes. Each animation system does nothing while its resource or the tick is missing.
 */
#include "client/scene/animation.hpp"

#include "client/drive/drive.hpp"
#include "client/scene/props.hpp"
#include "render/model_mesh.hpp"

#include "util/int.hpp"

namespace client::animation {

namespace {

// The range is half open: first 2 and end 5 write elements 2, 3 and 4. A range that reaches past
// the end of either vector is dropped whole and counts as 0 bytes.
template <class To, class From>
std::size_t copy_range(const std::vector<From>& from, std::vector<To>& to, render::animation::Changed changed) {
    if (!changed.any() || changed.end > from.size() || changed.end > to.size()) return 0;
    for (std::uint32_t i = changed.first; i < changed.end; ++i) {
        // The element width picks the branch at compile time, so one template serves attributes of
        // two, three and four components.
        if constexpr (std::tuple_size_v<From> == 2) to[i] = To(from[i][0], from[i][1]);
        else if constexpr (std::tuple_size_v<From> == 3) to[i] = To(from[i][0], from[i][1], from[i][2]);
        else to[i] = To(from[i][0], from[i][1], from[i][2], from[i][3]);
    }
    return std::size_t{changed.count()} * sizeof(To);
}

// Pairs copies and meshes by index and stops at the shorter list. Being a template, it takes both
// the vectors of the texture and vertex animations and the fixed array of the water.
template <class Copies, class Meshes>
void upload(engine::Ctx& ctx, const Copies& copies, const Meshes& meshes) {
    engine::Assets<engine::Mesh>* store = nullptr;
    for (std::size_t i = 0; i < copies.size() && i < meshes.size(); ++i) {
        const auto& c = copies[i];
        if (!meshes[i] || !(c.positions_changed.any() || c.colors_changed.any() || c.uvs_changed.any())) continue;
        // Fetched at the first changed part, so a step that changes nothing never asks for mutable
        // access to the meshes.
        if (!store) store = &ctx.res_mut<engine::Assets<engine::Mesh>>();
        const auto range = [](render::animation::Changed r) { return engine::VertexRange{r.first, r.end}; };
        if (engine::Mesh* mesh = engine::change_vertices(*store, meshes[i], range(c.positions_changed), range(c.colors_changed),
                                                         range(c.uvs_changed))) {
            write_changes(c, *mesh);
        }
    }
}

}  // namespace

std::size_t write_changes(const render::animation::PartCopy& copy, engine::Mesh& mesh) {
    return copy_range(copy.positions, mesh.positions, copy.positions_changed) +
           copy_range(copy.colors, mesh.colors, copy.colors_changed) + copy_range(copy.uvs, mesh.uvs, copy.uvs_changed);
}

void animate_models(engine::Ctx& ctx) {
    auto* props = ctx.try_res_mut<props::AnimatedProps>();
    const auto* tick = ctx.try_res<LevelTick>();
    if (!props || !tick) return;
    engine::Assets<engine::Mesh>* store = nullptr;
    for (auto& p : props->props) {
        if (p.model.animations.empty()) continue;
        // At least 1, because the tick is divided by it. With 10 frames, tick 23 shows frame 3.
        const std::uint32_t count = std::max<std::uint32_t>(p.model.animations[0].frame_count, 1);
        const auto frame = static_cast<std::uint16_t>(tick->value % count);
        // While the race is held the tick stands still, so the frame repeats and the prop costs no
        // further work.
        if (p.last_frame == frame) continue;
        p.last_frame = frame;
        const auto vertices = frame_at(p.model.animations, 0, static_cast<std::int16_t>(frame));
        if (!vertices) continue;
        const auto positions = render::mesh::level::model_frame_positions(
            p.model, vertices->vertices, render::mesh::level::pack_scale(p.scale[0], p.scale[1], p.scale[2]));
        if (!store) store = &ctx.res_mut<engine::Assets<engine::Mesh>>();
        for (std::size_t n = 0; n < 4; ++n) {
            engine::Mesh* mesh = p.meshes[n] ? store->get_mut(p.meshes[n]) : nullptr;
            // Positions are overwritten in place by index, so a mesh with another vertex count is
            // left as it is.
            if (!mesh || positions[n].size() != mesh->positions.size()) continue;
            for (std::size_t v = 0; v < positions[n].size(); ++v) mesh->positions[v] = {positions[n][v][0], positions[n][v][1], positions[n][v][2]};
        }
    }
}

void count_fixed_ticks(engine::Ctx& ctx) {
    // A held race shows a still picture: the level's animations, which take this count as their
    // clock, stand with the karts.
    if (drive::race_held(ctx.try_res<drive::Drive>())) return;
    if (auto* tick = ctx.try_res_mut<LevelTick>()) ++tick->value;
}

void animate_textures(engine::Ctx& ctx) {
    auto* a = ctx.try_res_mut<TextureAnims>();
    const auto* tick = ctx.try_res<LevelTick>();
    if (!a || !tick) return;
    // The step comes first because upload reads the changed ranges from the parts; the vertex and
    // water systems below keep the same order.
    render::animation::step(a->anims, tick->value);
    upload(ctx, a->anims.parts, a->meshes);
}

void animate_vertices(engine::Ctx& ctx) {
    auto* a = ctx.try_res_mut<VertexAnims>();
    const auto* tick = ctx.try_res<LevelTick>();
    if (!a || !tick) return;
    render::animation::step(a->anims, tick->value);
    upload(ctx, a->anims.parts, a->meshes);
}

void animate_water(engine::Ctx& ctx) {
    auto* a = ctx.try_res_mut<WaterAnims>();
    const auto* tick = ctx.try_res<LevelTick>();
    if (!a || !tick) return;
    render::animation::step(a->anims, tick->value);
    upload(ctx, a->anims.parts, a->meshes);
}

void AnimationPlugin::build(engine::App& app) {
    // The counter is added ahead of the four systems that take their time from it. All run in the
    // fixed step, so animation speed does not depend on the drawing rate.
    app.add_systems(engine::Schedule::FixedUpdate, &count_fixed_ticks);
    app.add_systems(engine::Schedule::FixedUpdate, &animate_textures);
    app.add_systems(engine::Schedule::FixedUpdate, &animate_vertices);
    app.add_systems(engine::Schedule::FixedUpdate, &animate_water);
    app.add_systems(engine::Schedule::FixedUpdate, &animate_models);
}

}  // namespace client::animation
