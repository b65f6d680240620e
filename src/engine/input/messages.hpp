#pragma once
// Keyboard, mouse and touch input as the window layer reports it each frame.
//
// `KeyboardInput` (message): every key press, repeat and release, with the key's meaning under the
// user's layout (`logical`), its physical key when our table names it (`key`; unknown keys still
// arrive, with their `scancode`), and the text it typed. A text commit of the platform (typing, or
// an input method's finished composition) joins the key press just before it in the same poll;
// without one it arrives alone, as a press of an unidentified key carrying only text. Input-method
// compositions in progress are not reported. There is no focus: whoever wants keys reads them.
//
// `Mouse` (resource): the pointer's position in logical pixels of the window (none outside it) and
// its buttons. `MouseWheel` (message): scrolled lines or pixels. `Touches` (resource): the fingers
// on a touch screen, each a pointer of its own for picking.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <glm/vec2.hpp>

#include "engine/input/button_input.hpp"
#include "engine/input/key_code.hpp"

namespace engine::input {

enum class NamedKey : std::uint8_t {
    Unidentified,
    Enter, Escape, Backspace, Tab, Space, Delete, Insert, Home, End, PageUp, PageDown,
    ArrowLeft, ArrowRight, ArrowUp, ArrowDown,
    Shift, Control, Alt, Super, CapsLock, NumLock, ScrollLock, PrintScreen, Pause, ContextMenu,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
};

// What a key means: a character ("a", "/", "é" as the layout gives it, unshifted) or a named key.
struct LogicalKey {
    std::string character;  // empty for named keys
    NamedKey named = NamedKey::Unidentified;
    static LogicalKey of(NamedKey k) { return {{}, k}; }
    static LogicalKey of(std::string c) { return {std::move(c), NamedKey::Unidentified}; }
    friend bool operator==(const LogicalKey&, const LogicalKey&) = default;
};

struct KeyboardInput {
    LogicalKey logical;
    std::optional<KeyCode> key;
    std::uint32_t scancode = 0;  // the platform's; 0 for text alone
    bool pressed = true;
    bool repeat = false;
    std::optional<std::string> text;
    friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// Message: the window lost the keyboard; held keys have been released.
struct KeyboardFocusLost {};

enum class MouseButton : std::uint8_t { Left, Right, Middle, Back, Forward };
inline constexpr std::size_t MOUSE_BUTTON_COUNT = 5;

struct Mouse {
    std::optional<glm::vec2> position;
    ButtonInput<MouseButton, MOUSE_BUTTON_COUNT> buttons;
    // How far the pointer moved during the last frame's events, in pixels (also at the window's
    // edge, where the position stops).
    glm::vec2 motion{0.0f};
};

struct MouseWheel {
    enum class Unit : std::uint8_t { Lines, Pixels };
    Unit unit = Unit::Lines;
    float x = 0.0f, y = 0.0f;  // y > 0: away from the user (up)
};

struct Touch {
    std::uint64_t id = 0;
    glm::vec2 position{0.0f};  // logical pixels of the window
    bool just_pressed = false;
    bool just_released = false;  // kept for the frame of its release
};
struct Touches {
    std::vector<Touch> fingers;
};

}  // namespace engine::input
