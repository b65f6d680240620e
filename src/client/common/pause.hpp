#pragma once
// The pause menu's state as a resource: whether it is open (the race, the HUD and the sound read
// that), its page, its selection and what it asks of the race.
#include <cstdint>
#include <optional>

#include "client/common/accordion.hpp"

namespace client::pause {

enum class Page : std::uint8_t { Main = 0, PublicLobbies = 1, Options = 2, Controls = 3, About = 4 };

// Resource: the menu's whole state.
struct PauseMenu {
    std::optional<std::uint32_t> clicked;  // a pointer activation for the next input run
    std::optional<accordion::Accordion> about;
    std::uint32_t selected = 0;
    std::int32_t stick_x = 0, stick_y = 0;  // last frame's stick direction, y +1 up
    std::int32_t held_key = 0;              // -1 left, +1 right
    float volume_carry = 0.0f;
    float scroll = 0.0f;                    // the row list's offset, logical pixels
    bool open = false;
    // "Restart" was chosen; the drive tick takes it on its next run.
    bool restart_requested = false;
    bool dirty = false;  // settings changed here and not saved yet
    bool moved = false;  // the selection moved by key, stick or pad: scroll it into view
    Page page = Page::Main;
    // The control (0-14) whose new key is being captured; 255 while none is.
    std::uint8_t rebinding = 255;
};

}  // namespace client::pause
