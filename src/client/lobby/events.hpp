#pragma once
// The network thread's news brought into the game once a frame: the host's two published
// settings, the drain of every waiting event, each handled in arrival order, then what the batch
// as a whole decided applied in one fixed order. Everything shown goes out in the `Outcome`, so
// this is a plain function over the `Lobby`; the system around it writes the toasts and lines.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/common/console.hpp"
#include "client/lobby/lag.hpp"
#include "client/common/lobby.hpp"
#include "client/data/maps.hpp"
#include "client/common/toast.hpp"
#include "net/commands.hpp"

namespace client::lobby {

struct ReportLine {
    enum class Level : std::uint8_t { Debug, Warn, Error, Console };  // Console: the console shows it
    Level level = Level::Debug;
    std::string text;
    bool operator==(const ReportLine&) const = default;
};

struct Outcome {
    std::vector<toast::Toast> toasts;
    std::vector<ReportLine> lines;
    std::vector<std::string> clipboard;  // texts for the clipboard, in order
    std::vector<console::Log> chat;      // the lobby's chat lines for the console, in order
};

struct EventEnv {
    // Whether the track catalogue holds this track with this map hash.
    std::function<bool(std::uint32_t track, std::uint64_t map_hash)> has_map;
    // The relay servers added to the built-in ones, for the network report.
    std::vector<std::string> extra_relays;
    // Simulated lag of received pads; none: pads are released at once.
    lag::FakeLag* lag = nullptr;
    // The game clock's elapsed time.
    std::chrono::nanoseconds now{};
    // Where received tracks go; none: a received track cannot be used.
    maps::TrackCatalogue* catalogue = nullptr;
    // Writes a received track's map file and returns its path (the custom-tracks folder).
    std::function<util::Result<std::filesystem::path>(std::string_view name, std::uint32_t id,
                                                      std::span<const std::uint8_t> bytes)>
        save_map;
};

// The largest map file accepted from a host: the session's own cap on a track message.
inline constexpr std::size_t MAX_TRACK_BYTES = std::size_t{1} << 25;

// A track the host sent: checked against the id and hash asked for, saved and added to the
// catalogue. Returns the id, or the reason it cannot be used.
util::Result<std::uint32_t> receive_track(const net::NetEvent::Track& track, const EventEnv& env);

// The chat colour of a racer (15 for any above).
console::Color chat_color(std::uint8_t character);

// 3000 ms, and 1500 ms more for every non-empty line after the first.
std::uint32_t notice_duration(std::string_view text);
// The cup standings as the toast shows them.
std::string standings_text(const net::wire::CupStandings& s);
// The race record a race start describes, as the race begins.
LobbyRace race_from(const net::NetEvent::RaceStart& e);

// The `/net info` report, one console line each.
std::vector<std::string> net_report(const net::NetEvent::NetInfo& info, const std::vector<std::string>& extra_relays);
// A peer's fresh ping sample into the lobby's peer tables.
void peer_seen(Lobby& lobby, const net::NetEvent::PeerSeen& seen);

// The host's cup flag and bot setting, each pushed once when it changes; guests push nothing.
void publish(Lobby& lobby);
// Handles one drained batch in arrival order and applies it.
Outcome apply_events(Lobby& lobby, std::vector<net::NetEvent> events, const EventEnv& env);
// Publication, drain and handling; nothing without a network handle.
Outcome handle_events(Lobby& lobby, const EventEnv& env);

}  // namespace client::lobby
