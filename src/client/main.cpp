// brumak's entry. Start-up runs on the thread the process started on, named "main" so that the
// crash hook knows it; everything after the crash hook is installed leaves crash.log on a panic.
#include "client/config.hpp"
#include "client/crash.hpp"
#include "client/executor.hpp"
#include "engine/default_plugins.hpp"
#include "engine/window/plugin.hpp"

int main() {
    // Message boxes (the crash hook's among them) need no window, so they work from the start.
    engine::install_message_box();
    return client::crash::run_main([] {
        // Read before anything else is decided; a broken file is reported and answered with defaults.
        client::config::Config config = client::config::Config::load();
        bool multi = client::executor::multi_requested_by_environment();
        engine::App app;
        app.add_plugins(engine::default_plugins());
        app.insert_resource(std::move(config));
        client::executor::choose(app, multi);
        // The application reports an exit status, but the process ends with 0 once the run is over.
        app.run();
    });
}
