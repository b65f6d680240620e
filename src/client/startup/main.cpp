// brumak's entry. Start-up runs on the thread the process started on, named "main" so that the
// crash hook knows it; everything after the crash hook is installed leaves crash.log on a panic.
// Steps 1 to 8 run before any window exists and report on standard error only.
#include "client/startup/assembly.hpp"
#include "client/data/config.hpp"
#include "client/startup/crash.hpp"
#include "client/startup/executor.hpp"
#include "engine/window/plugin.hpp"

int main() {
    // Message boxes (the crash hook's among them) need no window, so they work from the start.
    engine::install_message_box();
    // Step 1 is inside run_main: the crash hook goes in before anything else runs.
    int code = 0;
    const int ended = client::crash::run_main([&code] {
        // 2. A broken settings file is reported and answered with defaults.
        client::config::Config config = client::config::Config::load();
        // 3 to 7: the disc, the maps, and what the first frame needs.
        client::assembly::Loads loads = client::assembly::start_up(config);
        // 8.
        loads.multi = client::executor::multi_requested_by_environment();
        // 9. A machine that cannot show the window ends it with 1.
        code = client::assembly::run(std::move(config), std::move(loads));
    });
    return ended != 0 ? ended : code;
}
