// The program as start-up assembles it, on the drivable test level, with a 1280 x 720 window and
// fixed 30th-of-a-second frames: for tests that look at what a frame lays out on the window.
#pragma once

#include "client/common/racer_pack.hpp"
#include "client/data/config.hpp"
#include "client/startup/assembly.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/time/time.hpp"
#include "engine/window/window.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace client::test {

inline void assemble_on_a_window(engine::App& app) {
    hud::use_racer_pack_icons({}, {});
    assembly::Loads loads;
    loads.title = "brumak: Test, Racer";
    loads.level = scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0};
    loads.racer_body.lods.resize(1);
    assembly::assemble(app, config::Config{}, std::move(loads), true);
    engine::World& w = app.world();
    w.init_resource<engine::input::Keyboard>();
    w.init_resource<engine::input::Mouse>();
    w.resource_mut<engine::TimeUpdate>().manual = engine::Duration{33'333'333};
    engine::Window window;
    window.physical_width = 1280;
    window.physical_height = 720;
    w.insert_resource(window);
}

}  // namespace client::test
