// brumak's entry. Start-up runs on the thread the process started on, named "main" so that the
// crash hook knows it; everything after the crash hook is installed leaves crash.log on a panic.
// Steps 1 to 8 run before any window exists and report on standard error only.
#include "client/command/plugin.hpp"
#include "client/config.hpp"
#include "client/console/console.hpp"
#include "client/console/plugin.hpp"
#include "client/crash.hpp"
#include "client/data_dir.hpp"
#include "client/disc.hpp"
#include "client/executor.hpp"
#include "client/first_loads.hpp"
#include "client/loading.hpp"
#include "client/maps.hpp"
#include "client/pause/plugin.hpp"
#include "client/scene/app.hpp"
#include "client/version.hpp"
#include "client/window_icon.hpp"
#include "engine/default_plugins.hpp"
#include "engine/log/log.hpp"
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
        // 7. Of the first loads only the racer pack's read and the title exist yet; the level, racer,
        //    fonts, digits and models come with the scene, interface and HUD layers.
        (void)client::first_loads::read_startup_pack(client::disc::located());
        const std::string title = client::first_loads::window_title(
            client::maps::track_name(0), client::first_loads::configured_racer(config));
        // 8.
        bool multi = client::executor::multi_requested_by_environment();
        // 9. The application proper is assembled elsewhere; until then a window with the title.
        engine::App app;
        engine::WindowSettings window;
        window.title = title;
        engine::log::LogPlugin log;
        log.custom_layer = client::console::capture_log_layer;
        app.add_plugins(engine::default_plugins().set(std::move(log)).set(engine::WindowPlugin(window)));
        app.add_plugin(client::window_icon::WindowIconPlugin{});
        const std::uint32_t racer = client::first_loads::configured_racer(config);
        app.insert_resource(std::move(config));
        client::scene::add_level_scene(app, racer);
        app.add_plugins(client::console::ConsolePlugin{}, client::command::CommandPlugin{}, client::version::VersionPlugin{});
        app.add_plugins(client::pause::PausePlugin{}, client::loading::LoadingPlugin{});
        client::executor::choose(app, multi);
        // The application reports an exit status, but the process ends with 0 once the run is over.
        app.run();
    });
}
