// The chase camera follow's orbit and zoom, as pure functions of this frame's input.
#include <gtest/gtest.h>

#include <cmath>

#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"

namespace {

using namespace client::drive::follow;

OrbitInput click() {
    OrbitInput in;
    in.left_pressed = in.left_held = true;
    return in;
}

OrbitInput wheel(float dy, WheelUnit unit = WheelUnit::Lines, bool menu = false) {
    OrbitInput in;
    in.wheel = dy;
    in.unit = unit;
    in.menu_open = menu;
    return in;
}

TEST(Follow, DoubleClickAndHomeReset) {
    struct Case {
        float gap;
        bool resets;
    };
    for (const Case c : {Case{0.35f, true}, Case{0.36f, false}}) {
        OrbitState o;
        ScrollGuard g;
        orbit_input(o, g, click(), 2.0f);
        o.yaw = 1.0f;
        o.zoom = 2.0f;
        orbit_input(o, g, click(), 2.0f + c.gap);
        EXPECT_EQ(o.yaw == 0.0f && o.zoom == 1.0f, c.resets) << c.gap;
        if (c.resets) {
            EXPECT_TRUE(std::isinf(o.last_click));
        } else {
            EXPECT_NEAR(o.last_click, 2.0f + c.gap, 1e-4f);  // the second click is the new first
        }
    }
    // The resetting click is also the start of a drag in the same frame.
    OrbitState o;
    ScrollGuard g;
    orbit_input(o, g, click(), 1.0f);
    OrbitInput drag = click();
    drag.dx = 100.0f;
    orbit_input(o, g, drag, 1.2f);
    EXPECT_NEAR(o.yaw, -0.4f, 1e-6f);
    OrbitInput home;
    home.home_pressed = true;
    orbit_input(o, g, home, 5.0f);
    EXPECT_TRUE(o.at_rest());
}

TEST(Follow, DragAndZoomClamps) {
    OrbitState o;
    ScrollGuard g;
    OrbitInput drag;
    drag.left_held = true;
    drag.dx = -10000.0f;
    drag.dy = -10000.0f;
    orbit_input(o, g, drag, 0.0f);
    EXPECT_FLOAT_EQ(o.pitch, 1.2f);
    EXPECT_NEAR(o.yaw, 40.0f, 1e-3f);  // the yaw is not limited
    drag.dy = 20000.0f;
    orbit_input(o, g, drag, 0.0f);
    EXPECT_FLOAT_EQ(o.pitch, -1.2f);

    struct Case {
        float dy;
        WheelUnit unit;
        float zoom;
    };
    for (const Case c : {Case{1.0f, WheelUnit::Lines, 1.0f / 0.9f}, Case{-1.0f, WheelUnit::Lines, 0.9f},
                         Case{40.0f, WheelUnit::Pixels, 1.0f / 0.9f}, Case{-40.0f, WheelUnit::Pixels, 0.9f},
                         Case{100.0f, WheelUnit::Lines, 5.0f}, Case{-100.0f, WheelUnit::Lines, 0.3f}}) {
        OrbitState z;
        ScrollGuard none;
        orbit_input(z, none, wheel(c.dy, c.unit), 0.0f);
        EXPECT_NEAR(z.zoom, c.zoom, 1e-5f) << c.dy;
    }
}

TEST(Follow, WheelTakenByAMenuDoesNotLeak) {
    OrbitState o;
    ScrollGuard g;
    orbit_input(o, g, wheel(1.0f, WheelUnit::Lines, true), 10.0f);  // the menu takes it
    EXPECT_EQ(o.zoom, 1.0f);
    orbit_input(o, g, wheel(1.0f), 10.2f);  // within 0.25 s: ignored, and the window extends
    EXPECT_EQ(o.zoom, 1.0f);
    orbit_input(o, g, wheel(1.0f), 10.4f);
    EXPECT_EQ(o.zoom, 1.0f);
    orbit_input(o, g, wheel(0.0f), 10.5f);  // no movement: nothing
    orbit_input(o, g, wheel(1.0f), 10.66f);  // a 0.26 s pause: zooms again
    EXPECT_NEAR(o.zoom, 1.0f / 0.9f, 1e-5f);
}

TEST(Follow, BlendAndOrbit) {
    client::drive::CameraPose p, c;
    p.eye = {0.0f, 1.0f, 4.0f};
    c.eye = {2.0f, 1.0f, 4.0f};
    p.look = c.look = {1.0f, 1.0f, 0.0f};
    p.roll = 0.0f;
    c.roll = 0.5f;
    BlendedView v = blend_views(p, c, 0.25f);
    EXPECT_NEAR(v.eye.x, 0.5f, 1e-6f);
    EXPECT_NEAR(v.roll, 0.125f, 1e-6f);

    // At rest the view is the blended race view.
    const BlendedView rest = orbit_view(v, {0.5f, 1.0f, 0.0f}, OrbitState{});
    EXPECT_EQ(rest.eye, v.eye);
    EXPECT_EQ(rest.target, v.target);

    // A half turn of yaw about a focus on the line of sight puts the eye on the other side; zoom
    // scales its distance but not the target's.
    OrbitState turned;
    turned.yaw = std::numbers::pi_v<float>;
    turned.zoom = 2.0f;
    const glm::vec3 focus{0.5f, 1.0f, 2.0f};
    const BlendedView o = orbit_view(v, focus, turned);
    EXPECT_NEAR(o.eye.z, 2.0f - 2.0f * 2.0f, 1e-4f);
    EXPECT_NEAR(o.eye.x, 0.5f, 1e-4f);
    EXPECT_NEAR(glm::length(o.target - focus), glm::length(v.target - focus), 1e-4f);

    // Looking straight down: the pitch axis is zero, so the pitch only shrinks the offsets by cos²(p/2).
    BlendedView down;
    down.eye = {0.0f, 5.0f, 0.0f};
    down.target = {0.0f, 0.0f, 0.0f};
    OrbitState pitched;
    pitched.pitch = 1.0f;
    const BlendedView d = orbit_view(down, {0.0f, 0.0f, 0.0f}, pitched);
    EXPECT_NEAR(d.eye.y, 5.0f * std::cos(0.5f) * std::cos(0.5f), 1e-4f);

    // The rotation looks from the eye to the target, then rolls.
    BlendedView ahead;
    ahead.eye = {0.0f, 0.0f, 0.0f};
    ahead.target = {0.0f, 0.0f, -1.0f};
    ahead.roll = 0.25f;
    const glm::quat q = camera_rotation(ahead);
    const glm::vec3 forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
    const glm::vec3 up = q * glm::vec3(0.0f, 1.0f, 0.0f);
    EXPECT_NEAR(forward.z, -1.0f, 1e-5f);
    EXPECT_NEAR(up.x, -1.0f, 1e-5f);  // a quarter turn about the view axis
}

}  // namespace

#include "client/common/pose.hpp"
#include "client/common/lobby.hpp"
#include "client/menus/pause/menu.hpp"
#include "engine/app/app.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"

namespace {

// The follow system in an app: the race view from `Drive`, the driven kart at the focus, and the
// engine's mouse, wheel and keys as the window layer leaves them.
struct FollowApp {
    engine::App app;
    engine::Entity camera, kart;
    FollowApp() {
        client::drive::Drive drive;
        drive.camera_previous.eye = drive.camera_current.eye = {0.0f, 1.0f, 4.0f};
        drive.camera_previous.look = drive.camera_current.look = {0.0f, 1.0f, 0.0f};
        app.insert_resource(std::move(drive));
        app.insert_resource(engine::input::Mouse{});
        app.insert_resource(engine::input::Keyboard{});
        app.add_message<engine::input::MouseWheel>();
        app.add_systems(engine::Schedule::Update, &follow);
        camera = app.world().spawn(engine::Transform{}, ChaseCamera{});
        kart = app.world().spawn(engine::Transform::from_xyz(0.0f, 1.0f, 0.0f), client::drive::Kart{});
    }
    float distance() {
        return glm::length(app.world().get<engine::Transform>(camera)->translation - glm::vec3(0.0f, 1.0f, 0.0f));
    }
    glm::vec3 eye() { return app.world().get<engine::Transform>(camera)->translation; }
    void frame() {
        app.update();
        auto& mouse = app.world().resource_mut<engine::input::Mouse>();
        mouse.buttons.clear_just();
        mouse.motion = glm::vec2(0.0f);
        app.world().resource_mut<engine::input::Keyboard>().clear_just();
    }
};

TEST(Follow, TheSystemReadsMouseWheelKeysAndMenus) {
    FollowApp f;
    f.frame();
    EXPECT_NEAR(f.distance(), 4.0f, 1e-5f);  // at rest: the race's own view
    // A wheel line away from the user: the camera backs off by 1 / 0.9; 40 pixels count as a line.
    f.app.world().write(engine::input::MouseWheel{engine::input::MouseWheel::Unit::Lines, 0.0f, 1.0f});
    f.frame();
    EXPECT_NEAR(f.distance(), 4.0f / 0.9f, 1e-4f);
    f.app.world().write(engine::input::MouseWheel{engine::input::MouseWheel::Unit::Pixels, 0.0f, -40.0f});
    f.frame();
    EXPECT_NEAR(f.distance(), 4.0f, 1e-4f);
    // An open pause menu takes the wheel.
    f.app.insert_resource(client::pause::PauseMenu{});
    f.app.world().resource_mut<client::pause::PauseMenu>().open = true;
    f.app.world().write(engine::input::MouseWheel{engine::input::MouseWheel::Unit::Lines, 0.0f, 3.0f});
    f.frame();
    EXPECT_NEAR(f.distance(), 4.0f, 1e-4f);
    f.app.world().resource_mut<client::pause::PauseMenu>().open = false;
    // Dragging with the left button turns the eye about the kart at the same distance.
    auto& mouse = f.app.world().resource_mut<engine::input::Mouse>();
    mouse.buttons.press(engine::input::MouseButton::Left);
    mouse.motion = glm::vec2(-100.0f, 0.0f);  // yaw += 0.4
    f.frame();
    EXPECT_NEAR(f.distance(), 4.0f, 1e-4f);
    EXPECT_NEAR(f.eye().x, 4.0f * std::sin(0.4f), 1e-3f);
    // Home puts the camera back on the race's view.
    f.app.world().resource_mut<engine::input::Keyboard>().press(engine::KeyCode::Home);
    f.frame();
    EXPECT_NEAR(f.eye().x, 0.0f, 1e-5f);
}

TEST(Follow, WatchingFollowsTheWatchedKartWhereItIsDrawn) {
    FollowApp f;
    f.app.world().despawn(f.kart);
    client::lobby::Lobby lobby;
    lobby.race.emplace();
    lobby.race->view_slot = 2;
    f.app.insert_resource(std::move(lobby));
    client::kart::KartMotion m;
    m.prev_offset.translation = m.offset.translation = glm::vec3(0.5f, 0.0f, 0.0f);
    f.app.world().spawn(client::kart::KartSlot{2}, m);
    f.app.world().spawn(client::kart::KartSlot{1}, client::kart::KartMotion{});
    f.frame();
    // The view moves with the kart's display offset.
    EXPECT_NEAR(f.eye().x, 0.5f, 1e-5f);
    EXPECT_NEAR(f.eye().z, 4.0f, 1e-5f);
}

}  // namespace
