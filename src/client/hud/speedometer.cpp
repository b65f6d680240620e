/*
 * Shows the speedometer and handles the input that switches it. The update works in stages over
 * several runs: one stores the pictures and the needle material as a resource, the next spawns the
 * entity tree, and later ones refresh the values. The first two stages end their run early because
 * they work through commands. ShowSpeedometer links the two systems: the toggle flips it, and the
 * update shows or hides the tree by it and skips needle, bar and digits while it is off.
 */
#include "client/hud/speedometer.hpp"

#include <cstring>

#include "client/data/config.hpp"
#include "client/drive/drive.hpp"
#include "client/common/figures.hpp"
#include "client/common/racer_pack.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/pause.hpp"
#include "client/common/scene.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/ui/draw.hpp"

namespace client::speedometer {

namespace {

const std::uint32_t needle_frag_spv[] = {
#include "shaders/needle.frag.spv.inc"
};

using engine::ui::px;

engine::LinearRgba stage_colour(Stage s) {
    switch (s) {
        case Stage::Blue: return engine::LinearRgba{0, 0, 1, 1};
        case Stage::Green: return engine::LinearRgba{0, 1, 0, 1};
        case Stage::Yellow: return engine::LinearRgba{1, 1, 0, 1};
        default: return engine::LinearRgba{1, 0, 0, 1};
    }
}

engine::ui::Node boxed(float left, float top, float w, float h) {
    engine::ui::Node n = hud::absolute(px(left), px(top));
    n.width = px(w);
    n.height = px(h);
    return n;
}

// Describes the needle material rather than an entity, so it stays right when the tree is spawned
// anew. It is empty until the first write, which makes the first angle count as a change.
struct LastAngle {
    std::optional<std::int32_t> angle;
};

// Spawns two roots of the same size and place: the dial at depth 0 and the panel at depth 2, which
// leaves depth 1 between them for the slide meter. Only the roots carry Part; the children get no
// visibility of their own and go with the panel.
void spawn_tree(engine::Ctx& ctx, const SpeedometerAssets& assets) {
    auto& cmd = ctx.commands();
    engine::ui::Node root = hud::absolute({}, {}, px(4), px(90));
    root.width = px(210);
    root.height = px(195);
    cmd.spawn(Part{}, root, engine::ui::ImageNode{assets.dial}, engine::ui::ZIndex{0}, engine::Visibility::Hidden);
    const engine::Entity panel = cmd.spawn(Part{}, root, engine::ui::ZIndex{2}, engine::Visibility::Hidden);
    const auto framed = [](engine::ui::Node n) {
        n.border = {px(2), px(2), px(3), px(3)};
        return n;
    };
    const engine::Entity frame =
        cmd.spawn(engine::ChildOf{panel}, framed(boxed(172, 69, 26, 117)), engine::ui::BorderColor{engine::LinearRgba::black()},
                  engine::ui::BackgroundColor{hud::srgb(128 / 255.0f, 128 / 255.0f, 128 / 255.0f)});
    engine::ui::Node fill = hud::absolute(px(0), {}, px(0), px(0));
    // With the top automatic and the bottom pinned, the fill grows upwards as its height is
    // raised.
    fill.top = engine::ui::Val::automatic();
    fill.height = px(0);
    cmd.spawn(engine::ChildOf{frame}, BarFill{}, fill, engine::ui::BackgroundColor{engine::LinearRgba{0, 0, 1, 1}});
    cmd.spawn(engine::ChildOf{panel}, framed(boxed(132, 48, 70, 33)), engine::ui::BorderColor{engine::LinearRgba::black()},
              engine::ui::BackgroundColor{engine::LinearRgba::white()});
    if (!assets.digits.empty())
        for (std::uint8_t i = 0; i < 3; ++i) {
            // Gives lefts of 140, 164 and 180. At 14 wide, that leaves a gap of 10 after the whole
            // seconds but only 2 between tenths and hundredths.
            const float left = 2.0f * static_cast<float>(86 + std::array<int, 3>{-16, -4, 4}[i]);
            cmd.spawn(engine::ChildOf{panel}, DigitSlot{i}, boxed(left, 54, 14, 21), engine::ui::ImageNode{assets.digits[0]});
        }
    cmd.spawn(engine::ChildOf{panel}, boxed(0, 0, 210, 195), engine::ui::MaterialNode{assets.needle});
}

}  // namespace

// The shader words are copied once, on the first call, and shared by the materials made later. The
// uniform is a byte copy of needle, so Needle must stay trivially copyable and keep the layout the
// shader reads.
engine::UiMaterial NeedleMaterial::material() const {
    static const auto words =
        std::make_shared<const std::vector<std::uint32_t>>(std::begin(needle_frag_spv), std::end(needle_frag_spv));
    engine::UiMaterial m;
    m.fragment = words;
    m.uniform.resize(sizeof(needle));
    std::memcpy(m.uniform.data(), &needle, sizeof(needle));
    m.blend = engine::UiBlend::Alpha;
    return m;
}

// Input is ignored while the pause menu is open, without a viewed racer and before the race
// reaches countdown_start. Presses of several bound keys, or of a key and a pad, in one run are
// joined into one flag, so they flip the switch once instead of cancelling out.
void toggle_speedometer(engine::Ctx& ctx) {
    if (const auto* pause = ctx.try_res<pause::PauseMenu>(); pause != nullptr && pause->open) return;
    const auto v = hud::viewed(ctx);
    if (!v || v->race.records.frame < v->race.countdown_start) return;
    bool flip = false;
    if (const auto* keyboard = ctx.try_res<engine::input::Keyboard>(); keyboard != nullptr)
        if (const auto* config = ctx.try_res<config::Config>(); config != nullptr)
            for (engine::KeyCode k : config->controls[config::Control::Speedometer]) flip = flip || keyboard->just_pressed(k);
    if (!flip)
        if (const auto* pads = ctx.try_res<engine::input::Gamepads>(); pads != nullptr)
            for (const auto& pad : pads->pads) flip = flip || pad.just_pressed(engine::input::GamepadButton::North);
    if (flip) {
        auto& s = ctx.res_mut<ShowSpeedometer>();
        s.show = !s.show;
    }
}

void update_speedometer(engine::Ctx& ctx) {
    if (ctx.try_res<engine::Assets<engine::Image>>() == nullptr || ctx.try_res<engine::Assets<engine::UiMaterial>>() == nullptr)
        return;
    const auto* assets = ctx.try_res<SpeedometerAssets>();
    if (assets == nullptr) {
        SpeedometerAssets made;
        if (const auto* vram = ctx.try_res<scene::LevelVram>())
            if (auto digits = render::speedometer::digit_images(hud::racer_pack_icons(), vram->vram))
                for (const auto& d : *digits) made.digits.push_back(hud::add_image(ctx, d, engine::Sampler::nearest()));
        made.dial = hud::add_image(ctx, render::speedometer::dial_image(), engine::Sampler{});
        // This angle only fills the material until the first shown update with a viewed racer,
        // which finds LastAngle empty and writes the real one.
        made.needle = ctx.res_mut<engine::Assets<engine::UiMaterial>>().add(
            NeedleMaterial{render::speedometer::needle_uniform(3472)}.material());
        ctx.commands().insert_resource(std::move(made));
        return;
    }
    if (ctx.query<engine::Entity, engine::With<Part>>().count() == 0) {
        spawn_tree(ctx, *assets);
        return;
    }
    const bool show = ctx.res<ShowSpeedometer>().show;
    // Set before the early return below, or switching off would never hide the tree.
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<Part>>()) vis.set_if_neq(hud::shown_if(show));
    if (!show) return;
    const auto v = hud::viewed(ctx);
    if (!v) return;
    const vehicle::Driver& d = v->driver;
    const std::int32_t angle = needle_angle(d.speedometer_needle_value, d.stats.accel_speed_class_stat, d.stats.sacred_fire_speed);
    auto& last = ctx.local<LastAngle>();
    if (last.angle != angle) {
        if (auto* m = ctx.res_mut<engine::Assets<engine::UiMaterial>>().get_mut(assets->needle)) {
            *m = NeedleMaterial{render::speedometer::needle_uniform(angle)}.material();
            // Remembered only when the material was found, so a missed write is tried again on the
            // next run.
            last.angle = angle;
        }
    }
    const JumpMeter meter = jump_meter(d.jump_meter);
    for (auto [node, bg] : ctx.query<engine::Mut<engine::ui::Node>, engine::Mut<engine::ui::BackgroundColor>, engine::With<BarFill>>()) {
        if (node.read().height != px(meter.bar)) node.write().height = px(meter.bar);
        const engine::LinearRgba c = stage_colour(meter.stage);
        if (bg.read().color != c) bg.write().color = c;
    }
    if (assets->digits.empty()) return;
    for (auto [slot, image] : ctx.query<const DigitSlot, engine::Mut<engine::ui::ImageNode>>()) {
        const auto& want = assets->digits[meter.digits[std::min<std::size_t>(slot.index, 2)]];
        if (image.read().image != want) image.write().image = want;
    }
}

void SpeedometerPlugin::build(engine::App& app) {
    // A value inserted before this plugin is kept. The update reads the resource without a check,
    // so it has to exist from here on.
    if (app.world().try_resource<ShowSpeedometer>() == nullptr) app.insert_resource(ShowSpeedometer{});
    app.add_systems(engine::Schedule::Update,
                    engine::systems(toggle_speedometer, update_speedometer).run_if(hud::while_driving()));
}

}  // namespace client::speedometer
