#pragma once
// The chase camera that follows the viewed kart: the race's previous and current camera views
// blended by the fixed step's overstep, orbited and zoomed around the kart with the mouse.
#include <limits>
#include <optional>
#include <utility>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "engine/ecs/system.hpp"

namespace client::drive {
struct CameraPose;
}

namespace client::drive::follow {

// Marker of the race's main camera.
struct ChaseCamera {};

// The player's orbit around the kart; it lives as long as the follow system, across races.
struct OrbitState {
    float yaw = 0.0f;    // radians
    float pitch = 0.0f;  // radians, within +-1.2
    float zoom = 1.0f;   // within 0.3 to 5.0
    float last_click = -std::numeric_limits<float>::infinity();  // seconds
    bool at_rest() const { return yaw == 0.0f && pitch == 0.0f && zoom == 1.0f; }
};

// When the command line or the pause menu last took a wheel movement (seconds), so that a spin
// that began in a menu does not leak into the camera.
struct ScrollGuard {
    std::optional<float> taken;
};

enum class WheelUnit { Lines, Pixels };

// This frame's mouse and keys as the orbit reads them.
struct OrbitInput {
    bool left_pressed = false;
    bool left_held = false;
    bool home_pressed = false;
    float dx = 0.0f, dy = 0.0f;  // motion accumulated this frame
    float wheel = 0.0f;          // wheel dy accumulated this frame
    WheelUnit unit = WheelUnit::Lines;
    bool menu_open = false;  // the command line or the pause menu
};

// One frame of orbit input at real time `now` (seconds).
void orbit_input(OrbitState& orbit, ScrollGuard& guard, const OrbitInput& in, float now);

// The race camera view between the previous and the current step, `a` of the way.
struct BlendedView {
    glm::vec3 eye{0.0f};
    glm::vec3 target{0.0f};
    float roll = 0.0f;  // turns
};
BlendedView blend_views(const CameraPose& prev, const CameraPose& cur, float a);

// The view turned about `focus` by the orbit's yaw and pitch, the eye's distance scaled by zoom.
// Unchanged at rest.
BlendedView orbit_view(BlendedView v, glm::vec3 focus, const OrbitState& orbit);

// The camera's rotation: looking from eye to target with +Y up, then rolled about its own axis.
glm::quat camera_rotation(const BlendedView& v);

// The engine system (Update, the follow place of the drive plugin).
// This frame's mouse buttons, motion and wheel, the Home key and whether a menu has the wheel.
OrbitInput read_orbit_input(engine::Ctx& ctx);

void follow(engine::Ctx& ctx);

}  // namespace client::drive::follow
