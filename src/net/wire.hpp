#pragma once
// The lobby's messages (SessionMessage) and their byte form: a tag byte with the variant number,
// then the compact columns of that variant's fields in declaration order. No field names, no
// version and no length travel, so the variant numbers, field order and field types below are
// the protocol; changing any of them breaks every peer of another build.
//
// Ids inside messages stay raw bytes (`Id`): whether they name real peers is for the receiver to
// judge. A listing that the game sees too (RosterListing) holds a checked PeerId; a standings row's
// key is a player's id or a bot's key, which the game tells apart.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "net/peer.hpp"

namespace net {

// One player's input for one tick: the button word in bits 0-31, three analog bytes above it;
// bits 56-63 are never sent.
using Pad = std::uint64_t;

}  // namespace net

namespace net::wire {

using Id = PeerId::Bytes;

// What a decoder takes at most; honest peers stay well below. Every count is checked against
// these before anything is allocated for it.
struct Caps {
    static constexpr std::uint64_t pads = 120;           // per list of pads
    static constexpr std::uint64_t acks = 8;
    static constexpr std::uint64_t members = 1'024;      // members and member_flags of a RaceStart
    static constexpr std::uint64_t characters = 64;
    static constexpr std::uint64_t retail_characters = 8;
    static constexpr std::uint64_t roster = 1'024;       // players and watchers together
    static constexpr std::uint64_t standings_rows = 256; // per list
    static constexpr std::uint64_t text = 4'096;         // bytes of any one text
    static constexpr std::uint64_t reserved = 4'096;
    static constexpr std::uint64_t track = 33'554'432;   // bytes of a stored map file
};

struct RetailBots {
    std::vector<std::uint8_t> characters;
    std::uint16_t difficulty = 0;
    bool cup = false;
    bool operator==(const RetailBots&) const = default;
};

struct RosterListing {
    PeerId realm;
    std::string name;
    std::string track;
    bool operator==(const RosterListing&) const = default;
};

// `id`: a player's PeerId, or for a bot the byte 0xB0 31 times and then its character.
struct StandingsRow {
    Id id{};
    std::string name;
    std::uint32_t points = 0;
    bool operator==(const StandingsRow&) const = default;
};

struct NextRace {
    std::uint32_t seconds = 0;
    std::string track;
    bool operator==(const NextRace&) const = default;
};

struct CupStandings {
    std::string cup;
    std::uint8_t race = 0;
    std::uint8_t races = 0;
    std::vector<StandingsRow> results;
    std::vector<StandingsRow> totals;
    std::optional<NextRace> next;
    bool operator==(const CupStandings&) const = default;
};

struct RosterPlayer {
    Id id{};
    std::uint8_t character = 0;
    std::string nickname;
    bool operator==(const RosterPlayer&) const = default;
};

struct RosterWatcher {
    Id id{};
    std::string nickname;
    bool operator==(const RosterWatcher&) const = default;
};

struct Hello {
    std::uint8_t character = 0;
    std::uint32_t seq = 0;
    std::uint32_t sim_version = 0;
    std::string nickname;
    bool watching = false;
    bool operator==(const Hello&) const = default;
};
struct Rename {
    std::uint32_t seq = 0;
    std::string nickname;
    bool operator==(const Rename&) const = default;
};
struct WrongSim {
    std::uint32_t host_version = 0;
    std::uint32_t guest_version = 0;
    bool operator==(const WrongSim&) const = default;
};
struct RaceStart {
    std::uint32_t race = 0;
    std::uint8_t player = 0;
    std::vector<std::uint8_t> characters;
    std::uint32_t track = 0;
    std::uint64_t map_hash = 0;
    std::uint8_t laps = 0;
    RetailBots retail_bots;
    std::vector<Id> members;
    std::vector<std::uint8_t> member_flags;  // 0 or 1
    std::uint8_t brain_bots = 0;
    bool operator==(const RaceStart&) const = default;
};
struct GuestFlag {
    bool unreachable = false;
    bool operator==(const GuestFlag&) const = default;
};
struct Loaded {
    bool operator==(const Loaded&) const = default;
};
struct Go {
    std::uint32_t race = 0;
    bool operator==(const Go&) const = default;
};
struct Pads {
    std::uint32_t race = 0;
    std::uint32_t first_tick = 0;
    std::vector<Pad> pads;
    std::uint32_t ack_tick = 0;
    std::int32_t lead = 0;
    std::vector<std::uint32_t> acks;
    bool operator==(const Pads&) const = default;
};
struct BotPads {
    std::uint32_t race = 0;
    std::uint8_t slot = 0;
    std::uint32_t first_tick = 0;
    std::vector<Pad> pads;
    bool operator==(const BotPads&) const = default;
};
struct RaceRestart {
    std::uint32_t race = 0;
    std::uint32_t track = 0;
    std::uint64_t map_hash = 0;
    std::uint8_t laps = 0;
    RetailBots retail_bots;
    bool operator==(const RaceRestart&) const = default;
};
struct TrackRequest {
    std::uint32_t track = 0;
    std::uint64_t map_hash = 0;
    bool operator==(const TrackRequest&) const = default;
};
struct Track {
    std::uint32_t track = 0;
    std::uint64_t map_hash = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Track&) const = default;
};
struct NoTrack {
    std::uint32_t track = 0;
    std::uint64_t map_hash = 0;
    bool operator==(const NoTrack&) const = default;
};
struct Roster {
    std::vector<RosterPlayer> players;
    std::vector<RosterWatcher> watchers;
    std::optional<RosterListing> listing;
    bool lobby_flag = false;
    std::uint8_t bot_difficulty = 0;
    bool bot_brain = false;
    std::uint16_t bots = 0;
    // Counts up with every roster the host sends: each goes on a stream of its own and they may
    // complete in any order, so a guest keeps the newest, not the last to arrive.
    std::uint32_t seq = 0;
    bool operator==(const Roster&) const = default;
};
struct Notice {
    std::string text;
    bool operator==(const Notice&) const = default;
};
struct Standings {
    CupStandings standings;
    bool operator==(const Standings&) const = default;
};
struct Say {
    std::string text;
    bool operator==(const Say&) const = default;
};
struct Chat {
    Id sender{};
    std::string text;
    bool operator==(const Chat&) const = default;
};
struct TickHash {
    std::uint32_t race = 0;
    std::uint32_t tick = 0;
    std::uint64_t hash = 0;
    bool operator==(const TickHash&) const = default;
};
struct Reserved {
    std::uint32_t number = 0;
    std::vector<std::uint8_t> bytes;
    bool operator==(const Reserved&) const = default;
};
struct Ping {
    std::uint64_t time = 0;
    bool operator==(const Ping&) const = default;
};
struct Pong {
    std::uint64_t time = 0;
    bool operator==(const Pong&) const = default;
};
struct SlotLeft {
    std::uint32_t race = 0;
    std::uint8_t slot = 0;
    bool operator==(const SlotLeft&) const = default;
};
// A leaver's pads: a guest's copy to the host, and the host's pick back to the guests.
struct SlotPads {
    std::uint32_t race = 0;
    std::uint8_t slot = 0;
    std::uint32_t tick = 0;
    std::vector<Pad> pads;
    bool operator==(const SlotPads&) const = default;
};
struct PadsToHost : SlotPads {
    bool operator==(const PadsToHost&) const = default;
};
struct PadsFromHost : SlotPads {
    bool operator==(const PadsFromHost&) const = default;
};
struct RaceStopped {
    std::uint32_t race = 0;
    bool operator==(const RaceStopped&) const = default;
};
struct HandOver {
    Id host{};
    bool operator==(const HandOver&) const = default;
};
struct HandOverAck {
    bool operator==(const HandOverAck&) const = default;
};
// A member to the host: its links bring it no pads of `slot` from `tick` on (no link, one closed
// for misbehaviour, or pads held back). The host relays them over the lobby link as PadsFromHost
// datagrams. Repeated at every pad tick while it stands, each copy also telling how far the relay
// has come.
struct PadsMissing {
    std::uint32_t race = 0;
    std::uint8_t slot = 0;
    std::uint32_t tick = 0;
    bool operator==(const PadsMissing&) const = default;
};

// The variant's index is its number on the wire.
using SessionMessage =
    std::variant<Hello, Rename, WrongSim, RaceStart, GuestFlag, Loaded, Go, Pads, BotPads, RaceRestart, TrackRequest,
                 Track, NoTrack, Roster, Notice, Standings, Say, Chat, TickHash, Reserved, Ping, Pong, SlotLeft,
                 PadsToHost, PadsFromHost, RaceStopped, HandOver, HandOverAck, PadsMissing>;
inline constexpr std::size_t VARIANTS = 29;
static_assert(std::variant_size_v<SessionMessage> == VARIANTS);

// The message's bytes; never fails.
std::vector<std::uint8_t> encode(const SessionMessage& message);
// Exactly one message, or nothing: a damaged buffer, a count above Caps, an invalid key in a
// listing or a standings row, or bytes left over. Never throws and never allocates beyond Caps.
std::optional<SessionMessage> decode(std::span<const std::uint8_t> bytes);

// The session's codec as the connection layer takes it.
struct Codec {
    using Message = SessionMessage;
    static std::vector<std::uint8_t> encode(const Message& m) { return wire::encode(m); }
    static std::optional<Message> decode(std::span<const std::uint8_t> b) { return wire::decode(b); }
    static std::optional<std::uint64_t> ping(const Message& m) {
        if (const auto* p = std::get_if<Ping>(&m)) return p->time;
        return std::nullopt;
    }
    static std::optional<std::uint64_t> pong(const Message& m) {
        if (const auto* p = std::get_if<Pong>(&m)) return p->time;
        return std::nullopt;
    }
    static Message make_pong(std::uint64_t time) { return Pong{time}; }
};

}  // namespace net::wire
