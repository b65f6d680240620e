#pragma once
// Keyboard state by physical key (W3C code names), fed by the window layer.
#include <SDL2/SDL_scancode.h>

#include "engine/input/button_input.hpp"
#include "engine/input/key_code.hpp"

namespace engine::input {

// Resource.
using Keyboard = ButtonInput<KeyCode, KEY_CODE_COUNT>;

// A key event from the platform; keys the table does not name are ignored.
inline void apply_key(Keyboard& keyboard, SDL_Scancode scancode, bool down) {
    if (auto key = from_sdl_scancode(scancode)) {
        if (down)
            keyboard.press(*key);
        else
            keyboard.release(*key);
    }
}

}  // namespace engine::input
