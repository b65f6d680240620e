#pragma once
// Start-up as main runs it (the crash hook's entry, then steps 2 to 7) on a data folder of a test's
// own, with ZKR_BIN as the test sets it; boxes and dialogs are told on standard error, so that a
// test sees whether one came, and the dialog is cancelled.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/startup/assembly.hpp"
#include "client/startup/crash.hpp"
#include "engine/app/app.hpp"
#include "engine/dialog/file_dialog.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/time/time.hpp"
#include "map/builtin.hpp"
#include "test_disc/test_disc.hpp"
#include "engine/platform.hpp"
#include "support/support.hpp"

namespace start_fixture {

// The data folder under `home` and ZKR_BIN for one test; both are put back afterwards.
class Environment {
public:
    Environment(const std::filesystem::path& home, const std::optional<std::string>& image) {
        if (const char* v = std::getenv("XDG_DATA_HOME")) home_ = v;
        if (const char* v = std::getenv("ZKR_BIN")) bin_ = v;
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        if (image) setenv("ZKR_BIN", image->c_str(), 1);
        else unsetenv("ZKR_BIN");
        client::set_data_dir_override(std::nullopt);
    }
    ~Environment() {
        if (home_) setenv("XDG_DATA_HOME", home_->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
        if (bin_) setenv("ZKR_BIN", bin_->c_str(), 1);
        else unsetenv("ZKR_BIN");
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    std::optional<std::string> home_, bin_;
};

// The platform's box and dialog as lines on standard error; the dialog is cancelled.
inline void tell_boxes_and_dialogs() {
    engine::platform::set_message_box([](std::string_view title, std::string_view text) {
        std::fputs(fmt::format("box {}: {}\n", title, text).c_str(), stderr);
    });
    engine::platform::set_file_dialog([](std::string_view, const std::vector<engine::platform::FileFilter>&) {
        std::fputs("dialog\n", stderr);
        return engine::platform::DialogAnswer{engine::platform::DialogAnswer::End::Cancelled, {}};
    });
}

// Start-up up to the app, then `then` with what it loaded; the exit code main would end with.
template <class Then>
int start(Then then) {
    return client::crash::run_main([&] {
        tell_boxes_and_dialogs();
        client::config::Config config = client::config::Config::load();
        client::assembly::Loads loads = client::assembly::start_up(config);
        then(config, loads);
    });
}
inline int start() {
    return start([](client::config::Config&, client::assembly::Loads&) {});
}

// The app as main assembles it from what start-up loaded, with a keyboard and a mouse and its
// clock stepped by hand a frame at a time; its world.
inline engine::World& assemble_by_hand(engine::App& app, client::config::Config& config, client::assembly::Loads& loads) {
    client::assembly::assemble(app, std::move(config), std::move(loads), true);
    engine::World& w = app.world();
    w.init_resource<engine::input::Keyboard>();
    w.init_resource<engine::input::Mouse>();
    w.resource_mut<engine::TimeUpdate>().manual = engine::Duration{33'333'333};
    return w;
}

// An image of the game whose track 2 has a level that does not parse, made in `dir`.
inline std::filesystem::path image_with_a_broken_level(const std::filesystem::path& dir) {
    test_disc::Content broken = test_disc::default_content();
    broken.bigfile.set(map::builtin::lev_entry(2), {1, 2, 3});
    return test_disc::make(broken, dir, "broken").bin;
}

// Every regular file below `dir`, by its path from there, with its bytes.
inline std::map<std::string, std::vector<std::uint8_t>> files_below(const std::filesystem::path& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = support::read_file(e.path());
    }
    return out;
}

// How often `part` stands in `text`.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace start_fixture
