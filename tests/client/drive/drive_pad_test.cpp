/*
 * Checks how held keys and gamepad state combine into one packed race pad. Each table row is
 * turned into a fresh keyboard and gamepad list, read once with the default controls, and the
 * resulting word is compared field by field.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "client/data/controls.hpp"
#include "client/drive/pad.hpp"

namespace {

using client::config::Control;
using engine::KeyCode;
using engine::input::GamepadAxis;
using engine::input::GamepadButton;

// Left stick position from -1 to 1, with positive x to the right and positive y up, plus the
// buttons held on that gamepad.
struct Stick {
    float x = 0, y = 0;
    std::vector<GamepadButton> held;
};

struct Row {
    const char* name;
    std::vector<Control> keys;  // each control's first default key is held
    std::vector<Stick> pads;
    std::uint32_t buttons;
    std::uint8_t steer, vertical;
};

race::Pad read(const Row& row) {
    const auto controls = client::config::default_controls();
    engine::input::Keyboard keyboard;
    // Needs at least one default key for each control a row names, since front() on an empty list
    // is undefined.
    for (const Control c : row.keys) keyboard.press(controls[c].front());
    engine::input::Gamepads gamepads;
    for (const Stick& s : row.pads) {
        engine::input::Gamepad g;
        g.axes[std::size_t(GamepadAxis::LeftStickX)] = s.x;
        g.axes[std::size_t(GamepadAxis::LeftStickY)] = s.y;
        for (const auto b : s.held) g.buttons.press(b);
        gamepads.pads.push_back(g);
    }
    return client::drive::read_pad(keyboard, gamepads, controls);
}

TEST(ReadPad, Table) {
    using enum GamepadButton;
    // Axis bytes rest at 128. A full stick moves them by 127, to 1 or 255, while the left key
    // gives 0, so that row shows the key winning over a stick held right.
    const Row rows[] = {
        {"nothing held", {}, {}, 0, 128, 128},
        {"left and right keys", {Control::Left, Control::Right}, {}, 0, 128, 128},
        {"stick fully left", {}, {{-1, 0, {}}}, 0, 1, 128},
        {"stick fully right", {}, {{1, 0, {}}}, 0, 255, 128},
        {"stick fully up", {}, {{0, 1, {}}}, 0, 128, 1},
        {"stick fully down", {}, {{0, -1, {}}}, 0, 128, 255},
        {"brake key", {Control::Brake}, {}, race::PAD_DOWN | race::PAD_BRAKE, 128, 255},
        {"west face button", {}, {{0, 0, {West}}}, race::PAD_BRAKE, 128, 128},
        {"second pad's stick", {}, {{0, 0, {}}, {1, 0, {}}}, 0, 255, 128},
        {"both right triggers", {}, {{0, 0, {RightTrigger, RightTrigger2}}}, race::PAD_HOP, 128, 128},
        {"left key beats the stick", {Control::Left}, {{1, 0, {}}}, 0, 0, 128},
        {"gas, item, aim up, hop2", {Control::Gas, Control::Item, Control::AimUp, Control::Hop2}, {},
         race::PAD_GAS | race::PAD_ITEM | race::PAD_AIM_UP | race::PAD_HOP2, 128, 128},
        {"d-pad down", {}, {{0, 0.5f, {DPadDown}}}, race::PAD_DOWN, 128, 255},
    };
    for (const Row& row : rows) {
        const race::Pad p = read(row);
        EXPECT_EQ(race::pad_buttons(p), row.buttons) << row.name;
        // The cast keeps the low eight bits after the shift, so steer is bits 32 to 39 and
        // vertical bits 40 to 47.
        EXPECT_EQ(std::uint8_t(p >> 32), row.steer) << row.name;
        EXPECT_EQ(std::uint8_t(p >> 40), row.vertical) << row.name;
        EXPECT_EQ(std::uint8_t(p >> 48), 128) << row.name;
        EXPECT_EQ(p >> 56, 0u) << row.name;
    }
    // Row 0 must stay the idle one.
    EXPECT_EQ(read(rows[0]), race::NEUTRAL_PAD);
}

}  // namespace
