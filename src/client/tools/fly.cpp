/*
 * Flies a free camera from the keyboard and mouse. fly_camera collects one FlyInput per frame from
 * the input resources and passes the same one to fly_step for each matching entity. Yaw and pitch
 * are kept in FlyCamera and the rotation is rebuilt from them, so a rotation written to the
 * transform elsewhere is overwritten.
 */
#include "client/tools/fly.hpp"

#include <algorithm>
#include <cmath>

#include "client/tools/nav_edit.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/time/time.hpp"

namespace client::fly {

glm::quat orientation(float yaw, float pitch) {
    return glm::angleAxis(yaw, glm::vec3(0.0f, 1.0f, 0.0f)) * glm::angleAxis(pitch, glm::vec3(1.0f, 0.0f, 0.0f));
}

void fly_step(FlyCamera& camera, engine::Transform& transform, const FlyInput& input, float dt) {
    if (input.look) {
        camera.yaw -= input.motion.x * RADIANS_PER_PIXEL;
        // The limit of 1.55 lies just short of a quarter turn (about 1.571), so the view cannot
        // tip over the vertical.
        camera.pitch = std::clamp(camera.pitch - input.motion.y * RADIANS_PER_PIXEL, -PITCH_LIMIT, PITCH_LIMIT);
    }
    transform.rotation = orientation(camera.yaw, camera.pitch);
    const glm::vec3 right = transform.rotation * glm::vec3(1.0f, 0.0f, 0.0f);
    const glm::vec3 back = transform.rotation * glm::vec3(0.0f, 0.0f, 1.0f);
    const auto key = [](bool held) { return held ? 1.0f : 0.0f; };
    // The camera looks along its negative z axis, hence the minus before back. Up and down follow
    // the world's vertical, whatever the pitch.
    glm::vec3 d = right * (key(input.right) - key(input.left)) - back * (key(input.forward) - key(input.back)) +
                  glm::vec3(0.0f, 1.0f, 0.0f) * (key(input.up) - key(input.down));
    const float length = glm::length(d);
    // Normalising keeps a diagonal from being faster than a single key. With no keys or opposite
    // ones the length is 0, and the division must not happen.
    d = std::isfinite(length) && length > 0.0f ? d / length : glm::vec3(0.0f);
    transform.translation += d * camera.speed * (input.boost ? BOOST : 1.0f) * dt;
}

void fly_camera(engine::Ctx& ctx) {
    using engine::KeyCode;
    const auto* keyboard = ctx.try_res<engine::input::Keyboard>();
    if (!keyboard) return;
    const auto& keys = *keyboard;
    FlyInput input;
    input.forward = keys.pressed(KeyCode::KeyW);
    input.back = keys.pressed(KeyCode::KeyS);
    input.left = keys.pressed(KeyCode::KeyA);
    input.right = keys.pressed(KeyCode::KeyD);
    input.up = keys.pressed(KeyCode::Space);
    input.down = keys.pressed(KeyCode::ShiftLeft);
    input.boost = keys.pressed(KeyCode::ControlLeft);
    // The left button also looks, except while the path editor drags frames with it.
    const auto* edit = ctx.try_res<nav_edit::NavEdit>();
    const bool left_looks = edit == nullptr || !edit->editing;
    if (const auto* mouse = ctx.try_res<engine::input::Mouse>()) {
        input.look = mouse->buttons.pressed(engine::input::MouseButton::Right) ||
                     (left_looks && mouse->buttons.pressed(engine::input::MouseButton::Left));
        input.motion = mouse->motion;
    }
    const auto* time = ctx.try_res<engine::VirtualTime>();
    // Without a clock the step is 0: the camera still turns but does not move.
    const float dt = time ? time->delta_secs() : 0.0f;
    for (auto [camera, transform] : ctx.query<FlyCamera, engine::Transform>()) fly_step(camera, transform, input, dt);
}

}  // namespace client::fly
