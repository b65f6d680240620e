/*
 * Bundles the plugins of the race display into one, so that an app which adds HudPlugins gets the
 * whole set. build hands them to the app one after another as temporaries and keeps nothing
 * itself. The calls run from top to bottom, so moving a line changes the order in which the app
 * receives the plugins.
 */
#include "client/startup/hud_plugins.hpp"

#include "client/drive/race_view.hpp"
#include "client/effects/clock.hpp"
#include "client/effects/heat.hpp"
#include "client/hud/laps.hpp"
#include "client/menus/lobby_list.hpp"
#include "client/common/version.hpp"
#include "client/hud/leaderboard.hpp"
#include "client/hud/lights.hpp"
#include "client/hud/minimap.hpp"
#include "client/hud/place.hpp"
#include "client/hud/pomru_icon.hpp"
#include "client/common/portrait_row.hpp"
#include "client/hud/slide_meter.hpp"
#include "client/hud/speedometer.hpp"
#include "client/common/toast.hpp"
#include "client/hud/tracker.hpp"
#include "client/hud/weapon.hpp"
#include "client/hud/wrong_way.hpp"

namespace client::hud {

void HudPlugins::build(engine::App& app) {
    app.add_plugin(leaderboard::LeaderboardPlugin{});
    app.add_plugin(lobby_list::LobbyListPlugin{});
    // Takes the while_driving() condition as an argument; the other plugins in this list are built
    // without one.
    app.add_plugin(portrait_row::PortraitRowPlugin{while_driving()});
    app.add_plugin(lights::LightsPlugin{});
    app.add_plugin(place::PlacePlugin{});
    app.add_plugin(laps::LapsPlugin{});
    app.add_plugin(weapon::WeaponPlugin{});
    app.add_plugin(tracker::TrackerPlugin{});
    app.add_plugin(pomru_icon::PomruIconPlugin{});
    app.add_plugin(minimap::MinimapPlugin{});
    app.add_plugin(heat::HeatPlugin{});
    app.add_plugin(clock::ClockPlugin{});
    app.add_plugin(slide_meter::SlideMeterPlugin{});
    app.add_plugin(speedometer::SpeedometerPlugin{});
    app.add_plugin(toast::ToastPlugin{});
    app.add_plugin(wrong_way::WrongWayPlugin{});
    app.add_plugin(version::VersionPlugin{});
}

}  // namespace client::hud
