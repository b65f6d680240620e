/*
 * Places the chase camera once per rendered frame. follow first feeds the mouse and keys into the
 * orbit, then blends the two camera poses of the race, picks the kart to turn about, applies the
 * orbit and writes eye and rotation to each ChaseCamera. Orbit and scroll guard are the system's
 * local state and carry over between frames. The same blend fraction serves the view and the
 * watched kart's offset, so that both move together.
 */
#include "client/drive/follow.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "client/common/command_line.hpp"
#include "client/drive/drive.hpp"
#include "client/common/pose.hpp"
#include "client/common/lobby.hpp"
#include "client/common/pause.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"

namespace client::drive::follow {

namespace {

constexpr float DOUBLE_CLICK = 0.35f;
constexpr float DRAG = 0.004f;
constexpr float PITCH_LIMIT = 1.2f;
constexpr float GUARD = 0.25f;

// rotate(q, v) = (w² - u·u) v + 2 (u·v) u + 2 w (u × v), written out so that it holds for the
// non-unit quaternion of a zero pitch axis as well.
glm::vec3 rotate(glm::vec3 u, float w, glm::vec3 v) {
    return (w * w - glm::dot(u, u)) * v + 2.0f * glm::dot(u, v) * u + 2.0f * w * glm::cross(u, v);
}

}  // namespace

// The order decides ties within a frame: a double click resets before the drag is added, while
// Home resets after it and so discards that frame's drag.
void orbit_input(OrbitState& o, ScrollGuard& guard, const OrbitInput& in, float now) {
    if (in.left_pressed) {
        if (now - o.last_click <= DOUBLE_CLICK) {
            // The reset also puts last_click back to minus infinity, so a third quick click begins
            // a new pair instead of resetting again.
            o = OrbitState{};
        } else {
            o.last_click = now;
        }
    }
    if (in.left_held) {
        // At 0.004 radians per unit, a drag of 100 turns the view by 0.4, and the pitch goes from
        // rest to its limit in 300.
        o.yaw -= in.dx * DRAG;
        o.pitch = std::clamp(o.pitch - in.dy * DRAG, -PITCH_LIMIT, PITCH_LIMIT);
    }
    if (in.home_pressed) o = OrbitState{};
    // Both units come to the same step: one line or 40 pixels of positive wheel give s = -1, and
    // 0.9 to the power -1 moves the eye about 11 % further out.
    const float s = in.unit == WheelUnit::Lines ? -in.wheel : in.wheel / -40.0f;
    if (s == 0.0f) return;
    // Each blocked movement renews the time, so the guard ends only after a pause of 0.25 s. With
    // a menu closed after a spin at 0.0, movements at 0.2 and 0.4 are still swallowed, and one at
    // 0.7 zooms.
    if (in.menu_open || (guard.taken && now - *guard.taken < GUARD)) {
        guard.taken = now;
        return;
    }
    o.zoom = std::clamp(o.zoom * std::pow(0.9f, s), 0.3f, 5.0f);
}

BlendedView blend_views(const CameraPose& p, const CameraPose& c, float a) {
    BlendedView v;
    for (int i = 0; i < 3; ++i) {
        v.eye[i] = p.eye[static_cast<std::size_t>(i)] * (1.0f - a) + c.eye[static_cast<std::size_t>(i)] * a;
        v.target[i] = p.look[static_cast<std::size_t>(i)] * (1.0f - a) + c.look[static_cast<std::size_t>(i)] * a;
    }
    v.roll = p.roll + a * (c.roll - p.roll);
    return v;
}

BlendedView orbit_view(BlendedView v, glm::vec3 focus, const OrbitState& o) {
    if (o.at_rest()) return v;
    const glm::vec3 d = v.target - v.eye;
    // The line of sight crossed with +Y: a level axis to the camera's right, about which the pitch
    // turns.
    glm::vec3 axis{-d.z, 0.0f, d.x};
    const float len = glm::length(axis);
    // A view straight up or down has no such axis; zero stands in for it, which avoids a division
    // by zero and leaves the pitch without a direction to turn in.
    axis = (len > 0.0f && std::isfinite(len)) ? axis / len : glm::vec3(0.0f);
    const glm::vec3 up_pitch = axis * std::sin(o.pitch / 2.0f);
    const float w_pitch = std::cos(o.pitch / 2.0f);
    const float sy = std::sin(o.yaw / 2.0f), wy = std::cos(o.yaw / 2.0f);
    // q = q_yaw * q_pitch, with q_yaw = ((0, sy, 0), wy).
    const glm::vec3 uy{0.0f, sy, 0.0f};
    const glm::vec3 u = wy * up_pitch + w_pitch * uy + glm::cross(uy, up_pitch);
    const float w = wy * w_pitch - glm::dot(uy, up_pitch);
    // Eye and target take the same turn, but only the eye's offset is scaled: at zoom 2 an eye 10
    // from the focus moves to 20, and the target keeps its distance.
    v.eye = focus + o.zoom * rotate(u, w, v.eye - focus);
    v.target = focus + rotate(u, w, v.target - focus);
    return v;
}

glm::quat camera_rotation(const BlendedView& v) {
    engine::Transform t;
    t.translation = v.eye;
    // With eye and target in one place there is no direction to look in, so the default rotation
    // stays.
    if (glm::length(v.target - v.eye) > 0.0f) t.look_at(v.target);
    const float r = v.roll * 2.0f * std::numbers::pi_v<float>;
    // Multiplied on the right, the roll turns about the camera's own z axis, after the look
    // direction is set; a roll of 0.25 is a quarter turn.
    return t.rotation * glm::quat(std::cos(r / 2.0f), 0.0f, 0.0f, std::sin(r / 2.0f));
}

OrbitInput read_orbit_input(engine::Ctx& ctx) {
    OrbitInput in;
    if (const auto* mouse = ctx.try_res<engine::input::Mouse>()) {
        in.left_pressed = mouse->buttons.just_pressed(engine::input::MouseButton::Left);
        in.left_held = mouse->buttons.pressed(engine::input::MouseButton::Left);
        in.dx = mouse->motion.x;
        in.dy = mouse->motion.y;
    }
    if (const auto* keyboard = ctx.try_res<engine::input::Keyboard>())
        in.home_pressed = keyboard->just_pressed(engine::KeyCode::Home);
    // A frame's wheel events may mix units: each is counted in lines (40 pixels a line).
    for (const engine::input::MouseWheel& w : ctx.read<engine::input::MouseWheel>())
        in.wheel += w.unit == engine::input::MouseWheel::Unit::Lines ? w.y : w.y / 40.0f;
    in.unit = WheelUnit::Lines;
    // Absent menus count as closed.
    const auto* line = ctx.try_res<command::CommandLine>();
    const auto* menu = ctx.try_res<pause::PauseMenu>();
    in.menu_open = (line && line->open) || (menu && menu->open);
    return in;
}

void follow(engine::Ctx& ctx) {
    const auto* drive = ctx.try_res<Drive>();
    if (!drive) return;
    OrbitState& orbit = ctx.local<OrbitState>();
    ScrollGuard& guard = ctx.local<ScrollGuard>();
    const auto* real = ctx.try_res<engine::RealTime>();
    const float now = real ? engine::seconds_f32(real->elapsed) : 0.0f;
    orbit_input(orbit, guard, read_orbit_input(ctx), now);
    const auto* fixed = ctx.try_res<engine::FixedTime>();
    // Without a fixed clock the current pose is shown unblended.
    const float a = fixed ? fixed->overstep_fraction() : 1.0f;
    BlendedView v = blend_views(drive->camera_previous, drive->camera_current, a);
    // Watching a lobby race, the camera follows the watched kart where it is drawn; otherwise the
    // orbit turns about the locally driven kart as placed for this frame.
    std::optional<glm::vec3> focus;
    const auto* lobby = ctx.try_res<lobby::Lobby>();
    if (lobby && lobby->race) {
        const std::uint64_t watched = lobby->race->view_slot;
        for (auto [slot, motion] : ctx.query<const kart::KartSlot, const kart::KartMotion, engine::Without<Kart>>()) {
            if (slot.value != watched) continue;
            const glm::vec3 o = motion.prev_offset.translation * (1.0f - a) + motion.offset.translation * a;
            v.eye += o;
            v.target += o;
            focus = motion.display_pose(a).translation;
            break;
        }
    }
    // Also reached when a lobby race is on but no kart matched the watched slot.
    if (!focus) {
        std::size_t karts = 0;
        glm::vec3 at{0.0f};
        for (auto [transform] : ctx.query<const engine::Transform, engine::With<Kart>>()) {
            ++karts;
            at = transform.translation;
        }
        // With no driven kart, or several, there is no single centre to turn about, so the blended
        // view is used without the orbit.
        if (karts == 1) focus = at;
    }
    if (focus) v = orbit_view(v, *focus, orbit);
    const glm::quat rotation = camera_rotation(v);
    for (auto [transform] : ctx.query<engine::Transform, engine::With<ChaseCamera>>()) {
        transform.translation = v.eye;
        transform.rotation = rotation;
    }
}

}  // namespace client::drive::follow
