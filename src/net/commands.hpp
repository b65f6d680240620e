#pragma once
// What the game asks of the network thread (NetCommand) and what it hears back (NetEvent). Both
// stay in this process; the variant order is the one the game and the session rely on.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "net/peer.hpp"
#include "net/wire.hpp"

namespace net {

// The simulation version a lobby's peers must share.
inline constexpr std::uint32_t SIM_VERSION = 11;

// A duration as whole seconds and nanoseconds below one second.
struct Span {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;
    bool operator==(const Span&) const = default;
};

// The order to start (SetTrack) or restart (StartRace) a race.
struct RaceChoice {
    wire::RetailBots retail_bots;
    std::uint64_t map_hash = 0;
    std::uint32_t track = 0;  // the bits of the track id
    std::uint8_t laps = 0;
    bool operator==(const RaceChoice&) const = default;
};

struct NetCommand {
    struct SetTrack { RaceChoice race; };
    struct StartRace { RaceChoice race; };
    struct ShareTrack { std::uint32_t track = 0; std::uint64_t map_hash = 0; std::shared_ptr<const std::vector<std::uint8_t>> bytes; };
    struct RequestTrack { std::uint32_t track = 0; std::uint64_t map_hash = 0; };
    struct Notice { std::string text; };
    struct Standings { wire::CupStandings standings; };
    struct Say { std::string text; };
    struct SetCharacter { std::uint8_t character = 0; };
    struct SetLobbyFlag { std::uint8_t flag = 0; };
    // Bits 0-15 the bot count, 16-23 the difficulty, 24-31 1 when the brain drives them.
    struct SetBots { std::uint32_t bot_settings = 0; };
    struct SetWatching { bool watching = false; };
    struct SetNickname { std::string nickname; };
    struct EndRace {};
    struct Loaded {};
    struct RelayPads { std::vector<Pad> pads; std::uint8_t slot = 0; std::uint32_t tick = 0; };
    struct Pad { net::Pad pad = 0; };
    struct BotPads { std::vector<net::Pad> pads; };
    // The characters brain bots drive.
    struct SetRaceList { std::vector<std::uint8_t> characters; };
    struct TickHash { std::uint32_t tick = 0; std::uint64_t hash = 0; };
    struct NetInfo {};
    struct StopRace {};
    struct SetListing { std::optional<wire::RosterListing> listing; };
    struct Promote { PeerId peer; };

    using Variant = std::variant<SetTrack, StartRace, ShareTrack, RequestTrack, Notice, Standings, Say, SetCharacter,
                                 SetLobbyFlag, SetBots, SetWatching, SetNickname, EndRace, Loaded, RelayPads, Pad,
                                 BotPads, SetRaceList, TickHash, NetInfo, StopRace, SetListing, Promote>;
    Variant v;
};

struct LobbyMember {
    std::string nickname;
    PeerId id;
    std::uint8_t character = 0;  // 0 for a watcher
    bool operator==(const LobbyMember&) const = default;
};

// Path kinds of a connection as the reader reports them.
enum class PathKind : std::uint8_t { Direct = 0, Relay = 1, None = 2 };

struct PathReport {
    std::string address;  // "relay:{url}", "ip:{socket address}" or "custom:{text}"
    Span rtt;
    bool relay = false;
    bool selected = false;
};

struct PeerReport {
    PeerId id;
    std::optional<Span> ping;
    std::vector<PathReport> paths;
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
};

struct NetEvent {
    struct Address { PeerAddr addr; };
    struct Joined { PeerId peer; };
    struct Roster {
        std::optional<std::uint64_t> own_slot;
        std::vector<LobbyMember> players;
        std::vector<LobbyMember> watchers;
        std::uint32_t bot_settings = 0;
        std::uint8_t lobby_flag = 0;
    };
    struct JoinedLobby { PeerId host; };
    struct BecameHost { std::optional<wire::RosterListing> listing; PeerAddr addr; };
    struct Left { PeerId peer; };
    struct RaceStart {
        std::uint64_t player = 0;
        std::vector<std::uint8_t> characters;
        std::vector<PeerId> members;
        wire::RetailBots retail_bots;
        std::uint64_t map_hash = 0;
        std::uint32_t track = 0;
        std::uint8_t laps = 0;
        std::uint64_t brain_bots = 0;
    };
    struct Track { std::uint32_t track = 0; std::uint64_t map_hash = 0; std::vector<std::uint8_t> bytes; };
    struct NoTrack { std::uint32_t track = 0; std::uint64_t map_hash = 0; };
    struct Go {};
    struct Pads { std::vector<Pad> pads; std::uint64_t slot = 0; std::uint32_t tick = 0; };
    struct Lag { std::uint64_t slot = 0; float value = 0; };
    struct Notice { std::string text; };
    struct Standings { wire::CupStandings standings; };
    struct Chat { std::string text; PeerId sender; };
    struct Hash { std::uint64_t player = 0; std::uint64_t hash = 0; std::uint32_t tick = 0; };
    struct HashDropped {
        PeerId sender;
        std::uint32_t tick = 0;
        std::uint32_t race = 0;
        std::uint32_t our_race = 0;
        bool in_roster = false;
        bool linked = false;
    };
    struct RaceStopped {};
    struct SlotLeft { std::uint8_t slot = 0; };
    struct RelayedPads { std::vector<Pad> pads; std::uint64_t slot = 0; std::uint32_t tick = 0; };
    struct PeerSeen { Span round_trip; PeerId peer; PathKind path = PathKind::None; };
    struct NetInfo { std::vector<PeerReport> peers; };
    // No text: the lobby is listed; a text: why it is not.
    struct Listing { std::optional<std::string> problem; };
    struct Failed { std::string text; };

    using Variant = std::variant<Address, Joined, Roster, JoinedLobby, BecameHost, Left, RaceStart, Track, NoTrack, Go,
                                 Pads, Lag, Notice, Standings, Chat, Hash, HashDropped, RaceStopped, SlotLeft,
                                 RelayedPads, PeerSeen, NetInfo, Listing, Failed>;
    Variant v;
};

static_assert(std::variant_size_v<NetCommand::Variant> == 23);
static_assert(std::variant_size_v<NetEvent::Variant> == 24);

}  // namespace net
