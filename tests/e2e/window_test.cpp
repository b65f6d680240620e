// The window layer end to end: a small app opens a real window on a virtual X display, presents
// frames through the Vulkan swapchain, receives a key, a dropped file and a quit request through
// the platform's event queue, and ends with exit code 0.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>


#include "client/effects/clock.hpp"
#include "engine/default_plugins.hpp"
#include "engine/ecs/query.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/window/plugin.hpp"
#include "support/e2e.hpp"
#include "support/sdl_events.hpp"

namespace {

constexpr const char* child_flag = "BRUMAK_E2E_WINDOW_CHILD";

struct Seen {
    std::uint64_t frames = 0;
    bool key = false;
    bool dropped = false;
    std::uint32_t width = 0;
    std::string title;
    bool resized = false;
    // The virtual gamepad as the Gamepads resource showed it.
    bool pad_connected = false, pad_south = false, pad_south_just = false, pad_trigger2 = false;
    float pad_left_y = 0.0f, pad_right_z = 0.0f;
    SDL_Joystick* virtual_pad = nullptr;
    int min_width = 0, min_height = 0;
    // Frames after the resize settled in which the Window resource still counted as changed.
    int window_changed_late = 0;
};

void drive(engine::Ctx& ctx) {
    Seen& seen = ctx.res_mut<Seen>();
    ++seen.frames;
    seen.width = ctx.res<engine::Window>().physical_width;
    for (const engine::WindowResized& r : ctx.read<engine::WindowResized>())
        if (r.physical_width == 300 && r.physical_height == 200) seen.resized = true;
    if (ctx.res<engine::input::Keyboard>().just_pressed(engine::KeyCode::KeyA)) seen.key = true;
    if (seen.frames >= 9 && seen.frames <= 11 && ctx.changed<engine::Window>()) ++seen.window_changed_late;
    for (const engine::FileDropped& f : ctx.read<engine::FileDropped>())
        if (f.path == "/tmp/dropped.zkrmap") seen.dropped = true;
    if (seen.frames == 2) {
        // Changes to the Window resource reach the platform window before the next frame; a new
        // present mode rebuilds the swapchain.
        auto& window = ctx.res_mut<engine::Window>();
        window.title = "renamed";
        window.present_mode = engine::PresentMode::AutoNoVsync;
        window.icon = *engine::WindowIcon::rgba(2, 2, std::vector<std::uint8_t>(16, 200));
    }
    if (seen.frames == 2) {
        // A virtual game controller: SDL maps its buttons and axes in game-controller order.
        const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                                    SDL_CONTROLLER_BUTTON_MAX, 0);
        if (index >= 0) seen.virtual_pad = SDL_JoystickOpen(index);
    }
    if (seen.frames == 4 && seen.virtual_pad != nullptr) {
        SDL_JoystickSetVirtualButton(seen.virtual_pad, SDL_CONTROLLER_BUTTON_A, 1);
        SDL_JoystickSetVirtualAxis(seen.virtual_pad, SDL_CONTROLLER_AXIS_LEFTY, -32768);  // pushed up
        SDL_JoystickSetVirtualAxis(seen.virtual_pad, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767);
    }
    if (seen.frames == 6) {
        const auto& pads = ctx.res<engine::input::Gamepads>().pads;
        seen.pad_connected = pads.size() == 1;
        if (!pads.empty()) {
            using B = engine::input::GamepadButton;
            using A = engine::input::GamepadAxis;
            seen.pad_south = pads[0].pressed(B::South);
            seen.pad_trigger2 = pads[0].pressed(B::RightTrigger2);
            seen.pad_left_y = pads[0].axis(A::LeftStickY);
            seen.pad_right_z = pads[0].axis(A::RightZ);
        }
    }
    if (seen.frames == 5) {
        const auto& pads = ctx.res<engine::input::Gamepads>().pads;
        if (!pads.empty()) seen.pad_south_just = pads[0].just_pressed(engine::input::GamepadButton::South);
    }
    if (seen.frames == 4) {
        SDL_Window* platform_window = SDL_GetWindowFromID(1);
        if (platform_window != nullptr) {
            seen.title = SDL_GetWindowTitle(platform_window);
            SDL_GetWindowMinimumSize(platform_window, &seen.min_width, &seen.min_height);
            // The swapchain follows the new size.
            SDL_SetWindowSize(platform_window, 300, 200);
        }
    }
    if (seen.frames == 3) {
        // Events pushed now come back through the next frame's poll.
        SDL_Event key{};
        key.type = SDL_KEYDOWN;
        key.key.keysym.scancode = SDL_SCANCODE_A;
        SDL_PushEvent(&key);
        SDL_Event drop{};
        drop.type = SDL_DROPFILE;
        drop.drop.file = SDL_strdup("/tmp/dropped.zkrmap");
        SDL_PushEvent(&drop);
    }
    if (seen.frames == 12) support::e2e::push_quit();
}

TEST(E2eWindow, ChildApp) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    engine::App app;
    engine::WindowPlugin window(engine::WindowSettings{"brumak e2e", 320, 240, 180, 120});
    window.max_frames = 200;  // a quit that never arrives fails the run instead of hanging it
    app.add_plugins(engine::default_plugins().set(std::move(window)));
    app.insert_resource(Seen{});
    app.add_systems(engine::Schedule::Update, &drive);

    auto& meshes = app.world().resource_mut<engine::Assets<engine::Mesh>>();
    auto& materials = app.world().resource_mut<engine::Assets<engine::Material>>();
    engine::Mesh quad;
    quad.positions = {{-50, -50, 0}, {50, -50, 0}, {50, 50, 0}, {-50, 50, 0}};
    quad.indices = {0, 1, 2, 0, 2, 3};
    engine::Material red;
    red.base_color = {1, 0, 0, 1};
    app.world().spawn(engine::Mesh3d{meshes.add(quad)}, engine::MeshMaterial{materials.add(red)},
                      engine::Transform{});
    engine::Camera camera;
    camera.projection = engine::Orthographic{};
    camera.clear = engine::ClearColorConfig::custom({0, 0, 0.5f, 1});
    camera.msaa = 4;
    // A pass that keeps its history and writes stored values runs on the window's pictures too,
    // through a resize: the picture is copied aside, drawn into the history and copied back.
    engine::PostPasses posts;
    posts.set(*client::clock::trail_pass(client::clock::ClockTrail{client::clock::TRAIL, 0.5f, {0.01f, 0.01f}}));
    app.world().spawn(camera, engine::Transform::from_xyz(0, 0, 10), std::move(posts));

    const int code = app.run();
    const Seen& seen = app.world().resource<Seen>();
    EXPECT_EQ(code, 0);
    EXPECT_GE(seen.frames, 12u);
    EXPECT_LT(seen.frames, 200u);  // ended by the quit request
    EXPECT_TRUE(seen.key);
    EXPECT_TRUE(seen.dropped);
    EXPECT_TRUE(seen.resized);
    EXPECT_TRUE(seen.pad_connected);
    EXPECT_TRUE(seen.pad_south);
    EXPECT_TRUE(seen.pad_south_just);
    EXPECT_TRUE(seen.pad_trigger2);
    EXPECT_FLOAT_EQ(seen.pad_left_y, 1.0f);
    EXPECT_FLOAT_EQ(seen.pad_right_z, 1.0f);
    EXPECT_EQ(seen.width, 300u);
    EXPECT_EQ(seen.window_changed_late, 0);
    EXPECT_EQ(seen.title, "renamed");
    EXPECT_EQ(seen.min_width, 180);
    EXPECT_EQ(seen.min_height, 120);
}

TEST(E2eWindow, AppOpensAWindowAndPresentsUnderXvfb) {
    if (std::getenv(child_flag) != nullptr) GTEST_SKIP();
    EXPECT_EQ(support::e2e::run_child("E2eWindow.ChildApp", {{child_flag, "1"}}), 0);
}

// ---- The clock trail on the window's own pictures. ----

constexpr const char* trail_flag = "BRUMAK_E2E_TRAIL_CHILD";
constexpr std::uint64_t HOLD = 12;  // frames each state is held: the window may show a frame late

struct TrailRun {
    std::uint64_t frames = 0;
    std::shared_ptr<support::e2e::WindowReader> reader;
    std::vector<support::e2e::Picture> seen;  // the last frame of each state
};

// What the window shows in the middle and in a corner, as 0-255 values.
std::array<int, 3> pixel(const support::e2e::Picture& p, std::uint32_t x, std::uint32_t y) {
    const std::size_t i = (static_cast<std::size_t>(y) * p.width + x) * 3;
    return {p.rgb[i], p.rgb[i + 1], p.rgb[i + 2]};
}

// The race's cameras at pixel scale 1: the chase camera draws the scene on the window, the overlay
// camera of order 1 carries the trail's pass on the same pictures, and the window's overlay camera
// of order 3 loads what they drew. State 0 takes the picture (the scene over black), state 1 whites
// it out, and state 2, whose scene is over blue, keeps the last picture whole (a frame of no
// length), so the window stays white while the pass works; state 3, with the trail off, shows
// that the window took new pictures all along.
void play_trail(engine::Ctx& ctx) {
    TrailRun& run = ctx.res_mut<TrailRun>();
    ++run.frames;
    if (!run.reader) run.reader = std::make_shared<support::e2e::WindowReader>("brumak trail");
    const std::uint64_t state = (run.frames - 1) / HOLD;
    if ((run.frames - 1) % HOLD == HOLD - 1) {
        if (auto p = run.reader->capture()) run.seen.push_back(std::move(*p));
    }
    if (state >= 4) {
        support::e2e::push_quit();
        return;
    }
    using namespace client::clock;
    const ClockTrail trail = state == 0 ? ClockTrail{START, 0.0f, {}} : state == 1 ? ClockTrail{FLASH, 0.0f, {}}
                                                                                 : ClockTrail{TRAIL, 1.0f, {}};
    for (auto [camera, passes] : ctx.query<engine::Mut<engine::Camera>, engine::Opt<engine::PostPasses>>()) {
        if (camera.read().order == 0) {
            const engine::LinearRgba clear = state >= 2 ? engine::LinearRgba{0, 0, 1, 1} : engine::LinearRgba{0, 0, 0, 1};
            camera.write().clear = engine::ClearColorConfig::custom(clear);
        }
        if (passes == nullptr) continue;
        if (state == 3) passes->remove(PASS_ID);
        else passes->set(*trail_pass(trail));
    }
}

TEST(E2eWindow, TrailChild) {
    if (std::getenv(trail_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    const std::uint32_t msaa = static_cast<std::uint32_t>(std::atoi(std::getenv(trail_flag)));
    engine::App app;
    engine::WindowPlugin window(engine::WindowSettings{"brumak trail", 320, 240, 180, 120});
    window.max_frames = 400;
    app.add_plugins(engine::default_plugins().set(std::move(window)));
    app.insert_resource(TrailRun{});
    app.add_systems(engine::Schedule::Update, &play_trail);

    auto& meshes = app.world().resource_mut<engine::Assets<engine::Mesh>>();
    auto& materials = app.world().resource_mut<engine::Assets<engine::Material>>();
    engine::Mesh quad;
    quad.positions = {{-40, -40, 0}, {40, -40, 0}, {40, 40, 0}, {-40, 40, 0}};
    quad.indices = {0, 1, 2, 0, 2, 3};
    engine::Material red;
    red.base_color = {1, 0, 0, 1};
    app.world().spawn(engine::Mesh3d{meshes.add(quad)}, engine::MeshMaterial{materials.add(red)}, engine::Transform{});
    const auto camera = [&](std::int32_t order, engine::ClearColorConfig clear) {
        engine::Camera c;
        c.order = order;
        c.clear = clear;
        c.projection = engine::Orthographic{};
        c.msaa = msaa;
        return c;
    };
    app.world().spawn(camera(0, engine::ClearColorConfig::custom({0, 0, 0, 1})), engine::RenderLayers::layer(0),
                      engine::Transform::from_xyz(0, 0, 10));
    app.world().spawn(camera(1, engine::ClearColorConfig::load()), engine::RenderLayers::layer(1),
                      engine::Transform::from_xyz(0, 0, 10), engine::PostPasses{});
    app.world().spawn(camera(3, engine::ClearColorConfig::load()), engine::RenderLayers::layer(3),
                      engine::Transform::from_xyz(0, 0, 10));

    EXPECT_EQ(app.run(), 0);
    const TrailRun& run = app.world().resource<TrailRun>();
    ASSERT_EQ(run.seen.size(), 4u) << "the window could not be read";
    const auto near = [](std::array<int, 3> got, std::array<int, 3> want) {
        for (int c = 0; c < 3; ++c)
            if (std::abs(got[c] - want[c]) > 8) return false;
        return true;
    };
    const auto middle = [](const support::e2e::Picture& p) { return pixel(p, p.width / 2, p.height / 2); };
    const auto corner = [](const support::e2e::Picture& p) { return pixel(p, 4, 4); };
    EXPECT_TRUE(near(middle(run.seen[0]), {255, 0, 0})) << "the scene as drawn";
    EXPECT_TRUE(near(corner(run.seen[0]), {0, 0, 0}));
    EXPECT_TRUE(near(middle(run.seen[1]), {255, 255, 255})) << "the flash";
    EXPECT_TRUE(near(corner(run.seen[1]), {255, 255, 255}));
    EXPECT_TRUE(near(middle(run.seen[2]), {255, 255, 255})) << "the trail kept no last picture";
    EXPECT_TRUE(near(corner(run.seen[2]), {255, 255, 255}));
    EXPECT_TRUE(near(middle(run.seen[3]), {255, 0, 0})) << "the scene without the trail";
    EXPECT_TRUE(near(corner(run.seen[3]), {0, 0, 255}));
}

// The clock trail on the window's own pictures, as the race draws it at pixel scale 1, with and
// without anti-aliasing: it takes the picture, whites it out and keeps it, and goes.
TEST(E2eWindow, TheClockTrailWorksOnTheWindowAtEveryMsaa) {
    if (std::getenv(trail_flag) != nullptr) GTEST_SKIP();
    for (const char* msaa : {"1", "4"}) {
        SCOPED_TRACE(msaa);
        EXPECT_EQ(support::e2e::run_child("E2eWindow.TrailChild", {{trail_flag, msaa}}), 0);
    }
}

}  // namespace
