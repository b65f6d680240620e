/*
 * Runs one frame of the pause menu from keyboard, gamepad, wheel and click input. Key messages,
 * focus, wheel and stick are reduced to a few values first, whether the menu is open or not. One
 * of three exclusive branches then acts on them: capturing a key for a control, opening or
 * closing, or working the page on show. Settings are edited through `env.config`, while toasts,
 * actions and the exit wish are collected in `out` for the caller to pass on. State that must
 * outlast the frame, such as the held key, the last stick position and the unsaved mark, stays in
 * `PauseMenu`.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "client/common/menu_audio.hpp"
#include "client/menus/pause/menu.hpp"
#include "client/menus/public_lobbies.hpp"

namespace client::pause {

namespace {

using engine::KeyCode;
using engine::input::GamepadButton;

constexpr float STICK_THRESHOLD = 0.7559055f;  // 96/127
constexpr std::int32_t PAGE_LINES = 22;

// Sums are made in 64 bits and clamped here, so End followed by PageDown gives 2147483647 + 22 and
// stays at 2147483647 instead of overflowing.
std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Both comparisons are strict, so a stick exactly on the threshold still counts as centred.
std::int32_t direction(float v) { return v > STICK_THRESHOLD ? 1 : v < -STICK_THRESHOLD ? -1 : 0; }
std::int32_t sign(std::int32_t v) { return (v > 0) - (v < 0); }

toast::Toast warning(std::string text) { return toast::Toast{std::move(text), 3000, {1.0f, 0.4f, 0.4f}, 28.0f, 0.0f, false}; }

// Null means the key is not reserved. Escape has no entry because the capture treats it as cancel
// before it asks here.
const char* reserved_text(KeyCode key) {
    switch (key) {
    case KeyCode::KeyP: return "opens the menu";
    case KeyCode::Enter: return "opens the command line";
    case KeyCode::Home: return "resets the camera";
    case KeyCode::F3: return "opens the effects panel";
    default: return nullptr;
    }
}

// Buttons count from any connected pad, unlike the stick, which is read from a single one. Without
// a keyboard no key is ever just pressed.
struct Frame {
    const MenuInput& in;
    bool pad_just(GamepadButton b) const {
        return std::any_of(in.pads.begin(), in.pads.end(), [&](const auto& p) { return p.just_pressed(b); });
    }
    bool pad_held(GamepadButton b) const {
        return std::any_of(in.pads.begin(), in.pads.end(), [&](const auto& p) { return p.pressed(b); });
    }
    bool key_just(KeyCode k) const { return in.keyboard != nullptr && in.keyboard->just_pressed(k); }
};

}  // namespace

void menu_step(PauseMenu& menu, const MenuInput& in, MenuEnv& env, MenuOutput& out) {
    const Frame f{in};
    // Kept for the last line of the function: the key press that closes the menu must be hidden
    // from the rest of the game too, although `menu.open` is false by then.
    const bool open_at_start = menu.open;
    const auto sound = [&](std::uint16_t s) {
        if (env.audio != nullptr) env.audio->play_menu_sound(s);
    };
    // Reads `menu` at the moment of the call, so it has to run after the page, row and open state
    // have been settled for this frame.
    const auto preview = [&] {
        if (env.audio == nullptr) return;
        std::optional<std::uint8_t> character;
        // A number above 255 is left out rather than cut down, as the cast would turn 256 into 0.
        if (env.config->character && *env.config->character <= 255)
            character = static_cast<std::uint8_t>(*env.config->character);
        env.audio->preview_volume(MenuView{menu.open, menu.page == Page::Options, menu.selected}, !env.lobby.racing,
                                  character, in.elapsed_secs);
    };

    // 1. Key messages: the capture, the About line count and the held volume key.
    bool any_capture = false;
    // Stays empty when the pressed key has a scancode but no key code, which is why `any_capture`
    // is tracked separately: such a press is still answered with a warning.
    std::optional<KeyCode> captured;
    std::int64_t about_lines = 0;
    for (const auto& k : in.keys) {
        // A text commit without a key is no key at all.
        if (!k.key && k.scancode == 0) continue;
        // Only the first fresh press of the frame is captured. Repeats are ignored, so a key still
        // held down from before cannot bind itself.
        if (k.pressed && !k.repeat && !any_capture) {
            any_capture = true;
            captured = k.key;
        }
        if (!k.key) continue;
        const KeyCode key = *k.key;
        if (k.pressed) {
            // Repeats are counted here, so holding an arrow or page key keeps the About list
            // moving at the keyboard's repeat rate.
            std::int64_t d = 0;
            switch (key) {
            case KeyCode::KeyS: case KeyCode::ArrowDown: d = 1; break;
            case KeyCode::KeyW: case KeyCode::ArrowUp: d = -1; break;
            case KeyCode::PageDown: d = PAGE_LINES; break;
            case KeyCode::PageUp: d = -PAGE_LINES; break;
            case KeyCode::End: d = std::numeric_limits<std::int32_t>::max(); break;
            case KeyCode::Home: d = std::numeric_limits<std::int32_t>::min(); break;
            default: break;
            }
            about_lines = saturate(about_lines + d);
            // The latest press wins, and a release clears the direction only if it is still the
            // current one. Press A, then D, then let go of A: `held_key` goes -1, 1 and stays 1.
            if (key == KeyCode::KeyA || key == KeyCode::ArrowLeft) menu.held_key = -1;
            if (key == KeyCode::KeyD || key == KeyCode::ArrowRight) menu.held_key = 1;
        } else {
            if ((key == KeyCode::KeyA || key == KeyCode::ArrowLeft) && menu.held_key == -1) menu.held_key = 0;
            if ((key == KeyCode::KeyD || key == KeyCode::ArrowRight) && menu.held_key == 1) menu.held_key = 0;
        }
    }
    // 2. Focus.
    if (in.focus_lost) menu.held_key = 0;
    // 3. Wheel: lines of the About text and pixels of the row list.
    const float s = in.text_scale_y;
    float wheel_lines = 0.0f, wheel_px = 0.0f;
    for (const auto& w : in.wheel) {
        if (w.unit == engine::input::MouseWheel::Unit::Lines) {
            // With a scale of 1, one line of wheel travel (`y` = 1) gives -3 text lines and -36
            // pixels; a positive `y` moves back towards the top.
            wheel_lines += -3.0f * w.y;
            wheel_px += -3.0f * w.y * 12.0f * s;
        } else {
            // With a scale of 1, a travel of 6 pixels gives -6 / 6 = -1 text line and -6 / 14.4 *
            // 12 = -5 pixels of the row list.
            wheel_lines += -w.y / (5.0f * 1.2f * s);
            wheel_px += -w.y / (1.2f * 12.0f * s) * 12.0f * s;
        }
    }
    // 4. Stick: the first pad whose left stick is anywhere but the centre.
    std::int32_t x = 0, y = 0;
    for (const auto& p : in.pads) {
        const float ax = p.axis(engine::input::GamepadAxis::LeftStickX);
        const float ay = p.axis(engine::input::GamepadAxis::LeftStickY);
        if (ax == 0.0f && ay == 0.0f) continue;
        x = direction(ax);
        y = direction(ay);
        break;
    }
    // Only the frame in which the stick crosses over counts as a step. The last position is stored
    // even while the menu is closed or capturing, so a stick already held when the menu opens does
    // not move the selection.
    const bool stick_down = y == -1 && menu.stick_y != -1;
    const bool stick_up = y == 1 && menu.stick_y != 1;
    menu.stick_x = x;
    menu.stick_y = y;

    // 255 stands for no control being rebound. As the branches exclude each other, the Escape that
    // cancels a capture does not close the menu as well.
    if (menu.rebinding != 255 && menu.open) {
        // 5. Key capture: nothing else of the menu listens meanwhile.
        menu.clicked.reset();
        if ((any_capture && captured == KeyCode::Escape) || f.pad_just(GamepadButton::North) ||
            f.pad_just(GamepadButton::Start)) {
            menu.rebinding = 255;
            sound(2);
        } else if (any_capture) {
            // Asked before `is_bindable`, so a reserved key gets the message that names its use.
            // After either warning `rebinding` is untouched and the capture waits for another key.
            const char* reserved = captured ? reserved_text(*captured) : nullptr;
            if (reserved != nullptr) {
                out.toasts.push_back(warning(fmt::format("{} {}", config::key_label(*captured).value_or("?"), reserved)));
            } else if (!captured || !is_bindable(*captured)) {
                out.toasts.push_back(warning("That key cannot be bound"));
            } else {
                // `rebinding` is the index of the control, so it may be cleared only after this
                // call. The page is Controls here, so the save at the end of the function happens
                // in this same frame.
                set_binding(env.config->controls, menu.rebinding, *captured);
                menu.rebinding = 255;
                menu.dirty = true;
                out.config_changed = true;
                sound(1);
            }
        }
    } else if (f.key_just(KeyCode::Escape) || f.key_just(KeyCode::KeyP) || f.pad_just(GamepadButton::Start)) {
        // 6.1 Open or close.
        menu.open = !menu.open;
        menu.page = Page::Main;
        menu.selected = 0;
        menu.scroll = 0.0f;
        menu.clicked.reset();
        menu.rebinding = 255;
        preview();
        // During a race the sounds are neither paused nor resumed by the menu.
        if (env.audio != nullptr && !env.lobby.racing) {
            if (menu.open) {
                env.audio->stop_sound(1);
                env.audio->pause_all();
            } else {
                env.audio->resume_sounds();
            }
        }
        sound(1);
    } else if (menu.open) {
        const Page page_at_start = menu.page;
        // Built once, before anything changes, so the row numbers used below all refer to the same
        // list even if the page changes on the way.
        const PageView view = build_page(env.lobby, menu.page, menu.rebinding, *env.lobbies, *env.config);
        const auto n = static_cast<std::uint32_t>(view.rows.size());
        const bool activate_key = f.key_just(KeyCode::Enter) || f.key_just(KeyCode::NumpadEnter) ||
                                  f.key_just(KeyCode::Space) || f.pad_just(GamepadButton::South);
        // Taking the click also empties it, so one click is carried out once.
        const auto take_clicked = [&] { return std::exchange(menu.clicked, std::nullopt); };
        std::optional<std::uint32_t> activated;
        if (menu.page == Page::About && menu.about) {
            // 6.5 The licence list: whole lines now, fractions carried to the next frame.
            auto& a = *menu.about;
            std::int64_t l = about_lines;
            l = saturate(l + PAGE_LINES * (std::int64_t{f.pad_just(GamepadButton::RightTrigger)} -
                                           std::int64_t{f.pad_just(GamepadButton::LeftTrigger)}));
            if (stick_down || f.pad_just(GamepadButton::DPadDown)) l = saturate(l + 1);
            if (stick_up || f.pad_just(GamepadButton::DPadUp)) l = saturate(l - 1);
            // Up is positive on the stick and down is positive in the list, hence `- y`. The sign
            // keeps the speed the same when D-pad and stick are held together.
            const std::int32_t h =
                sign(std::int32_t{f.pad_held(GamepadButton::DPadDown)} - std::int32_t{f.pad_held(GamepadButton::DPadUp)} - y);
            // Holding moves 30 lines a second on top of the single steps. At 60 frames a second
            // that is 0.5 a frame: the first moves nothing and carries 0.5, the second reaches 1.0
            // and moves one line. Truncation goes towards zero, so the carry works alike in both
            // directions.
            const double m = static_cast<double>(l) + h * 30.0 * in.frame_secs + a.select_carry;
            const double mw = std::trunc(m);
            a.select_carry = static_cast<float>(m - mw);
            a.move_selection(static_cast<std::int64_t>(mw));
            const double m2 = static_cast<double>(wheel_lines) + a.scroll_carry;
            const double m2w = std::trunc(m2);
            a.scroll_carry = static_cast<float>(m2 - m2w);
            a.scroll(static_cast<std::int64_t>(m2w));
            if (activate_key) {
                a.toggle();
                sound(1);
            }
            // The activation keys open and close sections on this page, so its row can be
            // activated only by a click.
            activated = take_clicked();
        } else {
            // 6.6 The rows.
            if (n > 0 && (f.key_just(KeyCode::ArrowUp) || f.key_just(KeyCode::KeyW) ||
                          f.pad_just(GamepadButton::DPadUp) || stick_up)) {
                // Adding `n` first keeps the sum from dropping below zero: with 6 rows, row 0
                // gives (0 + 6 - 1) % 6 = 5, the last one.
                menu.selected = (menu.selected + n - 1) % n;
                menu.moved = true;
                sound(0);
            }
            if (n > 0 && (f.key_just(KeyCode::ArrowDown) || f.key_just(KeyCode::KeyS) ||
                          f.pad_just(GamepadButton::DPadDown) || stick_down)) {
                menu.selected = (menu.selected + 1) % n;
                menu.moved = true;
                sound(0);
            }
            menu.scroll += wheel_px;
            if (activate_key && menu.page != Page::About)
                activated = menu.selected;
            else
                activated = take_clicked();
        }
        // 6.7 The row to carry out, as it was before back.
        std::optional<MenuRow> chosen;
        // The index can lie beyond the rows, for example after a lobby list has shrunk, and is
        // then ignored. The row is copied because Back may change the page before it is carried
        // out.
        if (activated && *activated < n) {
            chosen = view.rows[*activated];
            if (chosen->kind != RowKind::Volume) sound(1);
        }
        // 6.8 A held volume.
        if (menu.selected < n && view.rows[menu.selected].kind == RowKind::Volume) {
            const std::uint8_t slider = view.rows[menu.selected].number;
            const std::uint8_t before = volume(*env.config, slider);
            // Stick, keys and D-pad are added and cut to one direction, so two together are no
            // faster and opposite ones cancel out.
            const std::int32_t d = sign(x + menu.held_key + std::int32_t{f.pad_held(GamepadButton::DPadRight)} -
                                        std::int32_t{f.pad_held(GamepadButton::DPadLeft)});
            // Called for direction 0 as well, since that is what clears the carried fraction.
            step_volume(menu, *env.config, slider, d, in.frame_secs);
            if (volume(*env.config, slider) != before) out.config_changed = true;
        }
        // 6.9 Back.
        if (f.key_just(KeyCode::Backspace) || f.pad_just(GamepadButton::North)) {
            sound(2);
            const Page before = menu.page;
            if (menu.page == Page::Controls)
                menu.page = Page::Options;
            else if (menu.page == Page::Main)
                menu.open = false;
            else
                menu.page = Page::Main;
            // Closing from the main page leaves the selection alone; opening the menu resets it
            // anyway.
            if (menu.page != before) menu.selected = 0;
        }
        // 6.10 Carry out.
        if (chosen) {
            const auto go = [&](Page p) {
                menu.page = p;
                menu.selected = 0;
            };
            switch (chosen->kind) {
            case RowKind::Resume: menu.open = false; break;
            case RowKind::Restart:
                menu.open = false;
                menu.restart_requested = true;
                break;
            case RowKind::LeaveLobby:
                menu.open = false;
                out.actions.emplace_back(command::CloseLobby{});
                break;
            case RowKind::PublicLobbies:
                go(Page::PublicLobbies);
                env.lobbies->start();
                break;
            case RowKind::Options: go(Page::Options); break;
            case RowKind::About:
                go(Page::About);
                // Built on the first visit only, so the list keeps its state when the player
                // returns to the page.
                if (!menu.about) menu.about = about_accordion();
                break;
            case RowKind::Quit: out.exit = true; break;
            case RowKind::Volume: break;
            case RowKind::Controls: go(Page::Controls); break;
            // The capture branch was already passed this frame, so the Enter or click that chose
            // the row is not itself taken as the new key.
            case RowKind::Binding: menu.rebinding = chosen->number; break;
            case RowKind::Reset:
                env.config->controls = config::default_controls();
                menu.dirty = true;
                out.config_changed = true;
                break;
            case RowKind::Lobby:
                // The row carries only an index, so the list is fetched again and the index
                // checked before a host is read from it.
                if (const auto* listed = std::get_if<public_lobbies::Listed>(&env.lobbies->state);
                    listed != nullptr && chosen->lobby < std::min(MAX_LOBBY_ROWS, listed->lobbies.size())) {
                    out.actions.emplace_back(command::JoinLobby{net::PeerAddr{listed->lobbies[chosen->lobby].host, {}}});
                    menu.open = false;
                }
                break;
            case RowKind::Refresh: env.lobbies->start(); break;
            case RowKind::Back: go(menu.page == Page::Controls ? Page::Options : Page::Main); break;
            case RowKind::Text: break;
            }
        }
        // 6.11, 6.12
        if (menu.page != page_at_start) menu.scroll = 0.0f;
        preview();
        // The menu was open when this branch began, so this runs once for each way of closing it
        // from a row or with Back.
        if (env.audio != nullptr && !env.lobby.racing && !menu.open) env.audio->resume_sounds();
    }

    // 7. Save once the player is no longer adjusting volumes; the keyboard is the menu's meanwhile.
    if (menu.dirty && !(menu.open && menu.page == Page::Options)) {
        // Cleared before the attempt, so a failed save shows one toast and is not tried again each
        // frame.
        menu.dirty = false;
        menu.held_key = 0;
        if (env.save) {
            if (auto saved = env.save(*env.config); !saved) out.toasts.push_back(warning(saved.error()));
        }
    }
    out.hide_keyboard = open_at_start || menu.open;
}

}  // namespace client::pause
