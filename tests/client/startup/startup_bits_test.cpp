// The small pieces start-up hands to the application: the title, the icon and the version line.
#include <gtest/gtest.h>

#include <mutex>

#include "client/common/command.hpp"
#include "client/startup/first_loads.hpp"
#include "client/data/racer_names.hpp"
#include "client/common/version.hpp"
#include "client/startup/window_icon.hpp"
#include "engine/default_plugins.hpp"
#include "engine/log/log.hpp"
#include "engine/window/window.hpp"

namespace {

// An unset or out-of-range racer falls back to 0. The rows sit at the edge: 15 is the last one
// accepted, 16 already gives racer 0, and the largest 32-bit value does the same.
TEST(FirstLoads, ConfiguredRacerAndTitle) {
    struct Case {
        std::optional<std::uint32_t> character;
        std::uint32_t racer;
        const char* title;
    };
    for (const Case& c : std::initializer_list<Case>{{std::nullopt, 0, "brumak: Skarn Gulch, Dusko"},
                                                     {3, 3, "brumak: Skarn Gulch, Lissa"},
                                                     {15, 15, "brumak: Skarn Gulch, Zarkon"},
                                                     {16, 0, "brumak: Skarn Gulch, Dusko"},
                                                     {0xFFFFFFFF, 0, "brumak: Skarn Gulch, Dusko"}}) {
        client::config::Config config;
        config.character = c.character;
        const std::uint32_t racer = client::first_loads::configured_racer(config);
        EXPECT_EQ(racer, c.racer);
        EXPECT_EQ(client::first_loads::window_title("Skarn Gulch", racer), c.title);
        EXPECT_EQ(config.character, c.character);  // the setting is left as it was
    }
    EXPECT_EQ(client::RACER_NAMES[4], "R. Vesk");
    EXPECT_EQ(client::RACER_NAMES[14], "Fake Dusko");
}

TEST(WindowIcon, TheIconIsA256SquareRgbaPicture) {
    const auto png = client::window_icon::icon_png();
    // Colour type 6 (RGBA), 8 bits, not interlaced, straight from the header.
    ASSERT_GT(png.size(), 33u);
    // A PNG opens with 8 signature bytes, then 4 of length and 4 of chunk type, so the header data
    // starts at byte 16. Width and height take 8 bytes, which puts the bit depth at 24, the colour
    // type at 25 and interlacing at 28. With its checksum the header ends at 33, hence the size
    // check first.
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
    EXPECT_EQ(png[28], 0);
    auto image = client::window_icon::decode_png(png);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 256u);
    EXPECT_EQ(image->height, 256u);
    EXPECT_EQ(image->pixels.size(), 256u * 256u * 4u);
    EXPECT_EQ(image->pixels[3], 0);                           // a transparent corner
    // Four bytes a pixel, row by row, alpha last: (128 * 256 + 128) * 4 + 3 = 131587.
    EXPECT_EQ(image->pixels[(128 * 256 + 128) * 4 + 3], 255);  // an opaque middle

    // The header is whole but the picture data stops midway, so the decoder must report an error
    // rather than return part of a picture.
    std::vector<std::uint8_t> cut(png.begin(), png.begin() + png.size() / 2);
    EXPECT_FALSE(client::window_icon::decode_png(cut));
    EXPECT_FALSE(client::window_icon::decode_png(std::vector<std::uint8_t>(100, 7)));
}

TEST(WindowIcon, SetOnceWhenTheWindowExists) {
    engine::App app;
    app.add_plugin(client::window_icon::WindowIconPlugin{});
    app.update();  // no window yet: nothing happens, nothing is said
    app.insert_resource(engine::Window{});
    app.update();
    ASSERT_TRUE(app.world().resource<engine::Window>().icon);
    EXPECT_EQ(app.world().resource<engine::Window>().icon->width, 256u);
    // Taking the icon away shows whether the plugin acts again: it must stay empty after another
    // update.
    app.world().resource_mut<engine::Window>().icon.reset();
    app.update();
    EXPECT_FALSE(app.world().resource<engine::Window>().icon);
}

// Keeps each log event as its target, a space and its message, the form the test below compares.
struct Lines : engine::log::Layer {
    std::mutex mutex;
    std::vector<std::string> lines;
    void on_event(const engine::log::Event& e) override {
        std::lock_guard lock(mutex);
        lines.push_back(std::string(e.target) + " " + std::string(e.message));
    }
};

TEST(Version, OneConsoleLinePerCommand) {
    auto layer = std::make_shared<Lines>();
    engine::App app;
    engine::log::LogPlugin log;
    // The plugin gets the same layer the test holds, so its lines can be read after each update.
    log.custom_layer = [&](engine::App&) { return layer; };
    app.add_plugin(std::move(log));
    app.add_plugin(client::version::VersionPlugin{});
    app.update();
    EXPECT_TRUE(layer->lines.empty());
    // Two commands in one frame must give two lines, not one merged line.
    app.world().write(client::command::Action{client::command::Version{}});
    app.world().write(client::command::Action{client::command::Version{}});
    app.update();
    EXPECT_EQ(layer->lines, (std::vector<std::string>{"console Version v0.2.5", "console Version v0.2.5"}));
    app.update();
    // A further update adds nothing, so a command is answered once and not again in the next
    // frame.
    EXPECT_EQ(layer->lines.size(), 2u);
}

}  // namespace
