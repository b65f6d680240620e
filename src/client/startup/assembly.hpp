#pragma once
// The application: the values start-up loaded turned into the running engine app. The order of the
// additions matters, since a plugin's build runs when it is added and sees only what went in
// before it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/data/assets.hpp"
#include "client/data/config.hpp"
#include "client/startup/first_loads.hpp"
#include "client/common/scene.hpp"
#include "engine/app/app.hpp"
#include "engine/window/window.hpp"
#include "loader/model.hpp"
#include "loader/prepared.hpp"

namespace client::assembly {

// The fixed step: a thirtieth of a second cut to whole nanoseconds.
inline constexpr std::int64_t FIXED_STEP_NS = 33'333'333;

// What start-up hands over.
struct Loads {
    std::uint32_t racer = 0;  // the configured racer, 0-15
    std::string title;
    scene::LoadedLevel level;  // track 0
    scene::LevelVram vram;
    // The configured racer's body model.
    loader::model::Model racer_body;
    // The configured racer's pack (its body as above); none gives the scene the body alone.
    std::optional<assets::RacerPack> racer_pack;
    // What the HUD and the race objects take from the start-up pack; none leaves them out.
    std::optional<first_loads::PackLoads> pack;
    // The located disc, for the sound bank; none gives the silent sound engine.
    std::optional<loader::prepared::DiscFiles> files;
    bool multi = false;  // ZKR_EXECUTOR asked for the multi-threaded executor
};

// Called with the name of each step that adds plugins, just before it (a test's window into the
// order and into what each plugin will see).
using StepProbe = std::function<void(std::string_view step, engine::App& app)>;

// The drive plugin, then the plugins whose systems join its places and stages, in the order the
// race's frame relies on: the race effects, the overhead names, the karts, the spider shadows, the
// brain bots and the effects settings.
void add_race_plugins(engine::App& app);

// A racer's body model; panics as the racer's loading does when it is missing or broken.
loader::model::Model racer_body(const loader::prepared::DiscFiles& files, std::uint32_t racer);

// The primary window: the title, 1280 x 720, at least 180 x 120, present mode from "vsync".
engine::WindowSettings window_settings(const config::Config& config, std::string title);

// Everything up to the run. `headless` leaves out the window (and with it the platform and the
// renderer), so that the app can be built and stepped without a display.
void assemble(engine::App& app, config::Config config, Loads loads, bool headless = false, const StepProbe& probe = {});

// Start-up's steps 3 to 7, as the program's entry takes them: the disc image located (a cancelled
// dialog ends the process with 1), the leftovers of dead writers swept and the image prepared, the
// built-in maps made and the catalogue read, then track 0, the configured racer, the start-up pack
// and the window's title. The executor's choice (step 8) is left to the caller.
Loads start_up(config::Config& config);

// Assembles and runs until the window closes: 0, or 1 when the machine cannot show the window
// (crash::run_app).
int run(config::Config config, Loads loads);

}  // namespace client::assembly
