#pragma once
// Held, just-pressed and just-released state of a set of buttons. The window layer clears the
// "just" flags at the start of each frame, before it applies that frame's events, so a press and
// a release within one frame both show.
#include <bitset>
#include <cstddef>
#include <initializer_list>

namespace engine::input {

template <class Button, std::size_t N>
class ButtonInput {
public:
    void press(Button b) {
        const std::size_t i = index(b);
        if (!pressed_[i]) just_pressed_.set(i);
        pressed_.set(i);
    }
    void release(Button b) {
        const std::size_t i = index(b);
        if (pressed_[i]) just_released_.set(i);
        pressed_.reset(i);
    }
    // Everything held is released (the window lost the keyboard focus, a pad was unplugged).
    void release_all() {
        just_released_ |= pressed_;
        pressed_.reset();
    }
    // Forgets the button's state without reporting a release: for a key someone has used up.
    void reset(Button b) {
        const std::size_t i = index(b);
        pressed_.reset(i);
        just_pressed_.reset(i);
        just_released_.reset(i);
    }
    void clear_just() {
        just_pressed_.reset();
        just_released_.reset();
    }

    bool pressed(Button b) const { return pressed_[index(b)]; }
    bool just_pressed(Button b) const { return just_pressed_[index(b)]; }
    bool just_released(Button b) const { return just_released_[index(b)]; }
    bool any_pressed(std::initializer_list<Button> bs) const {
        for (Button b : bs)
            if (pressed(b)) return true;
        return false;
    }

private:
    static std::size_t index(Button b) { return static_cast<std::size_t>(b) % N; }
    std::bitset<N> pressed_, just_pressed_, just_released_;
};

}  // namespace engine::input
