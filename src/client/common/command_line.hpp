#pragma once
// The command line's state as a resource: the line being typed, its history and the lists it
// offers; others read whether it is open (keys typed into it drive nothing else).
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "client/common/command.hpp"
#include "client/common/command_parse.hpp"
#include "engine/ecs/system.hpp"

namespace client::command {

inline constexpr std::size_t MAX_HISTORY = 100;
// The line holds at most this many bytes (a longer paste is cut at a character boundary), so that
// history, lookups and the parser stay bounded.
inline constexpr std::size_t MAX_LINE_BYTES = MAX_COMMAND_BYTES;
inline constexpr std::uint32_t LOBBY_NAMES = 399;

enum class ValueKind : std::uint8_t { Racer, Player, Track, Cup };

struct PlayerRow {
    std::string nickname;
    std::uint8_t racer = 0;
};
struct TrackRow {
    std::string name;
    std::string key;
    TrackId id = 0;
};
struct CupRow {
    std::string name;
    std::string description;
    bool first_known = false;
    TrackId first = 0;
};

// Resource.
struct CommandLine {
    std::string text;
    std::size_t cursor = 0;  // byte offset, on a character boundary
    std::deque<std::string> history;  // oldest first
    std::optional<std::size_t> history_pos;
    std::string stash;
    std::array<std::string, 4> current;  // by ValueKind: the value offered now
    std::vector<PlayerRow> players;
    std::vector<TrackRow> tracks;
    std::vector<CupRow> cups;
    std::size_t selection = 0;
    std::uint32_t name_index = 0;
    bool open = false;
    bool submitted = false;
    bool navigating = false;
};

// The set of the command line's key editing (pre-update): what else reads the keys runs after it.
inline engine::SystemSet line_editing() { return engine::SystemSet("client::command::line_editing"); }

}  // namespace client::command
