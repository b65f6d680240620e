// The loading (frames counted, the virtual clock paused) and the loading screen's letters, leave
// rule, replacement and survival of the scene wipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "client/common/command.hpp"
#include "client/common/figures.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/common/font.hpp"
#include "client/scene/loading.hpp"
#include "client/common/lobby.hpp"
#include "client/scene/rebuild.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/draw.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"
#include "util/log.hpp"

namespace {

using namespace client::loading;

struct LoadingWorld {
    engine::World world;
    engine::SystemId finish;
    LoadingWorld() {
        world.insert_resource(engine::VirtualTime{});
        finish = world.register_system(&finish_when_whole);
    }
    // Runs the system as the plugin does (only while a loading exists); the frames it took.
    std::uint32_t frames_until_done() {
        std::uint32_t n = 0;
        while (world.contains_resource<Loading>() && n < 1000) {
            world.run_system(finish);
            ++n;
        }
        return n;
    }
};

std::string capture_warnings(const std::function<void()>& f) {
    std::ostringstream out;
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(out)},
                         [](std::string_view) { return spdlog::level::info; });
    f();
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)},
                         [](std::string_view) { return spdlog::level::info; });
    return out.str();
}

TEST(Loading, CountsAndTheClock) {
    struct Case {
        bool drive, kart, camera;
        std::uint32_t frames;
        const char* warning;
    } cases[] = {
        {false, false, false, 3, nullptr},
        {true, true, true, 3, nullptr},
        {true, false, true, 180, "the scene is not whole after 180 frames: no our kart"},
        {true, true, false, 180, "the scene is not whole after 180 frames: no the chase camera"},
    };
    for (const auto& c : cases) {
        LoadingWorld l;
        if (c.drive) l.world.insert_resource(client::drive::Drive{});
        if (c.kart) l.world.spawn(client::scene::KartScene{});
        if (c.camera) l.world.spawn(client::drive::follow::ChaseCamera{});
        begin_loading(l.world);
        EXPECT_TRUE(l.world.resource<engine::VirtualTime>().paused);
        l.world.run_system(l.finish);
        begin_loading(l.world);  // changes nothing: the count goes on
        EXPECT_EQ(l.world.resource<Loading>().frames, 1u);
        std::uint32_t frames = 0;
        const std::string log = capture_warnings([&] { frames = 1 + l.frames_until_done(); });
        EXPECT_EQ(frames, c.frames);
        EXPECT_FALSE(l.world.resource<engine::VirtualTime>().paused);
        if (c.warning)
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("not whole"), std::string::npos) << log;
    }
}

LoadingScreen screen_with_letters(float slide_in) {
    LoadingScreen s = LoadingScreen::spawned(slide_in);
    for (int i = 0; i < 10; ++i) s.letter_x.push_back(8.0f * static_cast<float>(i));
    s.text_width = 80.0f;
    return s;
}

TEST(LoadingScreen, LettersSweepIn) {
    LoadingScreen s = screen_with_letters(0.0f);
    s.remaining = 10.0f;
    // At the start of a cycle letter 0 stands 316 console pixels right of its place.
    ASSERT_TRUE(letter_x(s, 0).has_value());
    EXPECT_FLOAT_EQ(*letter_x(s, 0), 0.0f - 40.0f + 572.0f);
    EXPECT_FALSE(letter_x(s, 1).has_value());
    s.letter_clock = 6.0f;
    EXPECT_FLOAT_EQ(*letter_x(s, 0), 0.0f - 40.0f + 256.0f);
    // Letter 9 shows up 36 units after letter 0, and goes at 80.
    s.letter_clock = 35.9f;
    EXPECT_FALSE(letter_x(s, 9).has_value());
    s.letter_clock = 36.0f;
    EXPECT_FLOAT_EQ(*letter_x(s, 9), 72.0f - 40.0f + 572.0f);
    s.letter_clock = 80.0f;
    EXPECT_FALSE(letter_x(s, 0).has_value());
    s.letter_clock = 77.0f;
    EXPECT_FLOAT_EQ(*letter_x(s, 0), -40.0f + 256.0f - 120.0f);

    // A sliding screen starts its letters once the flag is within 500 of its place.
    LoadingScreen in = screen_with_letters(6300.0f);
    in.remaining = 2.0f;
    in.wait_for_scene = 1;
    step_letters(in, 0.016f, 16.0f, {});
    EXPECT_LT(in.letter_clock, 0.0f);
    EXPECT_FLOAT_EQ(in.remaining, 2.0f);  // not counted while the flag is far
    in.offset = 400.0f;
    step_letters(in, 0.016f, 16.0f, {});
    EXPECT_EQ(in.letter_clock, 0.0f);
    EXPECT_NEAR(in.remaining, 1.984f, 1e-4);
}

TEST(LoadingScreen, LeaveRule) {
    struct Case {
        std::uint32_t wait;
        LeaveGate gate;
        bool leaves;
    } cases[] = {
        {0, {true, true, false}, true},
        {1, {false, false, false}, true},
        {1, {true, false, false}, false},
        {1, {false, true, false}, false},
        {1, {false, true, true}, true},
    };
    for (const auto& c : cases) {
        LoadingScreen s = screen_with_letters(0.0f);
        s.wait_for_scene = c.wait;
        s.remaining = 0.1f;
        // A 200 ms frame counts whole off the time left but moves the animation 50 ms.
        const float d = 0.2f;
        EXPECT_FLOAT_EQ(animation_step_ms(d), 50.0f);
        step_letters(s, d, animation_step_ms(d), c.gate);
        EXPECT_NEAR(s.remaining, -0.1f, 1e-6);
        EXPECT_EQ(s.leaving, c.leaves) << c.wait;
        if (c.leaves) {
            EXPECT_FLOAT_EQ(s.exit_offset, -62.5f);
        }
    }
}

struct ScreenWorld {
    engine::World world;
    engine::SystemId animate;
    ScreenWorld() {
        world.insert_resource(engine::RealTime{std::chrono::milliseconds(200), {}, 0});
        world.insert_resource(client::font::TextScale{2, 3});
        engine::Window window;
        window.physical_width = 1024;
        window.physical_height = 720;
        world.insert_resource(window);
        client::font::FontAtlases atlases;
        for (int g = 0; g < 128; ++g) atlases.big.glyphs.push_back({0, 6, 0, 8, 16});
        atlases.big.width = 8;
        atlases.big.height = 16;
        atlases.big.pixels.assign(8 * 16 * 4, 255);
        atlases.small = atlases.big;
        world.insert_resource(std::move(atlases));
        animate = world.register_system(&animate_letters);
    }
    std::vector<engine::Entity> screens() {
        std::vector<engine::Entity> out;
        for (auto [e] : engine::Query<engine::Entity, engine::With<LoadingScreen>>(world)) out.push_back(e);
        return out;
    }
};

TEST(LoadingScreen, SpawnReplaceAnimateAndSurviveTheWipe) {
    ScreenWorld w;
    show_loading_screen(w.world, 0, 1.0f, 0.0f);
    const auto first = w.screens();
    ASSERT_EQ(first.size(), 1u);
    const auto& s = *std::as_const(w.world).get<LoadingScreen>(first[0]);
    EXPECT_TRUE(s.material);
    EXPECT_EQ(s.letter_x.size(), 10u);
    EXPECT_EQ(std::as_const(w.world).get<engine::Children>(first[0])->entities.size(), 10u);

    show_loading_screen(w.world, 0, 1.0f, 0.0f);
    const auto second = w.screens();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]);
    EXPECT_FALSE(w.world.alive(first[0]));

    // The first animated frame shows letter 0 only, 316 console pixels right of its place.
    w.world.run_system(w.animate);
    std::size_t shown = 0;
    for (auto [letter, vis, node] : engine::Query<const Letter, const engine::Visibility, const engine::ui::Node>(w.world)) {
        if (vis == engine::Visibility::Hidden) continue;
        ++shown;
        EXPECT_EQ(letter.index, 0u);
        const auto& sc = *std::as_const(w.world).get<LoadingScreen>(second[0]);
        EXPECT_FLOAT_EQ(node.left.value, (sc.letter_x[0] - std::floor(sc.text_width / 2) + 572.0f - 256.0f) * 2 + 512.0f);
        EXPECT_FLOAT_EQ(node.top.value, -12.0f * 3 + 360.0f);
    }
    EXPECT_EQ(shown, 1u);

    // A scene wipe spares the screen and its letters.
    const engine::Entity prop = w.world.spawn(engine::Transform{});
    const engine::Entity hud = w.world.spawn(engine::ui::Node{});
    const auto wiped = client::scene::collect_scene_entities(w.world);
    EXPECT_EQ(wiped, (std::vector<engine::Entity>{prop, hud}));

    // Once the time is up the flag leaves and the screen goes when it is out of the window.
    int frames = 0;
    while (!w.screens().empty() && frames < 2000) {
        w.world.run_system(w.animate);
        ++frames;
    }
    EXPECT_TRUE(w.screens().empty());
    EXPECT_GT(frames, 5);
}

TEST(LoadingScreen, ALobbyRaceScreenWaitsForTheHostsGo) {
    ScreenWorld w;
    client::lobby::Lobby lobby;
    lobby.race.emplace();
    w.world.insert_resource(std::move(lobby));
    const auto leaving = [&] {
        for (auto [s] : engine::Query<const LoadingScreen>(w.world)) return s.leaving;
        return false;
    };
    show_loading_screen(w.world, 1, 0.0f, 0.0f);
    for (int i = 0; i < 3; ++i) w.world.run_system(w.animate);
    EXPECT_FALSE(leaving());
    // The go arrives: the race runs, and the screen goes.
    w.world.resource_mut<client::lobby::Lobby>().race->running = true;
    w.world.run_system(w.animate);
    EXPECT_TRUE(leaving());
    // A race that ends without its go lets the screen go too.
    show_loading_screen(w.world, 1, 0.0f, 0.0f);
    w.world.resource_mut<client::lobby::Lobby>().race->running = false;
    w.world.run_system(w.animate);
    EXPECT_FALSE(leaving());
    w.world.resource_mut<client::lobby::Lobby>().race.reset();
    w.world.run_system(w.animate);
    EXPECT_TRUE(leaving());
}

TEST(LoadingScreen, DebugCommand) {
    engine::App app;
    auto& w = app.world();
    w.resource_mut<engine::TimeUpdate>().manual = std::chrono::milliseconds(16);
    engine::Window window;
    window.physical_width = 640;
    window.physical_height = 480;
    w.insert_resource(window);
    app.add_plugin(LoadingPlugin{});
    app.update();
    w.write(client::command::Action{client::command::LoadingScreen{std::chrono::seconds(0)}});
    app.update();
    const auto screens = [&] { return engine::Query<engine::Entity, engine::With<LoadingScreen>>(w).count(); };
    ASSERT_EQ(screens(), 1u);
    // A screen of no time starts leaving on its first animated frame and is gone soon after.
    app.update();
    for (auto [s] : engine::Query<const LoadingScreen>(w)) EXPECT_TRUE(s.leaving);
    for (int i = 0; i < 1000 && screens() > 0; ++i) app.update();
    EXPECT_EQ(screens(), 0u);
    EXPECT_FALSE(w.resource<engine::VirtualTime>().paused);
}

}  // namespace

// At a few frames a second the race's countdown goes on at the game clock's pace (an online race
// takes frames of up to 3 s whole), and the lobby race's flag, leaving at the go, must uncover the
// start lights while they still show: once steps of 50 ms, it took some 40 frames to leave, and
// the race had started and the lights had gone long before.
TEST(LoadingScreen, AtAFewFramesASecondTheLeavingFlagUncoversTheStartLights) {
    struct Case {
        int frame_ms;
        std::chrono::milliseconds game_step_cap;
    } cases[] = {{300, std::chrono::seconds(3)}, {500, std::chrono::seconds(3)}, {1000 / 60, std::chrono::seconds(3)},
                 {300, std::chrono::milliseconds(250)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame_ms);
        ScreenWorld w;
        w.world.insert_resource(engine::RealTime{std::chrono::milliseconds(c.frame_ms), {}, 0});
        engine::VirtualTime clock;
        clock.max_delta = c.game_step_cap;
        w.world.insert_resource(clock);
        client::lobby::Lobby lobby;
        lobby.race.emplace().running = true;  // the go has come, the loading is over
        w.world.insert_resource(std::move(lobby));
        show_loading_screen(w.world, 1, 0.0f, 0.0f);
        // The race counts down 32 a step, 30 steps to the game clock's second.
        double countdown = 3840.0;
        int frames_seen = 0;
        for (int frame = 0; frame < 2000 && countdown > -960.0; ++frame) {
            w.world.run_system(w.animate);
            const double game_s = std::min(c.frame_ms / 1000.0, std::chrono::duration<double>(c.game_step_cap).count());
            countdown = std::max(countdown - 32.0 * 30.0 * game_s, -960.0);
            const auto lights = client::lights::lights_view(static_cast<std::int32_t>(countdown), 1000, 0, 0.0f, true);
            if (w.screens().empty() && lights.shown && lights.lit > 0) ++frames_seen;
        }
        EXPECT_GT(frames_seen, 0) << "the flag stayed over the start lights until they had gone";
    }
}
