/*
 * Builds the title and rows of each menu page and makes the changes to volumes and key bindings
 * that those rows stand for. `build_page` keeps no state: it derives the rows from the lobby, the
 * listing and the settings it is given. A row's `kind` tells `menu_step` what to do, and its
 * `number` or `lobby` says to which slider, control or listed lobby. Those numbers are indexes
 * shared with `volume`, `set_binding` and the listing, so the order of rows and tables must stay
 * in step.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "client/menus/notices.hpp"
#include "client/menus/pause/menu.hpp"
#include "client/menus/public_lobbies.hpp"

namespace client::pause {

namespace {

MenuRow row(std::string label, RowKind kind, std::uint8_t number = 0) {
    return MenuRow{std::move(label), std::nullopt, kind, number, 0};
}

std::string binding_text(const std::vector<engine::KeyCode>& keys) {
    if (keys.empty()) return "---";
    std::string out;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += " / ";
        out += config::key_label(keys[i]).value_or("?");
    }
    return out;
}

// A different version takes precedence over a running race, so only one suffix is shown. A racing
// lobby of the same version reads like "Name  3/8  racing".
std::string lobby_label(const public_lobbies::PublicLobby& l) {
    const char* suffix = !l.same_version ? "  other version" : l.racing ? "  racing" : "";
    return fmt::format("{}  {}/{}{}", accordion::take_chars(l.name, LOBBY_NAME_CHARS), l.players, l.max_players,
                       suffix);
}

// Any state other than failed or listed shows as still looking. Back is added last in every state,
// so the page can be left while a request is running.
void lobby_rows(const public_lobbies::PublicLobbies& lobbies, std::vector<MenuRow>& rows) {
    using namespace public_lobbies;
    if (std::holds_alternative<Failed>(lobbies.state)) {
        rows.push_back(row("Could not reach the realm", RowKind::Text));
        rows.push_back(row("Try again", RowKind::Refresh));
    } else if (const auto* listed = std::get_if<Listed>(&lobbies.state)) {
        const auto& list = listed->lobbies;
        if (list.empty()) rows.push_back(row("No public lobbies", RowKind::Text));
        for (std::size_t i = 0; i < std::min(list.size(), MAX_LOBBY_ROWS); ++i) {
            MenuRow r = row(lobby_label(list[i]), RowKind::Lobby);
            // The position in the full listing, which `menu_step` uses to find the host. Rows are
            // capped at `MAX_LOBBY_ROWS`: 12 lobbies give 8 rows and "and 4 more".
            r.lobby = static_cast<std::uint32_t>(i);
            rows.push_back(std::move(r));
        }
        if (list.size() > MAX_LOBBY_ROWS)
            rows.push_back(row(fmt::format("and {} more", list.size() - MAX_LOBBY_ROWS), RowKind::Text));
        rows.push_back(row("Refresh", RowKind::Refresh));
    } else {
        rows.push_back(row("Looking...", RowKind::Text));
    }
    rows.push_back(row("Back", RowKind::Back));
}

}  // namespace

// The numbers 0 to 2 are the slider indexes that `volume` understands.
std::vector<MenuRow> sound_rows() {
    return {row("FX", RowKind::Volume, 0), row("Music", RowKind::Volume, 1), row("Voice", RowKind::Volume, 2),
            row("Controls", RowKind::Controls), row("Back", RowKind::Back)};
}

PageView build_page(const LobbyView& lobby, Page page, std::uint8_t rebinding,
                    const public_lobbies::PublicLobbies& lobbies, const config::Config& config) {
    PageView view;
    switch (page) {
    case Page::Main:
        view.title = lobby.racing ? "Menu" : "Paused";
        view.rows.push_back(row("Resume", RowKind::Resume));
        // Leaving this row out moves the ones below it up, so a row must be recognised by its kind
        // and not by its position.
        if (!lobby.racing) view.rows.push_back(row("Restart", RowKind::Restart));
        view.rows.push_back(lobby.in_lobby ? row("Leave lobby", RowKind::LeaveLobby)
                                           : row("Public lobbies", RowKind::PublicLobbies));
        view.rows.push_back(row("Options", RowKind::Options));
        view.rows.push_back(row("About", RowKind::About));
        view.rows.push_back(row("Quit", RowKind::Quit));
        break;
    case Page::PublicLobbies:
        view.title = "Public lobbies";
        lobby_rows(lobbies, view.rows);
        break;
    case Page::Options:
        view.title = "Options";
        view.rows = sound_rows();
        break;
    case Page::Controls:
        view.title = "Controls";
        for (std::size_t c = 0; c < config::CONTROL_COUNT; ++c) {
            MenuRow r = row(std::string(CONTROL_LABELS[c]), RowKind::Binding, static_cast<std::uint8_t>(c));
            // The value 255 for no capture can never equal a control index, so every row then
            // shows its keys.
            r.value = rebinding == c ? std::string("Press a key") : binding_text(config.controls.keys[c]);
            view.rows.push_back(std::move(r));
        }
        view.rows.push_back(row("Reset", RowKind::Reset));
        view.rows.push_back(row("Back", RowKind::Back));
        break;
    case Page::About:
        view.title = "About";
        // The licence texts are not rows; they come from the accordion kept in the menu state.
        view.rows.push_back(row("Back", RowKind::Back));
        break;
    }
    return view;
}

// Returns a reference into the settings, so callers can write through it. Any number above 1 means
// the voice volume.
std::uint8_t& volume(config::Config& config, std::uint8_t slider) {
    switch (slider) {
    case 0: return config.volume_fx;
    case 1: return config.volume_music;
    default: return config.volume_voice;
    }
}

void step_volume(PauseMenu& menu, config::Config& config, std::uint8_t slider, std::int32_t direction,
                 float frame_secs) {
    if (direction == 0) {
        // Letting go drops the fraction, so the next press does not start with a part of a step
        // left over.
        menu.volume_carry = 0.0f;
        return;
    }
    // 800/17 steps a second: the whole range in 2.125 s at any frame rate.
    const float x = static_cast<float>(direction) * 47.058826f * frame_secs + menu.volume_carry;
    // At 60 frames a second a held direction adds about 0.784 a frame. The first frame changes
    // nothing, the second reaches 1.569, moves the volume by 1 and carries 0.569.
    const float w = std::trunc(x);
    menu.volume_carry = x - w;
    if (w == 0.0f) return;
    std::uint8_t& v = volume(config, slider);
    // Clamped as a float before the cast: going down from 0 would otherwise leave the range of the
    // unsigned byte.
    const auto next = static_cast<std::uint8_t>(std::clamp(static_cast<float>(v) + w, 0.0f, 100.0f));
    // Pushing against either end changes nothing and so does not ask for a save.
    if (next != v) {
        v = next;
        menu.dirty = true;
    }
}

engine::Image ramp_image() {
    // Four bytes a pixel, all zero to begin with, so whatever lies above the stairs stays
    // transparent.
    std::vector<std::uint8_t> px(std::size_t{RAMP_WIDTH} * RAMP_HEIGHT * 4, 0);
    const auto channel = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
    for (std::uint32_t i = 0; i < RAMP_WIDTH; ++i) {
        const double f = static_cast<double>(i) / (RAMP_WIDTH - 1);
        // Gives 0 to 9, and each column is filled `h` + 1 pixels high from the bottom. Column 80
        // has `f` = 0.503 and `h` = 5, so it covers `y` 4 to 9. The 9.0 is `RAMP_HEIGHT` - 1; with
        // a smaller height the unsigned start of the loop below would wrap around.
        const auto h = static_cast<std::uint32_t>(std::round(9.0 * f));
        const std::uint8_t c[4] = {channel(128.0 * f), channel(128.0 * f), channel(32.0 + 223.0 * f), 255};
        for (std::uint32_t y = RAMP_HEIGHT - 1 - h; y < RAMP_HEIGHT; ++y)
            std::copy(c, c + 4, px.begin() + static_cast<std::ptrdiff_t>((y * RAMP_WIDTH + i) * 4));
    }
    auto image = engine::Image::rgba(RAMP_WIDTH, RAMP_HEIGHT, std::move(px), engine::Sampler::nearest());
    return std::move(*image);
}

bool is_bindable(engine::KeyCode key) { return config::is_bindable(key); }

void set_binding(config::Controls& controls, std::size_t control, engine::KeyCode key) {
    // The former keys are saved in the same step, as they may be handed to the control that loses
    // `key`. Say Item has X and Hop has only Space: giving Space to Item leaves Item with Space
    // and Hop with X. Had Hop also had Z, it would simply keep Z.
    std::vector<engine::KeyCode> old = std::exchange(controls.keys[control], {key});
    for (std::size_t c = 0; c < config::CONTROL_COUNT; ++c) {
        if (c == control) continue;
        auto& keys = controls.keys[c];
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
        std::erase(keys, key);
        // `key` itself is skipped when the old keys are passed on, or the other control would get
        // back what was just taken from it. If there were no old keys, it stays empty and shows as
        // "---".
        if (keys.empty() && !old.empty())
            for (engine::KeyCode k : old)
                if (k != key) keys.push_back(k);
    }
}

accordion::Accordion about_accordion() {
    accordion::Accordion a;
    for (const auto& n : notices::list()) a.sections.push_back(accordion::AccordionSection{n.name, n.licence, n.text, {}});
    return a;
}

}  // namespace client::pause
