// The console and its command line in a real window on a virtual X display: keys and text go
// through the platform's event queue; Enter, "/nosuch", Enter puts the light-red error as the
// log area's newest row, and "/version" answers with the version line.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <string>


#include "client/console/command/plugin.hpp"
#include "client/common/console.hpp"
#include "client/console/plugin.hpp"
#include "client/console/window.hpp"
#include "client/common/version.hpp"
#include "engine/default_plugins.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/log/log.hpp"
#include "engine/text/plugin.hpp"
#include "engine/window/plugin.hpp"
#include "support/e2e.hpp"
#include "support/sdl_events.hpp"

namespace {

// The same two tests serve a parent and a child process, told apart by this variable. Without it,
// only the second test does any work: it starts ChildApp through run_child with the variable set.
// ChildApp then runs the app with drive as an Update system, which posts input at fixed frame
// numbers and copies what the log area shows into the Seen resource. The expectations read Seen
// once the app has stopped.
constexpr const char* child_flag = "BRUMAK_E2E_CONSOLE_CHILD";

struct Seen {
    std::uint64_t frames = 0;
    std::string newest_after_error;
    engine::LinearRgba error_color{};
    std::string newest_after_version;
};

using support::e2e::push_key;

void push_text(const char* text) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // The event holds its text in a fixed array, so SDL_strlcpy cuts longer text to fit; "/nosuch"
    // and "/version" fit in one event.
    SDL_strlcpy(e.text.text, text, sizeof e.text.text);
    SDL_PushEvent(&e);
}

// The text of the log area's newest row and its colour.
std::pair<std::string, engine::LinearRgba> newest(engine::Ctx& ctx) {
    std::pair<std::string, engine::LinearRgba> out;
    // Children are kept in row order, so the last child is the newest row. Only its first span is
    // returned, and a row without spans leaves the result empty.
    engine::Entity last;
    for (auto [children] : ctx.query<const engine::Children, engine::With<client::console::LogArea>>()) {
        if (!children.entities.empty()) last = children.entities.back();
    }
    for (auto [e, text] : ctx.query<engine::Entity, const engine::text::Text>()) {
        if (e == last && !text.spans.empty()) out = {text.spans[0].text, text.spans[0].style.color};
    }
    return out;
}

void drive(engine::Ctx& ctx) {
    Seen& seen = ctx.res_mut<Seen>();
    ++seen.frames;
    // The gaps between steps give the app frames to handle queued input: Enter at frame 3 opens
    // the line, and the text follows at frame 6.
    if (seen.frames == 3) push_key(SDL_SCANCODE_RETURN, SDLK_RETURN);
    if (seen.frames == 6) {
        push_text("/nosuch");
        push_key(SDL_SCANCODE_RETURN, SDLK_RETURN);
    }
    // The error row is read before the next command can add a newer one; this Enter reopens the
    // line for frame 13.
    if (seen.frames == 10) {
        auto [text, color] = newest(ctx);
        seen.newest_after_error = text;
        seen.error_color = color;
        push_key(SDL_SCANCODE_RETURN, SDLK_RETURN);
    }
    if (seen.frames == 13) {
        push_text("/version");
        push_key(SDL_SCANCODE_RETURN, SDLK_RETURN);
    }
    if (seen.frames == 18) seen.newest_after_version = newest(ctx).first;
    if (seen.frames == 20) support::e2e::push_quit();
}

TEST(E2eConsole, ChildApp) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    engine::App app;
    engine::WindowPlugin window(engine::WindowSettings{"brumak e2e console", 640, 480, 320, 240});
    // A backstop well past the quit that drive posts at frame 20.
    window.max_frames = 300;
    engine::log::LogPlugin log;
    log.custom_layer = client::console::capture_log_layer;
    app.add_plugins(engine::default_plugins().set(std::move(log)).set(std::move(window)));
    app.add_plugins(client::console::ConsolePlugin{}, client::command::CommandPlugin{}, client::version::VersionPlugin{});
    app.insert_resource(Seen{});
    app.add_systems(engine::Schedule::Update, &drive);
    const int code = app.run();
    const Seen& seen = app.world().resource<Seen>();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(seen.newest_after_error, "Unknown command: /nosuch");
    EXPECT_EQ(seen.error_color, client::console::ERROR_RED.to_linear());
    EXPECT_EQ(seen.newest_after_version, "Version v0.2.5");
}

TEST(E2eConsole, CommandsThroughARealWindow) {
    if (std::getenv(child_flag) != nullptr) GTEST_SKIP();
    EXPECT_EQ(support::e2e::run_child("E2eConsole.ChildApp", {{child_flag, "1"}}), 0);
}

}  // namespace
