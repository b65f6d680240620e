#include "client/drive/systems.hpp"

#include "client/data/config.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/overlay.hpp"
#include "client/drive/pad.hpp"
#include "client/common/effects.hpp"
#include "client/common/lobby.hpp"
#include "client/common/pause.hpp"
#include "client/common/scene.hpp"
#include "client/common/toast.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/input/keyboard.hpp"

namespace client::drive {

void tick(engine::Ctx& ctx) {
    // The drive settings can stand before a level and its session do (between scenes, or
    // before the first load finishes); there is nothing to step until both are in.
    auto* session_ptr = ctx.try_res_mut<RaceSession>();
    const auto* loaded_ptr = ctx.try_res<scene::LoadedLevel>();
    if (!session_ptr || !loaded_ptr) return;
    auto& session = *session_ptr;
    auto& drive = ctx.res_mut<Drive>();
    const auto& loaded = *loaded_ptr;
    const auto* config = ctx.try_res<config::Config>();
    const auto* keyboard = ctx.try_res<engine::input::Keyboard>();
    const auto* gamepads = ctx.try_res<engine::input::Gamepads>();
    const auto* stages = ctx.try_res<DriveStages>();
    // Without a pause menu the race is never held and never restarted from it.
    auto* menu = ctx.try_res_mut<pause::PauseMenu>();

    std::vector<toast::Toast> toasts;
    TickWorld w{session, loaded.level};
    w.level_track = static_cast<std::uint32_t>(loaded.id);
    w.debug_hud = config && config->debug_hud;
    w.local_racer.character = static_cast<std::uint8_t>(drive.racer);
    w.local_racer.anim_num_frames = drive.anim_num_frames;
    w.toasts = &toasts;
    std::string status;
    w.status = &status;
    w.pause_open = menu && menu->open;
    // Freezing and single steps come from the effects settings; a step is taken off as it runs.
    std::uint32_t steps = 0;
    const auto* effects = ctx.try_res<fx::Effects>();
    if (effects) {
        w.freeze = effects->freeze;
        steps = effects->steps;
        w.single_steps = &steps;
    }
    w.restart_requested = menu ? &menu->restart_requested : nullptr;
    w.read_pad = [&]() -> race::Pad {
        if (!keyboard || !gamepads || !config) return race::NEUTRAL_PAD;
        return read_pad(*keyboard, *gamepads, config->controls);
    };
    if (stages) {
        w.hooks.present = [&](const SteppedFrame& f) {
            for (const auto& s : stages->present) s(ctx, f);
        };
        w.hooks.correction = [&](const std::vector<race::KartSim>& before, std::uint32_t n) {
            for (const auto& s : stages->correction) s(ctx, before, n);
        };
        w.hooks.freeze_presentation = [&] {
            for (const auto& s : stages->freeze) s(ctx);
        };
        w.hooks.set_up = [&](const RaceRollback& rb) {
            for (const auto& s : stages->set_up) s(ctx, rb);
        };
        if (stages->brains_setup)
            w.hooks.brains_setup = [&](const race::Race& r, std::span<const std::uint32_t> slots) {
                return stages->brains_setup(ctx, r, slots);
            };
        if (stages->bot_stage)
            w.hooks.bot_stage = [&](const RaceRollback& rb, std::uint32_t f) { return stages->bot_stage(ctx, rb, f); };
    }
    // In a lobby the race is the lobby's, and what the tick sends goes to the network thread.
    std::optional<HandleSink> sink;
    if (const auto* seen = ctx.try_res<lobby::Lobby>(); seen && (seen->race || seen->net)) {
        auto& l = ctx.res_mut<lobby::Lobby>();
        if (l.race) w.lobby_race = &*l.race;
        if (l.net) w.net = &sink.emplace(*l.net);
    }
    run_tick(drive.tick, w);
    if (effects && steps != effects->steps) ctx.res_mut<fx::Effects>().steps = steps;
    for (auto& t : toasts) ctx.write<toast::Toast>(std::move(t));
    overlay::write_net_status(ctx, status);
}

}  // namespace client::drive
