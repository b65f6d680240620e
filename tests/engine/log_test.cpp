/*
 * Parses log filters and follows events from a named logger through the filter into a custom
 * layer. Captured turns an event into one line of text, so comparing the whole vector checks order
 * and absence as well as content. The plugin tests build an App in an inner scope, log while it
 * lives and compare the lines once it is gone. Loggers and the BRUMAK_LOG variable belong to the
 * whole process, so a test has to undo what it sets.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/default_plugins.hpp"
#include "engine/log/log.hpp"
#include "util/log.hpp"

#include <spdlog/spdlog.h>

namespace {

using engine::log::Filter;
using engine::log::Level;

TEST(LogFilter, LongestTargetAtAModuleBoundaryWins) {
    Filter f = Filter::parse("info,engine::gpu=warn,engine::gpu::shader=trace,net=off");
    struct Case {
        const char* target;
        Level level;
    } cases[] = {
        {"client::config", Level::Info},        {"engine::gpu", Level::Warn},
        {"engine::gpu::pipeline", Level::Warn}, {"engine::gpu::shader", Level::Trace},
        {"engine::gpux", Level::Info},          {"net::session", Level::Off},
        {"network", Level::Info},
    };
    // engine::gpu::shader matches two directives and takes the longer one, trace. engine::gpux
    // merely begins with the same letters, with no :: after engine::gpu, so it falls back to the
    // bare info.
    for (auto& c : cases) EXPECT_EQ(f.level_for(c.target), c.level) << c.target;
    EXPECT_EQ(Filter::parse("debug").level_for("x"), Level::Debug);
    EXPECT_THROW(Filter::parse("engine=loud"), util::Panic);
}

struct Captured : engine::log::Layer {
    std::mutex mutex;
    std::vector<std::string> lines;
    void on_event(const engine::log::Event& e) override {
        // The lock covers events that arrive from several threads; the tests read lines without
        // it, after the app has been destroyed.
        std::lock_guard lock(mutex);
        lines.push_back(fmt::format("{} {} {}", static_cast<int>(e.level), e.target, e.message));
    }
};

TEST(LogPlugin, TheLayerSeesWhatPassesTheFilterUntilTheAppGoes) {
    auto layer = std::make_shared<Captured>();
    {
        engine::App app;
        engine::log::LogPlugin plugin;
        plugin.custom_layer = [&](engine::App& a) {
            a.insert_resource(int{42});  // the hook may reach the app, e.g. for a channel resource
            return layer;
        };
        // The hook captures layer by reference, so layer is declared outside the scope and
        // outlives the app that calls it.
        app.add_plugins(engine::default_plugins().set(std::move(plugin)));
        EXPECT_EQ(app.world().resource<int>(), 42);

        util::log::get("client::lobby").info("joined {}", 3);
        util::log::get("client::lobby").debug("not shown");
        util::log::get("engine::gpu::pipeline").info("quiet by default");
        util::log::get("engine::gpu::pipeline").warn("loud enough");
        util::log::get("console").info("to the console");
        spdlog::warn("through the default logger");
    }
    // This event must not reach the layer: the expected list below ends with the four lines logged
    // while the app lived.
    util::log::get("client::lobby").error("after the app is gone");
    EXPECT_EQ(layer->lines, (std::vector<std::string>{"2 client::lobby joined 3", "3 engine::gpu::pipeline loud enough",
                                                      "2 console to the console",
                                                      "3 brumak through the default logger"}));
}

TEST(LogPlugin, EnvironmentFilterGoesOverTheDefaultAndABadOneIsIgnored) {
    struct Case {
        const char* value;
        const char* stderr_text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases{
        {"engine::gpu=debug,client=warn", "", {"1 engine::gpu::pipeline shown", "3 client::lobby warned"}},
        {"debug,engine::gpu=loud", "BRUMAK_LOG is ignored: bad log filter directive \"engine::gpu=loud\"\n",
         {"2 client::lobby hello", "3 client::lobby warned"}},
    };
    // In the first case client=warn drops the info line. In the second one bad directive discards
    // the whole value, its valid debug part too, so "shown" is missing and the default levels
    // apply.
    for (const Case& c : cases) {
        auto layer = std::make_shared<Captured>();
        ::setenv("BRUMAK_LOG", c.value, 1);
        // Capturing starts before the plugin is added, because the message about a bad filter is
        // expected ahead of any event output.
        testing::internal::CaptureStderr();
        {
            engine::App app;
            engine::log::LogPlugin plugin;
            plugin.custom_layer = [&](engine::App&) { return layer; };
            app.add_plugins(engine::default_plugins().set(std::move(plugin)));
            util::log::get("engine::gpu::pipeline").debug("shown");
            util::log::get("client::lobby").info("hello");
            util::log::get("client::lobby").warn("warned");
        }
        const std::string err = testing::internal::GetCapturedStderr();
        ::unsetenv("BRUMAK_LOG");
        // The console sink writes the events themselves too; only the first line is the plugin's.
        EXPECT_EQ(err.substr(0, std::string(c.stderr_text).size()), c.stderr_text) << c.value;
        // A prefix of length zero matches whatever was written, so a case that expects no message
        // needs this separate search.
        if (*c.stderr_text == 0) {
            EXPECT_EQ(err.find("ignored"), std::string::npos);
        }
        EXPECT_EQ(layer->lines, c.lines) << c.value;
    }
}

}  // namespace
