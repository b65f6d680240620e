#pragma once
// SDL's input events turned into the engine's: keyboard messages with text joined to their key
// press, mouse and wheel, touch fingers. Separate from the window so that tests can feed events.
#include <SDL2/SDL_events.h>

#include <optional>
#include <vector>

#include <glm/vec2.hpp>

#include "engine/input/messages.hpp"

namespace engine::window {

struct TouchChange {
    std::uint64_t id = 0;
    glm::vec2 position{0.0f};
    enum class Phase : std::uint8_t { Down, Move, Up } phase = Phase::Move;
};

struct InputEvents {
    std::vector<input::KeyboardInput> keyboard;
    // Set when the pointer moved (inner value) or left the window (none).
    std::optional<std::optional<glm::vec2>> mouse_position;
    glm::vec2 mouse_motion{0.0f};  // summed over the frame's motion events
    std::vector<std::pair<input::MouseButton, bool>> mouse_buttons;  // (button, pressed) in order
    std::vector<input::MouseWheel> wheel;
    std::vector<TouchChange> touches;
};

// Adds what one event means; `window_size` is the window's size in logical pixels (touch
// positions arrive as fractions of it).
void translate(const SDL_Event& e, InputEvents& out, glm::vec2 window_size);

// The logical key of an SDL key code.
input::LogicalKey logical_key(SDL_Keycode key);

}  // namespace engine::window
