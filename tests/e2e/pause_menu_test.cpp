// The pause menu in a real window on a virtual display, keys through the platform's queue: a first
// start binds Q to Gas from the Controls page and quits from the menu; a second start reads the
// saved settings and shows "Q" for Gas.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/console/command/plugin.hpp"
#include "client/data/config.hpp"
#include "client/common/console.hpp"
#include "client/console/plugin.hpp"
#include "client/data/data_dir.hpp"
#include "client/menus/pause/plugin.hpp"
#include "engine/default_plugins.hpp"
#include "engine/log/log.hpp"
#include "engine/window/plugin.hpp"
#include "support/e2e.hpp"
#include "support/sdl_events.hpp"

namespace {

constexpr const char* child_flag = "BRUMAK_E2E_PAUSE_CHILD";
constexpr const char* data_var = "BRUMAK_E2E_PAUSE_DATA";

struct Script {
    std::vector<std::pair<SDL_Scancode, SDL_Keycode>> keys;  // one every third frame
    std::uint64_t frames = 0;
    std::optional<std::string> gas;  // the Gas row's value once the Controls page showed
};

using support::e2e::push_key;

void drive(engine::Ctx& ctx) {
    Script& s = ctx.res_mut<Script>();
    ++s.frames;
    // The pointer to a corner, off the panel, so that hovering selects no row.
    if (s.frames == 1) {
        SDL_Event m{};
        m.type = SDL_MOUSEMOTION;
        m.motion.x = 1;
        m.motion.y = 1;
        SDL_PushEvent(&m);
    }
    const std::uint64_t step = s.frames / 3;
    if (s.frames % 3 == 0 && step >= 1 && step <= s.keys.size()) push_key(s.keys[step - 1].first, s.keys[step - 1].second);
    for (auto [shown] : ctx.query<const client::pause::Shown>())
        if (shown.view.title == "Controls" && !shown.view.rows.empty()) s.gas = shown.view.rows[0].value;
    if (step > s.keys.size() + 3) support::e2e::push_quit();
}

constexpr std::pair<SDL_Scancode, SDL_Keycode> ESC{SDL_SCANCODE_ESCAPE, SDLK_ESCAPE}, DOWN{SDL_SCANCODE_DOWN, SDLK_DOWN},
    UP{SDL_SCANCODE_UP, SDLK_UP}, ENTER{SDL_SCANCODE_RETURN, SDLK_RETURN}, Q{SDL_SCANCODE_Q, SDLK_q},
    BACK{SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE};

int run_child(std::vector<std::pair<SDL_Scancode, SDL_Keycode>> keys, Script& out) {
    client::set_data_dir_override(std::filesystem::path(std::getenv(data_var)));
    engine::App app;
    engine::WindowPlugin window(engine::WindowSettings{"brumak e2e pause", 640, 480, 320, 240});
    window.max_frames = 300;
    engine::log::LogPlugin log;
    log.custom_layer = client::console::capture_log_layer;
    app.add_plugins(engine::default_plugins().set(std::move(log)).set(std::move(window)));
    app.insert_resource(client::config::Config::load());
    app.add_plugins(client::console::ConsolePlugin{}, client::command::CommandPlugin{}, client::pause::PausePlugin{});
    app.insert_resource(Script{std::move(keys), 0, std::nullopt});
    app.add_systems(engine::Schedule::Update, &drive);
    const int code = app.run();
    out = app.world().resource<Script>();
    return code;
}

TEST(E2ePause, FirstStart) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    Script s;
    // Open, Options, Controls, Gas, Q, back to Main, Quit (up from the first row wraps to it).
    const int code = run_child({ESC, DOWN, DOWN, DOWN, ENTER, DOWN, DOWN, DOWN, ENTER, ENTER, Q, BACK, BACK, UP, ENTER}, s);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(s.gas, "Q");
    EXPECT_LT(s.frames, 3u * 15 + 6);  // ended by the Quit row, not by the script's own quit
}

TEST(E2ePause, SecondStart) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    Script s;
    EXPECT_EQ(run_child({ESC, DOWN, DOWN, DOWN, ENTER, DOWN, DOWN, DOWN, ENTER}, s), 0);
    EXPECT_EQ(s.gas, "Q");
}

TEST(E2ePause, BindingSurvivesARestart) {
    if (std::getenv(child_flag) != nullptr) GTEST_SKIP();
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("brumak-e2e-pause-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const auto run = [&](const char* test) {
        return support::e2e::run_child(std::string("E2ePause.") + test, {{child_flag, "1"}, {data_var, dir.string()}});
    };
    ASSERT_EQ(run("FirstStart"), 0);
    std::ifstream in(dir / "config.json");
    std::stringstream text;
    text << in.rdbuf();
    const auto saved = client::config::parse_config(text.str());
    ASSERT_TRUE(saved.has_value()) << text.str();
    using client::config::Control;
    EXPECT_EQ(saved->controls[Control::Gas], (std::vector<engine::KeyCode>{engine::KeyCode::KeyQ}));
    EXPECT_EQ(saved->controls[Control::Hop2], (std::vector<engine::KeyCode>{engine::KeyCode::ArrowUp}));
    EXPECT_NE(text.str().find("\"KeyQ\""), std::string::npos);
    EXPECT_EQ(run("SecondStart"), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
