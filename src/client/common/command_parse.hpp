#pragma once
// The console's command parser: the text of one typed command (everything after its "/") becomes
// one Action or one error text for the player. It is total: any byte string gives an Action or a
// non-empty error, never an exception. Bytes that are not UTF-8 read as U+FFFD.
//
// Caps: a text longer than MAX_COMMAND_BYTES is refused before anything is copied out of it; every
// list the parser builds is bounded by the text's length, and a cup keeps at most MAX_CUP_TRACKS
// ids (more are counted, not stored).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "client/common/command.hpp"
#include "util/result.hpp"

namespace client::command {

// The longest line the command line holds, and so the longest text parsed.
inline constexpr std::size_t MAX_COMMAND_BYTES = 16 * 1024;
inline constexpr std::size_t MAX_CUP_TRACKS = 32;
inline constexpr std::size_t MAX_CUP_NAME_CHARS = 24;
inline constexpr std::uint8_t MAX_CUP_LAPS = 20;
inline constexpr std::size_t MAX_NICKNAME_CHARS = 12;

// The three lookups the parser needs of the rest of the program. The program's own reads the track
// catalogue and the network service's address and name rules; tests give fakes.
class Lookups {
public:
    virtual ~Lookups() = default;
    virtual util::Result<TrackId> track(std::string_view text) const = 0;
    virtual util::Result<net::PeerAddr> peer(std::string_view text) const = 0;
    virtual util::Result<std::string> lobby_name(std::string_view text) const = 0;
};

// The lookups of the running program (maps::parse_track, net::PeerAddr::parse, net::names::lobby_name).
const Lookups& program_lookups();

util::Result<Action> parse(std::string_view text, const Lookups& lookups = program_lookups());

// ---- The frame, shared with the command line ----

// Unicode White_Space.
bool is_space(char32_t c);
// The character at byte `pos` and its length; a byte that starts no valid sequence is U+FFFD of
// length 1. `pos` must be below text.size().
std::pair<char32_t, std::size_t> char_at(std::string_view text, std::size_t pos);
// The start of the character that ends at `pos` (`pos` > 0).
std::size_t char_before(std::string_view text, std::size_t pos);
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
// The number of characters.
std::size_t char_count(std::string_view text);

struct Split {
    std::string_view word;
    std::string_view rest;
};
// Trims the text; the word runs to the first white space, the rest is what follows that one
// character, trimmed ("  lobby   join  abc " gives "lobby" and "join  abc").
Split split_word(std::string_view text);

// Decimal digits with an optional leading "+"; leading zeros allowed; overflow is invalid.
template <class T>
std::optional<T> parse_unsigned(std::string_view text);
// A duration in milliseconds ("120", "120ms"), or seconds ("0.12s"), from 0 to `max_ms`.
std::optional<Duration> parse_duration(std::string_view text, double max_ms);
// 1 to 24 characters, each a letter or digit of any script, "-" or "_".
bool is_cup_name(std::string_view text);

// ---- Text helpers of the command line's /cup support ----

// The rest after `prefix` when the line is the bare command or continues with white space.
std::optional<std::string_view> strip_command(std::string_view line, std::string_view prefix);
// In "/cup create NAME TRACKS", the track being typed: the text after the last "," behind the
// name (all of it without a ","), leading white space removed.
std::optional<std::string_view> cup_track_being_typed(std::string_view line);
// What accepting `word` inserts after `typed`: the word after white space or ",", else " " + word.
std::string completion_text(std::string_view typed, std::string_view word);

// The debug level options and the fx on/off word, shared with completion's tree.
util::Result<Action> parse_debug_level(std::string_view args);
util::Result<bool> fx_on_off(std::string_view value);

// ASCII letters folded, every other byte exact.
bool equal_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

}  // namespace client::command
