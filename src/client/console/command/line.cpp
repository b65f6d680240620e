/*
 * Turns key presses into changes of a CommandLine, and the finished text into an Action or an
 * error. A pressed key goes through apply_key, which moves the cursor, edits the text, or hands
 * Enter, Tab and the arrows to the completion functions. Enter only sets `submitted`; the caller
 * acts on that flag by calling submit, which empties the line and files its text in the history.
 * The cursor is a byte offset that has to stay on a UTF-8 character boundary, so steps are
 * measured in whole characters.
 */
#include "client/console/command/line.hpp"

#include "client/console/command/complete.hpp"
#include "client/common/console.hpp"
#include "client/console/suggest.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace client::command {

namespace {

using engine::KeyCode;
using engine::input::NamedKey;

// Detaches the line from the history entry it was loaded from: with history_pos empty, the next Up
// stashes the edited text and starts again at the newest entry.
void edited(CommandLine& line) {
    line.history_pos.reset();
    line.selection = 0;
    line.navigating = false;
}

bool is_control_char(char32_t c) { return c <= 0x1f || (c >= 0x7f && c <= 0x9f); }

// Copies the entry, so later edits to the line leave the history as it was. `k` must be below
// history.size(); the callers check that.
void load_entry(CommandLine& line, std::size_t k) {
    line.text = line.history[k];
    line.cursor = line.text.size();
    line.history_pos = k;
    line.selection = 0;
    line.navigating = false;
}

// The space typed after a cup's track list: the list's trailing commas give way to it.
bool cup_laps_space(CommandLine& line) {
    // An entry being browsed in the history is left alone, so a space typed there is an ordinary
    // one.
    if (line.history_pos || line.cursor != line.text.size() || line.text.empty() || line.text.back() != ',') return false;
    const auto typed = cup_track_being_typed(line.text);
    if (!typed || !typed->empty()) return false;
    while (!line.text.empty() && line.text.back() == ',') line.text.pop_back();
    // A line ending in `a,b,,` has been cut to `a,b` by now and becomes `a,b ` here.
    line.text += ' ';
    line.cursor = line.text.size();
    line.selection = 0;
    line.navigating = false;
    return true;
}

bool is_letter(const engine::input::KeyboardInput& key, KeyCode code) { return key.key && *key.key == code; }

// The first case that applies wins. Submitting means setting the flag after the ghost has been
// accepted, so the text sent includes the completion that was on screen.
void submit_key(CommandLine& line, const Lookups& lookups) {
    if (add_cup_track(line, " ")) return;
    // Enter first fills in the offered name and leaves the line open; it takes another Enter, with
    // no ghost left to accept, to reach the cases below.
    if (strip_command(line.text, "/cup delete") && accept_ghost(line)) return;
    if (has_value_ghost(line)) {
        accept_ghost(line);
        line.submitted = true;
        return;
    }
    const auto words = suggest::word_offers(line);
    if (!words || words->offers.empty()) {
        accept_ghost(line);
        line.submitted = true;
        return;
    }
    // A command that already parses is sent although the list still offers words, unless Up or
    // Down moved the selection: then the highlighted word is what Enter means.
    if (!line.navigating && !line.text.empty() && line.text.front() == '/' &&
        parse(std::string_view(line.text).substr(1), lookups)) {
        accept_ghost(line);
        line.submitted = true;
        return;
    }
    if (suggest::accept_word(line)) {
        accept_ghost(line);
        line.submitted = true;
    }
}

// Makes the track after the added one the current value, so repeated Tabs walk through the table.
// With 3 tracks, index 2 wraps to (2 + 1) % 3 = 0. `index` comes from add_cup_track, so the table
// has a row and n is not 0.
void tab_cup_track(CommandLine& line, std::size_t index) {
    const std::size_t n = line.tracks.size();
    line.current[static_cast<std::size_t>(ValueKind::Track)] = line.tracks[(index + 1) % n].name;
}

// The arrows go to the generated lobby name, then the offered value, then the word list; the
// history gets them only when none of these takes the key.
void up_down(CommandLine& line, bool down) {
    if (lobby_name_ghost(line)) {
        // Going up adds LOBBY_NAMES - 1 instead of subtracting 1, which keeps the sum from
        // dropping below zero: with 399 names, 0 becomes 398 and 5 becomes 403 % 399 = 4.
        line.name_index = down ? (line.name_index + 1) % LOBBY_NAMES : (line.name_index + LOBBY_NAMES - 1) % LOBBY_NAMES;
        return;
    }
    if (cycle_value(line, down)) return;
    if (const auto words = suggest::word_offers(line); words && !words->offers.empty()) {
        const std::size_t n = words->offers.size();
        // The list may have become shorter than the stored selection, so it is held to the last
        // row first: with 4 rows, 6 counts as 3 and Down then wraps to 0.
        const std::size_t s = std::min(line.selection, n - 1);
        line.selection = down ? (s + 1) % n : (s + n - 1) % n;
        line.navigating = true;
        return;
    }
    if (down) {
        history_down(line);
    } else {
        history_up(line);
    }
}

}  // namespace

std::size_t next_char(const CommandLine& line) {
    if (line.cursor >= line.text.size()) return line.text.size();
    return line.cursor + char_at(line.text, line.cursor).second;
}

std::size_t prev_char(const CommandLine& line) { return line.cursor == 0 ? 0 : char_before(line.text, line.cursor); }

// Skips the spaces before the cursor, then the word before them. In `ab cd ` with the cursor at 6
// it passes the space to 5 and stops at 3.
std::size_t word_start(const CommandLine& line) {
    const std::string_view t = line.text;
    std::size_t pos = line.cursor;
    while (pos > 0 && is_space(char_at(t, char_before(t, pos)).first)) pos = char_before(t, pos);
    while (pos > 0 && !is_space(char_at(t, char_before(t, pos)).first)) pos = char_before(t, pos);
    return pos;
}

std::size_t word_end(const CommandLine& line) {
    const std::string_view t = line.text;
    std::size_t pos = line.cursor;
    while (pos < t.size() && is_space(char_at(t, pos).first)) pos += char_at(t, pos).second;
    while (pos < t.size() && !is_space(char_at(t, pos).first)) pos += char_at(t, pos).second;
    return pos;
}

// Takes the bounds in either order and cuts them to the text, so a span past the end removes only
// what exists. Both bounds must lie on character boundaries, or the erase would split a character.
void delete_range(CommandLine& line, std::size_t from, std::size_t to) {
    if (from > to) std::swap(from, to);
    to = std::min(to, line.text.size());
    from = std::min(from, to);
    line.text.erase(from, to - from);
    line.cursor = from;
    edited(line);
}

// At the start there is nothing to remove, but history browsing and the list selection are still
// reset.
void delete_back(CommandLine& line) {
    if (line.cursor == 0) {
        edited(line);
        return;
    }
    delete_range(line, prev_char(line), line.cursor);
}

std::string clean_inserted(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [c, len] = char_at(text, pos);
        if (!is_control_char(c)) util::append_utf8(out, c);
        // `len` counts bytes of the input, which can differ from the bytes appended when a bad
        // byte is replaced.
        pos += len;
    }
    return out;
}

void insert_text(CommandLine& line, std::string_view text) {
    std::string clean = clean_inserted(text);
    if (clean == " " && cup_laps_space(line)) {
        edited(line);
        return;
    }
    // Cut to the room left, at a character boundary.
    const std::size_t room = line.text.size() < MAX_LINE_BYTES ? MAX_LINE_BYTES - line.text.size() : 0;
    // Steps back over continuation bytes. With room for 1 byte and the two-byte `é`, clean[1] is
    // such a byte, so the cut moves to 0 and nothing is inserted.
    if (clean.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<std::uint8_t>(clean[cut]) & 0xc0u) == 0x80u) --cut;
        clean.resize(cut);
    }
    line.text.insert(line.cursor, clean);
    line.cursor += clean.size();
    edited(line);
}

void history_up(CommandLine& line) {
    if (!line.history_pos) {
        if (line.history.empty()) return;
        // The unsent text waits in the stash until history_down goes past the newest entry.
        line.stash = std::move(line.text);
        line.text.clear();
        load_entry(line, line.history.size() - 1);
        return;
    }
    if (*line.history_pos == 0) return;
    load_entry(line, *line.history_pos - 1);
}

void history_down(CommandLine& line) {
    if (!line.history_pos) return;
    const std::size_t i = *line.history_pos;
    if (i + 1 < line.history.size()) {
        load_entry(line, i + 1);
        return;
    }
    // Past the newest entry lies the text that was being typed before browsing began.
    line.text = std::move(line.stash);
    line.stash.clear();
    line.cursor = line.text.size();
    line.history_pos.reset();
    line.selection = 0;
    line.navigating = false;
}

void close_line(CommandLine& line) {
    line.open = false;
    line.text.clear();
    line.cursor = 0;
    line.history_pos.reset();
    line.stash.clear();
    line.selection = 0;
    line.navigating = false;
}

Submission submit(CommandLine& line, const Lookups& lookups) {
    line.open = false;
    line.cursor = 0;
    std::string text = std::move(line.text);
    line.text.clear();
    // An empty line just closes: no history entry, no action and no error.
    if (text.empty()) return {};
    line.history_pos.reset();
    line.stash.clear();
    // Only the newest entry is compared: the same line twice in a row is kept once, while `a`,
    // `b`, `a` makes three entries. Filing comes before parsing, so a mistyped command can be
    // fetched back with Up and corrected.
    if (line.history.empty() || line.history.back() != text) {
        if (line.history.size() >= MAX_HISTORY) line.history.pop_front();
        line.history.push_back(text);
    }
    if (text.front() == '/') {
        auto parsed = parse(std::string_view(text).substr(1), lookups);
        if (!parsed) return {std::nullopt, std::move(parsed).error()};
        return {std::move(*parsed), std::nullopt};
    }
    return {Action{Say{std::move(text)}}, std::nullopt};
}

// Needs the releases as well as the presses, so it has to be called for keys that apply_key
// ignores.
void track_modifiers(Modifiers& mods, const engine::input::KeyboardInput& key) {
    switch (key.logical.named) {
        case NamedKey::Control: mods.control = key.pressed; break;
        case NamedKey::Alt: mods.alt = key.pressed; break;
        case NamedKey::Super: mods.super = key.pressed; break;
        default: break;
    }
}

void apply_key(CommandLine& line, const Modifiers& mods, const engine::input::KeyboardInput& key,
               const Clipboard& clipboard, console::Console& console, float now, const Lookups& lookups) {
    if (!key.pressed) return;
    const bool word_mod = mods.control || mods.alt;
    switch (key.logical.named) {
        case NamedKey::Enter: submit_key(line, lookups); return;
        case NamedKey::Tab:
            if (const auto i = add_cup_track(line, ",")) {
                tab_cup_track(line, *i);
                return;
            }
            if (!accept_ghost(line)) suggest::accept_word(line);
            return;
        case NamedKey::ArrowRight:
            // Only at the end of the text can Right accept a track; elsewhere it has a character
            // to move over.
            if (line.cursor == line.text.size()) {
                if (const auto i = add_cup_track(line, ",")) {
                    tab_cup_track(line, *i);
                    return;
                }
            }
            line.cursor = mods.super ? line.text.size() : word_mod ? word_end(line) : next_char(line);
            return;
        case NamedKey::ArrowLeft: line.cursor = mods.super ? 0 : word_mod ? word_start(line) : prev_char(line); return;
        case NamedKey::ArrowDown: up_down(line, true); return;
        case NamedKey::ArrowUp: up_down(line, false); return;
        case NamedKey::Home: line.cursor = 0; return;
        case NamedKey::End: line.cursor = line.text.size(); return;
        case NamedKey::PageUp: console::page(console, true, now); return;
        case NamedKey::PageDown: console::page(console, false, now); return;
        case NamedKey::Backspace:
            if (mods.alt) {
                delete_range(line, word_start(line), line.cursor);
            } else {
                delete_back(line);
            }
            return;
        case NamedKey::Delete: delete_range(line, line.cursor, next_char(line)); return;
        case NamedKey::Escape: close_line(line); return;
        default: break;
    }
    if ((mods.control || mods.super) && is_letter(key, KeyCode::KeyV)) {
        auto text = clipboard ? clipboard() : util::fail("no clipboard");
        if (!text) {
            util::log::get("client::command").error("could not read the clipboard: {}", text.error());
            return;
        }
        insert_text(line, *text);
        return;
    }
    // A combination without a case here falls out of the switch to the text insertion below, so a
    // character typed with Alt still reaches the line.
    if (word_mod && key.key) {
        const bool ctrl = mods.control;
        const bool alt_only = mods.alt && !mods.control;
        switch (*key.key) {
            case KeyCode::KeyA:
                if (ctrl) return void(line.cursor = 0);
                break;
            case KeyCode::KeyB:
                if (ctrl) return void(line.cursor = prev_char(line));
                if (alt_only) return void(line.cursor = word_start(line));
                break;
            case KeyCode::KeyD:
                if (ctrl) return delete_range(line, line.cursor, next_char(line));
                if (alt_only) return delete_range(line, line.cursor, word_end(line));
                break;
            case KeyCode::KeyE:
                if (ctrl) return void(line.cursor = line.text.size());
                break;
            case KeyCode::KeyF:
                if (ctrl) return void(line.cursor = next_char(line));
                if (alt_only) return void(line.cursor = word_end(line));
                break;
            case KeyCode::KeyH:
                if (ctrl) return delete_back(line);
                break;
            case KeyCode::KeyK:
                if (ctrl) return delete_range(line, line.cursor, line.text.size());
                break;
            case KeyCode::KeyU:
                if (ctrl) return delete_range(line, 0, line.cursor);
                break;
            case KeyCode::KeyW:
                if (ctrl) return delete_range(line, word_start(line), line.cursor);
                break;
            default: break;
        }
    }
    // With Super held, the key's text is dropped, so an unhandled shortcut does not type its
    // letter.
    if (mods.super || !key.text) return;
    insert_text(line, *key.text);
}

}  // namespace client::command
