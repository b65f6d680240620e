#include "client/drive/overlay.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "client/data/config.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/drive/systems.hpp"
#include "client/common/version.hpp"
#include "engine/diagnostics/frame_time.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/picking.hpp"
#include "engine/window/window.hpp"

namespace client::drive::overlay {

namespace {

using engine::ui::px;

// The debug texts' face: the engine's default font a size below its default, so that the column
// holds the longest readout in the room the HUD leaves it at 720 lines; on a dark shade, as the
// toasts stand on theirs, since the column reaches over the player's own kart, whose white and
// bright paint made the white letters unreadable.
engine::text::TextStyle debug_style() {
    engine::text::TextStyle style;
    style.size = DEBUG_TEXT_SIZE;
    style.background = engine::LinearRgba::from_srgb(0.1f, 0.1f, 0.1f, 0.55f);
    return style;
}

void replace(engine::Mut<engine::text::Text>& t, const std::string& text, bool only_on_change) {
    const auto& spans = t.read().spans;
    if (only_on_change && !spans.empty() && spans[0].text == text) return;
    if (only_on_change && spans.empty() && text.empty()) return;
    auto& w = t.write();
    if (w.spans.empty()) w.spans.push_back({{}, debug_style()});
    w.spans[0].text = text;
    w.spans.resize(1);
}

// An empty text of the debug column takes no line of it.
void replace(engine::Mut<engine::text::Text>& t, engine::Mut<engine::ui::Node>& node, const std::string& text, bool only_on_change) {
    replace(t, text, only_on_change);
    const auto display = text.empty() ? engine::ui::Display::None : engine::ui::Display::Flex;
    if (node.read().display != display) node.write().display = display;
}

engine::text::Text right_justified() {
    engine::text::Text t;
    t.justify = engine::text::Justify::Right;
    return t;
}

// A primary click on the reward text: the policy bots reset the reward, when they are in.
void click_reward(engine::World& world, const engine::ui::PointerEvent& e) {
    if (e.kind != engine::ui::PointerEvent::Kind::Click || e.button != engine::input::MouseButton::Left) return;
    const auto* stages = world.try_resource<DriveStages>();
    if (stages == nullptr || !stages->reset_reward) return;
    const auto reset = stages->reset_reward;
    reset(world);
}

}  // namespace

void spawn_overlay(engine::Ctx& ctx) {
    auto& cmd = ctx.commands();
    engine::ui::Node row = hud::absolute(engine::ui::percent(50), px(33));
    row.margin.left = px(168);
    row.column_gap = px(4);
    row.align_items = engine::ui::AlignItems::Center;
    const engine::Entity r = cmd.spawn(row);
    cmd.spawn(engine::ChildOf{r}, engine::ui::Node{}, hud::hud_text("x", font::FontKind::Small, hud::ORANGE_TOP, hud::ORANGE_BOTTOM));
    cmd.spawn(engine::ChildOf{r}, PomruHud{}, engine::ui::Node{}, hud::hud_text("0", font::FontKind::Big, hud::ORANGE_TOP, hud::ORANGE_BOTTOM));
    // Left-justified in a box of its own, the label stands still as the digits change; the box is
    // as wide as the widest readout in the face that draws it, so that no number breaks off its label.
    constexpr float RESERVES_RIGHT = 20.0f;
    engine::ui::Node reserves = hud::absolute({}, {}, px(RESERVES_RIGHT), px(8));
    vehicle::Driver widest;
    widest.reserves = std::numeric_limits<std::int16_t>::min();
    const auto* window = ctx.try_res<engine::Window>();
    const float reserves_width = std::ceil(engine::text::line_width(ctx.try_res<engine::text::Fonts>(),
                                                                    engine::text::TextSpan{reserves_text(widest, true), debug_style()},
                                                                    window ? window->effective_scale_factor() : 1.0f));
    reserves.width = px(reserves_width);
    cmd.spawn(ReservesHud{}, reserves, engine::text::Text{});
    // The other debug texts stand one over the other, right-justified, in a column that ends a fixed
    // gap left of the reserves box (however wide the face makes it), so clear of the speedometer and
    // the minimap above it, and begins right of the console's corner (40 % of the window, at least
    // 480 px, from 20 px in), which holds the place under it. A line longer than the column wraps
    // and the column grows upwards, below the toasts' column, which starts near the top: nothing
    // but the toasts of a crowded finish comes down this far.
    constexpr float DEBUG_GAP = 46.0f;
    engine::ui::Node column = hud::absolute(engine::ui::percent(DEBUG_LEFT_PERCENT), {}, px(RESERVES_RIGHT + reserves_width + DEBUG_GAP), px(8));
    column.flex_direction = engine::ui::FlexDirection::Column;
    // Each line is as wide as the column and right-justified in it: a line sized to its text is
    // snapped to whole pixels, up to one narrower than the text, whose last word then broke onto a
    // line of its own over the line below.
    column.align_items = engine::ui::AlignItems::Stretch;
    const engine::Entity c = cmd.spawn(DebugColumn{}, column);
    engine::ui::Node line;
    line.display = engine::ui::Display::None;
    cmd.spawn(engine::ChildOf{c}, RewardHud{}, line, right_justified(), engine::ui::Pickable{}, engine::ui::OnPointer{click_reward});
    cmd.spawn(engine::ChildOf{c}, NetHud{}, line, right_justified());
    cmd.spawn(engine::ChildOf{c}, Hud{}, line, right_justified());
}

bool debug_on(const engine::Ctx& ctx) {
    const auto* c = ctx.try_res<config::Config>();
    return c != nullptr && c->debug_hud;
}

void write_reward(engine::Ctx& ctx, const std::string& line) {
    for (auto [t, node] : ctx.query<engine::Mut<engine::text::Text>, engine::Mut<engine::ui::Node>, engine::With<RewardHud>>())
        replace(t, node, line, true);
}

void write_net_status(engine::Ctx& ctx, const std::string& line) {
    for (auto [t, node] : ctx.query<engine::Mut<engine::text::Text>, engine::Mut<engine::ui::Node>, engine::With<NetHud>>())
        replace(t, node, line, true);
}

void show_debug_hud(engine::Ctx& ctx) {
    if (!debug_on(ctx)) {
        for (auto [t, node] : ctx.query<engine::Mut<engine::text::Text>, engine::Mut<engine::ui::Node>, engine::With<Hud>>())
            replace(t, node, "", true);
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
    for (auto [t, node] : ctx.query<engine::Mut<engine::text::Text>, engine::Mut<engine::ui::Node>, engine::With<Hud>>())
        replace(t, node, text, false);
}

void show_reserves(engine::Ctx& ctx) {
    const auto v = hud::viewed(ctx);
    if (!v) return;
    const std::string text = reserves_text(v->driver, debug_on(ctx));
    for (auto [t] : ctx.query<engine::Mut<engine::text::Text>, engine::With<ReservesHud>>()) replace(t, text, false);
}

void show_pomrus(engine::Ctx& ctx) {
    const auto v = hud::viewed(ctx);
    if (!v) return;
    const std::string text = fmt::format("{}", v->driver.num_pomrus);
    for (auto [t] : ctx.query<engine::Mut<font::ZkrText>, engine::With<PomruHud>>()) hud::set_text(t, text);
}

}  // namespace client::drive::overlay
