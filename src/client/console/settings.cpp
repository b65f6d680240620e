/*
 * Carries out setting changes typed on the command line and brings the rest of the program in line
 * with the stored settings. A change message goes through `apply_setting` to `apply_change`, which
 * checks it, stores it through the callbacks in `SettingEnv`, saves and collects toasts. The
 * window, camera and relay systems never see the message: they watch for a changed `Config` and
 * copy out what concerns them. Cameras added later are covered by an observer, since no setting
 * changes at that moment.
 */
#include "client/console/settings.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "client/common/lobby.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/time/time.hpp"
#include "net/commands.hpp"
#include "net/names.hpp"
#include "net/relay_url.hpp"
#include "net/relays.hpp"

namespace client::config {

namespace {

const char* on_off(bool on) { return on ? "on" : "off"; }

toast::Toast answer(std::string text, std::uint32_t ms, toast::Rgb color = ANSWER) {
    return toast::Toast{std::move(text), ms, color, 28.0f};
}

// Stores through `edit`, saves, and puts a failed save's notice before the answer that follows.
template <class F>
void store_and_save(SettingEnv& env, std::vector<toast::Toast>& out, F&& edit) {
    // The edit lands in the running settings before the save is tried and is not undone when that
    // fails. The player then gets the red notice followed by the usual answer, and the new value
    // holds for this run.
    Config& c = env.write();
    edit(c);
    if (auto saved = env.save(c); !saved) out.push_back(answer(saved.error(), 3000, LIGHT_RED));
}

}  // namespace

void apply_change(const command::SettingChange& change, SettingState& state, SettingEnv& env,
                  std::vector<toast::Toast>& out) {
    namespace s = command::setting;
    // Picks the branch at compile time from the change's type. The assertion in the last branch
    // turns a newly added kind of change into a compile error until it gets a branch of its own.
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, s::Nickname>) {
                // Tested before the wait, so repeating the current name is never answered with a
                // countdown, and it does not restart the wait either.
                if (c.name == env.config.nickname) {
                    out.push_back(answer("That is your nickname already", 2000));
                    return;
                }
                if (state.last_nickname) {
                    const float elapsed = env.now - *state.last_nickname;
                    if (elapsed < NICKNAME_WAIT_SECS) {
                        // Rounded up so that the answer never promises too little: a change at 100
                        // s and another try at 130.5 s leave 29.5 s, shown as 30.
                        const auto wait = static_cast<std::int64_t>(std::ceil(NICKNAME_WAIT_SECS - elapsed));
                        out.push_back(answer(fmt::format("You can change your nickname in {} s", wait), 3000, LIGHT_RED));
                        return;
                    }
                }
                store_and_save(env, out, [&](Config& k) { k.nickname = c.name; });
                // Reached only by an accepted change, so refused tries do not lengthen the wait.
                // Clearing the nickname counts as a change, and so does one whose save failed.
                state.last_nickname = env.now;
                // The settings keep the name as it was typed; only the lobby gets the cleaned
                // form. `in_lobby` must be tested first, because the callback uses the lobby's
                // network handle.
                if (env.in_lobby && env.send_nickname) env.send_nickname(net::names::clean_nickname(c.name));
                out.push_back(answer(c.name.empty() ? std::string("Nickname cleared") : fmt::format("Nickname: {}", c.name), 2500));
            } else if constexpr (std::is_same_v<T, s::Vsync>) {
                store_and_save(env, out, [&](Config& k) { k.vsync = c.on; });
                out.push_back(answer(fmt::format("Vsync {}", on_off(c.on)), 2000));
            } else if constexpr (std::is_same_v<T, s::FpsMax>) {
                store_and_save(env, out, [&](Config& k) { k.fps_max = c.fps; });
                out.push_back(answer(c.fps == 0 ? std::string("Frame rate: no limit")
                                                : fmt::format("Frame rate: at most {} a second", c.fps),
                                     2000));
            } else if constexpr (std::is_same_v<T, s::Msaa>) {
                store_and_save(env, out, [&](Config& k) { k.msaa = c.samples; });
                out.push_back(answer(c.samples == 1 ? std::string("Multisampling off")
                                                    : fmt::format("Multisampling: {}x", c.samples),
                                     2000));
            } else if constexpr (std::is_same_v<T, s::ShaderEffects>) {
                store_and_save(env, out, [&](Config& k) { k.shader_effects = c.on; });
                out.push_back(answer(fmt::format("Shader effects {}", on_off(c.on)), 2000));
            } else if constexpr (std::is_same_v<T, s::RelayOnly>) {
                store_and_save(env, out, [&](Config& k) { k.relay_only = c.on; });
                // The flag is stored at once in all three cases. Only the answer differs, since a
                // running lobby does not take up the new value.
                if (env.in_lobby) out.push_back(answer("Relay only changes\nIt takes hold in the next lobby", 3500));
                else if (c.on) out.push_back(answer("Relay only: the others will not see your address", 3500));
                else out.push_back(answer("Relay only off: connections go straight when they can", 3500));
            } else if constexpr (std::is_same_v<T, s::RelayAdd>) {
                for (const std::string& r : env.config.relays) {
                    // Compares the texts as stored. Different spellings of one URL can both pass
                    // here; `relay_texts` merges them when the relays are handed on.
                    if (r == c.url) {
                        out.push_back(answer(fmt::format("Relay already added: {}", c.url), 3000));
                        return;
                    }
                }
                // Comes after the duplicate test, so with 8 relays stored a repeated one is still
                // answered as already added, and only a new ninth is refused for the limit.
                if (env.config.relays.size() >= MAX_RELAYS) {
                    out.push_back(answer(fmt::format("Too many relays (at most {})", MAX_RELAYS), 3000));
                    return;
                }
                store_and_save(env, out, [&](Config& k) { k.relays.push_back(c.url); });
                out.push_back(answer(fmt::format("Relay added: {}\nIt takes hold in the next lobby", c.url), 3000));
            } else if constexpr (std::is_same_v<T, s::RelayClear>) {
                // An empty list returns early, which spares a save and a `Config` change that
                // would wake the other systems for nothing.
                if (env.config.relays.empty()) {
                    out.push_back(answer("No relays added", 3000));
                    return;
                }
                store_and_save(env, out, [&](Config& k) { k.relays.clear(); });
                out.push_back(answer("Relays cleared\nIt takes hold in the next lobby", 3000));
            } else if constexpr (std::is_same_v<T, s::VolumeFx> || std::is_same_v<T, s::VolumeMusic> ||
                                 std::is_same_v<T, s::VolumeVoice>) {
                const char* name = std::is_same_v<T, s::VolumeFx>      ? "Effects"
                                   : std::is_same_v<T, s::VolumeMusic> ? "Music"
                                                                       : "Voice";
                store_and_save(env, out, [&](Config& k) {
                    // The three volumes share one branch; `T` is fixed for each instantiation, so
                    // only one of these assignments is compiled into it.
                    if constexpr (std::is_same_v<T, s::VolumeFx>) k.volume_fx = c.level;
                    else if constexpr (std::is_same_v<T, s::VolumeMusic>) k.volume_music = c.level;
                    else k.volume_voice = c.level;
                });
                out.push_back(answer(fmt::format("{} volume: {}", name, c.level), 2000));
            } else if constexpr (std::is_same_v<T, s::GlobalVoices>) {
                store_and_save(env, out, [&](Config& k) { k.global_voices = c.on; });
                out.push_back(answer(c.on ? "Voice lines: heard from anywhere" : "Voice lines: heard from where the kart is", 2000));
            } else if constexpr (std::is_same_v<T, s::PixelScale>) {
                store_and_save(env, out, [&](Config& k) { k.pixel_scale = c.scale; });
                out.push_back(answer(c.scale == 1 ? std::string("Pixel scale off") : fmt::format("Pixel scale {}", c.scale), 2000));
            } else {
                // The render scale is never typed (the command line refuses it); nothing to apply.
                static_assert(std::is_same_v<T, s::RenderScale>);
            }
        },
        change);
}

std::uint32_t msaa_samples(std::uint8_t stored) { return stored == 2 || stored == 4 ? stored : 1; }

engine::PresentMode present_mode(bool vsync) {
    return vsync ? engine::PresentMode::AutoVsync : engine::PresentMode::AutoNoVsync;
}

std::vector<std::string> relay_texts(const std::vector<std::string>& configured) {
    std::vector<std::string> out;
    for (const std::string& text : configured) {
        // A text that does not parse, perhaps from a hand-edited settings file, is skipped without
        // a notice. The rest are compared in the form the parsed URL writes back, so two spellings
        // with the same form give one entry.
        auto url = net::parse_url(text);
        if (!url) continue;
        std::string t = url->text();
        bool seen = false;
        for (const std::string& o : out) seen = seen || o == t;
        if (!seen) out.push_back(std::move(t));
    }
    return out;
}

void apply_setting(engine::Ctx& ctx) {
    std::vector<command::SettingChange> changes;
    for (const command::Action& a : ctx.read<command::Action>())
        if (const auto* s = std::get_if<command::Setting>(&a)) changes.push_back(s->change);
    // Leaves before any resource is touched, as on nearly every frame there is nothing to apply.
    if (changes.empty()) return;
    SettingState& state = ctx.local<SettingState>();
    const auto* time = ctx.try_res<engine::RealTime>();
    const auto* lobby = ctx.try_res<lobby::Lobby>();
    // Null both without a lobby and with a lobby that has no network. `in_lobby` is set from this
    // pointer, and that flag is what keeps `send_nickname` from using a null handle.
    const net::NetHandle* handle = lobby && lobby->net ? &*lobby->net : nullptr;
    SettingEnv env{ctx.res<Config>(), [&ctx]() -> Config& { return ctx.res_mut<Config>(); },
                   [](const Config& c) { return c.save(); }};
    env.now = time ? engine::seconds_f32(time->elapsed) : 0.0f;
    env.in_lobby = handle != nullptr;
    env.send_nickname = [handle](std::string name) {
        handle->send(net::NetCommand{net::NetCommand::SetNickname{std::move(name)}});
    };
    std::vector<toast::Toast> toasts;
    // All changes of a frame share one state and one clock value, in the order they arrived. Two
    // new nicknames in the same frame therefore store the first and refuse the second with a wait
    // of 60 s.
    for (const auto& change : changes) apply_change(change, state, env, toasts);
    for (auto& t : toasts) ctx.write<toast::Toast>(std::move(t));
}

void apply_vsync(engine::Ctx& ctx) {
    if (!ctx.changed<Config>()) return;
    const auto* window = ctx.try_res<engine::Window>();
    if (!window) return;
    const engine::PresentMode mode = present_mode(ctx.res<Config>().vsync);
    // The window is opened for writing only when its mode differs, so a change to some other
    // setting leaves it alone.
    if (window->present_mode != mode) ctx.res_mut<engine::Window>().present_mode = mode;
}

void apply_msaa(engine::World& world, engine::Ctx& ctx) {
    if (!ctx.changed<Config>()) return;
    const std::uint32_t samples = msaa_samples(world.resource<Config>().msaa);
    // The query reads cameras as const and only notes those that differ; the writes follow once
    // the iteration is over, and matching cameras are not touched.
    std::vector<engine::Entity> differ;
    for (auto [e, camera] : engine::Query<engine::Entity, const engine::Camera>(world))
        if (camera.msaa != samples) differ.push_back(e);
    for (engine::Entity e : differ) world.get<engine::Camera>(e)->msaa = samples;
}

void write_relays(const Config& c) {
    net::set_relay_only(c.relay_only);
    std::vector<net::Url> urls;
    // The unchecked dereference relies on `relay_texts` returning only texts written by URLs that
    // parsed. Looping over `c.relays` directly would dereference an empty result for a malformed
    // entry.
    for (const std::string& t : relay_texts(c.relays)) urls.push_back(*net::parse_url(t));
    // Hands over the full list each time, an empty one included, so that clearing the relays
    // reaches the network layer too.
    net::set_extra_relays(std::move(urls));
}

void apply_relays(engine::Ctx& ctx) {
    // Any changed setting triggers this, not just the relays; the same values are then simply
    // written again.
    if (ctx.changed<Config>()) write_relays(ctx.res<Config>());
}

void msaa_for_new_camera(engine::World& world, engine::Entity e) {
    const Config* config = world.try_resource<Config>();
    const engine::Camera* camera = std::as_const(world).get<engine::Camera>(e);
    // The settings may not exist yet when a camera is added, and cameras without a perspective
    // projection keep the sample count they were made with.
    if (!config || !camera || !std::holds_alternative<engine::Perspective>(camera->projection)) return;
    world.get<engine::Camera>(e)->msaa = msaa_samples(config->msaa);
}

void ConfigPlugin::build(engine::App& app) {
    // Registers the message types that `apply_setting` reads and writes, so the plugin does not
    // depend on another one having done so.
    app.add_message<command::Action>();
    app.add_message<toast::Toast>();
    app.add_systems(engine::Schedule::Update, engine::systems(&apply_setting, &apply_vsync, &apply_relays, &apply_msaa));
    app.add_observer<engine::OnAdd, engine::Camera>(&msaa_for_new_camera);
}

}  // namespace client::config
