#pragma once
// The application as the program assembles it, without a window, and the loads and races its
// tests run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/scene/animation.hpp"
#include "client/startup/assembly.hpp"
#include "client/data/config.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/tick.hpp"
#include "client/tools/fly.hpp"
#include "client/tools/nav_edit.hpp"
#include "client/scene/path_hazards.hpp"
#include "client/common/command.hpp"
#include "client/scene/loading.hpp"
#include "client/lobby/commands.hpp"
#include "net/relays.hpp"
#include "engine/render/lines.hpp"
#include "client/drive/present.hpp"
#include "client/drive/plugin.hpp"
#include "client/drive/debug_commands.hpp"
#include "client/drive/flash_step.hpp"
#include "client/drive/overlay.hpp"
#include "client/learned/brains.hpp"
#include "client/learned/stages.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/picking.hpp"
#include "client/drive/hazard_lines.hpp"
#include "client/drive/split_toasts.hpp"
#include "client/drive/systems.hpp"
#include "client/effects/confetti.hpp"
#include "client/effects/fire.hpp"
#include "client/effects/heat.hpp"
#include "client/effects/flash.hpp"
#include "client/kart/assembly.hpp"
#include "client/kart/flame.hpp"
#include "client/kart/mask.hpp"
#include "client/kart/shadow.hpp"
#include "client/kart/shield.hpp"
#include "client/kart/skid.hpp"
#include "client/kart/smoke.hpp"
#include "client/kart/submerge.hpp"
#include "client/scene/spider.hpp"
#include "client/effects/fx.hpp"
#include "client/effects/weather.hpp"
#include "engine/ui/node.hpp"
#include "client/drive/follow.hpp"
#include "client/common/pixel.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/pose.hpp"
#include "client/common/lobby.hpp"
#include "client/hud/names.hpp"
#include "client/effects/explosion.hpp"
#include "client/common/font.hpp"
#include "client/startup/frame.hpp"
#include "client/startup/systems.hpp"
#include "client/scene/props.hpp"
#include "client/common/racer_pack.hpp"
#include "client/hud/place.hpp"
#include "client/hud/lights.hpp"
#include "client/hud/weapon.hpp"
#include "client/hud/pomru_icon.hpp"
#include "client/effects/projectile.hpp"
#include "client/scene/mesh_options.hpp"
#include "client/scene/control.hpp"
#include "client/scene/rebuild.hpp"
#include "client/sound/sound.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/render/camera.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "engine/window/window.hpp"
#include "instance/touch.hpp"
#include "render/model_mesh.hpp"
#include "render/particles.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/plugin.hpp"
#include "support/hud_vram.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/scene_fixture.hpp"
#include "support/racer_model.hpp"
#include "support/scene_level.hpp"
#include "test_disc/game_files.hpp"

namespace assembly_fixture {

using namespace client;

inline assembly::Loads race_loads(std::uint32_t racer) {
    assembly::Loads loads;
    loads.racer = racer;
    loads.title = "brumak: Test, Racer";
    loads.level = scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0};
    loads.racer_body.lods.resize(1);
    return loads;
}

// The app as the program assembles it, without a disc (the HUD's pictures come from empty tables),
// with a keyboard and a mouse and `step` of time each update.
struct Assembled {
    engine::App app;
    Assembled(assembly::Loads loads, engine::Duration step) {
        hud::use_racer_pack_icons({}, {});
        assembly::assemble(app, config::Config{}, std::move(loads), true);
        engine::World& w = app.world();
        w.init_resource<engine::input::Keyboard>();
        w.init_resource<engine::input::Mouse>();
        w.resource_mut<engine::TimeUpdate>().manual = step;
    }
    Assembled(const Assembled&) = delete;
    Assembled& operator=(const Assembled&) = delete;
    ~Assembled() { hud::forget_racer_pack(); }
};

// The names of what moved from `a` to `b`, pictures of named points (a list that grew or shrank
// moved too).
template <class Point>
std::set<std::string> moved(const std::map<std::string, std::vector<Point>>& a, const std::map<std::string, std::vector<Point>>& b) {
    std::set<std::string> out;
    for (const auto& [name, points] : a) {
        const auto it = b.find(name);
        if (it == b.end() || it->second.size() != points.size()) {
            out.insert(name);
            continue;
        }
        for (std::size_t i = 0; i < points.size(); ++i)
            if (glm::distance(points[i], it->second[i]) > 1e-5f) out.insert(name);
    }
    return out;
}

// A 1280 x 720 window for the app to draw to.
inline void give_window(engine::World& w) {
    engine::Window window;
    window.physical_width = 1280;
    window.physical_height = 720;
    w.insert_resource(window);
}

// A lobby race of two, "me" and "you", both loaded, on a 1280 x 720 window that has shown two
// frames; `running` once its start signal has come.
inline void start_lobby_race_of_two(engine::App& app, bool running) {
    engine::World& w = app.world();
    give_window(w);
    app.update();
    app.update();
    lobby::LobbyRace race;
    race.characters = {0, 1};
    race.names = {"me", "you"};
    race.keys = race.names;
    race.loaded = true;
    race.loaded_characters = {0, 1};
    race.running = running;
    w.resource_mut<lobby::Lobby>().race = race;
}

// The ring with a barrel and a drum on a four-point path across the road ahead of the start and a
// turtle beside it, assembled as the program does, after `updates` frames of 50 ms.
inline assembly::Loads hazard_loads() {
    support::LevSpec desc = support::race_ring_lev_spec();
    support::TextureArea area;
    support::add_path_hazards(desc, area, {1100, 0, 600}, {200, 0, 50}, 4, {900, 0, 300});
    support::add_facing_sign(desc, area, {700, 100, 300}, 1024);
    desc.texture_area = area.w.bytes;
    const auto scene = support::load_scene(desc, area.slots);
    assembly::Loads loads = race_loads(0);
    loads.level = scene::LoadedLevel{scene.level, 0};
    loads.vram = scene::LevelVram{scene.dram, support::scene_vram()};
    return loads;
}

struct HazardRace : Assembled {
    // A frame and a half of race time each update: the bodies stand between two points.
    HazardRace(int updates) : Assembled(hazard_loads(), engine::Duration{50'000'000}) {
        for (int i = 0; i < updates; ++i) app.update();
    }
    const instance::LevelInstances& instances() { return app.world().resource<drive::RaceSession>().rollback->race().instances; }
};

// One of each level hazard round the ring (a minecart, a spider, a seal, a plant, the teeth, an
// armadillo and a turtle among them), each with a small body to show.
inline assembly::Loads hazard_ring_loads() {
    support::LevSpec desc = support::hazard_ring_lev_spec();
    support::TextureArea area;
    support::give_instances_bodies(desc, area, support::DRUM_COLOUR);
    desc.texture_area = area.w.bytes;
    const auto scene = support::load_scene(desc, area.slots);
    assembly::Loads loads = race_loads(0);
    loads.level = scene::LoadedLevel{scene.level, 0};
    loads.vram = scene::LevelVram{scene.dram, support::scene_vram()};
    return loads;
}

}  // namespace assembly_fixture
