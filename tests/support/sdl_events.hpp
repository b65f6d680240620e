#pragma once
// Input and the end of a scripted run of the app, pushed into SDL's event queue the way the window
// system delivers them, so that the next frame's poll reads them. The end is the close request
// that the window's close button gives: the run returns.
#include <SDL2/SDL.h>

#include <cstdint>

namespace support::e2e {

// A key pressed and released.
inline void push_key(SDL_Scancode code, SDL_Keycode sym) {
    for (const auto type : {SDL_KEYDOWN, SDL_KEYUP}) {
        SDL_Event e{};
        e.type = type;
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = code;
        e.key.keysym.sym = sym;
        SDL_PushEvent(&e);
    }
}

inline void push_quit() {
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
}

// For a script that has chosen the frame to end on (`quit_at`, 0 while it has not): asks for the
// end once `frame` reaches it. Whether the script is ending, and so should do nothing more.
inline bool ending(std::uint64_t frame, std::uint64_t quit_at) {
    if (quit_at == 0) return false;
    if (frame >= quit_at) push_quit();
    return true;
}

}  // namespace support::e2e
