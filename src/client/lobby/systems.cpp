// The race first: the network headers bring the terminal macros, which clash with its names.
#include "client/drive/tick.hpp"
#include "client/lobby/systems.hpp"

#include <fmt/format.h>

#include "client/data/config.hpp"
#include "client/common/console.hpp"
#include "client/drive/tick.hpp"
#include "client/common/effects.hpp"
#include "client/lobby/countdown.hpp"
#include "client/lobby/events.hpp"
#include "client/lobby/lag.hpp"
#include "client/lobby/pace.hpp"
#include "client/data/maps.hpp"
#include "client/common/scene.hpp"
#include "client/common/toast.hpp"
#include "engine/platform.hpp"
#include "engine/time/time.hpp"
#include "util/log.hpp"

namespace client::lobby {

namespace {

spdlog::logger& report() { return util::log::get("client::lobby::report"); }

// The countdown, the simulated lag and the scoring all take their time from here, so a countdown
// started by score_race is stepped on the same clock. Without that clock the time is zero.
engine::Duration elapsed(const engine::Ctx& ctx) {
    const auto* clock = ctx.try_res<engine::VirtualTime>();
    return clock ? clock->elapsed : engine::Duration{0};
}

// Takes the outcome by value so that its toasts, chat lines and clipboard texts can be moved on
// instead of copied.
void write_outcome(engine::Ctx& ctx, Outcome out) {
    for (auto& line : out.lines) {
        switch (line.level) {
            case ReportLine::Level::Debug: report().debug("{}", line.text); break;
            case ReportLine::Level::Warn: report().warn("{}", line.text); break;
            case ReportLine::Level::Error: report().error("{}", line.text); break;
            case ReportLine::Level::Console: util::log::get("console").info("{}", line.text); break;
        }
    }
    for (auto& t : out.toasts) ctx.write<toast::Toast>(std::move(t));
    for (auto& c : out.chat) ctx.write<console::Log>(std::move(c));
    for (auto& text : out.clipboard) copy_to_clipboard(ctx, std::move(text));
}

}  // namespace

// Only queues the text; handle_events hands it to the platform. Without the queue resource the
// text is dropped.
void copy_to_clipboard(engine::Ctx& ctx, std::string text) {
    if (auto* queue = ctx.try_res_mut<ClipboardQueue>()) queue->texts.push_back(std::move(text));
}

void publish_state(engine::Ctx& ctx) {
    auto& l = ctx.res_mut<Lobby>();
    step_countdown(l, engine::seconds_f32(elapsed(ctx)), maps::catalogue());
}

void handle_events(engine::Ctx& ctx) {
    // The queue is emptied before the events are handled, so a text that this frame's events
    // produce is copied on the next run. A failed copy is logged and not tried again, since the
    // queue is cleared either way.
    if (const auto* queue = ctx.try_res<ClipboardQueue>(); queue && !queue->texts.empty()) {
        for (const auto& text : ctx.res_mut<ClipboardQueue>().texts)
            if (auto set = engine::platform::set_clipboard_text(text); !set)
                util::log::get("client::lobby::commands").warn("could not copy to the clipboard: {}", set.error());
        ctx.res_mut<ClipboardQueue>().texts.clear();
    }
    auto& l = ctx.res_mut<Lobby>();
    EventEnv env;
    env.has_map = [](std::uint32_t track, std::uint64_t hash) {
        return maps::has_map(static_cast<maps::TrackId>(track), hash);
    };
    // This stays null when the resource is missing, which means no simulated lag.
    env.lag = ctx.try_res_mut<lag::FakeLag>();
    env.now = elapsed(ctx);
    env.catalogue = &maps::catalogue();
    env.save_map = [](std::string_view name, std::uint32_t id, std::span<const std::uint8_t> bytes) {
        return maps::save_custom_map(name, static_cast<maps::TrackId>(id), bytes);
    };
    if (const auto* config = ctx.try_res<config::Config>()) env.extra_relays = config->relays;
    write_outcome(ctx, handle_events(l, env));
}

void mark_loaded(engine::Ctx& ctx) {
    auto& l = ctx.res_mut<Lobby>();
    // The flag limits this to one report per race record; later frames stop here.
    if (!l.race || l.race->loaded) return;
    const auto* current = ctx.try_res<scene::CurrentTrack>();
    const auto* level = ctx.try_res<scene::LoadedLevel>();
    // The chosen track and the loaded level must both name the race's track, so a level left over
    // from another track is not reported as ready.
    if (!current || !level || static_cast<std::uint32_t>(current->id) != l.race->track ||
        static_cast<std::uint32_t>(level->id) != l.race->track)
        return;
    l.race->loaded = true;
    if (l.net) l.net->loaded();
}

void pace_clock(engine::Ctx& ctx) {
    const auto* clock = ctx.try_res<engine::VirtualTime>();
    if (!clock) return;
    std::optional<float> effects;
    if (const auto* fx = ctx.try_res<fx::Effects>()) effects = fx->speed;
    const Pace p = pace(ctx.res<Lobby>(), effects);
    // Each field is written only when it differs, so the clock is not taken for writing every
    // frame.
    if (clock->max_delta != p.max_step) ctx.res_mut<engine::VirtualTime>().max_delta = p.max_step;
    if (speed_changes(p.speed, clock->relative_speed))
        ctx.res_mut<engine::VirtualTime>().relative_speed = static_cast<double>(p.speed);
}

namespace progress {

void track_progress(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    const Lobby& seen = ctx.res<Lobby>();
    // The lobby is looked at read-only first and taken for writing only when there is a race with
    // a rollback to follow.
    if (!seen.race || !session || !session->rollback) return;
    const auto& rb = *session->rollback;
    // The result in p needs no handling here: track has already removed the race, told the network
    // thread and, on the host, scored it. Only the lines and toasts remain to be passed on.
    Progress p = track(ctx.res_mut<Lobby>(), rb.race(), rb.confirmed_frame(), engine::seconds_f32(elapsed(ctx)),
                       [](std::uint32_t id) { return maps::track_name(static_cast<maps::TrackId>(id)); });
    for (const auto& line : p.lines) util::log::get("client::lobby::progress").debug("{}", line);
    for (auto& t : p.toasts) ctx.write<toast::Toast>(std::move(t));
}

void toast_rollbacks(engine::Ctx& ctx) {
    auto& seen = ctx.res_mut<RollbacksSeen>();
    const auto* on = ctx.try_res<RollbackToasts>();
    const Lobby& l = ctx.res<Lobby>();
    // Called even without a race or with toasts off, because rollback_toast must reset or update
    // the totals in seen each frame to get the next difference right.
    if (auto t = rollback_toast(seen, l.race ? &*l.race : nullptr, on && on->on)) ctx.write<toast::Toast>(std::move(*t));
}

}  // namespace progress

}  // namespace client::lobby
