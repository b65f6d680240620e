/*
 * Connects the pause menu to the engine. Each frame `menu_input` gathers messages and resources
 * into a `MenuInput` and a `MenuEnv`, runs `menu_step`, then writes the results back as resources
 * and messages. The menu logic itself therefore never touches the engine context.
 */
#include "client/menus/pause/plugin.hpp"

#include <vector>

#include "client/common/command.hpp"
#include "client/common/command_line.hpp"
#include "client/data/config.hpp"
#include "client/common/font.hpp"
#include "client/common/menu_audio.hpp"
#include "client/menus/public_lobbies.hpp"
#include "client/common/toast.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/time/time.hpp"

namespace client::pause {

// Without a lobby resource both flags are false, which the menu treats as single play outside a
// race.
LobbyView lobby_view(const lobby::Lobby* lobby) {
    LobbyView v;
    v.racing = lobby != nullptr && lobby->race.has_value();
    v.in_lobby = lobby != nullptr && lobby->net.has_value();
    return v;
}

void volume_ramp(engine::Ctx& ctx) {
    auto handle = ctx.res_mut<engine::Assets<engine::Image>>().add(ramp_image());
    ctx.commands().insert_resource(VolumeRamp{std::move(handle)});
}

void menu_input(engine::Ctx& ctx) {
    auto* config = ctx.try_res<config::Config>();
    // Without settings there is nothing for the menu to edit, so the whole frame is skipped.
    if (config == nullptr) return;
    // `MenuInput` holds only spans, so the messages are copied into vectors that are complete
    // before the spans are taken and outlive the call to `menu_step`.
    std::vector<engine::input::KeyboardInput> keys;
    for (const auto& k : ctx.read<engine::input::KeyboardInput>()) keys.push_back(k);
    bool focus_lost = false;
    for ([[maybe_unused]] const auto& f : ctx.read<engine::input::KeyboardFocusLost>()) focus_lost = true;
    std::vector<engine::input::MouseWheel> wheel;
    for (const auto& w : ctx.read<engine::input::MouseWheel>()) wheel.push_back(w);

    MenuInput in;
    in.keys = keys;
    in.keyboard = ctx.try_res<engine::input::Keyboard>();
    if (const auto* pads = ctx.try_res<engine::input::Gamepads>()) in.pads = pads->pads;
    in.wheel = wheel;
    in.focus_lost = focus_lost;
    if (const auto* scale = ctx.try_res<font::TextScale>()) in.text_scale_y = scale->y;
    // Without a clock the frame time stays 0, so held directions move nothing while single presses
    // still work.
    if (const auto* real = ctx.try_res<engine::RealTime>()) {
        in.frame_secs = real->delta_secs();
        in.elapsed_secs = std::chrono::duration<double>(real->elapsed).count();
    }

    // Worked on copies, so that only what changed is marked changed.
    PauseMenu menu = std::move(ctx.res_mut<PauseMenu>());
    config::Config settings = *config;
    MenuEnv env;
    env.lobby = lobby_view(ctx.try_res<lobby::Lobby>());
    env.lobbies = &ctx.res_mut<public_lobbies::PublicLobbies>();
    env.config = &settings;
    if (const auto* sounds = ctx.try_res<MenuSounds>()) env.audio = sounds->audio.get();
    env.save = [](const config::Config& c) { return c.save(); };
    MenuOutput out;
    menu_step(menu, in, env, out);
    ctx.res_mut<PauseMenu>() = std::move(menu);
    // The places in `menu_step` that mark the settings for saving also set this flag, so what gets
    // saved is also what the resource receives.
    if (out.config_changed) ctx.res_mut<config::Config>() = std::move(settings);
    for (auto& t : out.toasts) ctx.write(std::move(t));
    for (auto& a : out.actions) ctx.write(std::move(a));
    if (out.exit) ctx.write(engine::AppExit{0});
    // Must follow `menu_step`, which reads this same keyboard through a pointer. The resource is
    // checked for first because it is optional, then replaced by an empty one so that later
    // readers see no keys.
    if (out.hide_keyboard)
        if (ctx.try_res<engine::input::Keyboard>() != nullptr) ctx.res_mut<engine::input::Keyboard>() = {};
}

void PausePlugin::build(engine::App& app) {
    app.insert_resource(PauseMenu{});
    app.insert_resource(public_lobbies::PublicLobbies{});
    app.add_message<toast::Toast>();
    app.add_message<command::Action>();
    app.add_message<engine::AppExit>();
    app.add_message<engine::input::KeyboardInput>();
    app.add_message<engine::input::KeyboardFocusLost>();
    app.add_message<engine::input::MouseWheel>();
    app.add_systems(engine::Schedule::Startup, &volume_ramp);
    // Chained so that the lobby fetch always runs before `run_menu`.
    app.add_systems(engine::Schedule::Update, engine::systems(&public_lobbies::fetch_public_lobbies, &run_menu).chain());
    auto input = engine::SystemConfigs(&menu_input);
    // Line editing has to come first, since `menu_input` may empty the keyboard state.
    app.add_systems(engine::Schedule::PreUpdate, std::move(input).after(command::line_editing()));
}

}  // namespace client::pause
