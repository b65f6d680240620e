#pragma once
// The local player's pad, sampled once a fixed step from the keyboard, the connected gamepads and
// the key bindings. Nothing is buffered: a press that starts and ends between two steps is lost.
#include <initializer_list>

#include "client/data/controls.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/input/keyboard.hpp"
#include "race/pad.hpp"

namespace client::drive {

// Whether a connected gamepad holds one of `buttons`; false without gamepads.
bool any_gamepad_pressed(const engine::input::Gamepads& gamepads,
                         std::initializer_list<engine::input::GamepadButton> buttons);

// The pad of the first eight controls and the gamepads' fixed buttons; bits 56-63 are zero.
race::Pad read_pad(const engine::input::Keyboard& keyboard, const engine::input::Gamepads& gamepads,
                   const client::config::Controls& controls);

}  // namespace client::drive
