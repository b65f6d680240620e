/*
 * Plays a short session on a headless app with both the console and the command plugin: Enter
 * opens the command line, an unknown command is typed and submitted, and its error comes out as a
 * red console line. Input takes two paths, key messages that carry the text and the Keyboard
 * resource that the game reads, so the test can see the open line take keys from the game and give
 * them back once closed.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "client/console/command/nodes.hpp"
#include "client/console/command/plugin.hpp"
#include "client/common/console.hpp"
#include "client/console/plugin.hpp"
#include "command_fakes.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"

namespace {

using namespace client;
using engine::input::KeyboardInput;
using engine::input::LogicalKey;
using engine::input::NamedKey;

struct Program {
    engine::App app;
    Program() {
        // A fixed step of 16 ms per update keeps the test independent of real time.
        app.world().resource_mut<engine::TimeUpdate>().manual = std::chrono::milliseconds(16);
        app.init_resource<engine::input::Keyboard>();
        command::CommandServices services;
        services.lookups = std::make_shared<command_test::FakeLookups>();
        // This one row is what the check on the size of tracks finds after the line opens.
        services.track_rows = [] { return std::vector<command::TrackRow>{{"Skarn Gulch", "skarn_gulch", 0}}; };
        app.insert_resource(std::move(services));
        app.add_plugin(console::ConsolePlugin{});
        app.add_plugin(command::CommandPlugin{});
        app.update();
    }
    engine::World& w() { return app.world(); }
    void type(std::string_view text) {
        for (const char c : text) {
            w().write(KeyboardInput{LogicalKey::of(std::string(1, c)), std::nullopt, 0, true, false, std::string(1, c)});
        }
    }
    void named(NamedKey k) { w().write(KeyboardInput{LogicalKey::of(k), std::nullopt, 0, true, false, std::nullopt}); }
};

TEST(CommandPlugin, EnterOpensTypingSubmitsAndErrorsReachTheConsole) {
    Program p;
    // Enter on the closed line opens it; its own key message goes nowhere.
    p.w().resource_mut<engine::input::Keyboard>().press(engine::KeyCode::Enter);
    p.named(NamedKey::Enter);
    p.app.update();
    ASSERT_TRUE(p.w().resource<command::CommandLine>().open);
    EXPECT_EQ(p.w().resource<command::CommandLine>().tracks.size(), 1u);
    EXPECT_EQ(p.w().resource<command::CommandLine>().text, "");

    // While open the game sees no key.
    p.w().resource_mut<engine::input::Keyboard>().clear_just();
    p.w().resource_mut<engine::input::Keyboard>().press(engine::KeyCode::KeyW);
    // Text and Enter share one frame, so they must be handled in order: Enter first would submit
    // an empty line.
    p.type("/nosuch");
    p.named(NamedKey::Enter);
    p.app.update();
    EXPECT_FALSE(p.w().resource<engine::input::Keyboard>().pressed(engine::KeyCode::KeyW));
    EXPECT_FALSE(p.w().resource<command::CommandLine>().open);
    EXPECT_EQ(p.w().resource<command::CommandLine>().history.back(), "/nosuch");
    // The error line is looked for one update after the submit, once it has reached the console's
    // store.
    p.app.update();
    const auto& lines = p.w().resource<console::Console>().lines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.back().spans.at(0).text, "Unknown command: /nosuch");
    EXPECT_EQ(lines.back().spans.at(0).color, console::ERROR_RED);

    // Closed again: keys reach the game.
    p.w().resource_mut<engine::input::Keyboard>().press(engine::KeyCode::KeyW);
    p.type("x");
    p.app.update();
    EXPECT_TRUE(p.w().resource<engine::input::Keyboard>().pressed(engine::KeyCode::KeyW));
    EXPECT_EQ(p.w().resource<command::CommandLine>().text, "");
}

}  // namespace
