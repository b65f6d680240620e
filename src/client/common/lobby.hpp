#pragma once
// This player's side of online play: the network thread's handle, what this player is in the
// lobby, the players as last announced, the host's set-up race or cup and countdown, the race in
// progress, the bot setting, the chat limiter and the peers' ping tables. Everything here lives on
// the main thread; phases follow from the fields (no handle = no lobby, `guest` clear = host).
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/common/command.hpp"
#include "client/common/race.hpp"
#include "net/thread.hpp"

namespace client::lobby {

// 80 easy, 160 medium, 240 hard; up to 7 bots; retail = the game's own bots, else brain bots.
struct BotSettings {
    std::uint16_t level = 0;
    std::uint8_t count = 0;
    bool retail = false;
    bool operator==(const BotSettings&) const = default;
};

// The 32 bits the network thread carries: bits 0-15 the count, 16-23 the level, 24-31 1 when the
// brain drives the bots. The level travels in 8 bits, which holds every level the game offers.
std::uint32_t pack(const BotSettings& b);
BotSettings unpack_bots(std::uint32_t bits);

struct Countdown {
    enum Phase : std::uint8_t { Start = 0, Restart = 1, None = 2 };
    std::uint8_t phase = None;
    std::uint8_t laps = 0;
    std::uint32_t track = 0;
    std::uint64_t map_hash = 0;  // a restart's: the race in progress
    std::uint32_t seconds = 0;   // 5 before a start or restart, 10 between the races of a cup
    float started = 0.0f;        // the game clock's elapsed seconds when it began
    bool idle() const { return phase == None; }
};

struct RosterEntry {
    std::string key;  // short-key text
    std::string name;
    std::string nickname;
    net::PeerId peer;
    bool you = false;
    std::uint8_t character = 0;
    bool operator==(const RosterEntry&) const = default;
};

// A racer across the races of a cup: a player, or a bot by its character (bots with one
// character share one total).
struct RacerKey {
    std::variant<net::PeerId, std::uint8_t> v;
    static RacerKey player(const net::PeerId& p) { return {p}; }
    static RacerKey bot(std::uint8_t character) { return {character}; }
    auto operator<=>(const RacerKey&) const = default;
    bool operator==(const RacerKey&) const = default;
};

// A racer of a lobby race by display name and identity.
struct RacerEntry {
    std::string name;
    RacerKey key;
    bool operator==(const RacerEntry&) const = default;
};

struct RaceSetup {
    std::vector<std::uint32_t> tracks;
    std::vector<std::uint8_t> brain_characters;
    RetailBots retail;
    std::vector<std::pair<RacerKey, std::int32_t>> points;
    std::optional<std::string> name;
    std::map<RacerKey, std::string> names;
    std::size_t index = 0;
    bool cup = false;
    std::uint8_t laps = 3;
};

// After a change of host the new host lists a player only once its Hello has reached it, and its
// first rosters can lack players who are on their way: those listed before are held as away, and
// only those not back when the wait ends (at `until`) are told as leaving.
struct Regroup {
    std::chrono::nanoseconds until{};
    std::vector<RosterEntry> away;
};
inline constexpr std::chrono::seconds REGROUP_WAIT{15};

struct Lobby {
    std::optional<net::NetHandle> net;
    std::vector<RosterEntry> roster;
    std::vector<std::pair<std::string, std::string>> watchers;  // (display name, short-key text)
    std::optional<std::string> public_name;                      // while the lobby directory lists it
    std::optional<RaceSetup> pending;
    std::optional<LobbyRace> race;
    std::optional<std::uint32_t> track_requested;
    std::optional<std::uint32_t> next_track;
    // The loading screen asked for before the race's track is shown: the race's track, set when a
    // race record arrives, cleared when the race is stopped and taken by scene control.
    std::optional<std::uint32_t> to_load;
    std::chrono::steady_clock::time_point chat_last = std::chrono::steady_clock::now();
    float chat_capacity = 5.0f;
    float chat_rate = 0.5f;
    float chat_tokens = 5.0f;
    Countdown countdown;
    std::map<net::PeerId, std::string> known_names;
    std::map<std::string, std::chrono::nanoseconds> ping_last;
    std::map<std::string, std::chrono::nanoseconds> ping_smoothed;
    std::map<std::string, bool> route;  // true: through a relay
    BotSettings lobby_bots;
    BotSettings bots{160, 0, false};
    std::optional<BotSettings> bots_sent;
    bool guest = false;
    bool watching = false;
    bool has_roster = false;
    std::optional<Regroup> regroup;  // while the lobby regroups around a new host
    bool lobby_cup = false;
    std::uint8_t cup_flag_sent = 0;

    bool host() const { return net.has_value() && !guest; }
    // Pushes a notice to the lobby; nothing without a network thread.
    void notice(std::string text) const;
    // The starting value again, keeping only the player's bot setting; drops the network thread.
    void reset();
};

// Whether the lobby (when there is one) holds a race.
inline bool in_race(const Lobby* lobby) { return lobby != nullptr && lobby->race.has_value(); }

namespace commands {

// None when the command may run now, else the words it is refused with.
std::optional<std::string_view> refusal(const command::Action& action, const Lobby& lobby);

}  // namespace commands

}  // namespace client::lobby
