/*
 * Shows the row of start lamps for a lobby race. The first run builds the lamp strip image and
 * spawns a hidden row of four lamps; later runs turn the race's countdown into the row's height,
 * its visibility and the number of lit lamps. All lamps share one image and differ only in the
 * part of it they show.
 */
#include "client/hud/lights.hpp"

#include "client/common/figures.hpp"
#include "client/common/racer_pack.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/scene.hpp"
#include "render/place.hpp"

namespace client::lights {

using engine::ui::px;

// Needs the session, the level's video memory, a lobby and the image store before it does
// anything.
void show_start_lights(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    const auto* vram = ctx.try_res<scene::LevelVram>();
    if (session == nullptr || vram == nullptr || ctx.try_res<lobby::Lobby>() == nullptr ||
        ctx.try_res<engine::Assets<engine::Image>>() == nullptr)
        return;
    if (ctx.query<engine::Entity, engine::With<Lights>>().count() != 1) {
        engine::Handle<engine::Image> strip;
        // The strip is kept as a resource, so a row spawned again reuses the image instead of
        // adding another.
        if (const auto* s = ctx.try_res<LightStrip>()) {
            strip = s->image;
        } else {
            strip = hud::add_image(ctx, render::place::start_light_strip(hud::racer_pack_icons(), vram->vram),
                                   engine::Sampler::nearest());
            ctx.commands().insert_resource(LightStrip{strip});
        }
        engine::ui::Node root = hud::absolute(engine::ui::percent(50), px(120));
        // Half the row's width: four lamps of 96 make 384, so a margin of -192 centres the row on
        // the 50% mark.
        root.margin.left = px(-192);
        auto& cmd = ctx.commands();
        const engine::Entity r = cmd.spawn(Lights{}, root, engine::Visibility::Hidden);
        for (std::uint64_t i = 0; i < 4; ++i) {
            engine::ui::Node lamp;
            lamp.width = px(96);
            lamp.height = px(96);
            cmd.spawn(engine::ChildOf{r}, Light{i}, lamp, engine::ui::ImageNode{strip});
        }
        // The row is only queued at this point, so placing and lighting it waits for a later run.
        return;
    }
    // Without a rollback race there is no countdown to read, and the row stays as it was last set.
    if (!session->rollback) return;
    const race::Race& race = session->rollback->race();
    const auto* lr = hud::current_race(ctx);
    // The countdown moves on between two steps only once the race runs: before the start signal
    // it stands at its first frame, and so does the row, out of the window. A race waiting for a
    // late player holds the row where its last step left it.
    const auto* fixed = ctx.try_res<engine::FixedTime>();
    const float overstep =
        fixed != nullptr && lr != nullptr && lr->running ? drive::shown_fraction(*fixed, ctx.try_res<drive::Drive>()) : 0.0f;
    // The last argument holds only when the lobby race is loaded and no restart is pending.
    const LightsView view = lights_view(race.countdown, race.records.frame, race.countdown_start, overstep,
                                        lr != nullptr && lr->loaded && !lr->restart_pending);
    for (auto [node, vis] : ctx.query<engine::Mut<engine::ui::Node>, engine::Mut<engine::Visibility>, engine::With<Lights>>()) {
        vis.set_if_neq(hud::shown_if(view.shown));
        // The height is written even while the row is hidden, so it is already in place when it
        // appears.
        node.write().top = px(view.top);
    }
    for (auto [light, image] : ctx.query<const Light, engine::Mut<engine::ui::ImageNode>>()) {
        // Each lamp shows a 48-wide band of the strip; its index and the lit count choose the
        // band's top and bottom.
        const auto [y0, y1] = lamp_rows(light.index, view.lit);
        const engine::ui::Rect rect{{0.0f, y0}, {48.0f, y1}};
        if (image.read().rect != rect) image.write().rect = rect;
    }
}

void LightsPlugin::build(engine::App& app) { app.add_systems(engine::Schedule::Update, show_start_lights); }

}  // namespace client::lights
