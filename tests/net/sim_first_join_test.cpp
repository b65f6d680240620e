// A guest's first join closed by its host before the host's word that it finished the handshake
// has reached the guest: the close means what it would a moment later, once joined. Crowded out,
// the guest dials again; turned away, it hears the host's own words. BRUMAK_SIM_SEED=N replays one
// seed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim_raw.hpp"

namespace {

using namespace net_test::sim;

// A hand-driven host closes each lobby connection as soon as its Hello came, `closes` times (then
// it takes them), while every packet it sends past its first handshake flight is lost until it
// closes: its close is all the guest hears of its side being done.
struct EarlyClose {
    std::uint64_t code;
    const char* reason;
    int closes;
    const char* ends;  // how the guest's session ends; null: it joins
};

TEST(SimSession, AHostsCloseWithinTheFirstHandshakeIsReadAsOnceJoined) {
    const EarlyClose cases[] = {
        {net::conn::CLOSE_TURNED_AWAY, "the lobby has 16 watchers already, as many as it takes", 1,
         "ended: the host turned you away: the lobby has 16 watchers already, as many as it takes"},
        {net::conn::CLOSE_REMOVED, "no pads", 1,
         "ended: the host removed you: nothing came from you for 8 seconds. You can join the lobby again, but not this race"},
        {net::conn::CLOSE_NO_HELLO, "no hello", 1,
         "ended: the host heard no Hello from this computer within 10 seconds. You can join the lobby again"},
        {net::conn::CLOSE_TOO_SLOW, "too slow", 1,
         "ended: the host dropped you: this computer took none of its messages for 5 seconds. You can join the lobby again"},
        // Crowded out among guests from its address that said no Hello: it may be beside a flood.
        {net::conn::CLOSE_CROWDED, "too many connections that said no Hello", 1, nullptr},
        {net::conn::CLOSE_CROWDED, "too many connections that said no Hello", 1'000,
         "ended: the host turned you away: too many connections that said no Hello"},
        // A close the session has no words for is the handshake's failure, as before.
        {0, "bye", 1, "ended: the handshake failed: bye"},
    };
    for (const std::uint64_t seed : seeds(1)) {
        for (const EarlyClose& c : cases) {
            SCOPED_TRACE(netsim::seed_note(seed) + fmt::format(": closed with {} \"{}\" {}", c.code, c.reason, c.closes > 1 ? "every time" : "once"));
            netsim::Network n(seed, netsim::Faults{0, 30ms, 0ms, 0, 0});
            auto book = std::make_shared<Book>();
            auto host = raw_endpoint(n, "Host");
            book->where[host->ep->id()] = host->ep->local();
            auto accepted = raw_accept_all(n, host);
            auto guest = start_on(n, book, "Guest", host->ep->id());
            // Only the first flight of each handshake, which begins with a long header, gets through.
            bool closing = false;
            int closes = c.closes;
            n.drop = [&, from = host->ep->local(), to = guest->ep->local()](const netsim::Datagram& d) {
                return closes > 0 && !closing && d.from == from && d.to == to && (d.bytes[0] & 0x80) == 0;
            };
            std::size_t dialled = 0;
            const auto began = n.now();
            const auto host_acts = [&] {
                host->pump();
                for (auto it = host->got.begin(); it != host->got.end();) {
                    if (!std::holds_alternative<wire::Hello>(*it)) {
                        ++it;
                        continue;
                    }
                    it = host->got.erase(it);
                    ++dialled;
                    if (closes <= 0) continue;
                    --closes;
                    closing = true;
                    accepted->at(guest->id())->close(c.code, c.reason);
                    closing = false;
                }
            };
            if (c.ends) {
                ASSERT_TRUE(n.run_until([&] { host_acts(); return guest->ended(); }, 30'000ms)) << "the guest still runs";
                EXPECT_EQ(ended_text(*guest), c.ends);
                gather(*guest);
                for (const NetEvent& e : guest->seen) EXPECT_FALSE(std::holds_alternative<NetEvent::JoinedLobby>(e.v)) << "it said it joined";
                if (c.closes > 1) {
                    // It dialled again for as long as a joined guest would, the Hello limit.
                    EXPECT_GE(n.now() - began, net::Timing{}.hello);
                    EXPECT_LE(n.now() - began, net::Timing{}.hello + 1'000ms);
                    EXPECT_GT(dialled, 2u);
                } else {
                    EXPECT_EQ(dialled, 1u) << "it dialled again";
                }
            } else {
                ASSERT_TRUE(n.run_until([&] { host_acts(); return take<NetEvent::JoinedLobby>(*guest).has_value() || guest->ended(); }, 30'000ms));
                EXPECT_FALSE(guest->ended()) << ended_text(*guest);
                n.run_until([&] { host_acts(); return false; }, 1'000ms);
                EXPECT_EQ(dialled, 2u);
                const auto link = accepted->at(guest->id());
                EXPECT_FALSE(link->close_info()) << "the host took the guest's second connection, and it is gone";
                guest->stop.reset();
                EXPECT_TRUE(n.run_until([&] { return guest->ended(); }, 10'000ms));
            }
            n.drop = nullptr;
            host->ep->close();
            n.run_for(1'000ms);
        }
    }
}

// The host's endpoint takes one handshake under way from an address. The guest's side of its
// first handshake is done, and its last flight is lost until a second dial from the same address
// has reached the host, which pushes the guest's handshake out: "too many handshakes under way
// from your address". The guest dials again, as the newest, and is listed; it ended with the
// refusal as its handshake's failure.
TEST(SimSession, AGuestCrowdedOutOfItsFirstHandshakeDialsAgain) {
    for (const std::uint64_t seed : seeds(1)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        netsim::Network n(seed, netsim::Faults{0, 30ms, 0ms, 0, 0});
        auto book = std::make_shared<Book>();
        auto host = start(n.io(), book, "Host", std::nullopt, false, net::SIM_VERSION, net::Timing{},
                          [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
                              o.packets = n.port();
                              o.count_lost = false;
                              o.limits.max_handshakes_per_source = 1;
                          });
        ASSERT_TRUE(wait_for<NetEvent::Address>(n, *host));
        auto guest = start_on(n, book, "Guest", host->id());
        net::Endpoint::Options o;
        o.packets = n.port_beside(guest->ep->local());
        o.count_lost = false;
        auto rival = *net::Endpoint::bind(n.io(), o);
        bool rival_dialled = false;
        int from_guest = 0;
        bool rival_sent = false;
        n.tap = [&](const netsim::Datagram& d) {
            if (d.from == rival->local()) rival_sent = true;
        };
        n.drop = [&, at = guest->ep->local()](const netsim::Datagram& d) {
            if (d.from != at || rival_sent || ++from_guest == 1) return false;
            if (!std::exchange(rival_dialled, true)) {
                asio::co_spawn(n.io(), [](std::shared_ptr<net::Endpoint> ep, asio::ip::udp::endpoint to, net::PeerId id) -> asio::awaitable<void> {
                    (void)co_await ep->connect(to, id, net::LOBBY_ALPN);
                }(rival, host->ep->local(), host->id()), asio::detached);
            }
            return true;
        };
        EXPECT_TRUE(roster_of(n, *guest, 2, 0, 10'000ms)) << "the guest was not listed: " << ended_text(*guest);
        EXPECT_TRUE(rival_sent) << "no second dial came: this shows nothing";
        n.tap = nullptr;
        n.drop = nullptr;
        std::string why;
        EXPECT_TRUE(stop_all(n, peers_of(host, guest), &why)) << why;
        rival->close();
        n.run_for(1'000ms);
    }
}

}  // namespace
