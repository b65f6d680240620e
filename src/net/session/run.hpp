#pragma once
// The lobby session: one task on the network thread that owns everything this peer knows of its
// lobby. Hosts keep the roster, start races and relay chat; guests keep one link to the host and
// find the next host when it goes. During a race every member links with every other one and
// they trade pads, bot pads and state hashes over those links.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

#include "net/endpoint.hpp"
#include "net/session.hpp"
#include "net/session/pads.hpp"
#include "net/wire.hpp"
#include "util/result.hpp"

namespace net::session {

struct BotSendQueue {
    PadWindow window;
    std::uint32_t acked = 0;
};

// One member of the race this peer is linked with.
struct MeshLink {
    std::shared_ptr<Connection> conn;
    std::uint32_t race = 0;
    PadWindow sent;
    std::uint32_t acked = 0;
    PadWindow received;
    std::vector<BotSendQueue> bots_sent;
    std::vector<PadWindow> bots_received;
    std::chrono::steady_clock::time_point heard;
    // When a Pads datagram of this race last came from the member, new pads or not: that this peer
    // still hears it at all.
    std::chrono::steady_clock::time_point alive;
    // A member whose pads left a gap here is silent from then on: nothing more of it is delivered,
    // and the host's silence check takes it out of the race.
    bool silent = false;
    std::uint32_t far_runs = 0;  // runs for ticks nobody has played

    static MeshLink make(std::shared_ptr<Connection> conn, std::uint32_t race, std::size_t local_bots,
                         std::size_t remote_bots, std::chrono::steady_clock::time_point now);
};

struct RaceRecord {
    std::vector<PeerId> members;
    std::size_t karts = 0;
    std::size_t brain_bots = 0;
    // A peer found in several slots counts at its first.
    std::optional<std::size_t> slot_of(const PeerId& id) const;
};

enum class Admission { KeepPending, Done };

// Turns a pending connection into the mesh link of a race member, or leaves it pending.
Admission accept_mesh_link(const RaceRecord& race, std::map<PeerId, MeshLink>& links, std::uint32_t race_id,
                           const PeerId& own, const std::shared_ptr<Connection>& pending,
                           std::chrono::steady_clock::time_point now);

// The bytes this process's sessions hold in their outboxes (messages to peers, put in by the loop
// and not yet taken), now and at the most since the last reset of the peak.
struct OutboxTally {
    std::uint64_t now = 0;
    std::uint64_t peak = 0;
};
OutboxTally outbox_tally();
void reset_outbox_peak();

// The session itself; ends with success on the stop signal, or with the text the player sees.
asio::awaitable<util::Result<void>> run(SessionArgs args);

}  // namespace net::session
