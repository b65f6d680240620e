/*
 * Draws the slide meter as a framed bar driven by the viewed racer's turbo state. A run that finds
 * no meter only spawns the frame and its fill; later runs set the frame's visibility and take the
 * fill's width and colour from slide_fill. The speedometer's switch is read as well, since it
 * decides whether the bar stays after the finish.
 */
#include "client/hud/slide_meter.hpp"

#include "client/common/figures.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/hud/speedometer.hpp"

namespace client::slide_meter {

using engine::ui::px;

void update_slide_meter(engine::Ctx& ctx) {
    if (ctx.query<engine::Entity, engine::With<SlideMeter>>().count() == 0) {
        engine::ui::Node frame = hud::absolute({}, {}, px(42), px(99));
        frame.width = px(100);
        frame.height = px(24);
        frame.border = {px(2), px(2), px(3), px(3)};
        auto& cmd = ctx.commands();
        const engine::Entity f = cmd.spawn(SlideMeter{}, frame, engine::ui::BorderColor{engine::LinearRgba::black()},
                                           engine::ui::BackgroundColor{hud::srgb(128 / 255.0f, 128 / 255.0f, 128 / 255.0f)},
                                           engine::ui::ZIndex{1}, engine::Visibility::Inherited);
        // The left inset stays unset while the other three are pinned to zero, so a growing width
        // extends the fill to the left.
        engine::ui::Node fill = hud::absolute({}, px(0), px(0), px(0));
        fill.width = px(0);
        cmd.spawn(engine::ChildOf{f}, Fill{}, fill, engine::ui::BackgroundColor{engine::LinearRgba{0, 1, 0, 1}});
        return;
    }
    const auto v = hud::viewed(ctx);
    if (!v) return;
    const vehicle::Driver& d = v->driver;
    const auto* show = ctx.try_res<speedometer::ShowSpeedometer>();
    const bool finished = (d.actions_flag_set & hud::ACTION_FINISHED) != 0;
    // The finish hides the bar unless the speedometer is switched on; a missing ShowSpeedometer
    // resource counts as off.
    const bool hidden = finished && !(show != nullptr && show->show);
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<SlideMeter>>()) vis.set_if_neq(hud::shown_if(!hidden));
    const SlideFill f = slide_fill(d.turbo_meter_room_left, d.stats.turbo_max_room, d.stats.turbo_low_room_warning);
    const engine::LinearRgba colour = f.red ? engine::LinearRgba{1, 0, 0, 1} : engine::LinearRgba{0, 1, 0, 1};
    for (auto [node, bg] : ctx.query<engine::Mut<engine::ui::Node>, engine::Mut<engine::ui::BackgroundColor>, engine::With<Fill>>()) {
        // Width and colour are written only when they differ, so an unchanged bar is left
        // untouched.
        if (node.read().width != px(f.width)) node.write().width = px(f.width);
        if (bg.read().color != colour) bg.write().color = colour;
    }
}

void SlideMeterPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::Update, engine::system(update_slide_meter).run_if(hud::while_driving()));
}

}  // namespace client::slide_meter
