#pragma once
// The command line under the console: the editing of the line being typed (its state is in
// common), its history, and what Enter makes of it. The keys are applied by `apply_key` (pure, so
// that key scripts test it); the systems around it are in plugin.cpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/common/command.hpp"
#include "client/common/command_line.hpp"
#include "client/common/command_parse.hpp"
#include "engine/input/messages.hpp"

namespace client::console {
struct Console;
}

namespace client::command {

// ---- Editing ----
std::size_t next_char(const CommandLine& line);
std::size_t prev_char(const CommandLine& line);
std::size_t word_start(const CommandLine& line);
std::size_t word_end(const CommandLine& line);
void delete_range(CommandLine& line, std::size_t from, std::size_t to);
void delete_back(CommandLine& line);
// Inserts at the cursor; the text is first made valid UTF-8 without control characters and cut to
// what the line still has room for.
void insert_text(CommandLine& line, std::string_view text);
// Valid UTF-8 (bad bytes as U+FFFD) without U+0000-U+001F and U+007F-U+009F.
std::string clean_inserted(std::string_view text);

// Browsing the history with Up (back) and Down (forward).
void history_up(CommandLine& line);
void history_down(CommandLine& line);
// Escape: closes and empties the line; the history stays.
void close_line(CommandLine& line);

// What a submission made of the line: nothing (an empty line), an Action, or an error line.
struct Submission {
    std::optional<Action> action;
    std::optional<std::string> error;
};
// Takes the line out, keeps it in the history and parses it ("/..." ) or makes it chat.
Submission submit(CommandLine& line, const Lookups& lookups);

// ---- Keys ----

struct Modifiers {
    bool control = false, alt = false, super = false;
};
// The operating system's clipboard, as text.
using Clipboard = std::function<util::Result<std::string>()>;

// Updates the modifier flags from one key message.
void track_modifiers(Modifiers& mods, const engine::input::KeyboardInput& key);
// Applies one pressed key to the open line. `console` takes Page Up and Page Down; `now` is the
// real-time clock in seconds.
void apply_key(CommandLine& line, const Modifiers& mods, const engine::input::KeyboardInput& key,
               const Clipboard& clipboard, console::Console& console, float now, const Lookups& lookups);

}  // namespace client::command
