/*
 * Draws the fruit counter's two moving parts. spawn_icon picks a fruit model, measures it and
 * builds a 3-D entity centred on its own middle; spin_icon then places, scales and turns that
 * entity by the race's frame count. fly_pickups keeps a single flat picture, remembers where the
 * kart was on screen when the count rose, and moves the picture from there to the counter. The
 * spinning fruit and the end of the flight use matching offsets, 136 and 51, so they must be
 * changed together.
 */
#include "client/hud/pomru_icon.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/common/figures.hpp"
#include "client/common/racer_pack.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/scene/props.hpp"
#include "client/common/mesh_parts.hpp"
#include "client/common/scene.hpp"
#include "engine/window/window.hpp"
#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "render/model_mesh.hpp"

namespace client::pomru_icon {

namespace {

using engine::ui::px;

// Prefers the first frame of the first animation, then the model's single frame, else null. The
// pointer looks into m, which has to outlive it.
const loader::model::Frame* shown_frame(const loader::model::Lod& m) {
    if (!m.animations.empty() && !m.animations.front().frames.empty()) return &m.animations.front().frames.front();
    return m.frame ? &*m.frame : nullptr;
}

// The last race frame and time shown. NaN means that nothing has been shown yet, so the first run
// takes its time as it is.
struct SpinState {
    std::optional<std::uint32_t> frame;
    float t = std::numeric_limits<float>::quiet_NaN();
};

// What a flight needs between runs: its start in window pixels and the last count seen. gave_up
// stops the picture from being decoded again after a failure.
struct FlyState {
    std::array<float, 2> start{};
    std::int32_t last = 0;
    bool gave_up = false;
};

// Logical pixels: 2560 physical at a scale factor of 2 gives 1280.
std::array<float, 2> window_size(const engine::Window& w) {
    const float sf = w.effective_scale_factor();
    return {static_cast<float>(w.physical_width) / sf, static_cast<float>(w.physical_height) / sf};
}

}  // namespace

void spawn_icon(engine::Ctx& ctx) {
    const auto* level = ctx.try_res<scene::LoadedLevel>();
    const auto* vram = ctx.try_res<scene::LevelVram>();
    auto& gave_up = ctx.local<bool>();
    // A new level may bring its own fruit, so an earlier failure is forgotten.
    if (ctx.changed<scene::LoadedLevel>()) gave_up = false;
    if (gave_up || level == nullptr || vram == nullptr || ctx.query<engine::Entity, engine::With<PomruIcon>>().count() != 0) return;
    // Missing asset stores are only waited for: gave_up stays false and the next run tries again.
    if (ctx.try_res<engine::Assets<engine::Mesh>>() == nullptr || ctx.try_res<engine::Assets<engine::Material>>() == nullptr ||
        ctx.try_res<engine::Assets<engine::Image>>() == nullptr)
        return;
    std::optional<loader::model::Lod> record;
    glm::quat base{1.0f, 0.0f, 0.0f, 0.0f};
    std::array<std::int16_t, 3> scale{4096, 4096, 4096};
    for (const auto& def : level->level.instances) {
        if (def.name != "fruit") continue;
        // Only the first fruit counts: a broken one sends us to the pack's model.
        if (auto m = loader::model::Model::parse(vram->dram.payload, def.model_ptr); m && !m->lods.empty() && shown_frame(m->lods[0])) {
            // Model, rotation and scale are taken together from the same instance. The pack's
            // model keeps the defaults set above, with no rotation and the same scale on all three
            // axes.
            record = m->lods[0];
            gte::Gte g{};
            base = props::fixed_matrix_to_quat(math::matrix_from_angles(g, math::SVec3{def.s54.x, def.s54.y, def.s54.z}));
            scale = {def.s48.x, def.s48.y, def.s48.z};
        }
        break;
    }
    if (!record)
        if (const auto* pack = ctx.try_res<PomruModel>(); pack != nullptr && !pack->records.empty() && shown_frame(pack->records[0]))
            record = pack->records[0];
    // Past this point the record is known to have a frame, since both sources were checked with
    // shown_frame, so its result can be dereferenced below.
    if (!record) {
        gave_up = true;
        return;
    }
    auto mesh = render::mesh::level::model_parts(*record, shown_frame(*record)->vertices, vram->vram,
                                                 render::mesh::level::pack_scale(scale[0], scale[1], scale[2]));
    // The bounds start inside out, so the first vertex sets both. With no vertices the difference
    // is negative, extent is clamped to 0 and centre falls back to the origin.
    glm::vec3 lo(std::numeric_limits<float>::max()), hi(-std::numeric_limits<float>::max());
    for (const auto& part : mesh.parts)
        for (const auto& p : part.positions) {
            lo = glm::min(lo, glm::vec3(p[0], p[1], p[2]));
            hi = glm::max(hi, glm::vec3(p[0], p[1], p[2]));
        }
    const glm::vec3 extent = glm::max(hi - lo, glm::vec3(0.0f));
    // The longest side sets the size, so the whole fruit fits whatever its proportions: sides of
    // 2, 1 and 1 give 2.
    const float size = std::max({extent.x, extent.y, extent.z});
    const glm::vec3 centre = size > 0.0f ? (lo + hi) * 0.5f : glm::vec3(0.0f);
    engine::Material material;
    render::hud_icons::IconImage atlas{std::move(mesh.atlas.rgba), mesh.atlas.width, mesh.atlas.height};
    material.texture = hud::add_image(ctx, atlas, engine::Sampler::nearest());
    material.cull = engine::CullMode::None;
    auto& cmd = ctx.commands();
    // spin_icon divides by this size, so a model without extent is stored as 1.
    const engine::Entity root = cmd.spawn(PomruIcon{base, size > 0.0f ? size : 1.0f}, engine::Transform{}, engine::Visibility::Inherited);
    engine::Transform local;
    // The model hangs under the root, shifted by its centre, so turning the root spins it about
    // its middle and not about the model's origin.
    local.translation = -centre;
    scene::spawn_model(std::move(mesh.parts), material, local, root, cmd,
                       {ctx.res_mut<engine::Assets<engine::Mesh>>(), ctx.res_mut<engine::Assets<engine::Material>>()}, 3);
}

void spin_icon(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    const auto* window = ctx.try_res<engine::Window>();
    if (session == nullptr || window == nullptr || !session->rollback) return;
    const std::uint32_t frame = session->rollback->race().records.frame;
    const auto* fixed = ctx.try_res<engine::FixedTime>();
    // The fraction of the next fixed step is added to the frame, so the turn stays smooth between
    // race frames: frame 120 with half a step gives 120.5.
    float t = static_cast<float>(frame) + (fixed != nullptr ? fixed->overstep_fraction() : 0.0f);
    auto& s = ctx.local<SpinState>();
    // Between two race frames the fruit never turns back; a race that went back takes it along.
    if (s.frame && frame >= *s.frame && !std::isnan(s.t)) t = std::max(t, s.t);
    s.frame = frame;
    s.t = t;
    // A quaternion takes half the angle, hence the final 0.5. At t = 60 the value is pi, which is
    // one full turn, so the fruit goes round once in 60 race frames.
    const float a = t / 60.0f * 2.0f * std::numbers::pi_v<float> * 0.5f;
    const glm::quat spin{std::cos(a), 0.0f, std::sin(a), 0.0f};
    const float h = window_size(*window)[1];
    for (auto [icon, transform] : ctx.query<const PomruIcon, engine::Transform>()) {
        // Measured from the window's centre with y upwards: 136 to the right and 51 below the top
        // edge. A window 720 high gives y = 309.
        transform.translation = {136.0f, h / 2.0f - 51.0f, -100.0f};
        // Brings the longest side to 58 units: a model of size 2 is scaled by 29.
        transform.scale = glm::vec3(58.0f / icon.size);
        // The spin stands on the right, so it turns the fruit about its own y axis before the
        // level's tilt is applied.
        transform.rotation = icon.rotation * spin;
    }
}

// Uses one entity for all flights. The first successful run only creates it, hidden; later runs
// move it.
void fly_pickups(engine::Ctx& ctx) {
    auto& s = ctx.local<FlyState>();
    if (ctx.query<engine::Entity, engine::With<FlyingPomru>>().count() == 0) {
        const auto* vram = ctx.try_res<scene::LevelVram>();
        if (s.gave_up || vram == nullptr || ctx.try_res<engine::Assets<engine::Image>>() == nullptr) return;
        const auto picture = render::pomru_icon_image(hud::racer_pack_icon_groups(), vram->vram);
        if (!picture) {
            s.gave_up = true;
            return;
        }
        const auto image = hud::add_image(ctx, *picture, engine::Sampler::nearest());
        const float w = 2.0f * static_cast<float>(picture->width), h = 3.0f * static_cast<float>(picture->height);
        engine::ui::Node n = hud::absolute(px(0), px(0));
        n.width = px(w);
        n.height = px(h);
        ctx.commands().spawn(FlyingPomru{{w, h}}, n, engine::ui::ImageNode{image}, engine::Visibility::Hidden);
        return;
    }
    const auto v = hud::viewed(ctx);
    const auto* window = ctx.try_res<engine::Window>();
    if (!v || window == nullptr) return;
    const std::int32_t k = v->driver.pickup_pomru_collected;
    // The start is taken only when the count rises, so the picture does not follow the kart in
    // flight. If the kart cannot be projected, the previous start stays.
    if (k > s.last) {
        const auto* target = ctx.try_res<pixel::TargetSize>();
        auto cams = ctx.query<const engine::Camera, const engine::GlobalTransform, engine::With<drive::follow::ChaseCamera>>();
        auto karts = ctx.query<const engine::GlobalTransform, engine::With<drive::Kart>, engine::Without<drive::follow::ChaseCamera>>();
        if (target != nullptr && cams.count() == 1 && karts.count() == 1) {
            auto [camera, at] = cams.single();
            auto [kart] = karts.single();
            const glm::vec2 size = glm::vec2(static_cast<float>(target->width), static_cast<float>(target->height)) / target->scale_factor;
            if (const auto p = hud::project(camera, at, size, target->scale_factor, kart.translation())) {
                const glm::vec2 w = hud::target_to_window(*p, *target);
                // The flight begins 60 pixels above the kart's origin on screen.
                s.start = {w.x, w.y - 60.0f};
            }
        }
    }
    // Stored on a fall too: when the count drops from 5 to 0, the next fruit is again a rise from
    // 0 to 1.
    s.last = k;
    // Held, the race shows the fruit where its last step left it, as it shows the karts.
    const auto* fixed = ctx.try_res<engine::FixedTime>();
    const float f = fixed != nullptr ? drive::shown_fraction(*fixed, ctx.try_res<drive::Drive>()) : 0.0f;
    // The counter's fruit in window pixels from the top left: the 136 right of centre and 51 down
    // that spin_icon uses.
    const std::array<float, 2> goal{window_size(*window)[0] / 2.0f + 136.0f, 51.0f};
    const auto centre = flight_centre(s.start, goal, v->driver.pickup_pomru_cooldown, f);
    for (auto [fly, node, vis] : ctx.query<const FlyingPomru, engine::Mut<engine::ui::Node>, engine::Mut<engine::Visibility>>()) {
        // With nothing counted there is no flight to show, so the picture is hidden and its
        // position left alone.
        vis.set_if_neq(hud::shown_if(k != 0));
        if (k == 0) continue;
        // flight_centre gives the middle of the picture, while the node is placed by its corner,
        // so half the size comes off.
        node.write().left = px(centre[0] - fly.size[0] / 2.0f);
        node.write().top = px(centre[1] - fly.size[1] / 2.0f);
    }
}

void PomruIconPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::Update, engine::systems(spawn_icon, spin_icon, fly_pickups).run_if(hud::while_driving()));
}

}  // namespace client::pomru_icon
