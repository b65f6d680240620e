#include "client/drive/overlay.hpp"

#include <fmt/format.h>

#include "client/data/config.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/learned/brains.hpp"
#include "client/common/version.hpp"
#include "engine/diagnostics/frame_time.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/picking.hpp"

namespace client::drive::overlay {

namespace {

using engine::ui::px;

bool debug_on(const engine::Ctx& ctx) {
    const auto* c = ctx.try_res<config::Config>();
    return c != nullptr && c->debug_hud;
}

void replace(engine::Mut<engine::text::Text>& t, const std::string& text, bool only_on_change) {
    const auto& spans = t.read().spans;
    if (only_on_change && !spans.empty() && spans[0].text == text) return;
    if (only_on_change && spans.empty() && text.empty()) return;
    auto& w = t.write();
    if (w.spans.empty()) w.spans.emplace_back();
    w.spans[0].text = text;
    w.spans.resize(1);
}

engine::text::Text right_justified() {
    engine::text::Text t;
    t.justify = engine::text::Justify::Right;
    return t;
}

// The reward reset: a primary click sets the selected slot's rewards to 0.
void reset_reward(engine::World& world, const engine::ui::PointerEvent& e) {
    if (e.kind != engine::ui::PointerEvent::Kind::Click || e.button != engine::input::MouseButton::Left) return;
    auto* brains = world.try_resource<learned::Brains>();
    if (brains == nullptr) return;
    auto& b = world.resource_mut<learned::Brains>();
    if (!b.autopilot_slot) return;
    for (auto& bot : b.bots)
        if (bot.slot == *b.autopilot_slot) bot.reward = 0.0f;
}

}  // namespace

void spawn_overlay(engine::Ctx& ctx) {
    auto& cmd = ctx.commands();
    cmd.spawn(RewardHud{}, hud::absolute({}, px(192), px(8)), right_justified(), engine::ui::Pickable{},
              engine::ui::OnPointer{reset_reward});
    engine::ui::Node row = hud::absolute(engine::ui::percent(50), px(33));
    row.margin.left = px(168);
    row.column_gap = px(4);
    row.align_items = engine::ui::AlignItems::Center;
    const engine::Entity r = cmd.spawn(row);
    cmd.spawn(engine::ChildOf{r}, engine::ui::Node{}, hud::hud_text("x", font::FontKind::Small, hud::ORANGE_TOP, hud::ORANGE_BOTTOM));
    cmd.spawn(engine::ChildOf{r}, PomruHud{}, engine::ui::Node{}, hud::hud_text("0", font::FontKind::Big, hud::ORANGE_TOP, hud::ORANGE_BOTTOM));
    engine::ui::Node reserves = hud::absolute({}, {}, px(20), px(8));
    reserves.width = px(150);
    cmd.spawn(ReservesHud{}, reserves, engine::text::Text{});
    cmd.spawn(Hud{}, hud::absolute({}, {}, px(216), px(8)), right_justified());
    cmd.spawn(NetHud{}, hud::absolute({}, px(96), px(8)), right_justified());
}

void write_net_status(engine::Ctx& ctx, const std::string& line) {
    for (auto [t] : ctx.query<engine::Mut<engine::text::Text>, engine::With<NetHud>>()) replace(t, line, true);
}

void show_debug_hud(engine::Ctx& ctx) {
    if (!debug_on(ctx)) {
        for (auto [t] : ctx.query<engine::Mut<engine::text::Text>, engine::With<Hud>>()) replace(t, "", true);
        return;
    }
    const auto v = hud::viewed(ctx);
    if (!v) return;
    FrameStats stats;
    if (const auto* d = ctx.try_res<engine::FrameTimeDiagnostics>()) {
        stats.fps = d->fps.smoothed();
        stats.frame_ms = d->frame_time_ms.smoothed();
    }
    std::optional<std::string> listed;
    if (const auto* l = ctx.try_res<lobby::Lobby>()) listed = l->public_name;
    const std::string text = debug_readout(v->driver, stats, listed, version::VERSION);
    for (auto [t] : ctx.query<engine::Mut<engine::text::Text>, engine::With<Hud>>()) replace(t, text, false);
}

void show_reserves(engine::Ctx& ctx) {
    const auto v = hud::viewed(ctx);
    if (!v) return;
    const std::string text = reserves_text(v->driver, debug_on(ctx));
    for (auto [t] : ctx.query<engine::Mut<engine::text::Text>, engine::With<ReservesHud>>()) replace(t, text, false);
}

void show_reward(engine::Ctx& ctx) {
    std::string text;
    if (const auto* b = ctx.try_res<learned::Brains>(); b != nullptr && debug_on(ctx) && b->autopilot_slot)
        for (const auto& bot : b->bots)
            if (bot.slot == *b->autopilot_slot) {
                text = fmt::format("Brain reward: {:.1f} (click to reset)", bot.reward);
                break;
            }
    for (auto [t] : ctx.query<engine::Mut<engine::text::Text>, engine::With<RewardHud>>()) replace(t, text, true);
}

void show_pomrus(engine::Ctx& ctx) {
    const auto v = hud::viewed(ctx);
    if (!v) return;
    const std::string text = fmt::format("{}", v->driver.num_pomrus);
    for (auto [t] : ctx.query<engine::Mut<font::ZkrText>, engine::With<PomruHud>>()) hud::set_text(t, text);
}

}  // namespace client::drive::overlay
