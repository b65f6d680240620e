/*
 * Folds the keyboard and all listed gamepads into the single pad value the race takes. Buttons are
 * gathered from every device, whereas the stick comes from one gamepad only, both axes together.
 * Held left or right overrides the stick's steering, and down its vertical axis.
 */
#include "client/drive/pad.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace client::drive {

using engine::input::GamepadAxis;
using engine::input::GamepadButton;
using client::config::Control;

bool any_gamepad_pressed(const engine::input::Gamepads& gamepads, std::initializer_list<GamepadButton> buttons) {
    for (const auto& pad : gamepads.pads)
        for (const GamepadButton b : buttons)
            if (pad.pressed(b)) return true;
    return false;
}

namespace {

bool key_held(const engine::input::Keyboard& keyboard, const client::config::Controls& controls, Control c) {
    const auto& keys = controls[c];
    // A control with no keys bound gives false here, and can then only come from a gamepad.
    return std::any_of(keys.begin(), keys.end(), [&](engine::KeyCode k) { return keyboard.pressed(k); });
}

// round(v) with halves away from zero, clamped to a byte.
std::uint8_t to_byte(float v) {
    const float r = std::round(v);
    return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

}  // namespace

race::Pad read_pad(const engine::input::Keyboard& keyboard, const engine::input::Gamepads& gamepads,
                   const client::config::Controls& controls) {
    // The first gamepad whose stick is off centre supplies the stick.
    float x = 0.0f;
    float y = 0.0f;
    for (const auto& pad : gamepads.pads) {
        // Clamped before the test and the scaling, so an axis reported beyond 1 counts as full
        // deflection.
        const float px = std::clamp(pad.axis(GamepadAxis::LeftStickX), -1.0f, 1.0f);
        const float py = std::clamp(pad.axis(GamepadAxis::LeftStickY), -1.0f, 1.0f);
        if (px != 0.0f || py != 0.0f) {
            x = px;
            y = py;
            break;
        }
    }
    // Centre is 128 and the stick spans 1 to 255. The vertical axis is turned over: fully up gives
    // 1, fully down 255.
    const std::uint8_t stick_x = to_byte(x * 127.0f + 128.0f);
    const std::uint8_t stick_y = to_byte(128.0f - y * 127.0f);

    const auto active = [&](Control c, std::initializer_list<GamepadButton> buttons) {
        return key_held(keyboard, controls, c) || any_gamepad_pressed(gamepads, buttons);
    };
    const bool brake_key = key_held(keyboard, controls, Control::Brake);

    std::uint32_t buttons = 0;
    if (active(Control::AimUp, {GamepadButton::DPadUp})) buttons |= race::PAD_AIM_UP;
    // The brake key also means down, here and in the vertical axis below; the West button sets
    // PAD_BRAKE alone.
    if (brake_key || any_gamepad_pressed(gamepads, {GamepadButton::DPadDown})) buttons |= race::PAD_DOWN;
    if (active(Control::Gas, {GamepadButton::South})) buttons |= race::PAD_GAS;
    if (active(Control::Brake, {GamepadButton::West})) buttons |= race::PAD_BRAKE;
    if (active(Control::Item, {GamepadButton::East})) buttons |= race::PAD_ITEM;
    if (active(Control::Hop, {GamepadButton::RightTrigger, GamepadButton::RightTrigger2})) buttons |= race::PAD_HOP;
    if (active(Control::Hop2, {GamepadButton::LeftTrigger, GamepadButton::LeftTrigger2})) buttons |= race::PAD_HOP2;

    const bool left = active(Control::Left, {GamepadButton::DPadLeft});
    const bool right = active(Control::Right, {GamepadButton::DPadRight});
    // Left and right held together cancel out and leave the stick's value. Alone, left gives 0,
    // one further than the stick's own 1.
    std::uint8_t steer = stick_x;
    if (left && !right) steer = 0;
    if (right && !left) steer = 255;

    const bool down = brake_key || any_gamepad_pressed(gamepads, {GamepadButton::DPadDown});
    const std::uint8_t vertical = down ? 255 : stick_y;
    return race::make_pad(buttons, steer, vertical, 128);
}

}  // namespace client::drive
