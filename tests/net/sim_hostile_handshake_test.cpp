// Lobby sessions under a flood of handshakes that never finish, on the simulated network with real
// endpoints and sessions: the players who join meanwhile, and the lobby after its host, when the
// flood turns on the next in line. BRUMAK_SIM_SEED=N replays one seed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim_handshake_flood.hpp"
#include "sim_peers.hpp"

namespace {

using namespace net_test::sim;

// A player whose endpoint is on `port` (a machine the test chooses).
std::shared_ptr<Peer> start_at(netsim::Network& n, const std::shared_ptr<Book>& book, std::string name, std::shared_ptr<net::PacketPort> port,
                               std::optional<net::PeerId> join) {
    return start(n.io(), book, std::move(name), join, false, net::SIM_VERSION, net::Timing{},
                 [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
                     o.packets = std::move(port);
                     o.count_lost = false;
                 });
}

// A lobby of a host and A (next in line) and B. 300 handshakes a second that never finish, from
// one address and following each Retry, reach the host: C, a player from elsewhere, is listed
// within 2 s of its start, and D, behind the flood's own address, is listed too. The flood then
// turns on A; once it has had the handshake limit to fill what it can there, the host leaves:
// A takes the lobby over and B, C and D, dialling A through the flood, are its guests within 10 s.
std::string flood_at_the_host_and_the_next_in_line(std::uint64_t seed) {
    netsim::Network n(seed, netsim::Faults{0, 30ms, 10ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    if (!lobby.fault.empty()) return lobby.fault;
    auto &host = lobby.host, &a = lobby.guests[0], &b = lobby.guests[1];
    auto flood = handshake_flood_at(n, host->ep, true);
    n.run_for(net::Timing{}.handshake + 1s);
    if (flood->initials->initials() < 1'500) return fmt::format("no flood: {} Initials", flood->initials->initials());

    const auto asked = n.now();
    auto c = start_on(n, book, "C", host->id());
    if (!roster_of(n, *c, 4, 0, 10'000ms)) return "C was not listed: " + ended_text(*c);
    const auto took = n.now() - asked;
    if (took > 2s) return fmt::format("C was listed {} ms after it joined", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    auto d = start_at(n, book, "D", n.port_beside(flood->port->local()), host->id());
    if (!roster_of(n, *d, 5, 0, 10'000ms)) return "D, behind the flood's address, was not listed: " + ended_text(*d);

    flood->retarget(n, a->ep);
    n.run_for(net::Timing{}.handshake + 1s);
    const auto left = n.now();
    host->stop.reset();
    if (!wait_for<NetEvent::BecameHost>(n, *a, 20'000ms)) return "A did not take the lobby over: " + ended_text(*a);
    for (auto& g : peers_of(b, c, d))
        if (!roster_of(n, *g, 4, 0, 20'000ms)) return g->name + " is not in A's lobby: " + ended_text(*g);
    const auto moved = n.now() - left;
    if (moved > 10s)
        return fmt::format("A's lobby had all its guests {} ms after the host left", std::chrono::duration_cast<std::chrono::milliseconds>(moved).count());
    std::printf("seed %llu: C listed in %lld ms beside the flood at the host; A's lobby whole %lld ms after the host left\n",
                static_cast<unsigned long long>(seed), static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(moved).count()));
    flood->stop(n);
    std::string why;
    if (!stop_all(n, peers_of(a, b, c, d), &why)) return why;
    return "";
}

TEST(SimHostile, AHandshakeFloodAtTheHostAndAtTheNextInLineKeepsNoPlayerOut) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(flood_at_the_host_and_the_next_in_line(seed), "");
    }
}

}  // namespace
