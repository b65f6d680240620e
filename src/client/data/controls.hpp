#pragma once
// Key bindings: the 15 controls, their default keys, the keys that may be bound and their labels.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/input/key_code.hpp"

namespace client::config {

enum class Control : std::uint8_t {
    Gas,
    Brake,
    Left,
    Right,
    Hop,
    Hop2,
    Item,
    AimUp,
    Speedometer,
    NextLevel,
    PreviousLevel,
    NextRacer,
    PreviousRacer,
    MuteMusic,
    MuteSound,
};

inline constexpr std::size_t CONTROL_COUNT = 15;

// The control's member name in the settings file ("gas", "aim-up" ...).
std::string_view control_name(Control control);

// For each control, by index, its keys in order. A list may be empty or repeat a key, and a key
// may work several controls.
struct Controls {
    std::array<std::vector<engine::KeyCode>, CONTROL_COUNT> keys;

    std::vector<engine::KeyCode>& operator[](Control c) { return keys[static_cast<std::size_t>(c)]; }
    const std::vector<engine::KeyCode>& operator[](Control c) const { return keys[static_cast<std::size_t>(c)]; }
    bool operator==(const Controls&) const = default;
};

Controls default_controls();

struct BindableKey {
    engine::KeyCode key;
    std::string_view label;
};

// Every key that the settings and the pause menu know, with the label the menu shows.
inline constexpr std::array<BindableKey, 97> BINDABLE_KEYS = {{
    {engine::KeyCode::Escape, "Escape"},
    {engine::KeyCode::Enter, "Enter"},
    {engine::KeyCode::NumpadEnter, "Num Enter"},
    {engine::KeyCode::Home, "Home"},
    {engine::KeyCode::PageUp, "Page Up"},
    {engine::KeyCode::PageDown, "Page Down"},
    {engine::KeyCode::BracketLeft, "Left bracket"},
    {engine::KeyCode::BracketRight, "Right bracket"},
    {engine::KeyCode::Comma, ","},
    {engine::KeyCode::Period, "."},
    {engine::KeyCode::F3, "F3"},
    {engine::KeyCode::F5, "F5"},
    {engine::KeyCode::F6, "F6"},
    {engine::KeyCode::F7, "F7"},
    {engine::KeyCode::F8, "F8"},
    {engine::KeyCode::KeyA, "A"},
    {engine::KeyCode::KeyB, "B"},
    {engine::KeyCode::KeyC, "C"},
    {engine::KeyCode::KeyD, "D"},
    {engine::KeyCode::KeyE, "E"},
    {engine::KeyCode::KeyF, "F"},
    {engine::KeyCode::KeyG, "G"},
    {engine::KeyCode::KeyH, "H"},
    {engine::KeyCode::KeyI, "I"},
    {engine::KeyCode::KeyJ, "J"},
    {engine::KeyCode::KeyK, "K"},
    {engine::KeyCode::KeyL, "L"},
    {engine::KeyCode::KeyM, "M"},
    {engine::KeyCode::KeyN, "N"},
    {engine::KeyCode::KeyO, "O"},
    {engine::KeyCode::KeyP, "P"},
    {engine::KeyCode::KeyQ, "Q"},
    {engine::KeyCode::KeyR, "R"},
    {engine::KeyCode::KeyS, "S"},
    {engine::KeyCode::KeyT, "T"},
    {engine::KeyCode::KeyU, "U"},
    {engine::KeyCode::KeyV, "V"},
    {engine::KeyCode::KeyW, "W"},
    {engine::KeyCode::KeyX, "X"},
    {engine::KeyCode::KeyY, "Y"},
    {engine::KeyCode::KeyZ, "Z"},
    {engine::KeyCode::Digit0, "0"},
    {engine::KeyCode::Digit1, "1"},
    {engine::KeyCode::Digit2, "2"},
    {engine::KeyCode::Digit3, "3"},
    {engine::KeyCode::Digit4, "4"},
    {engine::KeyCode::Digit5, "5"},
    {engine::KeyCode::Digit6, "6"},
    {engine::KeyCode::Digit7, "7"},
    {engine::KeyCode::Digit8, "8"},
    {engine::KeyCode::Digit9, "9"},
    {engine::KeyCode::ArrowUp, "Up"},
    {engine::KeyCode::ArrowDown, "Down"},
    {engine::KeyCode::ArrowLeft, "Left"},
    {engine::KeyCode::ArrowRight, "Right"},
    {engine::KeyCode::Space, "Space"},
    {engine::KeyCode::ShiftLeft, "L Shift"},
    {engine::KeyCode::ShiftRight, "R Shift"},
    {engine::KeyCode::ControlLeft, "L Ctrl"},
    {engine::KeyCode::ControlRight, "R Ctrl"},
    {engine::KeyCode::AltLeft, "L Alt"},
    {engine::KeyCode::AltRight, "R Alt"},
    {engine::KeyCode::Tab, "Tab"},
    {engine::KeyCode::CapsLock, "Caps"},
    {engine::KeyCode::Backspace, "Backspace"},
    {engine::KeyCode::Insert, "Insert"},
    {engine::KeyCode::Delete, "Delete"},
    {engine::KeyCode::End, "End"},
    {engine::KeyCode::Minus, "-"},
    {engine::KeyCode::Equal, "="},
    {engine::KeyCode::Semicolon, "Semicolon"},
    {engine::KeyCode::Quote, "'"},
    {engine::KeyCode::Backquote, "Backquote"},
    {engine::KeyCode::Backslash, "Backslash"},
    {engine::KeyCode::Slash, "/"},
    {engine::KeyCode::Numpad0, "Num 0"},
    {engine::KeyCode::Numpad1, "Num 1"},
    {engine::KeyCode::Numpad2, "Num 2"},
    {engine::KeyCode::Numpad3, "Num 3"},
    {engine::KeyCode::Numpad4, "Num 4"},
    {engine::KeyCode::Numpad5, "Num 5"},
    {engine::KeyCode::Numpad6, "Num 6"},
    {engine::KeyCode::Numpad7, "Num 7"},
    {engine::KeyCode::Numpad8, "Num 8"},
    {engine::KeyCode::Numpad9, "Num 9"},
    {engine::KeyCode::NumpadAdd, "Num +"},
    {engine::KeyCode::NumpadSubtract, "Num -"},
    {engine::KeyCode::NumpadMultiply, "Num Star"},
    {engine::KeyCode::NumpadDivide, "Num /"},
    {engine::KeyCode::NumpadDecimal, "Num ."},
    {engine::KeyCode::F1, "F1"},
    {engine::KeyCode::F2, "F2"},
    {engine::KeyCode::F4, "F4"},
    {engine::KeyCode::F9, "F9"},
    {engine::KeyCode::F10, "F10"},
    {engine::KeyCode::F11, "F11"},
    {engine::KeyCode::F12, "F12"},
}};

// Keys with fixed duties (pause, console, menus, the debug overlay) that are never bound.
inline constexpr std::array<engine::KeyCode, 5> RESERVED_KEYS = {
    engine::KeyCode::KeyP, engine::KeyCode::Enter, engine::KeyCode::Home, engine::KeyCode::Escape,
    engine::KeyCode::F3,
};

// The label of the key's row in BINDABLE_KEYS; nullopt for a key without a row.
std::optional<std::string_view> key_label(engine::KeyCode key);

// Whether a key may be bound: a row of BINDABLE_KEYS that is not reserved.
bool is_bindable(engine::KeyCode key);

// The bindable key with this code name (case included); nullopt for an unknown or reserved name.
std::optional<engine::KeyCode> bindable_key_named(std::string_view name);

}  // namespace client::config
