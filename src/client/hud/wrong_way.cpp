/*
 * Keeps one hidden banner in the world and, on every Update, shows or hides it by asking a
 * predicate about the race, the viewed slot and the pause menu.
 */
#include "client/hud/wrong_way.hpp"

#include "client/common/figures.hpp"
#include "client/drive/tick.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/pause.hpp"

namespace client::wrong_way {

void show_wrong_way(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    const auto* pause = ctx.try_res<pause::PauseMenu>();
    if (session == nullptr || pause == nullptr) return;
    // The spawn is only queued, so this pass ends here and a later one finds the root. It starts
    // Hidden so that the text does not show before the predicate has been asked.
    if (ctx.query<engine::Entity, engine::With<WrongWay>>().count() != 1) {
        engine::ui::Node root = hud::absolute({}, engine::ui::percent(50));
        root.width = engine::ui::percent(100);
        root.margin.top = engine::ui::px(-90);
        root.justify_content = engine::ui::JustifyContent::Center;
        auto& cmd = ctx.commands();
        const engine::Entity e = cmd.spawn(WrongWay{}, root, engine::Visibility::Hidden);
        cmd.spawn(engine::ChildOf{e}, engine::ui::Node{},
                  hud::hud_text("WRONG WAY!", font::FontKind::Big, hud::ORANGE_TOP, hud::ORANGE_BOTTOM));
        return;
    }
    // Without a rollback there is no race to ask, so the banner is hidden.
    const bool shown = session->rollback && wrong_way_shown(session->rollback->race(), session->viewed_slot, pause->open);
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<WrongWay>>()) vis.set_if_neq(hud::shown_if(shown));
}

void WrongWayPlugin::build(engine::App& app) { app.add_systems(engine::Schedule::Update, show_wrong_way); }

}  // namespace client::wrong_way
