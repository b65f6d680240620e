/*
 * Translates SDL events, one per call, into the engine's input records, collected in an
 * accumulator the caller owns. Keys, buttons, wheel steps and touches are appended in arrival
 * order, while mouse motion is summed and the mouse position is overwritten by the latest value.
 * Typed text is joined to the key press recorded just before it, so events must be passed in the
 * order SDL delivers them. Buttons, wheel steps and motion deltas that SDL synthesises from
 * touches are left out, since fingers have events of their own.
 */
#include "engine/window/input_events.hpp"

#include <SDL2/SDL_keyboard.h>

#include "util/unicode.hpp"

namespace engine::window {

// Named keys are matched first, then function keys, then characters; anything else gives a default
// LogicalKey. Left and right modifiers merge here, as do both Enter keys, and the physical key
// stays available through the scancode. Space has to be matched in the switch, or the character
// branch below would return it as text.
input::LogicalKey logical_key(SDL_Keycode key) {
    using N = input::NamedKey;
    switch (key) {
        case SDLK_RETURN: case SDLK_KP_ENTER: return input::LogicalKey::of(N::Enter);
        case SDLK_ESCAPE: return input::LogicalKey::of(N::Escape);
        case SDLK_BACKSPACE: return input::LogicalKey::of(N::Backspace);
        case SDLK_TAB: return input::LogicalKey::of(N::Tab);
        case SDLK_SPACE: return input::LogicalKey::of(N::Space);
        case SDLK_DELETE: return input::LogicalKey::of(N::Delete);
        case SDLK_INSERT: return input::LogicalKey::of(N::Insert);
        case SDLK_HOME: return input::LogicalKey::of(N::Home);
        case SDLK_END: return input::LogicalKey::of(N::End);
        case SDLK_PAGEUP: return input::LogicalKey::of(N::PageUp);
        case SDLK_PAGEDOWN: return input::LogicalKey::of(N::PageDown);
        case SDLK_LEFT: return input::LogicalKey::of(N::ArrowLeft);
        case SDLK_RIGHT: return input::LogicalKey::of(N::ArrowRight);
        case SDLK_UP: return input::LogicalKey::of(N::ArrowUp);
        case SDLK_DOWN: return input::LogicalKey::of(N::ArrowDown);
        case SDLK_LSHIFT: case SDLK_RSHIFT: return input::LogicalKey::of(N::Shift);
        case SDLK_LCTRL: case SDLK_RCTRL: return input::LogicalKey::of(N::Control);
        case SDLK_LALT: case SDLK_RALT: return input::LogicalKey::of(N::Alt);
        case SDLK_LGUI: case SDLK_RGUI: return input::LogicalKey::of(N::Super);
        case SDLK_CAPSLOCK: return input::LogicalKey::of(N::CapsLock);
        case SDLK_NUMLOCKCLEAR: return input::LogicalKey::of(N::NumLock);
        case SDLK_SCROLLLOCK: return input::LogicalKey::of(N::ScrollLock);
        case SDLK_PRINTSCREEN: return input::LogicalKey::of(N::PrintScreen);
        case SDLK_PAUSE: return input::LogicalKey::of(N::Pause);
        case SDLK_APPLICATION: return input::LogicalKey::of(N::ContextMenu);
        default: break;
    }
    // The offset carries over between the enums: F5 is SDLK_F1 + 4 and becomes N::F1 + 4. This
    // needs NamedKey to list F1 to F12 consecutively, and F13 to F24 likewise. SDL's codes jump
    // between F12 and F13, hence two ranges.
    if (key >= SDLK_F1 && key <= SDLK_F12) return input::LogicalKey::of(N(int(N::F1) + (key - SDLK_F1)));
    if (key >= SDLK_F13 && key <= SDLK_F24) return input::LogicalKey::of(N(int(N::F13) + (key - SDLK_F13)));
    // Key codes below the scancode mask are the characters the keys type.
    if (key > 0 && (key & SDLK_SCANCODE_MASK) == 0 && key >= 0x20 && key != 0x7f) {
        std::string c;
        util::append_utf8(c, static_cast<char32_t>(key));
        return input::LogicalKey::of(std::move(c));
    }
    return {};
}

namespace {
// An empty result makes translate drop the whole event, position included.
std::optional<input::MouseButton> mouse_button(std::uint8_t b) {
    switch (b) {
        case SDL_BUTTON_LEFT: return input::MouseButton::Left;
        case SDL_BUTTON_RIGHT: return input::MouseButton::Right;
        case SDL_BUTTON_MIDDLE: return input::MouseButton::Middle;
        case SDL_BUTTON_X1: return input::MouseButton::Back;
        case SDL_BUTTON_X2: return input::MouseButton::Forward;
        default: return std::nullopt;
    }
}
}  // namespace

// window_size serves only to scale touches, so it must be in the units wanted for their positions.
void translate(const SDL_Event& e, InputEvents& out, glm::vec2 window_size) {
    switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            input::KeyboardInput k;
            k.logical = logical_key(e.key.keysym.sym);
            k.key = from_sdl_scancode(e.key.keysym.scancode);
            k.scancode = static_cast<std::uint32_t>(e.key.keysym.scancode);
            k.pressed = e.type == SDL_KEYDOWN;
            // Auto-repeat arrives as further presses, told apart from the first by this flag
            // alone.
            k.repeat = e.key.repeat != 0;
            out.keyboard.push_back(std::move(k));
            break;
        }
        case SDL_TEXTINPUT: {
            // The platform's text is not ours to trust: invalid UTF-8 becomes U+FFFD.
            const std::size_t n = strnlen(e.text.text, sizeof e.text.text);
            std::string text = util::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(e.text.text), n));
            if (text.empty()) break;
            // A key down for A followed by the text "a" gives one record holding both. A second
            // text straight after it finds the slot taken and gets a record of its own, as does
            // text with no key press before it.
            if (!out.keyboard.empty() && out.keyboard.back().pressed && out.keyboard.back().scancode != 0 &&
                !out.keyboard.back().text) {
                out.keyboard.back().text = std::move(text);
            } else {
                input::KeyboardInput k;
                k.text = std::move(text);
                out.keyboard.push_back(std::move(k));
            }
            break;
        }
        case SDL_MOUSEMOTION:
            out.mouse_position = std::optional<glm::vec2>(glm::vec2{float(e.motion.x), float(e.motion.y)});
            // Deltas of 3 and 4 add up to 7, so no movement is lost when several events share one
            // accumulator. Motion synthesised from a touch still sets the position above but adds
            // no delta.
            if (e.motion.which != SDL_TOUCH_MOUSEID) out.mouse_motion += glm::vec2{float(e.motion.xrel), float(e.motion.yrel)};
            break;
        case SDL_WINDOWEVENT:
            // The empty value says that the pointer has no position, which differs from a point at
            // 0, 0.
            if (e.window.event == SDL_WINDOWEVENT_LEAVE) out.mouse_position = std::optional<glm::vec2>{};
            break;
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP:
            if (e.button.which == SDL_TOUCH_MOUSEID) break;  // touches arrive as fingers
            if (auto b = mouse_button(e.button.button)) {
                // The button event's own coordinates put the pointer where the button changed,
                // even if no motion event came first.
                out.mouse_position = std::optional<glm::vec2>(glm::vec2{float(e.button.x), float(e.button.y)});
                out.mouse_buttons.emplace_back(*b, e.type == SDL_MOUSEBUTTONDOWN);
            }
            break;
        case SDL_MOUSEWHEEL: {
            if (e.wheel.which == SDL_TOUCH_MOUSEID) break;
            input::MouseWheel w;
            // SDL reports reversed values when the direction is flipped, so a preciseY of -1.5 is
            // turned back into 1.5. The precise fields keep the fractions of smooth scrolling.
            const float flip = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
            w.unit = input::MouseWheel::Unit::Lines;
            w.x = e.wheel.preciseX * flip;
            w.y = e.wheel.preciseY * flip;
            out.wheel.push_back(w);
            break;
        }
        case SDL_FINGERDOWN:
        case SDL_FINGERMOTION:
        case SDL_FINGERUP: {
            TouchChange t;
            // SDL's finger ids are signed; the cast maps distinct ids to distinct values.
            t.id = static_cast<std::uint64_t>(e.tfinger.fingerId);
            // SDL gives finger coordinates as fractions of the window: x = 0.25 in a window 800
            // wide becomes 200.
            t.position = glm::vec2{e.tfinger.x, e.tfinger.y} * window_size;
            t.phase = e.type == SDL_FINGERDOWN ? TouchChange::Phase::Down
                      : e.type == SDL_FINGERUP ? TouchChange::Phase::Up
                                               : TouchChange::Phase::Move;
            out.touches.push_back(t);
            break;
        }
        default: break;
    }
}

}  // namespace engine::window
