#pragma once
// Moving pads between the members of a race: runs of consecutive ticks, what a link sends again
// until it is acknowledged, how far this peer runs ahead of another, and the host's pick among the
// copies of a leaver's last pads. Ticks are u32 and wrap; every comparison is unsigned.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/wire.hpp"

namespace net::session {

// The most pads one datagram carries: the oldest a member has not acknowledged.
inline constexpr std::uint32_t MAX_UNACKED_PADS = 120;

// How far a racer's game runs ahead of the slowest pads it holds before it waits: no peer can have
// played a tick beyond the furthest one known here plus this.
inline constexpr std::uint32_t PREDICTION_WINDOW = 120;

// The most pads a sending window keeps. A member's acknowledgement can trail this peer's own pads
// by two prediction windows (this peer runs one ahead of the member's pads, the member one ahead
// of this peer's): after a partition heals one way first, an honest sender has more out than one
// datagram carries, and dropping them would leave a gap in its own run. Only a member that has
// acknowledged nothing for far longer than any game waits loses the oldest.
inline constexpr std::uint32_t MAX_HELD_PADS = 4 * PREDICTION_WINDOW;
// A game waits once the pads it holds of a racer trail its own frame by more than this.
inline constexpr std::uint32_t GAME_LEAD = 60;
// A member's pads that trail what this peer holds of the race by more than a game's lead this long,
// over a link that stands, are taken for held back: the host is asked to relay them.
inline constexpr std::chrono::milliseconds LACK_WAIT{1'000};
// Runs for ticks nobody can have played that one link may send before it is closed.
inline constexpr std::uint32_t MAX_FAR_RUNS = 32;
// How long the host's relay of a leaver's pads waits for the reports of the members still racing:
// then it goes out with the run reaching furthest so far.
inline constexpr std::chrono::milliseconds RELAY_WAIT{5'000};
// A racer not heard at all for this long stands still, and a leaver's relay waits for its report.
inline constexpr std::chrono::milliseconds RELAY_STILL{1'000};

// How a run that cannot be placed is taken: one beyond every tick any peer can have played is no
// pad of this race; one short of that leaves a gap its sender could have filled.
enum class Unplaced { FarFuture, Gap };
Unplaced classify_unplaced(std::uint32_t first, std::uint32_t furthest_played);

// A run of pads that starts after the window's end: pads in between are lost for good.
struct Gap {
    std::uint32_t have_until = 0;
    std::uint32_t packet_starts = 0;
    std::string text() const;  // "Gap { have_until: 130, packet_starts: 135 }"
    bool operator==(const Gap&) const = default;
};

struct PadWindow {
    std::deque<Pad> pads;
    std::uint32_t start = 0;  // the tick of the front pad, or of the next one when empty

    std::uint32_t end() const { return start + static_cast<std::uint32_t>(pads.size()); }
    // Appends what the run adds beyond the end; a run wholly at or before the end adds nothing.
    std::optional<Gap> insert(std::uint32_t first, const std::vector<Pad>& run);
    // The pads of ticks from..to-1, which must lie inside the window.
    std::vector<Pad> take(std::uint32_t from, std::uint32_t to) const;
    void drop_before(std::uint32_t tick);
};

struct Outgoing {
    std::vector<Pad> pads;
    std::uint32_t first_tick = 0;
    std::uint32_t ack_tick = 0;
    std::int32_t lead = 0;
};

// Trims a sending window by the member's acknowledgement `ack` and to MAX_HELD_PADS, and copies
// out the oldest MAX_UNACKED_PADS of what is left; `own_ack` is the next tick this peer expects of
// the member.
Outgoing pads_to_send(PadWindow& window, std::uint32_t ack, std::uint32_t own_ack);

// Appends this peer's next pad to the record of its newest, which keeps MAX_HELD_PADS of them.
void keep_newest(PadWindow& record, Pad pad);

// Ticks by which this peer runs ahead of a member (negative when behind): this peer's lead over
// the member less the member's lead over this peer, halved so equal delays cancel.
float lag_value(std::uint32_t sent_end, std::uint32_t received_end, std::int32_t their_lead);

// The host's pooling of a departed racer's pads: the run reaching furthest wins, a tie keeps the
// earlier report. It goes out once every report is in, or once the relay wait has passed since the
// departure: a member that never reports holds nobody's race.
struct SlotRelay {
    std::vector<Pad> pads;
    std::uint32_t tick = 0;
    std::set<std::uint64_t> waiting;  // slots whose report is still missing
    std::chrono::steady_clock::time_point opened{};

    void record(std::uint64_t slot, std::uint32_t first, std::vector<Pad> run);
};

}  // namespace net::session
