/*
 * Turns requests for the race's effects into changed settings and shows them in a clickable panel.
 * The F3 key and clicks on the panel's rows only write command messages; apply_fx_actions reads
 * these, lets apply_fx decide on copies, and stores what changed in the Effects and Flash
 * resources or sends a toast that refuses. Speed, freezing and single steps are refused during an
 * online race, and hold_online_speed also resets a speed or freeze set before it. update_panel
 * builds, rebuilds or removes the panel from the settings, and pace_clock passes the chosen speed
 * to the virtual clock.
 */
#include "client/effects/fx.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <numbers>

#include <fmt/format.h>

#include "client/drive/drive.hpp"
#include "client/common/font.hpp"
#include "client/common/hud_draw.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ui/node.hpp"
#include "engine/ui/picking.hpp"
#include "client/common/lobby.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/world.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/time/time.hpp"

namespace client::fx {
namespace {

const char* on_off(bool b) { return b ? "ON" : "OFF"; }

// The default branch covers Auto and also any value outside the enum, so the result is never null.
const char* mode_text(ConfettiMode m) {
    switch (m) {
        case ConfettiMode::On: return "ON";
        case ConfettiMode::Off: return "OFF";
        default: return "AUTO";
    }
}

toast::Toast refusal(std::string text, std::uint32_t ms, toast::Rgb color) {
    return toast::Toast{std::move(text), ms, color, 28.0f};
}

}  // namespace

// The row numbers here must match those in row_action, since a row's text and its click share one
// index. A number past the last row gives an empty string.
std::string row_text(std::size_t kind, const Effects& fx) {
    switch (kind) {
        case 0: return std::string("CONFETTI: ") + mode_text(fx.confetti);
        case 1: return "FLASH";
        case 2: return "FINISH FIRST";
        case 3: return fmt::format("SPEED: {}X", fx.speed);
        case 4: return std::string("FREEZE: ") + on_off(fx.freeze);
        case 5: return "STEP ONE TICK";
        case 6: return std::string("WEATHER: ") + on_off(fx.weather);
        case 7: return std::string("BEAKER RAIN: ") + on_off(fx.rain);
        default: return {};
    }
}

// Clicks walk 1, 0.5, 0.25, 0.1, 4, 2 and back to 1. All of these lie within SPEED_MIN and
// SPEED_MAX, so the clamp in apply_fx returns them bit for bit and the next lookup finds them
// again.
float next_speed(float speed) {
    constexpr std::array<std::pair<float, float>, 6> CYCLE{
        {{1.0f, 0.5f}, {0.5f, 0.25f}, {0.25f, 0.1f}, {0.1f, 4.0f}, {4.0f, 2.0f}, {2.0f, 1.0f}}};
    for (const auto& [from, to] : CYCLE) {
        // The cycle's own factors are stored exactly as typed here, so equality is what is meant.
        if (std::equal_to<float>{}(speed, from)) return to;
    }
    return 1.0f;
}

// Switches are sent as the wanted state, not as "toggle": with freeze off the message carries 1,
// and applying it twice still leaves freeze on. Confetti steps through its three values and wraps,
// so 2 gives (2 + 1) % 3 = 0. The factor matters to the Speed row alone; the others fill it with
// 1.
command::Fx row_action(std::size_t kind, const Effects& fx) {
    using command::FxKind;
    const auto flag = [](bool b) { return static_cast<std::uint8_t>(b ? 1 : 0); };
    switch (kind) {
        case 0: return {FxKind::Confetti, static_cast<std::uint8_t>((static_cast<std::uint8_t>(fx.confetti) + 1) % 3), 1.0f};
        case 1: return {FxKind::Flash, 0, 1.0f};
        case 2: return {FxKind::Finish, 0, 1.0f};
        case 3: return {FxKind::Speed, 0, next_speed(fx.speed)};
        case 4: return {FxKind::Freeze, flag(!fx.freeze), 1.0f};
        case 5: return {FxKind::Step, 0, 1.0f};
        case 6: return {FxKind::Weather, flag(!fx.weather), 1.0f};
        default: return {FxKind::Rain, flag(!fx.rain), 1.0f};
    }
}

// Works only on the references it is given and touches no resource, so the caller decides what to
// store. `changed` speaks for `fx` alone; a changed flash has to be found by comparing it.
Applied apply_fx(const command::Fx& a, bool online, Effects& fx, flash::Flash& flash) {
    using command::FxKind;
    Applied out;
    // Tested before the switch, so a refused request leaves both the settings and the flash as
    // they were.
    if (online && (a.kind == FxKind::Speed || a.kind == FxKind::Freeze || a.kind == FxKind::Step)) {
        out.toast = refusal("Not online", 2500, toast::Rgb{1.0f, 0.4f, 0.4f});
        return out;
    }
    switch (a.kind) {
        case FxKind::Panel: fx.panel = !fx.panel; out.changed = true; break;
        case FxKind::Confetti:
            // The value comes from a message, so anything above 2 falls back to Auto instead of
            // being cast to a mode that does not exist.
            fx.confetti = a.value <= 2 ? static_cast<ConfettiMode>(a.value) : ConfettiMode::Auto;
            out.changed = true;
            break;
        case FxKind::Flash:
            // Both steps are set, so the blend between them is full white at any fraction: 0x0FFF
            // >> 4 is 255, and 255 / 255 is 1.
            flash.previous = 0x0FFF;
            flash.current = 0x0FFF;
            break;
        case FxKind::Finish: break;  // the drive systems carry it out
        case FxKind::Speed:
            // A NaN would stop the virtual clock for good and no clamp catches it.
            if (!std::isfinite(a.factor)) break;
            // A factor of 10 becomes 4 and one of 0.01 becomes 0.05, so the speed never reaches
            // zero or turns negative here.
            fx.speed = std::clamp(a.factor, SPEED_MIN, SPEED_MAX);
            out.changed = true;
            break;
        case FxKind::Freeze:
            fx.freeze = a.value != 0;
            // Cleared on freezing and on unfreezing alike, so steps asked for in one freeze do not
            // carry over into the next.
            fx.steps = 0;
            out.changed = true;
            break;
        case FxKind::Step:
            if (fx.freeze) {
                // Steps are counted, not flagged, so several requests in one frame each add one.
                ++fx.steps;
                out.changed = true;
            } else {
                out.toast = refusal("Not frozen", 2000, toast::Rgb{1.0f, 1.0f, 1.0f});
            }
            break;
        case FxKind::Weather: fx.weather = a.value != 0; out.changed = true; break;
        case FxKind::Rain: fx.rain = a.value != 0; out.changed = true; break;
    }
    return out;
}

// Returns false once speed and freeze are back to normal, so the caller writes the resource only
// when there was something to correct.
bool hold_online(Effects& fx) {
    if (!std::equal_to<float>{}(fx.speed, 1.0f) || fx.freeze) {
        fx.speed = 1.0f;
        fx.freeze = false;
        return true;
    }
    return false;
}

void toggle_panel_key(engine::Ctx& ctx) {
    const auto* keyboard = ctx.try_res<engine::input::Keyboard>();
    if (keyboard && keyboard->just_pressed(engine::KeyCode::F3)) {
        ctx.write<command::Action>(command::Fx{command::FxKind::Panel, 0, 1.0f});
    }
}

void apply_fx_actions(engine::Ctx& ctx) {
    // The requests are copied out first, so reading the queue is over before resources change and
    // toasts are written.
    std::vector<command::Fx> asked;
    for (const command::Action& a : ctx.read<command::Action>()) {
        if (const auto* fx = std::get_if<command::Fx>(&a)) asked.push_back(*fx);
    }
    if (asked.empty()) return;
    const bool online = lobby::in_race(ctx.try_res<lobby::Lobby>());
    for (const command::Fx& a : asked) {
        // Read afresh for each request, so a later one sees what an earlier one stored: Freeze
        // followed by Step in the same frame counts the step.
        Effects scratch = ctx.res<Effects>();
        // Without a Flash resource the request still runs, on a default flash that is then
        // dropped.
        flash::Flash flash = ctx.try_res<flash::Flash>() ? ctx.res<flash::Flash>() : flash::Flash{};
        const flash::Flash before = flash;
        Applied done = apply_fx(a, online, scratch, flash);
        if (done.changed) ctx.res_mut<Effects>() = scratch;
        if (flash != before && ctx.try_res<flash::Flash>()) ctx.res_mut<flash::Flash>() = flash;
        if (done.toast) ctx.write<toast::Toast>(std::move(*done.toast));
    }
}

void hold_online_speed(engine::Ctx& ctx) {
    if (!lobby::in_race(ctx.try_res<lobby::Lobby>())) return;
    Effects scratch = ctx.res<Effects>();
    if (hold_online(scratch)) ctx.res_mut<Effects>() = scratch;
}

// During an online race the clock is left alone. Otherwise it is written only when its speed
// differs from the chosen one.
void pace_clock(engine::Ctx& ctx) {
    if (lobby::in_race(ctx.try_res<lobby::Lobby>())) return;
    auto* clock = ctx.try_res<engine::VirtualTime>();
    const double speed = ctx.res<Effects>().speed;
    if (clock && clock->relative_speed != speed) ctx.res_mut<engine::VirtualTime>().relative_speed = speed;
}

namespace {

constexpr font::Rgb TOP{255, 200, 48};
constexpr font::Rgb BOTTOM{224, 48, 16};

// Hovering moves the highlight, which stays on the last row when the pointer leaves. A left click
// only writes the row's action, so it passes the same online check in apply_fx as any other
// request.
void pick_row(engine::World& world, const engine::ui::PointerEvent& e) {
    using Kind = engine::ui::PointerEvent::Kind;
    const auto* row = world.get<Row>(e.target);
    if (!row) return;
    if (e.kind == Kind::Over && world.try_resource<Picked>()) world.resource_mut<Picked>().index = row->index;
    if (e.kind == Kind::Click && e.button == engine::input::MouseButton::Left && world.try_resource<Effects>()) {
        world.messages<command::Action>().write(row_action(row->index, world.resource<Effects>()));
    }
}

// All pixel sizes are multiples of the text scale `x`, `y`, which is why a new scale needs a new
// tree.
void build_panel(engine::Commands& cmd, const Effects& fx, float x, float y) {
    using engine::ui::percent;
    using engine::ui::px;
    const engine::LinearRgba shade = hud::srgb(0.0f, 0.0f, 0.0f, 0.5f);
    const engine::LinearRgba edge = hud::srgb(0.0f, 80.0f / 255.0f, 64.0f / 255.0f, 1.0f);
    engine::ui::Node root;
    root.position_type = engine::ui::PositionType::Absolute;
    root.right = px(24 * x);
    root.top = px(40 * y);
    const engine::Entity r = cmd.spawn(root);
    // The two strips form a drop shadow 12x to the right and 6y down. This one covers the corner,
    // and the bottom one ends at the panel's right edge, so the half-transparent shades do not
    // overlap and darken there.
    engine::ui::Node right_strip;
    right_strip.position_type = engine::ui::PositionType::Absolute;
    right_strip.left = percent(100);
    right_strip.top = px(6 * y);
    right_strip.width = px(12 * x);
    right_strip.height = percent(100);
    cmd.spawn(engine::ChildOf{r}, right_strip, engine::ui::BackgroundColor{shade});
    engine::ui::Node bottom_strip;
    bottom_strip.position_type = engine::ui::PositionType::Absolute;
    bottom_strip.left = px(12 * x);
    bottom_strip.right = px(0);
    bottom_strip.top = percent(100);
    bottom_strip.height = px(6 * y);
    cmd.spawn(engine::ChildOf{r}, bottom_strip, engine::ui::BackgroundColor{shade});
    engine::ui::Node body;
    body.flex_direction = engine::ui::FlexDirection::Column;
    body.padding = engine::ui::UiRect::axes(px(3 * x), px(2 * y));
    body.border = body.padding;
    const engine::Entity b = cmd.spawn(engine::ChildOf{r}, body, engine::ui::BorderColor{edge}, engine::ui::BackgroundColor{shade});
    engine::ui::Node title;
    title.margin.bottom = px(7 * y);
    cmd.spawn(engine::ChildOf{b}, title, font::ZkrText{"EFFECTS", std::nullopt, TOP, BOTTOM, 0, 0});
    engine::ui::Node sep;
    sep.height = px(2 * y);
    // The negative side margins cancel the body's 3x padding, so the line runs from border to
    // border.
    sep.margin = {px(-3 * x), px(-3 * x), px(0), px(y)};
    cmd.spawn(engine::ChildOf{b}, sep, engine::ui::BackgroundColor{edge});
    engine::ui::Node rows;
    rows.flex_direction = engine::ui::FlexDirection::Column;
    const engine::Entity c = cmd.spawn(engine::ChildOf{b}, rows);
    for (std::size_t k = 0; k < ROWS; ++k) {
        engine::ui::Node row;
        row.height = px(8 * y);
        row.padding.left = px(x);
        const engine::Entity n = cmd.spawn(engine::ChildOf{c}, Row{k}, row, engine::ui::BackgroundColor{},
                                           engine::ui::Pickable{}, engine::ui::OnPointer{pick_row});
        cmd.spawn(engine::ChildOf{n}, Line{static_cast<std::uint8_t>(k)}, engine::ui::Node{},
                  font::ZkrText{row_text(k, fx), std::nullopt, TOP, BOTTOM, 1, 0});
    }
    // Keeps the scale on the root, where update_panel finds the tree again and compares it.
    cmd.entity(r).insert(Panel{x, y});
    cmd.entity(r).insert(engine::ui::GlobalZIndex{2147483645});
}

}  // namespace

void update_panel(engine::World& world, engine::Ctx& ctx) {
    const auto* fx = world.try_resource<Effects>();
    if (!fx) return;
    const font::TextScale scale = world.try_resource<font::TextScale>() ? world.resource<font::TextScale>() : font::TextScale{};
    std::optional<std::pair<engine::Entity, Panel>> panel;
    for (auto [e, p] : engine::Query<engine::Entity, const Panel>(world)) {
        panel = {e, p};
        break;
    }
    // Exact comparison is fine, since the panel holds a copy of the scale it was built with. A new
    // scale or a closed panel makes this false, and the old tree goes before any new one is built.
    const bool keep = panel && panel->second.x == scale.x && panel->second.y == scale.y && fx->panel;
    if (panel && !keep) ctx.commands().despawn_with_descendants(panel->first);
    if (!keep) {
        if (fx->panel) build_panel(ctx.commands(), *fx, scale.x, scale.y);
        // A new panel already has its current texts from build_panel; its highlight is painted
        // from the next run on.
        return;
    }
    // Only texts that differ are replaced, so unchanged lines are not laid out again.
    for (auto [line, text] : engine::Query<const Line, font::ZkrText>(world)) {
        std::string want = row_text(line.kind, *fx);
        if (text.text != want) text.text = std::move(want);
    }
    const float seconds = world.try_resource<engine::RealTime>() ? engine::seconds_f32(world.resource<engine::RealTime>().elapsed) : 0.0f;
    // 30 * 128 / 4096 is 0.9375 turns a second, so one pulse takes about 1.07 s. Real time keeps
    // that pace whatever speed the virtual clock has.
    const float phi = seconds * 30.0f * 128.0f / 4096.0f * 2.0f * std::numbers::pi_v<float>;
    const std::size_t picked = world.try_resource<Picked>() ? world.resource<Picked>().index : 0;
    // Every row is painted, so the one that loses the highlight turns transparent again. Green
    // swings between 0 and 128 around 64, with red fixed at 128.
    for (auto [row, bg] : engine::Query<const Row, engine::ui::BackgroundColor>(world)) {
        bg.color = row.index == picked ? hud::srgb(128.0f / 255.0f, (64.0f + 64.0f * std::sin(phi)) / 255.0f, 0.0f, 0.9f)
                                       : engine::LinearRgba{0.0f, 0.0f, 0.0f, 0.0f};
    }
}

bool panel_works(const engine::World& world) {
    // The viewer has no race record, yet the panel works there as in a race.
    const auto* choice = world.try_resource<scene::SceneChoice>();
    return drive::drive_exists(world) || (choice != nullptr && !choice->race);
}

void FxPlugin::build(engine::App& app) {
    app.init_resource<Effects>();
    app.init_resource<Picked>();
    app.add_message<command::Action>();
    app.add_message<toast::Toast>();
    // The chain's order matters: a key press is applied in the same run, the online guard then
    // corrects the result, and the panel shows the settled settings.
    app.add_systems(engine::Schedule::Update, engine::systems(toggle_panel_key, apply_fx_actions, hold_online_speed, &update_panel)
                                                  .chain()
                                                  .run_if([](engine::World& w) { return panel_works(w); }));
    // Outside the chain and its condition, so the clock also follows the setting where the panel
    // does not work. It relies on the Effects resource created above.
    app.add_systems(engine::Schedule::Update, engine::system(pace_clock));
}

}  // namespace client::fx
