#pragma once
// The sounds of the menus (pause menu, accordion lists): one interface, so that a menu can be
// built and tested without a sound engine. Without one, everything is silent.
#include <cstdint>
#include <memory>
#include <optional>

namespace client {

// What the volume preview needs of the pause menu: whether its options page is showing and which
// row is selected there (0 "FX", 1 "Music", 2 "Voice", 3 "Controls", 4 "Back").
struct MenuView {
    bool open = false;
    bool options_page = false;
    std::uint32_t row = 0;
    bool operator==(const MenuView&) const = default;
};

class MenuAudio {
public:
    virtual ~MenuAudio() = default;
    virtual void play_menu_sound(std::uint16_t sound) = 0;
    virtual void stop_sound(std::uint16_t sound) = 0;
    // The game's sound stops and is remembered while the menu is open offline.
    virtual void pause_all() = 0;
    virtual void resume_sounds() = 0;
    // Every frame: a sample of the volume slider under the selection. `elapsed_secs` is real time
    // since the program started; `character` the configured racer, if any.
    virtual void preview_volume(const MenuView& menu, bool offline, std::optional<std::uint8_t> character,
                                double elapsed_secs) = 0;
};

// Resource: the menus' sounds, when the program has a sound engine.
struct MenuSounds {
    std::shared_ptr<MenuAudio> audio;
};

}  // namespace client
