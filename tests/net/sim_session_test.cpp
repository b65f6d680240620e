// Whole sessions on the simulated network: real endpoints (QUIC, TLS) and sessions over in-memory
// links with seeded loss, delay, reordering, duplication and partitions, in simulated time. Each
// case names its seed when it fails; BRUMAK_SIM_SEED=N replays that seed alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include <fmt/ranges.h>

#include "net/protocols.hpp"
#include "sim_lobby.hpp"

namespace {

using namespace net_test::sim;


// A host and a guest over the seed's faults: the guest joins, they race 300 ticks with the host's
// two bots, trading pads and hashes, and both stop cleanly.
Outcome two_peer_race(std::uint64_t seed) {
    netsim::Network n(seed, netsim::faults_of_seed(seed));
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"Guest"});
    if (!lobby.fault.empty()) return {lobby.fault};
    auto host = lobby.host, guest = lobby.guests[0];
    host->send(NetCommand::SetRaceList{two_bots()});
    host->send(NetCommand::SetTrack{choice()});
    for (auto* p : {host.get(), guest.get()}) {
        if (!wait_for<NetEvent::RaceStart>(n, *p)) return {p->name + " had no race start"};
        p->send(NetCommand::Loaded{});
    }
    for (auto* p : {host.get(), guest.get()})
        if (!wait_for<NetEvent::Go>(n, *p, 60'000ms)) return {p->name + " had no go"};
    RaceTraffic race(peers_of(host, guest), {0, 1});
    constexpr std::uint32_t TICKS = 300;
    if (!race.play(n, 0, TICKS, [&](std::uint32_t t) { host->send(NetCommand::BotPads{bot_pads(t)}); })) return {race.fault};
    const auto bot_done = [&] { return race.got[1].count(2) && race.got[1][2].size() >= TICKS; };
    if (!n.run_until([&] { race.drain(); return race.complete(TICKS) && bot_done(); }, 30'000ms)) return {"not every pad came"};
    if (!race.fault.empty()) return {race.fault};
    if (race.hashes[0] != TICKS / 30 || race.hashes[1] != TICKS / 30) return {fmt::format("hashes {} and {}", race.hashes[0], race.hashes[1])};
    std::string why;
    if (!stop_all(n, peers_of(host, guest), &why)) return {why};
    return {"", n.trace()};
}

TEST(SimSession, TwoPeersRaceOverALossyLinkAndTheSeedReplays) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        const Outcome first = two_peer_race(seed);
        EXPECT_EQ(first.fault, "");
        const Outcome again = two_peer_race(seed);
        EXPECT_EQ(again.fault, "");
        EXPECT_EQ(first.trace, again.trace) << "the same seed ran differently";
    }
}

// A guest whose last handshake flight never reaches the host: the host gives up at its handshake
// limit and forgets the connection. The guest must not take itself for joined and wait for a
// roster until its idle limit: its join fails within the handshake limit, without a word of having
// joined, and the player's next try gets in.
TEST(SimSession, AGuestWhoseHandshakeTheHostNeverFinishedIsNotJoined) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto host = start_on(n, book, "Host");
    ASSERT_TRUE(wait_for<NetEvent::Address>(n, *host));
    auto guest = start_on(n, book, "Guest", host->id());
    int sent = 0;
    n.drop = [&sent, at = guest->ep->local()](const netsim::Datagram& d) { return d.from == at && ++sent > 1; };
    const auto start = n.now();
    ASSERT_TRUE(n.run_until([&] { return guest->ended(); }, 40'000ms)) << "the guest still takes itself for joined";
    EXPECT_LE(n.now() - start, net::Timing{}.handshake + 500ms);
    EXPECT_EQ(ended_text(*guest), "ended: the handshake failed: no answer");
    gather(*guest);
    for (const NetEvent& e : guest->seen) EXPECT_FALSE(std::holds_alternative<NetEvent::JoinedLobby>(e.v)) << "it said it joined";
    EXPECT_FALSE(take<NetEvent::Joined>(*host)) << "the host took a guest whose handshake it never finished";

    n.drop = nullptr;
    auto again = join(n, book, "Guest", host->id());
    EXPECT_TRUE(roster_of(n, *again, 2)) << ended_text(*again);
    std::string why;
    EXPECT_TRUE(stop_all(n, peers_of(host, again), &why)) << why;
}

// A host quits and every copy of its closes that leaves in its first 100 ms is lost. A quitting
// program hears no late packets to answer, so it sends its closes again before it goes: every guest
// still learns within a second that the host left, not at its 30 s idle limit, and the first of
// them takes the lobby over with the others in it.
TEST(SimSession, AQuittingHostsLostClosesStillReachEveryGuestAtOnce) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B", "C"});
    ASSERT_EQ(lobby.fault, "");
    auto host = lobby.host;
    const auto quit = n.now();
    n.drop = [&n, quit, at = host->ep->local()](const netsim::Datagram& d) { return d.from == at && n.now() - quit < 100ms; };
    host->stop.reset();
    std::set<std::string> heard;
    const bool all = n.run_until([&] {
        for (auto& g : lobby.guests)
            while (auto l = take<NetEvent::Left>(*g))
                if (l->peer == host->id()) heard.insert(g->name);
        return heard.size() == lobby.guests.size() && host->ended();
    }, 1'000ms);
    EXPECT_TRUE(all) << "only " << fmt::format("{}", fmt::join(heard, ", ")) << " heard the host leave";
    EXPECT_EQ(ended_text(*host), "ended well");
    n.drop = nullptr;
    auto& a = lobby.guests[0];
    ASSERT_TRUE(wait_for<NetEvent::BecameHost>(n, *a, 10'000ms)) << ended_text(*a);
    for (std::size_t i = 1; i < lobby.guests.size(); ++i)
        EXPECT_TRUE(roster_of(n, *lobby.guests[i], lobby.guests.size(), 0, 10'000ms)) << ended_text(*lobby.guests[i]);
    std::string why;
    EXPECT_TRUE(stop_all(n, lobby.guests, &why)) << why;
}

// The host quits and the guest that follows the one taking over reaches it, but its last handshake
// flight, and all it sends after it, is lost until the new host has forgotten that connection. The
// guest must not take that connection for its host link and wait out its idle limit: it dials again
// within its dial window and is in the new host's lobby.
TEST(SimSession, AGuestWhoseNewHostNeverFinishedTheHandshakeDialsAgain) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto host = start_on(n, book, "Host");
    ASSERT_TRUE(wait_for<NetEvent::Address>(n, *host));
    auto a = start_on(n, book, "A", host->id());
    ASSERT_TRUE(roster_of(n, *a, 2)) << ended_text(*a);
    net::Timing patient;
    patient.host_dial = 12'000ms;
    auto b = start_on(n, book, "B", host->id(), false, patient);
    ASSERT_TRUE(roster_of(n, *b, 3)) << ended_text(*b);
    const auto quit = n.now();
    int sent = 0;
    n.drop = [&, from = b->ep->local(), to = a->ep->local()](const netsim::Datagram& d) {
        return d.from == from && d.to == to && n.now() - quit < net::Timing{}.handshake + 1'000ms && ++sent > 1;
    };
    host->stop.reset();
    ASSERT_TRUE(wait_for<NetEvent::BecameHost>(n, *a, 10'000ms)) << ended_text(*a);
    EXPECT_TRUE(roster_of(n, *b, 2, 0, 12'000ms)) << "B is not in the new host's lobby: " << ended_text(*b);
    n.drop = nullptr;
    std::string why;
    EXPECT_TRUE(stop_all(n, peers_of(a, b), &why)) << why;
}

// A host that freezes in the lobby sends nothing, not even the transport's acknowledgements. Its
// guests take its link for broken at the silence limit, not at the 30 s idle limit, and dial it
// again: a host back within the dial window still has its lobby (nobody takes it over); one that
// stays frozen is left, and the first guest is host with the other in its lobby within 20 s
// (silence, the dial window, and the join), where it took 35 s.
TEST(SimSession, AHostFrozenInTheLobbyIsLeftAtTheSilenceLimit) {
    for (const auto frozen : {9'000ms, 90'000ms}) {
        SCOPED_TRACE(fmt::format("frozen for {} ms", frozen.count()));
        netsim::Network n(1, netsim::Faults{0, 30ms, 10ms, 0, 0});
        auto book = std::make_shared<Book>();
        auto lobby = lobby_of(n, book, {"A", "B"});
        ASSERT_EQ(lobby.fault, "");
        auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
        for (auto& g : peers_of(a, b))
            while (take<NetEvent::Roster>(*g)) {}
        const auto froze = n.now();
        n.partition({host->ep->local()}, frozen);
        if (frozen < 10s) {
            // Back before the dial window ran out: both guests are its guests again.
            EXPECT_TRUE(roster_of(n, *a, 3, 0, 20'000ms)) << ended_text(*a);
            EXPECT_TRUE(roster_of(n, *b, 3, 0, 20'000ms)) << ended_text(*b);
            EXPECT_GE(n.now() - froze, 8s) << "the guests dialled the host again before the silence limit";
            EXPECT_FALSE(take<NetEvent::BecameHost>(*a) || take<NetEvent::BecameHost>(*b)) << "a guest took the lobby over";
            std::string why;
            EXPECT_TRUE(stop_all(n, peers_of(host, a, b), &why)) << why;
            continue;
        }
        ASSERT_TRUE(wait_for<NetEvent::BecameHost>(n, *a, 30'000ms)) << ended_text(*a);
        const bool listed = n.run_until([&] {
            while (auto r = take<NetEvent::Roster>(*b))
                if (r->players.size() == 2 && r->players[0].id == a->id()) return true;
            return false;
        }, 30'000ms);
        EXPECT_TRUE(listed) << "B is not in A's lobby: " << ended_text(*b);
        EXPECT_LE(n.now() - froze, 20s) << "the guests were in one lobby "
                                         << std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - froze).count() << " ms after the host froze";
        std::string why;
        EXPECT_TRUE(stop_all(n, peers_of(a, b), &why)) << why;
        host->stop.reset();
        n.run_for(100'000ms);
    }
}

// Whether a datagram carries a packet of the connection's own phase (a short header), which is
// where the word that the handshake is finished travels: the long-header packets before it are
// walked by their lengths.
bool carries_short_header(const std::vector<std::uint8_t>& b) {
    std::size_t at = 0;
    const auto varint = [&](std::uint64_t& v) {
        if (at >= b.size()) return false;
        const std::size_t len = std::size_t{1} << (b[at] >> 6);
        if (at + len > b.size()) return false;
        v = b[at] & 0x3f;
        for (std::size_t k = 1; k < len; ++k) v = v << 8 | b[at + k];
        at += len;
        return true;
    };
    while (at < b.size()) {
        if (!(b[at] & 0x80)) return true;
        const bool initial = ((b[at] >> 4) & 3) == 0;
        at += 5;
        for (int id = 0; id < 2; ++id) {
            if (at >= b.size()) return false;
            at += 1 + b[at];
        }
        std::uint64_t len = 0;
        if (initial && (!varint(len) || (at += len) > b.size())) return false;
        if (!varint(len)) return false;
        at += len;
    }
    return false;
}

// The host quits and the guest that follows the one taking over finishes its side of the
// handshake with it at once, but the new host's word that it finished too is lost until the
// guest's handshake limit, which ends with its dial window. The new host took the connection all
// the same. The guest must not give the new host up and take the lobby over itself: it dials again
// and is in the new host's lobby.
TEST(SimSession, AGuestWhoseNewHostsWordOfTheHandshakeCameLateDialsAgain) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    ASSERT_EQ(lobby.fault, "");
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    const auto quit = n.now();
    n.drop = [&, from = a->ep->local(), to = b->ep->local()](const netsim::Datagram& d) {
        return d.from == from && d.to == to && n.now() - quit < net::Timing{}.handshake + 1'000ms && carries_short_header(d.bytes);
    };
    host->stop.reset();
    ASSERT_TRUE(wait_for<NetEvent::BecameHost>(n, *a, 10'000ms)) << ended_text(*a);
    const bool listed = n.run_until([&] {
        while (auto r = take<NetEvent::Roster>(*b))
            if (r->players.size() == 2 && r->players[0].id == a->id()) return true;
        return false;
    }, 20'000ms);
    EXPECT_TRUE(listed) << "B is not in the new host's lobby: " << ended_text(*b);
    EXPECT_FALSE(take<NetEvent::BecameHost>(*b)) << "B took the lobby over itself";
    n.drop = nullptr;
    std::string why;
    EXPECT_TRUE(stop_all(n, peers_of(a, b), &why)) << why;
}

// A guest's Hello and everything it sends after its handshake is lost until the host has closed
// it for saying no Hello. The host is still there: the guest is told what happened, not that the
// host left, and it neither looks for another host nor takes the lobby over.
TEST(SimSession, AGuestClosedForSayingNoHelloIsToldSoNotThatTheHostLeft) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto host = start_on(n, book, "Host");
    ASSERT_TRUE(wait_for<NetEvent::Address>(n, *host));
    const auto start = n.now();
    auto guest = start_on(n, book, "Guest", host->id());
    n.drop = [&, at = guest->ep->local()](const netsim::Datagram& d) {
        return d.from == at && !d.bytes.empty() && !(d.bytes[0] & 0x80) && n.now() - start < net::Timing{}.hello + 2'000ms;
    };
    ASSERT_TRUE(n.run_until([&] { return guest->ended(); }, 30'000ms)) << "the guest is still running";
    EXPECT_EQ(ended_text(*guest), "ended: the host heard no Hello from this computer within 10 seconds. You can join the lobby again");
    gather(*guest);
    bool joined = false;
    for (const NetEvent& e : guest->seen) {
        joined = joined || std::holds_alternative<NetEvent::JoinedLobby>(e.v);
        if (const auto* o = std::get_if<NetEvent::Notice>(&e.v)) {
            EXPECT_EQ(o->text.find("The host left"), std::string::npos) << o->text;
        }
        EXPECT_FALSE(std::holds_alternative<NetEvent::BecameHost>(e.v)) << "the guest took the lobby over";
    }
    EXPECT_TRUE(joined) << "the guest never got in, so this shows nothing of the close";
    EXPECT_FALSE(host->ended()) << ended_text(*host);
    n.drop = nullptr;
    std::string why;
    EXPECT_TRUE(stop_all(n, peers_of(host), &why)) << why;
}

// A race whose track A lacks: A asks the host for it at the start, over a link from the host that
// carries 16 kB a second (a router's half second of queue, the rest lost), so the answer takes
// longer than the loading limit, and the messages beside it wait only their turn behind its
// packets. B had the track and never reports loaded. What each of them saw, in seconds from the
// start.
struct SlowTrack {
    std::string fault;
    double track_at = 0;                        // A had the whole track
    std::optional<double> a_go, a_stopped, b_stopped;
    std::map<std::uint64_t, double> host_saw_leave;  // by slot
    std::uint64_t a_slot = 0;
};

SlowTrack race_with_a_slow_track(std::uint64_t seed, bool a_loads, net::Timing host_timing = {}) {
    netsim::Network n(seed, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto host = start_on(n, book, "Host", std::nullopt, false, host_timing);
    if (!wait_for<NetEvent::Address>(n, *host)) return {"the host has no address"};
    auto a = join(n, book, "A", host->id());
    if (!roster_of(n, *a, 2)) return {"A was not listed: " + ended_text(*a)};
    auto b = join(n, book, "B", host->id());
    if (!roster_of(n, *b, 3)) return {"B was not listed: " + ended_text(*b)};
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(700'000);
    for (std::size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 13);
    host->send(NetCommand::ShareTrack{choice().track, choice().map_hash, bytes});
    n.limit_rate(host->ep->local(), a->ep->local(), 16'000, 500ms);
    host->send(NetCommand::SetTrack{choice()});
    SlowTrack out;
    for (auto& p : peers_of(host, a, b)) {
        const auto began = wait_for<NetEvent::RaceStart>(n, *p);
        if (!began) return {p->name + " had no race start"};
        if (p == a) out.a_slot = began->player;
    }
    const auto start = n.now();
    const auto since = [&] { return std::chrono::duration<double>(n.now() - start).count(); };
    a->send(NetCommand::RequestTrack{choice().track, choice().map_hash});
    host->send(NetCommand::Loaded{});
    bool got = false;
    n.run_until([&] {
        if (!got) {
            if (auto t = take<NetEvent::Track>(*a)) {
                if (t->bytes != *bytes) out.fault = "A took another track";
                got = true;
                out.track_at = since();
                if (a_loads) a->send(NetCommand::Loaded{});
            }
        }
        if (!out.a_go && take<NetEvent::Go>(*a)) out.a_go = since();
        if (!out.a_stopped && take<NetEvent::RaceStopped>(*a)) out.a_stopped = since();
        if (!out.b_stopped && take<NetEvent::RaceStopped>(*b)) out.b_stopped = since();
        while (auto l = take<NetEvent::SlotLeft>(*host)) out.host_saw_leave.emplace(l->slot, since());
        return out.a_go || out.a_stopped || a->ended();
    }, 200'000ms);
    if (!got && !out.a_stopped && out.fault.empty()) out.fault = "A never had the track";
    n.limit_rate(host->ep->local(), a->ep->local(), 0, 0ms);
    std::string why;
    if (!stop_all(n, peers_of(host, a, b), &why) && out.fault.empty()) out.fault = why;
    return out;
}

TEST(SimSession, TheLoadingLimitRunsFromWhenTheMembersTrackIsThere) {
    const double limit = std::chrono::duration<double>(net::Timing{}.loaded_wait).count();
    for (const std::uint64_t seed : seeds(1)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        {
            SCOPED_TRACE("A loads once its track is there");
            const SlowTrack s = race_with_a_slow_track(seed, true);
            ASSERT_EQ(s.fault, "");
            ASSERT_FALSE(s.a_stopped) << "A was dropped while its track still came (it heard so at " << *s.a_stopped << " s)";
            EXPECT_GT(s.track_at, limit) << "the track came within the loading limit: this shows nothing";
            ASSERT_TRUE(s.a_go) << "A had no go";
            EXPECT_GE(*s.a_go, s.track_at);
            // B had its track all along: its limit ran from the start.
            ASSERT_TRUE(s.b_stopped) << "B, which never loaded, was kept";
            EXPECT_GE(*s.b_stopped, limit - 1);
            EXPECT_LT(*s.b_stopped, limit + 1);
        }
        {
            SCOPED_TRACE("A never loads");
            const SlowTrack s = race_with_a_slow_track(seed, false);
            ASSERT_EQ(s.fault, "");
            ASSERT_TRUE(s.a_stopped) << "A, which never loaded, was kept";
            EXPECT_GE(*s.a_stopped, s.track_at + limit - 1);
            EXPECT_LT(*s.a_stopped, s.track_at + limit + 2);
            EXPECT_FALSE(s.a_go);
        }
        {
            // Whatever its answer does, a member that asks for the track holds the race no longer
            // than the answer's own limit and the loading limit after it.
            SCOPED_TRACE("the answer has a shorter limit than the track takes");
            net::Timing short_answers;
            short_answers.track_send = 40'000ms;
            const SlowTrack s = race_with_a_slow_track(seed, false, short_answers);
            ASSERT_EQ(s.fault, "");
            ASSERT_TRUE(s.host_saw_leave.contains(s.a_slot)) << "A, which never loaded, was kept";
            EXPECT_LT(s.host_saw_leave.at(s.a_slot), 40.0 + limit + 2);
            EXPECT_FALSE(s.a_go);
        }
    }
}

// A member asks for a racer that does not exist, then takes nothing more from the host: its link
// goes dead right after its Hello, so the notice that turns it away is never acknowledged. The
// host does not wait on it: another guest's chat is carried at once, not after the notice's wait.
TEST(SimSession, AMemberTurnedAwayHoldsUpNobody) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    bool cut = false;
    auto book = std::make_shared<Book>();
    auto host = start_on(n, book, "Host");
    ASSERT_TRUE(wait_for<NetEvent::Address>(n, *host));
    auto guest = join(n, book, "Guest", host->id());
    ASSERT_TRUE(roster_of(n, *guest, 2)) << ended_text(*guest);

    net::Endpoint::Options o = n.options();
    o.alpns = {net::LOBBY_ALPN};
    auto odd = *net::Endpoint::bind(n.io(), o);
    std::shared_ptr<net::Connection> link;
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Endpoint> ep, asio::ip::udp::endpoint to, net::PeerId id,
           std::shared_ptr<net::Connection>* out) -> asio::awaitable<void> {
            if (auto c = co_await ep->connect(to, id, net::LOBBY_ALPN)) *out = *c;
        }(odd, host->ep->local(), host->id(), &link),
        asio::detached);
    ASSERT_TRUE(n.run_until([&] { return link != nullptr; }, 10'000ms));
    n.run_for(500ms);

    // The packet that carries the Hello still goes; nothing crosses after it.
    n.tap = [&n, &cut, at = odd->local()](const netsim::Datagram& d) {
        if (cut || d.from != at) return;
        cut = true;
        n.at(n.now(), [&n, at] { n.partition({at}, 60'000ms); });
    };
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Connection> c, std::vector<std::uint8_t> hello) -> asio::awaitable<void> {
            (void)co_await c->send(std::move(hello));
        }(link, raw(net::wire::Hello{20, 2, net::SIM_VERSION, "Odd", false})),
        asio::detached);
    n.run_for(200ms);
    ASSERT_TRUE(cut);
    guest->send(NetCommand::Say{"still here"});
    const auto chat = wait_for<NetEvent::Chat>(n, *host, 500ms);
    ASSERT_TRUE(chat) << "the host carried no chat while the member held its notice";
    EXPECT_EQ(chat->text, "still here");
    const auto turned_away = [&] {
        while (auto e = take<NetEvent::Notice>(*host))
            if (e->text.find("was turned away: it asked for racer 20") != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(n.run_until(turned_away, 100ms));
    n.tap = nullptr;
    link.reset();
    odd->close();
    std::string why;
    EXPECT_TRUE(stop_all(n, peers_of(host, guest), &why)) << why;
}

// A leaver's pads as a game holds them: more than one message carries. The newest of them are
// relayed, and every peer places each at its own tick, whether a guest's run or the host's own
// reaches furthest.
std::string relay_of_a_long_run(bool host_holds_most) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    if (!lobby.fault.empty()) return lobby.fault;
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    const auto peers = peers_of(host, a, b);
    if (auto why = begin_race(n, *host, peers); !why.empty()) return {why};
    RaceTraffic race(peers, {0, 1, 2});
    constexpr std::uint32_t TICKS = 200;
    if (!race.play(n, 0, TICKS)) return race.fault;
    if (!n.run_until([&] { race.drain(); return race.complete(TICKS); }, 30'000ms)) return "not every pad came";
    b->stop.reset();
    for (std::size_t i = 0; i < 2; ++i) {
        const auto left = wait_for<NetEvent::SlotLeft>(n, *peers[i]);
        if (!left || left->slot != 2) return peers[i]->name + " did not see B leave";
        std::vector<net::Pad> held = race.got[i][2];
        if ((i == 0) != host_holds_most) held.resize(100);
        peers[i]->send(NetCommand::RelayPads{held, 2, 0});
    }
    for (auto& p : peers_of(host, a)) {
        const auto r = wait_for<NetEvent::RelayedPads>(n, *p);
        if (!r) return p->name + " was relayed nothing";
        if (r->tick + r->pads.size() != TICKS) return fmt::format("{} was relayed {} pads from tick {}", p->name, r->pads.size(), r->tick);
        for (std::size_t k = 0; k < r->pads.size(); ++k)
            if (r->pads[k] != (net::Pad{2} << 32 | (r->tick + k)))
                return fmt::format("{} took pad {} of a run relayed from tick {} for tick {}", p->name, k, r->tick, r->pads[k] & 0xffffffff);
    }
    std::string why;
    if (!stop_all(n, peers_of(host, a), &why)) return why;
    return "";
}

TEST(SimSession, ALongRelayedRunKeepsItsTicks) {
    EXPECT_EQ(relay_of_a_long_run(false), "") << "a guest's run reaches furthest";
    EXPECT_EQ(relay_of_a_long_run(true), "") << "the host's own run reaches furthest";
}

// A racer whose process stands still as another leaves holds more of the leaver's pads than the
// host: the relay waits for its report past the usual wait, so that what every game plays of the
// leaver is the run that racer already played, and its race differs from nobody's.
std::string relay_waits_for_a_racer_that_stands_still() {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"B"});
    if (!lobby.fault.empty()) return lobby.fault;
    auto host = lobby.host, b = lobby.guests[0];
    asio::io_context& machine = n.machine();
    auto a = start(machine, book, "A", host->id(), false, net::SIM_VERSION, net::Timing{}, [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
        o.packets = n.port(machine);
        o.count_lost = false;
    });
    if (!roster_of(n, *a, 3)) return "A was not listed: " + ended_text(*a);
    const auto peers = peers_of(host, b, a);
    if (auto why = begin_race(n, *host, peers); !why.empty()) return {why};
    RaceTraffic race(peers, {0, 1, 2});
    constexpr std::uint32_t TICKS = 200;
    if (!race.play(n, 0, TICKS)) return race.fault;
    if (!n.run_until([&] { race.drain(); return race.complete(TICKS); }, 30'000ms)) return "not every pad came";
    n.stall(machine, 6'500ms);
    b->stop.reset();
    const auto left = wait_for<NetEvent::SlotLeft>(n, *host);
    if (!left || left->slot != 1) return "the host did not see B leave";
    std::vector<net::Pad> fewer = race.got[0][1];
    fewer.resize(100);
    host->send(NetCommand::RelayPads{fewer, 1, 0});
    const auto a_left = wait_for<NetEvent::SlotLeft>(n, *a, 20'000ms);
    if (!a_left || a_left->slot != 1) return "A did not see B leave";
    a->send(NetCommand::RelayPads{race.got[2][1], 1, 0});
    for (auto& p : peers_of(host, a)) {
        const auto r = wait_for<NetEvent::RelayedPads>(n, *p, 20'000ms);
        if (!r) return p->name + " was relayed nothing";
        if (r->tick + r->pads.size() != TICKS) return fmt::format("{} was relayed {} pads from tick {}, where A had played {}", p->name, r->pads.size(), r->tick, TICKS);
    }
    std::string why;
    if (!stop_all(n, peers_of(host, a), &why)) return why;
    return "";
}

TEST(SimSession, TheRelayOfALeaverWaitsForARacerThatStandsStill) { EXPECT_EQ(relay_waits_for_a_racer_that_stands_still(), ""); }

// A host on a machine of its own, which the test may stall.
std::shared_ptr<Peer> stallable_host(netsim::Network& n, asio::io_context& machine, const std::shared_ptr<Book>& book) {
    return start(machine, book, "Host", std::nullopt, false, net::SIM_VERSION, net::Timing{},
                 [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
                     o.packets = n.port(machine);
                     o.count_lost = false;
                 });
}

// A host cut off from every racer for longer than the silence limit hears nobody and cannot tell
// who is silent: it removes nobody, and once the partition heals the race runs to its end with
// everybody in it.
Outcome host_cut_off_from_everyone(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 100);  // the partition is the fault here
    netsim::Network n(seed, faults);
    const net::Timing limits;
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    if (!lobby.fault.empty()) return {lobby.fault};
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    const auto peers = peers_of(host, a, b);
    if (auto why = begin_race(n, *host, peers); !why.empty()) return {why};
    RaceTraffic race(peers, {0, 1, 2});
    constexpr std::uint32_t TICKS = 200, CUT = 40;
    std::string removed;
    const auto each = [&](std::uint32_t t) {
        if (t == CUT) n.partition({host->ep->local()}, std::chrono::duration_cast<std::chrono::milliseconds>(limits.silence) + 3'000ms);
        for (auto& p : peers) {
            if (auto l = take<NetEvent::SlotLeft>(*p); l && removed.empty()) removed = fmt::format("{} saw slot {} leave", p->name, l->slot);
            if (auto o = take<NetEvent::Notice>(*p); o && removed.empty()) removed = p->name + " was told: " + o->text;
        }
    };
    if (!race.play(n, 0, TICKS, each)) return {removed.empty() ? race.fault : removed};
    if (!n.run_until([&] { race.drain(); each(TICKS); return race.complete(TICKS); }, 30'000ms))
        return {removed.empty() ? "not every pad came" : removed};
    if (!removed.empty()) return {removed};
    if (!race.fault.empty()) return {race.fault};
    std::string why;
    if (!stop_all(n, peers, &why)) return {why};
    return {"", n.trace()};
}

TEST(SimSession, AHostCutOffFromEveryoneRemovesNobody) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        const Outcome o = host_cut_off_from_everyone(seed);
        EXPECT_EQ(o.fault, "");
        if (!o.fault.empty()) std::fprintf(stderr, "failed: %s\n", netsim::seed_note(seed).c_str());
    }
}

// A race of two whose guest freezes: it sends and takes nothing more, so the host hears nobody at
// all. That is the guest's silence, and the host removes it as in any race: kept at 7.9 s after its
// last pads came, removed by 8.0 s with the notice, and the host races on alone to the end. With
// `host_stall`, the host's own process stands still that long in the middle of that silence: the
// limit counts only the host's running time, so the removal comes that much later.
Outcome frozen_opponent(std::uint64_t seed, std::chrono::milliseconds host_stall = 0ms) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 100);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    asio::io_context& machine = n.machine();
    auto host = stallable_host(n, machine, book);
    if (!wait_for<NetEvent::Address>(n, *host)) return {"the host has no address"};
    auto guest = join(n, book, "Guest", host->id());
    if (!roster_of(n, *guest, 2)) return {"the guest was not listed: " + ended_text(*guest)};
    const auto peers = peers_of(host, guest);
    if (auto why = begin_race(n, *host, peers); !why.empty()) return {why};
    RaceTraffic race(peers, {0, 1});
    constexpr std::uint32_t TICKS = 600, FREEZE = 60;
    std::size_t had = 0;
    std::chrono::steady_clock::time_point last_pads = n.now();
    std::optional<std::chrono::steady_clock::time_point> removed_at;
    std::string fault;
    const auto each = [&](std::uint32_t t) {
        if (t == FREEZE) {
            n.partition({guest->ep->local()}, 600'000ms);
            race.frozen[1] = true;
        }
        if (t == FREEZE + 90 && host_stall > 0ms) n.stall(machine, host_stall);
        if (race.got[0][1].size() != had) had = race.got[0][1].size(), last_pads = n.now();
        while (auto o = take<NetEvent::Notice>(*host)) {
            if (o->text != "Guest was removed from the race: nothing came from them for 8 seconds" && fault.empty())
                fault = "the host was told: " + o->text;
            if (!removed_at) removed_at = n.now();
        }
        while (auto l = take<NetEvent::SlotLeft>(*host)) {
            race.gone[1] = true;
            host->send(NetCommand::RelayPads{race.got[0][1], l->slot, 0});
        }
    };
    const auto played = race.play(n, 0, TICKS, each);
    if (!fault.empty()) return {fault};
    if (!removed_at) return {"the frozen guest was never removed: " + race.fault};
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(*removed_at - last_pads);
    if (after < 7'900ms + host_stall - 100ms || after > 8'100ms + host_stall) return {fmt::format("removed {} ms after its last pads came", after.count())};
    if (!played) return {race.fault};
    if (host->ended()) return {"the host ended: " + ended_text(*host)};
    if (race.got[1][0].size() >= TICKS) return {"the frozen guest had pads"};
    std::string why;
    if (!stop_all(n, peers_of(host), &why)) return {why};
    guest->stop.reset();
    n.run_until([&] { return guest->ended(); }, 60'000ms);
    n.run_for(120'000ms);  // dials still under way run out their attempts before the network goes
    return {"", n.trace()};
}

TEST(SimSession, AFrozenOpponentInARaceOfTwoIsRemovedAtTheLimit) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(frozen_opponent(seed).fault, "");
        EXPECT_EQ(frozen_opponent(seed, 10'000ms).fault, "") << "the host stalled in the middle of the silence";
    }
}

// A race of three whose racer B stands still (its process stopped) until the host has removed it,
// then goes on. The others race on without it, and their state hashes after its departure are of
// a race that is no longer B's: none reaches B, where A's waited in its socket with the host's
// close and B's game took the difference for a desynchronisation.
Outcome frozen_racer_comes_back(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 100);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A"});
    if (!lobby.fault.empty()) return {lobby.fault};
    auto host = lobby.host, a = lobby.guests[0];
    asio::io_context& machine = n.machine();
    auto b = start(machine, book, "B", host->id(), false, net::SIM_VERSION, net::Timing{}, [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
        o.packets = n.port(machine);
        o.count_lost = false;
    });
    if (!roster_of(n, *b, 3)) return {"B was not listed: " + ended_text(*b)};
    const auto peers = peers_of(host, a, b);
    if (auto why = begin_race(n, *host, peers); !why.empty()) return {why};
    RaceTraffic race(peers, {0, 1, 2});
    constexpr std::uint32_t TICKS = 600, FREEZE = 60;
    std::string fault;
    std::vector<std::uint32_t> late;
    std::optional<std::uint32_t> after[2];  // the first tick each of the host and A played once it knew B left
    const auto each = [&](std::uint32_t t) {
        if (t == FREEZE) {
            n.stall(machine, 12'000ms);
            race.frozen[2] = true;
        }
        for (std::size_t i : {0, 1})
            while (auto l = take<NetEvent::SlotLeft>(*peers[i])) {
                if (l->slot != 2 && fault.empty()) fault = fmt::format("{} saw slot {} leave", peers[i]->name, l->slot);
                race.gone[2] = true;
                if (!after[i]) after[i] = race.played[i];
                peers[i]->send(NetCommand::RelayPads{race.got[i][2], l->slot, 0});
            }
    };
    // What A and the host play once they know B left is a race without B.
    race.on_hash = [&](std::size_t peer, const NetEvent::Hash& h) {
        if (peer == 2 && h.player < 2 && after[h.player] && h.tick >= *after[h.player]) late.push_back(h.tick);
    };
    if (!race.play(n, 0, TICKS, each)) return {fault.empty() ? race.fault : fault};
    if (!fault.empty()) return {fault};
    if (!race.gone[2]) return {"B was never removed"};
    n.run_until([&] { race.drain(); return b->ended(); }, 60'000ms);
    if (!late.empty()) return {fmt::format("B took hashes of ticks {} of the race it left at tick {}", fmt::join(late, ", "), race.got[1][2].size())};
    std::string why;
    // B may be back in the lobby, as it may: its link broke before the host's close came.
    if (!stop_all(n, b->ended() ? peers_of(host, a) : peers_of(host, a, b), &why)) return {why};
    return {"", n.trace()};
}

TEST(SimSession, ARemovedRacerThatComesBackTakesNoHashOfTheRaceItLeft) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(frozen_racer_comes_back(seed).fault, "");
    }
}

// A race of two whose host's own process stands still for 10 s (a closed lid, a machine that
// swaps) and runs on: the pads its guest sent meanwhile wait in its socket, and its pad tick comes
// before it has read them. Its own stall is nobody's silence: nobody is removed and the race runs
// to its end with both in it.
Outcome host_stalls(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 100);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    asio::io_context& machine = n.machine();
    auto host = stallable_host(n, machine, book);
    if (!wait_for<NetEvent::Address>(n, *host)) return {"the host has no address"};
    auto guest = join(n, book, "Guest", host->id());
    if (!roster_of(n, *guest, 2)) return {"the guest was not listed: " + ended_text(*guest)};
    const auto peers = peers_of(host, guest);
    if (auto why = begin_race(n, *host, peers); !why.empty()) return {why};
    RaceTraffic race(peers, {0, 1});
    constexpr std::uint32_t TICKS = 600, STALL = 90;
    std::string removed;
    const auto each = [&](std::uint32_t t) {
        if (t == STALL) n.stall(machine, 10'000ms);
        race.frozen[0] = t >= STALL && t < STALL + 300;  // its game stands with it
        for (auto& p : peers) {
            if (auto l = take<NetEvent::SlotLeft>(*p); l && removed.empty()) removed = fmt::format("{} saw slot {} leave", p->name, l->slot);
            if (auto o = take<NetEvent::Notice>(*p); o && removed.empty()) removed = p->name + " was told: " + o->text;
            if (p->ended() && removed.empty()) removed = p->name + " " + ended_text(*p);
        }
    };
    if (!race.play(n, 0, TICKS, each)) return {removed.empty() ? race.fault : removed};
    if (!n.run_until([&] { race.drain(); each(TICKS + 300); return race.complete(TICKS); }, 30'000ms))
        return {removed.empty() ? "not every pad came" : removed};
    if (!removed.empty()) return {removed};
    if (!race.fault.empty()) return {race.fault};
    if (race.hashes[0] != TICKS / 30 || race.hashes[1] != TICKS / 30) return {fmt::format("hashes {} and {}", race.hashes[0], race.hashes[1])};
    std::string why;
    if (!stop_all(n, peers, &why)) return {why};
    return {"", n.trace()};
}

TEST(SimSession, AHostsOwnStallRemovesNobody) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(host_stalls(seed).fault, "");
    }
}

// A race of three whose host goes silent in the middle (its machine lost its power, or the way to
// it broke for good): its guests take its links for broken past the silence limit and a while
// more, not at the 30 s idle limit, and they are in one working lobby within 30 s of its going,
// where they race again to the end with equal hashes.
// With a hostile player next in line (it joined first, takes every connection and says nothing),
// the lobby still comes within 30 s.
Outcome host_lost_in_a_race(std::uint64_t seed, bool silent_heir) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 100);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto host = start_on(n, book, "Host");
    if (!wait_for<NetEvent::Address>(n, *host)) return {"the host has no address"};
    std::shared_ptr<Raw> m;
    if (silent_heir) {
        m = raw_member(n, *host, "Mallory");
        if (!m->lobby) return {"Mallory could not dial the host"};
        book->where[m->ep->id()] = m->ep->local();
        raw_accept_all(n, m);  // it takes every connection and says nothing
    }
    auto a = join(n, book, "A", host->id());
    if (!roster_of(n, *a, silent_heir ? 3 : 2)) return {"A was not listed: " + ended_text(*a)};
    auto b = join(n, book, "B", host->id());
    if (!roster_of(n, *b, silent_heir ? 4 : 3)) return {"B was not listed: " + ended_text(*b)};
    if (auto why = begin_race(n, *host, peers_of(host, a, b)); !why.empty()) return {why};
    const std::uint64_t first = silent_heir ? 2 : 1;  // Mallory's slot, if it races, is 1
    RaceTraffic race(peers_of(host, a, b), {0, first, first + 1});
    constexpr std::uint32_t LOST = 90;
    std::optional<decltype(n.now())> lost;
    const auto each = [&](std::uint32_t t) {
        if (t == LOST && !lost) {
            n.partition({host->ep->local()}, 600'000ms);
            lost = n.now();
        }
    };
    race.play(n, 0, LOST + 1, each);
    if (!lost) return {"the race never reached the host's going: " + race.fault};
    if (!wait_for<NetEvent::BecameHost>(n, *a, 40'000ms)) return {"A did not take over: " + ended_text(*a)};
    const bool listed = n.run_until([&] {
        while (auto r = take<NetEvent::Roster>(*b))
            if (!r->players.empty() && r->players[0].id == a->id() && r->own_slot) return true;
        return false;
    }, 40'000ms);
    if (!listed) return {"B is not in A's lobby: " + ended_text(*b)};
    if (n.now() - *lost > 30s)
        return {fmt::format("A and B were in one lobby {} ms after the host went",
                            std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - *lost).count())};
    if (n.now() - *lost < net::Timing{}.silence) return {"the guests left a racing host before the silence limit"};
    std::printf("A and B were in one lobby %lld ms after the host went\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - *lost).count()));
    for (auto& g : peers_of(a, b))
        while (take<NetEvent::Go>(*g)) {}
    if (auto why = begin_race(n, *a, peers_of(a, b)); !why.empty()) return {why};
    for (auto& g : peers_of(a, b)) {  // what the first race left
        gather(*g);
        g->seen.clear();
    }
    constexpr std::uint32_t TICKS = 300;
    RaceTraffic again(peers_of(a, b), {0, 1});
    if (!again.play(n, 0, TICKS)) return {again.fault};
    if (!n.run_until([&] { again.drain(); return again.complete(TICKS); }, 30'000ms)) return {"not every pad came"};
    if (!again.fault.empty()) return {again.fault};
    if (again.hashes[0] != TICKS / 30 || again.hashes[1] != TICKS / 30) return {fmt::format("hashes {} and {}", again.hashes[0], again.hashes[1])};
    std::string why;
    if (!stop_all(n, peers_of(a, b), &why)) return {why};
    host->stop.reset();
    if (m) m->ep->close();
    n.run_for(60'000ms);
    return {"", n.trace()};
}

TEST(SimSession, AHostLostInARaceLeavesItsGuestsALobbyWithinHalfAMinute) {
    for (const bool silent_heir : {false, true}) {
        for (const std::uint64_t seed : seeds(silent_heir ? 2 : 3)) {
            SCOPED_TRACE(netsim::seed_note(seed) + (silent_heir ? " (a silent player next in line)" : ""));
            EXPECT_EQ(host_lost_in_a_race(seed, silent_heir).fault, "");
        }
    }
}

// Two guests that can never reach each other, while both reach the host: they report loaded at
// the mesh limit, each tells the host it has no link to the other, and the host relays each one's
// pads to the other for the whole race. Nobody is removed and every game has every pad. At the
// lobby's next start they wait for that link no more: the race goes within a few seconds, where it
// waited out the mesh limit again, their pads are relayed from its start, and once the two can
// reach each other their link is made after all and carries their hashes.
Outcome guests_apart(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 150);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    if (!lobby.fault.empty()) return {lobby.fault};
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    n.drop = [x = a->ep->local(), y = b->ep->local()](const netsim::Datagram& d) {
        return (d.from == x && d.to == y) || (d.from == y && d.to == x);
    };
    const auto peers = peers_of(host, a, b);
    if (auto why = begin_race(n, *host, peers); !why.empty()) return {why};
    RaceTraffic race(peers, {0, 1, 2});
    constexpr std::uint32_t TICKS = 600;
    std::string removed;
    const auto each = [&](std::uint32_t) {
        for (auto& p : peers) {
            if (auto l = take<NetEvent::SlotLeft>(*p); l && removed.empty()) removed = fmt::format("{} saw slot {} leave", p->name, l->slot);
            if (auto o = take<NetEvent::Notice>(*p); o && removed.empty()) removed = p->name + " was told: " + o->text;
            if (p->ended() && removed.empty()) removed = p->name + " " + ended_text(*p);
        }
    };
    if (!race.play(n, 0, TICKS, each)) return {removed.empty() ? race.fault : removed};
    if (!n.run_until([&] { race.drain(); each(TICKS); return race.complete(TICKS); }, 30'000ms))
        return {removed.empty() ? "not every pad came" : removed};
    if (!removed.empty()) return {removed};
    if (!race.fault.empty()) return {race.fault};

    for (auto& p : peers) p->send(NetCommand::EndRace{});
    const auto asked = n.now();
    host->send(NetCommand::SetTrack{choice()});
    for (auto& p : peers) {
        if (!wait_for<NetEvent::RaceStart>(n, *p)) return {p->name + " had no second race start"};
        p->send(NetCommand::Loaded{});
    }
    for (auto& p : peers)
        if (!wait_for<NetEvent::Go>(n, *p, 60'000ms)) return {p->name + " had no second go"};
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - asked);
    if (took >= net::Timing{}.mesh_wait / 2) return {fmt::format("the second race went {} ms after its start was asked", took.count())};
    RaceTraffic second(peers, {0, 1, 2});
    const auto each_second = [&](std::uint32_t t) {
        if (t == 60) n.drop = nullptr;  // the two can reach each other now
        each(t);
    };
    if (!second.play(n, 0, TICKS, each_second)) return {removed.empty() ? second.fault : removed};
    if (!n.run_until([&] { second.drain(); each(TICKS); return second.complete(TICKS); }, 30'000ms))
        return {removed.empty() ? "not every pad of the second race came" : removed};
    if (!removed.empty()) return {removed};
    if (!second.fault.empty()) return {second.fault};
    // Hashes travel over links alone: each guest has the other's once their link stands.
    for (std::size_t i : {1, 2})
        if (second.hashes[i] <= TICKS / 30 + 5) return {fmt::format("{} took {} hashes: no link to the other guest", peers[i]->name, second.hashes[i])};
    std::string why;
    if (!stop_all(n, peers, &why)) return {why};
    // The dials of the two guests at each other run out their attempts before the network goes.
    n.run_for(120'000ms);
    return {"", n.trace()};
}

TEST(SimSession, TwoGuestsThatCannotReachEachOtherRaceThroughTheHost) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(guests_apart(seed).fault, "");
    }
}

// A guest cut off from the host for long, in a race of two whose silence limit is longer still:
// once the partition heals both directions carry pads again, so the race runs to its end (a racer
// that waits 20 s for pads fails it).
Outcome race_after_a_long_partition(std::uint64_t seed) {
    netsim::Network n(seed, netsim::faults_of_seed(seed));
    auto book = std::make_shared<Book>();
    net::Timing patient;
    // The partition and the transport's probes that find the way again outlast the shipped limit,
    // which would take the guest out.
    patient.silence = 25s;
    auto host = start_on(n, book, "Host", std::nullopt, false, patient);
    if (!wait_for<NetEvent::Address>(n, *host)) return {"the host has no address"};
    auto guest = join(n, book, "Guest", host->id());
    if (!roster_of(n, *guest, 2)) return {"the guest was not listed: " + ended_text(*guest)};
    const auto peers = peers_of(host, guest);
    if (auto why = begin_race(n, *host, peers); !why.empty()) return {why};
    RaceTraffic race(peers, {0, 1});
    constexpr std::uint32_t TICKS = 300, CUT = 30;
    bool cut = false;
    const auto each = [&](std::uint32_t t) {
        if (t == CUT && !cut) n.partition({guest->ep->local()}, 11'000ms), cut = true;
    };
    const auto held = [&] {
        return fmt::format("the host holds {} of the guest's pads, the guest {} of the host's", race.got[0][1].size(), race.got[1][0].size());
    };
    if (!race.play(n, 0, TICKS, each)) return {race.fault + ": " + held()};
    if (!n.run_until([&] { race.drain(); return race.complete(TICKS); }, 30'000ms)) return {"not every pad came: " + held()};
    if (!race.fault.empty()) return {race.fault};
    std::string why;
    if (!stop_all(n, peers, &why)) return {why};
    return {"", n.trace()};
}

// Seeds 15 and 23 once lost a direction for good: the window was full of packets lost in the
// partition, and the transport's doubled probe waits outgrew the idle limit. In seed 17 (30 % loss)
// the guest gave its host up 4 s after the partition healed: the mesh link in both directions
// waited on backed-off probes, and of the lobby link's pings, one each 2 s, the host's two and
// the acknowledgement of the guest's one were all lost.
TEST(SimSession, BothDirectionsRecoverAfterALongPartition) {
    for (const std::uint64_t seed : seeds(2, {15, 23, 17})) {
        SCOPED_TRACE(netsim::seed_note(seed));
        const Outcome o = race_after_a_long_partition(seed);
        EXPECT_EQ(o.fault, "");
        if (!o.fault.empty()) std::fprintf(stderr, "failed: %s\n", netsim::seed_note(seed).c_str());
    }
}

// A sample here; the soak runs ten thousand seeds in shards (BRUMAK_SIM_FIRST, BRUMAK_SIM_SEEDS).
// Every sender is honest, so no receiver may find a gap in anyone's pads: in seeds 13 and 71 the
// partitioned member ran further ahead of its acknowledgements than one datagram carries once the
// partition healed, and its own window dropped the oldest. In seed 59 a guest's one handshake with
// the new host took longer than the whole dial window, and the guest took over itself. In seed 272
// a guest's link to the host stood only after the race had begun without it, and the host sent
// its next pad as that of tick 0. In seeds 850 and 3543 two racers' link stood only after both had
// begun, and each sent only the pads played after it, where the other had none before them. In
// seed 1876 A's last handshake flight was lost until the host gave up on it, and A, its own side
// of the handshake done, took itself for joined until its idle limit. In seed 7280 B's Hello, sent
// again seconds apart under loss, reached the host only after the host had closed B as mute. In
// seed 506 the new host's word that it finished B's handshake came only at B's handshake limit,
// which ended with B's dial window, and B took the lobby over itself. In seed 5865 the old host,
// promoted out of its lobby, was refused by B while B still looked for a host, and then its next
// handshake's last flight was lost until its limit: with its one renewal spent on the refusal,
// its dial of B ended while B had become host, and it took a lobby of its own. In seed 7627 A never
// had the host's close and held B's Hello silently through its silence limit and its dial of the
// host, so B gave A up at its Hello limit before A took over, and each hosted a lobby of its own.
TEST(SimSession, FourPeerLobbyRacesLosesAMemberAndHandsOver) {
    LogWatch gaps("lost pads of");
    for (const std::uint64_t seed : seeds(4, {13, 71, 59, 272, 850, 3543, 1876, 7280, 506, 6450, 5865, 7627})) {
        SCOPED_TRACE(netsim::seed_note(seed));
        const Outcome o = four_peer_lobby(seed);
        EXPECT_EQ(o.fault, "");
        const std::string gap = gaps.take();
        EXPECT_EQ(gap, "") << "an honest sender left a gap";
        if (!o.fault.empty() || !gap.empty()) std::fprintf(stderr, "failed: %s\n", netsim::seed_note(seed).c_str());
    }
}

}  // namespace
