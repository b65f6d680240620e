#pragma once
// The pause menu's state, as far as other parts of the program read it.
#include <cstdint>

namespace client::pause {

// Resource.
struct PauseMenu {
    bool open = false;
    // The control (0-14) whose new key is being captured; 255 while none is.
    std::uint8_t rebinding = 255;
    // "Restart" was chosen; the drive tick takes it on its next run.
    bool restart_requested = false;
};

}  // namespace client::pause
