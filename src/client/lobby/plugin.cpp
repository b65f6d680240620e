/*
 * Sets up the lobby's resources and message types and puts its systems into one Update chain. A
 * frame runs from commands and the countdown through network events to race progress, then to what
 * is shown and the clock's pace. The systems share the Lobby resource, so their order decides
 * which state each one sees.
 */
#include "client/lobby/plugin.hpp"

#include "client/common/command.hpp"
#include "client/common/console.hpp"
#include "client/drive/drive.hpp"
#include "client/common/smoothing.hpp"
#include "client/learned/brains.hpp"
#include "client/lobby/lag.hpp"
#include "client/common/lobby.hpp"
#include "client/lobby/progress.hpp"
#include "client/lobby/commands.hpp"
#include "client/scene/racers.hpp"
#include "client/lobby/hud.hpp"
#include "client/lobby/systems.hpp"
#include "client/common/toast.hpp"

namespace client::lobby {

void LobbyPlugin::build(engine::App& app) {
    app.init_resource<learned::Brains>();
    app.init_resource<Lobby>();
    app.init_resource<kart::Smoothing>();
    app.init_resource<progress::RollbackToasts>();
    // A FakeLag already in the world is kept, together with its setting.
    if (!app.world().contains_resource<lag::FakeLag>()) app.insert_resource(lag::FakeLag::make());
    app.init_resource<progress::RollbacksSeen>();
    app.init_resource<ClipboardQueue>();
    app.add_message<toast::Toast>();
    app.add_message<console::Log>();
    app.add_message<command::Action>();
    // One chain: this frame's commands before this frame's events, and the events before
    // everything that looks at the race.
    app.add_systems(engine::Schedule::Startup, &hud::spawn_waiting_hud);
    // The casts choose the overloads that can run as systems. track_progress comes before
    // show_placing, so a race that ends takes its placing away in the same frame.
    app.add_systems(engine::Schedule::Update,
                    engine::systems(&commands::run, &publish_state, static_cast<void (*)(engine::Ctx&)>(&handle_events),
                                    static_cast<void (*)(engine::World&, engine::Ctx&)>(&assets::load_racers),
                                    &progress::track_progress, &placing::show_placing,
                                    &progress::toast_rollbacks, &pace_clock, &hud::show_waiting)
                        .chain()
                        .run_if([](engine::World& w) { return drive::drive_exists(w); }));
}

}  // namespace client::lobby
