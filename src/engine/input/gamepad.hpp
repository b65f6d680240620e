#pragma once
// Gamepads as SDL's game-controller layer maps them. Buttons are named by position (South is the
// bottom face button); the analog triggers are axes from 0 to 1 and also count as the buttons
// LeftTrigger2 / RightTrigger2 while pulled past half-way. Stick axes run from -1 to 1 with
// y positive upwards.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/input/button_input.hpp"

namespace engine::input {

enum class GamepadButton : std::uint8_t {
    South, East, West, North,
    Select, Mode, Start,
    LeftThumb, RightThumb,
    LeftTrigger, RightTrigger,    // shoulder buttons
    LeftTrigger2, RightTrigger2,  // analog triggers pulled past half-way
    DPadUp, DPadDown, DPadLeft, DPadRight,
    Count,
};

enum class GamepadAxis : std::uint8_t { LeftStickX, LeftStickY, RightStickX, RightStickY, LeftZ, RightZ, Count };

struct Gamepad {
    std::int32_t id = 0;  // stable while connected
    std::string name;
    ButtonInput<GamepadButton, std::size_t(GamepadButton::Count)> buttons;
    std::array<float, std::size_t(GamepadAxis::Count)> axes{};

    float axis(GamepadAxis a) const { return axes[std::size_t(a)]; }
    bool pressed(GamepadButton b) const { return buttons.pressed(b); }
    bool just_pressed(GamepadButton b) const { return buttons.just_pressed(b); }
};

// Resource: the connected gamepads in the order they were connected.
struct Gamepads {
    std::vector<Gamepad> pads;
};

// A raw SDL axis value to the range above; values within the dead zone of the centre become 0.
float stick_value(std::int16_t raw, bool invert);
float trigger_value(std::int16_t raw);

}  // namespace engine::input
