/*
 * Expands one list of rows into everything that must agree about a key: the enum's values, their
 * count and, in the source file, the table of names and scancodes. Because each expansion walks
 * the rows in the same order, a key's numeric value is also its row index, and the conversions
 * declared here rest on that. Platform events come in through from_sdl_scancode, as in apply_key,
 * while text names come in through key_code_from_name; both answer nullopt for what the list
 * lacks. A new row updates the enum, the count and the tables together.
 */
#pragma once
// Keyboard keys by physical position, named with the W3C UI Events code names ("KeyA",
// "ArrowUp", "Numpad0" ...), and their SDL scancodes.
#include <SDL2/SDL_scancode.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace engine {

// One row per key: its code name and its SDL scancode.
#define BRUMAK_KEY_CODES(X)                                                                        \
    X(KeyA, SDL_SCANCODE_A) X(KeyB, SDL_SCANCODE_B) X(KeyC, SDL_SCANCODE_C) X(KeyD, SDL_SCANCODE_D) \
    X(KeyE, SDL_SCANCODE_E) X(KeyF, SDL_SCANCODE_F) X(KeyG, SDL_SCANCODE_G) X(KeyH, SDL_SCANCODE_H) \
    X(KeyI, SDL_SCANCODE_I) X(KeyJ, SDL_SCANCODE_J) X(KeyK, SDL_SCANCODE_K) X(KeyL, SDL_SCANCODE_L) \
    X(KeyM, SDL_SCANCODE_M) X(KeyN, SDL_SCANCODE_N) X(KeyO, SDL_SCANCODE_O) X(KeyP, SDL_SCANCODE_P) \
    X(KeyQ, SDL_SCANCODE_Q) X(KeyR, SDL_SCANCODE_R) X(KeyS, SDL_SCANCODE_S) X(KeyT, SDL_SCANCODE_T) \
    X(KeyU, SDL_SCANCODE_U) X(KeyV, SDL_SCANCODE_V) X(KeyW, SDL_SCANCODE_W) X(KeyX, SDL_SCANCODE_X) \
    X(KeyY, SDL_SCANCODE_Y) X(KeyZ, SDL_SCANCODE_Z)                                                \
    X(Digit0, SDL_SCANCODE_0) X(Digit1, SDL_SCANCODE_1) X(Digit2, SDL_SCANCODE_2)                   \
    X(Digit3, SDL_SCANCODE_3) X(Digit4, SDL_SCANCODE_4) X(Digit5, SDL_SCANCODE_5)                   \
    X(Digit6, SDL_SCANCODE_6) X(Digit7, SDL_SCANCODE_7) X(Digit8, SDL_SCANCODE_8)                   \
    X(Digit9, SDL_SCANCODE_9)                                                                      \
    X(Enter, SDL_SCANCODE_RETURN) X(Escape, SDL_SCANCODE_ESCAPE) X(Backspace, SDL_SCANCODE_BACKSPACE) \
    X(Tab, SDL_SCANCODE_TAB) X(Space, SDL_SCANCODE_SPACE) X(Minus, SDL_SCANCODE_MINUS)              \
    X(Equal, SDL_SCANCODE_EQUALS) X(BracketLeft, SDL_SCANCODE_LEFTBRACKET)                         \
    X(BracketRight, SDL_SCANCODE_RIGHTBRACKET) X(Backslash, SDL_SCANCODE_BACKSLASH)                \
    X(IntlBackslash, SDL_SCANCODE_NONUSBACKSLASH) X(Semicolon, SDL_SCANCODE_SEMICOLON)             \
    X(Quote, SDL_SCANCODE_APOSTROPHE) X(Backquote, SDL_SCANCODE_GRAVE) X(Comma, SDL_SCANCODE_COMMA) \
    X(Period, SDL_SCANCODE_PERIOD) X(Slash, SDL_SCANCODE_SLASH) X(CapsLock, SDL_SCANCODE_CAPSLOCK)  \
    X(F1, SDL_SCANCODE_F1) X(F2, SDL_SCANCODE_F2) X(F3, SDL_SCANCODE_F3) X(F4, SDL_SCANCODE_F4)     \
    X(F5, SDL_SCANCODE_F5) X(F6, SDL_SCANCODE_F6) X(F7, SDL_SCANCODE_F7) X(F8, SDL_SCANCODE_F8)     \
    X(F9, SDL_SCANCODE_F9) X(F10, SDL_SCANCODE_F10) X(F11, SDL_SCANCODE_F11)                        \
    X(F12, SDL_SCANCODE_F12) X(F13, SDL_SCANCODE_F13) X(F14, SDL_SCANCODE_F14)                      \
    X(F15, SDL_SCANCODE_F15) X(F16, SDL_SCANCODE_F16) X(F17, SDL_SCANCODE_F17)                      \
    X(F18, SDL_SCANCODE_F18) X(F19, SDL_SCANCODE_F19) X(F20, SDL_SCANCODE_F20)                      \
    X(F21, SDL_SCANCODE_F21) X(F22, SDL_SCANCODE_F22) X(F23, SDL_SCANCODE_F23)                      \
    X(F24, SDL_SCANCODE_F24)                                                                       \
    X(PrintScreen, SDL_SCANCODE_PRINTSCREEN) X(ScrollLock, SDL_SCANCODE_SCROLLLOCK)                \
    X(Pause, SDL_SCANCODE_PAUSE) X(Insert, SDL_SCANCODE_INSERT) X(Home, SDL_SCANCODE_HOME)          \
    X(PageUp, SDL_SCANCODE_PAGEUP) X(Delete, SDL_SCANCODE_DELETE) X(End, SDL_SCANCODE_END)          \
    X(PageDown, SDL_SCANCODE_PAGEDOWN) X(ArrowRight, SDL_SCANCODE_RIGHT)                           \
    X(ArrowLeft, SDL_SCANCODE_LEFT) X(ArrowDown, SDL_SCANCODE_DOWN) X(ArrowUp, SDL_SCANCODE_UP)     \
    X(NumLock, SDL_SCANCODE_NUMLOCKCLEAR) X(NumpadDivide, SDL_SCANCODE_KP_DIVIDE)                  \
    X(NumpadMultiply, SDL_SCANCODE_KP_MULTIPLY) X(NumpadSubtract, SDL_SCANCODE_KP_MINUS)           \
    X(NumpadAdd, SDL_SCANCODE_KP_PLUS) X(NumpadEnter, SDL_SCANCODE_KP_ENTER)                       \
    X(Numpad0, SDL_SCANCODE_KP_0) X(Numpad1, SDL_SCANCODE_KP_1) X(Numpad2, SDL_SCANCODE_KP_2)       \
    X(Numpad3, SDL_SCANCODE_KP_3) X(Numpad4, SDL_SCANCODE_KP_4) X(Numpad5, SDL_SCANCODE_KP_5)       \
    X(Numpad6, SDL_SCANCODE_KP_6) X(Numpad7, SDL_SCANCODE_KP_7) X(Numpad8, SDL_SCANCODE_KP_8)       \
    X(Numpad9, SDL_SCANCODE_KP_9) X(NumpadDecimal, SDL_SCANCODE_KP_PERIOD)                         \
    X(NumpadEqual, SDL_SCANCODE_KP_EQUALS) X(ContextMenu, SDL_SCANCODE_APPLICATION)                \
    X(ControlLeft, SDL_SCANCODE_LCTRL) X(ShiftLeft, SDL_SCANCODE_LSHIFT) X(AltLeft, SDL_SCANCODE_LALT) \
    X(MetaLeft, SDL_SCANCODE_LGUI) X(ControlRight, SDL_SCANCODE_RCTRL)                             \
    X(ShiftRight, SDL_SCANCODE_RSHIFT) X(AltRight, SDL_SCANCODE_RALT) X(MetaRight, SDL_SCANCODE_RGUI)

// Values follow row order from 0: KeyA is 0, KeyZ is 25, Digit0 is 26. Inserting or reordering
// rows renumbers the keys after that point, so a number stored outside the program would change
// its meaning, while the code name would not. The one-byte type leaves room for 256 rows.
enum class KeyCode : std::uint8_t {
// Uses only the name column; the scancode must still be a parameter because every row passes two
// arguments.
#define BRUMAK_KEY_ENUM(name, scancode) name,
    BRUMAK_KEY_CODES(BRUMAK_KEY_ENUM)
#undef BRUMAK_KEY_ENUM
};

// Each row contributes +1, so the expression becomes 0 +1 +1 and so on, computed at compile time.
// It is the size given to the row table and to Keyboard, so it must count the same rows as the
// enum. Keeping it outside the enum means no extra enumerator can be mistaken for a key.
inline constexpr std::size_t KEY_CODE_COUNT = 0
#define BRUMAK_KEY_COUNT(name, scancode) +1
    BRUMAK_KEY_CODES(BRUMAK_KEY_COUNT)
#undef BRUMAK_KEY_COUNT
    ;

// The W3C code name, e.g. "ArrowUp".
std::string_view key_code_name(KeyCode key);
// The key of a code name, compared exactly (case included).
std::optional<KeyCode> key_code_from_name(std::string_view name);

// The key must be one of the enumerators, since it indexes the rows unchecked. This is not a
// strict inverse of from_sdl_scancode: SDL_SCANCODE_BACKSLASH and SDL_SCANCODE_NONUSHASH both come
// in as Backslash, but Backslash goes out as SDL_SCANCODE_BACKSLASH alone.
SDL_Scancode to_sdl_scancode(KeyCode key);
// The key at a scancode; nullopt for scancodes this table does not name.
std::optional<KeyCode> from_sdl_scancode(SDL_Scancode scancode);

}  // namespace engine
