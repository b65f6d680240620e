/*
 * Plays a model animation at each crate whose break count changes. `spawn_explosions` compares the
 * counts with those remembered in `CrateWatch`, builds the model's parts on the first break, and
 * spawns a root entity with an `Explosion` and the parts under it. `animate_explosions` then
 * advances every `Explosion` by one frame per run, writes that frame's positions into the part
 * meshes and removes the entity when the animation is over.
 */
#include "client/effects/explosion.hpp"

#include <numbers>

#include "client/drive/drive.hpp"
#include "client/drive/tick.hpp"
#include "client/common/crate.hpp"
#include "client/common/mesh_parts.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/material.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "render/model_mesh.hpp"
#include "render/sky.hpp"

namespace client::explosion {

namespace {

// The stored frame at `tick` of the model's first animation, the last one past its end. (The
// shared frame lookup is defined twice in the client library today, so linking it from here
// fails; half-rate averaging is left out until it can be called.)
const loader::model::Frame* frame_of(const loader::model::Lod& model, std::int16_t tick) {
    // This check also protects the `size() - 1` below, which would wrap on an empty list. Negative
    // ticks give frame 0; with 10 frames, tick 12 gives frame 9.
    if (model.animations.empty() || model.animations[0].frames.empty()) return nullptr;
    const auto& frames = model.animations[0].frames;
    const std::size_t i = tick > 0 ? static_cast<std::size_t>(tick) : 0;
    return &frames[std::min(i, frames.size() - 1)];
}

}  // namespace

std::vector<std::size_t> broken_crates(CrateWatch& watch, std::span<const std::int32_t> states,
                                       std::span<const std::size_t> bodies) {
    // Taking over the whole list makes every comparison below equal, so this call reports nothing.
    if (watch.states.size() != states.size()) watch.states.assign(states.begin(), states.end());
    std::vector<std::size_t> out;
    for (std::size_t b = 0; b < bodies.size(); ++b) {
        const std::size_t i = bodies[b];
        if (i >= states.size()) break;
        if (watch.states[i] == states[i]) continue;
        // Remembered at once, so a second body with the same crate index does not report the same
        // break again. The result holds positions in `bodies`, not crate indices.
        watch.states[i] = states[i];
        out.push_back(b);
    }
    return out;
}

glm::vec4 kind_color(std::uint8_t kind) {
    constexpr std::array<std::array<std::uint8_t, 3>, 3> KINDS{{{242, 149, 58}, {250, 250, 250}, {128, 255, 0}}};
    // Kinds above 2 share the last colour.
    const auto& k = KINDS[std::min<std::size_t>(kind, 2)];
    return {render::sky::srgb_to_linear(k[0] / 255.0f), render::sky::srgb_to_linear(k[1] / 255.0f),
            render::sky::srgb_to_linear(k[2] / 255.0f), 1.0f};
}

float explosion_angle(std::uint8_t kind, std::size_t index, std::int32_t state) {
    if (kind == 0) return 0.0f;
    // Works in 4096ths of a turn. The unsigned arithmetic may wrap below zero without harm,
    // because 4096 divides 2^32: index 0 with state 1 gives -457, masked to 3639, about 320
    // degrees; index 1 with state 1 gives 140, about 12 degrees.
    const std::uint32_t a = (static_cast<std::uint32_t>(index) * 597u - static_cast<std::uint32_t>(state) * 457u) & 4095u;
    return static_cast<float>(a) / 4096.0f * 2.0f * std::numbers::pi_v<float>;
}

void spawn_explosions(engine::World& world, engine::Ctx& ctx) {
    auto& watch = ctx.local<CrateWatch>();
    const auto* session = world.try_resource<drive::RaceSession>();
    auto* source = world.try_resource<ExplosionModel>();
    const auto* vram = world.try_resource<scene::LevelVram>();
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    auto* materials = world.try_resource<engine::Assets<engine::Material>>();
    auto* images = world.try_resource<engine::Assets<engine::Image>>();
    // Returns before the watch is touched, so a break that happens meanwhile is still noticed
    // later, as long as the crate list keeps its length.
    if (!session || !session->rollback || !source || !vram || !meshes || !materials || !images) return;
    const auto& crates = session->rollback->race().instances.crates;
    // A crate's break count is its state word: every break changes it.
    std::vector<std::int32_t> states;
    states.reserve(crates.size());
    for (const auto& c : crates) states.push_back(c.times_broken);
    std::vector<std::size_t> positions;
    std::vector<engine::Transform> places;
    // Both lists are filled in the same loop, so one index `b` serves the crate index and the
    // transform of a body.
    for (auto [body, t] : engine::Query<const props::CrateBody, const engine::Transform>(world)) {
        positions.push_back(body.position);
        places.push_back(t);
    }
    for (const std::size_t b : broken_crates(watch, states, positions)) {
        // Built on the first break and kept in the resource, so later explosions reuse the parts
        // and the atlas. The parts are stored even when no image can be made; the atlas handle
        // then stays as it was.
        if (!source->parts) {
            const auto* frame = frame_of(source->model, 0);
            if (!frame) return;
            auto built = render::mesh::level::model_parts(source->model, frame->vertices, vram->vram,
                                                          render::mesh::level::UNIT_SCALE);
            if (auto image = engine::Image::rgba(built.atlas.width, built.atlas.height, std::move(built.atlas.rgba))) {
                source->atlas = images->add(*std::move(image));
            }
            source->parts = std::move(built.parts);
        }
        // `broken_crates` stops at the first index outside the list, so `i` is valid for both
        // `crates` and `states`.
        const std::size_t i = positions[b];
        const auto& crate = crates[i];
        engine::Material base;
        base.texture = source->atlas;
        base.base_color = engine::LinearRgba{kind_color(crate.kind).r, kind_color(crate.kind).g, kind_color(crate.kind).b, 1.0f};
        engine::Transform at = places[b];
        // Multiplied on the right, the turn is about the body's own vertical axis and keeps
        // whatever tilt the body has.
        at.rotation = at.rotation * glm::angleAxis(explosion_angle(crate.kind, i, states[i]), glm::vec3(0, 1, 0));
        std::int16_t count = 0;
        // This is the animation's own count field, not the number of stored frames. Should it be
        // the larger one, `frame_of` repeats the last stored frame until the count is reached.
        if (!source->model.animations.empty()) count = static_cast<std::int16_t>(source->model.animations[0].frame_count);
        // The parts hang under the entity that carries the state, so removing it removes them.
        const engine::Entity root = ctx.commands().spawn(at);
        const auto handles = scene::spawn_model(*source->parts, base, engine::Transform{}, root, ctx.commands(), {*meshes, *materials}, 0);
        ctx.commands().entity(root).insert(Explosion{source->model, handles, 0, count});
    }
}

void animate_explosions(engine::World& world, engine::Ctx& ctx) {
    auto* meshes = world.try_resource<engine::Assets<engine::Mesh>>();
    // Held, the race shows a still picture: an explosion stands at its frame as the karts do.
    if (!meshes || drive::race_held(world.try_resource<drive::Drive>())) return;
    for (auto [e, ex] : engine::Query<engine::Entity, Explosion>(world)) {
        ex.frame = static_cast<std::int16_t>(ex.frame + 1);
        // Advancing comes before the test: with a count of 3, two runs show frames 1 and 2 and the
        // third removes the entity. A count of 0 is removed on the first run.
        if (ex.frame >= ex.frame_count) {
            ctx.commands().despawn_with_descendants(e);
            continue;
        }
        const auto* frame = frame_of(ex.model, ex.frame);
        if (!frame) continue;
        const auto positions = render::mesh::level::model_frame_positions(ex.model, frame->vertices, render::mesh::level::UNIT_SCALE);
        for (std::size_t p = 0; p < 4; ++p) {
            // A handle with id 0 stands for a part without a mesh.
            engine::Mesh* mesh = ex.parts[p].id() != 0 ? meshes->get_mut(ex.parts[p]) : nullptr;
            // Only positions are replaced here, while the mesh keeps its other vertex data and
            // indices, so a frame with another vertex count is skipped.
            if (!mesh || mesh->positions.size() != positions[p].size()) continue;
            for (std::size_t v = 0; v < positions[p].size(); ++v) {
                mesh->positions[v] = {positions[p][v][0], positions[p][v][1], positions[p][v][2]};
            }
            mesh->changes.reset();
        }
    }
}

}  // namespace client::explosion
