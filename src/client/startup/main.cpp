// brumak's entry. Start-up runs on the thread the process started on, named "main" so that the
// crash hook knows it; everything after the crash hook is installed leaves crash.log on a panic.
// Steps 1 to 8 run before any window exists and report on standard error only.
#include "client/startup/assembly.hpp"
#include "client/data/assets.hpp"
#include "client/scene/resources.hpp"
#include "client/data/config.hpp"
#include "client/startup/crash.hpp"
#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "client/startup/executor.hpp"
#include "client/startup/first_loads.hpp"
#include "client/data/maps.hpp"
#include "engine/window/plugin.hpp"

int main() {
    // Message boxes (the crash hook's among them) need no window, so they work from the start.
    engine::install_message_box();
    // Step 1 is inside run_main: the crash hook goes in before anything else runs.
    return client::crash::run_main([] {
        // 2. A broken settings file is reported and answered with defaults.
        client::config::Config config = client::config::Config::load();
        // 3. May end the process with exit code 1 when the user cancels the dialog.
        client::disc::locate(config);
        // 4. Temporaries of writers that died (a killed earlier start) go first.
        client::disc::sweep_leftovers(client::disc::prepared_dir());
        client::disc::prepare(client::disc::located());
        // 5.
        client::maps::make_builtin_maps(client::disc::located());
        // 6. The catalogue takes the maps that steps 3 and 5 decoded.
        client::maps::load_catalogue();
        // 7. Track 0, the configured racer, then what the HUD and the race objects take from the
        //    start-up pack (racer 0's).
        client::assembly::Loads loads;
        loads.files = client::disc::located();
        client::assets::LoadedTrack track = client::assets::load_level(0);
        loads.level = client::scene::LoadedLevel{std::move(track.level), 0};
        loads.vram = client::scene::LevelVram{std::move(track.dram), std::move(track.vram)};
        loads.racer = client::first_loads::configured_racer(config);
        loads.racer_pack = client::assets::load_racer(loads.racer);
        loads.racer_body = loads.racer_pack->model;
        loads.pack = client::first_loads::load_startup_pack(*loads.files);
        loads.title = client::first_loads::window_title(client::maps::track_name(0), loads.racer);
        // 8.
        loads.multi = client::executor::multi_requested_by_environment();
        // 9.
        client::assembly::run(std::move(config), std::move(loads));
    });
}
