// Hostile members on the simulated network: own clients with their own keys that complete the
// real handshake and then send what no honest peer sends, or hold back what it must, over links
// that lose, delay, repeat and reorder. The honest peers race on to the end with the right pads
// and hashes, no honest session ends, and no wait outlasts its limit. BRUMAK_SIM_SEED=N replays
// one seed.
//
// This file: the next in line, and hosts that lead their guests astray at a host's loss or hand-over.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <set>

#include <fmt/ranges.h>

#include "sim_hostile.hpp"

namespace {

using namespace net_test::sim;

// What Mallory, next in line, does as the lobby's next host with every lobby connection that
// reaches it: it reads all and says nothing; it answers the Hello with a roster of invented
// players and closes; with a roster that leaves out its reader and closes; or with a hand-over to
// a key that is nobody, and closes.
// Or it says nothing and, once the host is gone, dials each guest back with a key above theirs, as
// if each were its next host in turn. Or it closes each connection with a code a host closes a
// guest with, or answers each Hello with what would end a guest's session, and stays.
enum class Heir { Silent, Fakes, LeavesOutReader, HandsOverToNobody, DialsBack, ClosesWithCode, Answers };

// A key above nearly every other: one whose first byte is the highest.
net::Identity high_identity() {
    for (std::uint32_t i = 0;; ++i) {
        std::array<std::uint8_t, 32> seed{};
        std::memcpy(seed.data(), &i, sizeof i);
        auto id = net::Identity::from_seed(seed);
        if (id.id.bytes()[0] == 0xFF) return id;
    }
}

struct HeirCase {
    Heir how;
    std::size_t fakes = 0;
    bool promoted = false;  // the host hands the lobby to Mallory and stays; else it quits
    std::string name;
    bool last_number = false;  // its rosters bear the highest number a roster can bear, and it stays
    std::uint64_t code = 0;    // ClosesWithCode: the close code it answers each Hello with
    // Answers: what it answers each Hello with, from its own key to the reader's.
    wire::SessionMessage (*answer)(const net::PeerId& own, const net::PeerId& reader) = nullptr;
    const char* reason = "go away";  // ClosesWithCode: the reason it closes with
};

// 32 bytes that are no public key.
constexpr wire::Id NO_KEY{};

wire::SessionMessage wrong_sim(const net::PeerId&, const net::PeerId&) { return wire::WrongSim{net::SIM_VERSION + 1, net::SIM_VERSION}; }

wire::SessionMessage roster_with_no_key(const net::PeerId& own, const net::PeerId& reader) {
    wire::Roster r;
    r.players = {{own.bytes(), 2, "Mallory"}, {reader.bytes(), 1, "You"}, {NO_KEY, 1, "Nobody"}};
    return r;
}

wire::SessionMessage start_with_no_key(const net::PeerId& own, const net::PeerId& reader) {
    return wire::RaceStart{0, 1, {2, 1, 1}, 7, 99, 3, {}, {own.bytes(), reader.bytes(), NO_KEY}, {0, 0, 0}, 0};
}

wire::SessionMessage start_of_no_racer(const net::PeerId& own, const net::PeerId& reader) {
    return wire::RaceStart{0, 1, {2, 20}, 7, 99, 3, {}, {own.bytes(), reader.bytes()}, {0, 0}, 0};
}

asio::awaitable<void> say_and_close(std::shared_ptr<net::Connection> c, wire::SessionMessage m, std::string reason) {
    (void)co_await c->send_and_wait(wire::encode(m), 2'000ms);
    c->close(0, reason);
}

// Host, Mallory, A and B, Mallory joined first; the host quits or promotes Mallory. Every honest
// player (A, B and the host when it stays) is in a working lobby within 30 s (one of them host,
// every other listed in a roster of it), and a race started then finishes whole with every hash.
Outcome hostile_heir(std::uint64_t seed, const HeirCase& how, std::chrono::milliseconds* took) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 100);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto host = start_on(n, book, "Host");
    REQUIRE(wait_for<NetEvent::Address>(n, *host), "the host has no address");
    auto m = how.how == Heir::DialsBack ? raw_endpoint(n, "Mallory", net::Limits{}.max_open_streams, net::Limits{}.window, high_identity())
                                        : raw_endpoint(n, "Mallory");
    book->where[m->ep->id()] = m->ep->local();
    REQUIRE(raw_connect(n, m, *host, net::LOBBY_ALPN), "Mallory could not dial the host");
    raw_send(n, m->lobby, wire::Hello{2, 0, net::SIM_VERSION, m->name, false});
    raw_send(n, m->lobby, wire::GuestFlag{false});
    REQUIRE(roster_of(n, *host, 2), "Mallory was not listed");
    std::vector<std::shared_ptr<Peer>> guests;
    for (const char* name : {"A", "B"}) {
        guests.push_back(join(n, book, name, host->id()));
        REQUIRE(roster_of(n, *guests.back(), guests.size() + 2), std::string(name) + " was not listed: " + ended_text(*guests.back()));
    }
    auto a = guests[0], b = guests[1];
    // Mallory takes every lobby connection that reaches it, with a reader of its own.
    auto accepted = raw_accept_all(n, m);
    std::vector<wire::RosterPlayer> fakes;
    for (std::size_t i = 0; i < how.fakes; ++i) fakes.push_back({net::Identity::generate().id.bytes(), 1, fmt::format("Fake{}", i)});
    const std::map<net::PeerId, std::string> names{{a->id(), "A"}, {b->id(), "B"}, {host->id(), "Host"}};
    int answered = 0;
    const auto mallory = [&] {
        while (auto in = m->in.try_take()) {
            const auto* msg = std::get_if<wire::SessionMessage>(&in->second.v);
            if (!msg) continue;
            if (const auto* h = std::get_if<wire::HandOver>(msg); h && in->first == host->id() && h->host == m->ep->id().bytes())
                raw_send(n, m->lobby, wire::HandOverAck{});
            const auto conn = accepted->find(in->first);
            if (!std::holds_alternative<wire::Hello>(*msg) || conn == accepted->end() || how.how == Heir::Silent || how.how == Heir::DialsBack) continue;
            ++answered;
            if (how.how == Heir::ClosesWithCode) {
                conn->second->close(how.code, how.reason);
                continue;
            }
            if (how.how == Heir::Answers) {
                raw_send(n, conn->second, how.answer(m->ep->id(), in->first));
                continue;
            }
            wire::Roster roster;
            if (how.last_number) roster.seq = std::numeric_limits<std::uint32_t>::max();
            roster.players = fakes;
            roster.players.push_back({m->ep->id().bytes(), 2, m->name});
            for (const auto& [id, name] : names)
                if (id != in->first || how.how != Heir::LeavesOutReader) roster.players.push_back({id.bytes(), 1, name});
            if (how.how == Heir::HandsOverToNobody) {
                asio::co_spawn(n.io(), say_and_close(conn->second, wire::HandOver{net::Identity::generate().id.bytes()}, "handed over"), asio::detached);
            } else if (how.last_number) {
                raw_send(n, conn->second, roster);  // and it stays
            } else {
                asio::co_spawn(n.io(), say_and_close(conn->second, roster, "bye"), asio::detached);
            }
        }
    };
    std::vector<std::shared_ptr<Peer>> honest = {a, b};
    if (how.promoted) {
        honest.push_back(host);
        host->send(NetCommand::Promote{m->ep->id()});
    } else {
        host->stop.reset();
    }
    if (how.how == Heir::DialsBack) {
        for (auto& g : guests)
            asio::co_spawn(n.io(), [](std::shared_ptr<Raw> r, std::shared_ptr<Peer> to, std::shared_ptr<std::map<net::PeerId, std::shared_ptr<net::Connection>>> out) -> asio::awaitable<void> {
                net::Timer t(r->ep->io());
                for (int i = 0; i < 50; ++i) {
                    if (auto c = co_await r->ep->connect(to->ep->local(), to->id(), net::LOBBY_ALPN)) (*out)[to->id()] = *c;
                    t.expires_after(200ms);
                    asio::error_code ec;
                    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                }
            }(m, g, accepted), asio::detached);
    }
    const auto lost = n.now();
    // The first honest player of the last roster (A: Mallory joined before it) takes the lobby over.
    std::set<Peer*> listed;
    bool became = false;
    std::string fault;
    const bool working = n.run_until([&] {
        mallory();
        for (auto& p : honest) {
            if (p->ended() && fault.empty()) fault = p->name + " " + ended_text(*p);
            if (p != a && take<NetEvent::BecameHost>(*p) && fault.empty()) fault = p->name + " took the lobby over too";
            if (p == a) {
                became = became || take<NetEvent::BecameHost>(*a).has_value();
                continue;
            }
            while (auto r = take<NetEvent::Roster>(*p))
                if (!r->players.empty() && r->players[0].id == a->id() && r->own_slot) listed.insert(p.get());
        }
        return !fault.empty() || (became && listed.size() == honest.size() - 1);
    }, 60'000ms);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - lost);
    REQUIRE(fault.empty(), fault);
    REQUIRE(working, fmt::format("after 60 s A {} host, {} of the others listed", became ? "is" : "is not", listed.size()));
    REQUIRE(*took <= 30s, fmt::format("the honest players were in a working lobby {} ms after the host went", took->count()));
    REQUIRE(how.how == Heir::Silent || how.how == Heir::DialsBack || answered > 0, "Mallory was never dialled: this shows nothing");
    // A race in the new lobby, on to its end.
    a->send(NetCommand::SetTrack{choice()});
    std::vector<std::shared_ptr<Peer>> racers = {a};
    for (auto& p : honest)
        if (p != a) racers.push_back(p);
    std::vector<std::optional<std::uint64_t>> slots;
    for (auto& p : racers) {
        const auto start = wait_for<NetEvent::RaceStart>(n, *p);
        REQUIRE(start, p->name + " had no race start");
        slots.push_back(start->player);
        p->send(NetCommand::Loaded{});
    }
    for (auto& p : racers) REQUIRE(wait_for<NetEvent::Go>(n, *p, 60'000ms), p->name + " had no go");
    RaceTraffic race(racers, slots);
    constexpr std::uint32_t TICKS = 90;
    const auto each = [&](std::uint32_t) { mallory(); };
    REQUIRE(race.play(n, 0, TICKS, each), race.fault);
    REQUIRE(n.run_until([&] { race.drain(); return race.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(race.fault.empty(), race.fault);
    for (std::size_t i = 0; i < racers.size(); ++i)
        REQUIRE(race.hashes[i] == (racers.size() - 1) * TICKS / 30, fmt::format("{} took {} hashes", racers[i]->name, race.hashes[i]));
    std::string why;
    REQUIRE(stop_all(n, racers, &why), why);
    if (!how.promoted) n.run_until([&] { return host->ended(); }, 10'000ms);
    for (auto& [_, c] : *accepted) c->close(0, "bye");
    if (m->lobby) m->lobby->close(0, "bye");
    n.run_for(1'000ms);
    m->ep->close();
    n.run_for(30'000ms);
    return {"", n.trace()};
}

// The next in line is hostile, and the lobby goes on without it: silent after the host quits or
// after it was promoted (it took the connections and sent no roster: the guests waited for ever),
// a roster of 10 or 1,000 invented players (each one was dialled for the dial window in turn: 55 s,
// and 83 minutes), a roster that leaves out its reader (the two guests each took the other for the
// next host and waited on each other), a hand-over to nobody (the guests went round the invented
// key and Mallory for ever), one that closes each dialler with a code of a host's (removed, turned
// away, crowded out, no Hello: every honest guest that dialled it had its session ended) or as a
// host closes a guest's older connection (which a guest dials again within the turn), one that
// answers each Hello with what ends a guest's session, as WrongSim, a roster or a race start naming
// an id that is no key, or a race start of a racer that does not exist (the same). Each case prints
// how long the honest players were without a lobby.
TEST(SimHostile, AHostileNextInLineHoldsTheLobbyUpNoLongerThanItsTurn) {
    const std::vector<HeirCase> cases = {
        {Heir::Silent, 0, false, "silent after the host quits"},
        {Heir::Silent, 0, true, "silent once promoted"},
        {Heir::Fakes, 10, false, "10 invented players"},
        {Heir::Fakes, 1'000, false, "1,000 invented players"},
        {Heir::LeavesOutReader, 0, false, "a roster without its reader"},
        {Heir::LeavesOutReader, 0, true, "a roster without its reader, once promoted"},
        {Heir::LeavesOutReader, 0, false, "a roster numbered last without its reader, and it stays", true},
        {Heir::HandsOverToNobody, 0, false, "a hand-over to nobody"},
        {Heir::DialsBack, 0, false, "silent, dialling each guest back with a higher key"},
        {Heir::ClosesWithCode, 0, false, "closes each dialler as removed", false, net::conn::CLOSE_REMOVED},
        {Heir::ClosesWithCode, 0, false, "closes each dialler as turned away", false, net::conn::CLOSE_TURNED_AWAY},
        {Heir::ClosesWithCode, 0, false, "closes each dialler as crowded", false, net::conn::CLOSE_CROWDED},
        {Heir::ClosesWithCode, 0, false, "closes each dialler as mute", false, net::conn::CLOSE_NO_HELLO},
        {Heir::ClosesWithCode, 0, true, "closes each dialler as removed, once promoted", false, net::conn::CLOSE_REMOVED},
        {Heir::ClosesWithCode, 0, false, "closes each dialler as if it had connected again", false, 0, nullptr, "rejoined"},
        {Heir::Answers, 0, false, "answers each Hello with WrongSim", false, 0, wrong_sim},
        {Heir::Answers, 0, true, "answers each Hello with WrongSim, once promoted", false, 0, wrong_sim},
        {Heir::Answers, 0, false, "answers each Hello with a roster naming an id that is no key", false, 0, roster_with_no_key},
        {Heir::Answers, 0, false, "answers each Hello with a race start naming an id that is no key", false, 0, start_with_no_key},
        {Heir::Answers, 0, false, "answers each Hello with a race start of racer 20", false, 0, start_of_no_racer},
    };
    // In seed 6 a guest that had dialled A ahead went on dialling it after joining Mallory, and its
    // late connection, taken by A for the guest's rejoin, closed its link in use (in seed 66 a late
    // attempt of a dial called off did the same); in seed 3 a roster from Mallory dropped the
    // Hellos that had reached A as the next host; in seed 109 a later attempt of B's dial of A
    // reached A before B's Hello, A took it for B's rejoin and closed B's link in use, and B went on
    // to take a lobby of its own. In seeds 13 and 32 B (and the old host) told A Hello ahead of its
    // turn before A had heard of the hand-over, A held it unanswered, as it does, and they passed A
    // over for its silence and each took a lobby of its own.
    for (const std::uint64_t seed : seeds(1, {3, 6, 66, 109, 13, 32})) {
        SCOPED_TRACE(netsim::seed_note(seed));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::chrono::milliseconds took{};
            EXPECT_EQ(hostile_heir(seed, c, &took).fault, "");
            std::printf("%s: the honest players were in a working lobby %lld ms after the host went\n", c.name.c_str(),
                        static_cast<long long>(took.count()));
        }
    }
}

// Mallory hosts A and B and its last roster puts 7, 8 or 20 invented players between itself and
// them; then it quits, or freezes where it stands. Each invented key was dialled for the whole dial
// window in turn (35 s for 7), and with 8 or more, the two honest players came after the grid's
// first eight: each took the lobby over alone. The keys ahead are dialled side by side, and every
// player of the roster up to the players' bound is a candidate: within 30 s one of A and B is host
// with the other in its lobby, and a race there finishes with every hash.
Outcome hostile_host_fakes(std::uint64_t seed, bool freezes, std::size_t invented, std::chrono::milliseconds* took) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 100);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto m = raw_endpoint(n, "Mallory");
    book->where[m->ep->id()] = m->ep->local();
    auto lobby = raw_accept_all(n, m);
    auto a = join(n, book, "A", m->ep->id()), b = join(n, book, "B", m->ep->id());
    REQUIRE(n.run_until([&] { return lobby->size() == 2; }, 10'000ms), "A and B did not reach Mallory");
    wire::Roster r;
    r.players = {{m->ep->id().bytes(), 2, m->name}};
    for (std::size_t i = 0; i < invented; ++i) r.players.push_back({net::Identity::generate().id.bytes(), 1, fmt::format("Fake{}", i)});
    for (auto& g : peers_of(a, b)) r.players.push_back({g->id().bytes(), 1, g->name});
    for (auto& [_, c] : *lobby) raw_send(n, c, r);
    for (auto& g : peers_of(a, b)) REQUIRE(roster_of(n, *g, r.players.size()), g->name + " had no roster");
    const auto lost = n.now();
    if (freezes) {
        n.partition({m->ep->local()}, 600'000ms);
    } else {
        for (auto& [_, c] : *lobby) c->close(0, "bye");
    }
    std::shared_ptr<Peer> host;
    std::string fault;
    const bool working = n.run_until([&] {
        for (auto& g : peers_of(a, b)) {
            if (g->ended() && fault.empty()) fault = g->name + " " + ended_text(*g);
            if (take<NetEvent::BecameHost>(*g)) {
                if (host && fault.empty()) fault = "A and B each took the lobby over";
                host = g;
            }
        }
        if (!host) return !fault.empty();
        auto other = host == a ? b : a;
        while (auto ro = take<NetEvent::Roster>(*other))
            if (!ro->players.empty() && ro->players[0].id == host->id() && ro->own_slot) return true;
        return !fault.empty();
    }, 60'000ms);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - lost);
    REQUIRE(fault.empty(), fault);
    REQUIRE(working && host, "after 60 s A and B are in no lobby together");
    REQUIRE(*took <= 30s, fmt::format("A and B were in one lobby {} ms after Mallory went", took->count()));
    host->send(NetCommand::SetTrack{choice()});
    std::vector<std::shared_ptr<Peer>> racers = {host, host == a ? b : a};
    std::vector<std::optional<std::uint64_t>> slots;
    for (auto& p : racers) {
        const auto start = wait_for<NetEvent::RaceStart>(n, *p);
        REQUIRE(start, p->name + " had no race start");
        slots.push_back(start->player);
        p->send(NetCommand::Loaded{});
    }
    for (auto& p : racers) REQUIRE(wait_for<NetEvent::Go>(n, *p, 60'000ms), p->name + " had no go");
    RaceTraffic race(racers, slots);
    constexpr std::uint32_t TICKS = 90;
    REQUIRE(race.play(n, 0, TICKS, [](std::uint32_t) {}), race.fault);
    REQUIRE(n.run_until([&] { race.drain(); return race.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(race.fault.empty(), race.fault);
    for (std::size_t i = 0; i < racers.size(); ++i)
        REQUIRE(race.hashes[i] == (racers.size() - 1) * TICKS / 30, fmt::format("{} took {} hashes", racers[i]->name, race.hashes[i]));
    std::string why;
    REQUIRE(stop_all(n, racers, &why), why);
    for (auto& [_, c] : *lobby) c->close(0, "bye");
    m->ep->close();
    n.run_for(30'000ms);
    return {"", n.trace()};
}

TEST(SimHostile, AHostileHostsInventedPlayersAheadHoldTheLobbyUpNoLongerThanTheirWindows) {
    for (const std::uint64_t seed : seeds(1)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        for (const std::size_t invented : {std::size_t{7}, std::size_t{8}, std::size_t{20}}) {
            for (const bool freezes : {false, true}) {
                SCOPED_TRACE(fmt::format("{} invented players, Mallory {}", invented, freezes ? "freezes" : "quits"));
                std::chrono::milliseconds took{};
                EXPECT_EQ(hostile_host_fakes(seed, freezes, invented, &took).fault, "");
                std::printf("%zu invented players, Mallory %s: A and B were in one lobby %lld ms after Mallory went\n", invented,
                            freezes ? "froze" : "quit", static_cast<long long>(took.count()));
            }
        }
    }
}

// Mallory hosts A and B and lists each of them the other one alone, leaving out its reader, then
// closes: each guest takes the other for the next host and dials it (they waited on each other,
// each holding the other's connection as a pending guest, for a minute and more). A guest looking
// for a host refuses such a connection, and of the two that dial each other the lower key takes
// over: within 30 s one of them is host with the other in its lobby.
TEST(SimHostile, TwoGuestsEachToldTheOtherIsNextAreInOneLobby) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        netsim::Network n(seed, netsim::Faults{0, 30ms, 20ms, 0, 0});
        auto book = std::make_shared<Book>();
        auto m = raw_endpoint(n, "Mallory");
        book->where[m->ep->id()] = m->ep->local();
        auto lobby = raw_accept_all(n, m);
        auto a = join(n, book, "A", m->ep->id()), b = join(n, book, "B", m->ep->id());
        ASSERT_TRUE(n.run_until([&] { return lobby->size() == 2; }, 10'000ms));
        for (const auto& [reader, other] : {std::pair{a, b}, std::pair{b, a}}) {
            wire::Roster r;
            r.players = {{m->ep->id().bytes(), 2, m->name}, {other->id().bytes(), 1, other->name}};
            raw_send(n, lobby->at(reader->id()), r);
        }
        for (auto& g : peers_of(a, b)) ASSERT_TRUE(roster_of(n, *g, 2)) << g->name << " had no roster";
        for (auto& [_, c] : *lobby) c->close(0, "bye");
        const auto lost = n.now();
        auto [first, second] = a->id() < b->id() ? std::pair{a, b} : std::pair{b, a};
        ASSERT_TRUE(wait_for<NetEvent::BecameHost>(n, *first, 30'000ms)) << first->name << " did not take over: " << ended_text(*first);
        const bool listed = n.run_until([&] {
            while (auto r = take<NetEvent::Roster>(*second))
                if (!r->players.empty() && r->players[0].id == first->id() && r->own_slot) return true;
            return false;
        }, 30'000ms);
        EXPECT_TRUE(listed) << second->name << " is not in " << first->name << "'s lobby: " << ended_text(*second);
        EXPECT_LE(n.now() - lost, 30s);
        EXPECT_FALSE(take<NetEvent::BecameHost>(*second)) << second->name << " took the lobby over too";
        std::string why;
        EXPECT_TRUE(stop_all(n, peers_of(a, b), &why)) << why;
        m->ep->close();
        // The dial the loser had under way runs out its attempts before the network goes.
        n.run_for(30'000ms);
    }
}

// A host (hand-driven here) that takes a player's connection and never lists it: the player's
// session ends in words of its own once the Hello limit and a dial window have passed, where it
// waited in the lobby with no roster for ever.
TEST(SimHostile, AHostThatNeverListsAJoiningPlayerEndsItsWaitInWords) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 10ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto h = raw_endpoint(n, "Host");
    book->where[h->ep->id()] = h->ep->local();
    auto held = raw_accept_all(n, h);
    auto g = join(n, book, "G", h->ep->id());
    ASSERT_TRUE(n.run_until([&] { return !held->empty(); }, 10'000ms)) << "G did not reach the host";
    const auto joined = n.now();
    ASSERT_TRUE(n.run_until([&] { h->pump(); return g->ended(); }, 60'000ms)) << "G still waits for a roster";
    const net::Timing t;
    EXPECT_GE(n.now() - joined, t.hello + t.host_dial - 1s);
    EXPECT_LE(n.now() - joined, t.hello + t.host_dial + 2s);
    EXPECT_EQ(ended_text(*g), "ended: the host took the connection but listed you in no lobby within 15 seconds");
    h->ep->close();
    n.run_for(10'000ms);
}

// A host (hand-driven here) hands its lobby of A and B over to B. A roster it sent A before the
// HandOver, on a stream of its own, reaches A only after it, listing A first: A must keep the
// hand-over's order. It took that roster, told its player "The host left the lobby" and took the
// lobby over itself, while B took it over as told: two lobbies.
TEST(SimHostile, ARosterThatComesAfterTheHandOverItPrecededUndoesNothing) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto h = raw_endpoint(n, "Host");
    book->where[h->ep->id()] = h->ep->local();
    auto lobby = raw_accept_all(n, h);
    auto a = join(n, book, "A", h->ep->id()), b = join(n, book, "B", h->ep->id());
    ASSERT_TRUE(n.run_until([&] { return lobby->size() == 2; }, 10'000ms));
    wire::Roster r;
    r.seq = 1;
    r.players = {{h->ep->id().bytes(), 2, h->name}, {a->id().bytes(), 1, a->name}, {b->id().bytes(), 1, b->name}};
    for (auto& [_, c] : *lobby) raw_send(n, c, r);
    for (auto& g : peers_of(a, b)) ASSERT_TRUE(roster_of(n, *g, 3)) << g->name << " had no roster";
    while (take<NetEvent::Notice>(*a)) {}
    // B is told first, and the others once it has taken the lobby; the roster numbered 2 stands
    // for one sent before the HandOver that came in after it.
    raw_send(n, lobby->at(b->id()), wire::HandOver{b->id().bytes()});
    ASSERT_TRUE(n.run_until([&] { return h->take<wire::HandOverAck>().has_value(); }, 5'000ms)) << "B took no hand-over";
    r.seq = 2;
    asio::co_spawn(n.io(), [](std::shared_ptr<net::Connection> c, wire::Roster stale, net::PeerId next) -> asio::awaitable<void> {
        (void)co_await c->send_and_wait(wire::encode(wire::HandOver{next.bytes()}), 2'000ms);
        (void)co_await c->send_and_wait(wire::encode(stale), 2'000ms);
        c->close(0, "handed over");
    }(lobby->at(a->id()), r, b->id()), asio::detached);
    n.run_for(1'000ms);
    lobby->at(b->id())->close(0, "handed over");
    ASSERT_TRUE(wait_for<NetEvent::BecameHost>(n, *b, 10'000ms)) << "B did not take over: " << ended_text(*b);
    const bool listed = n.run_until([&] {
        while (auto ro = take<NetEvent::Roster>(*a))
            if (!ro->players.empty() && ro->players[0].id == b->id() && ro->own_slot) return true;
        return false;
    }, 20'000ms);
    EXPECT_TRUE(listed) << "A is not in B's lobby: " << ended_text(*a);
    EXPECT_FALSE(take<NetEvent::BecameHost>(*a)) << "A took the lobby over too";
    std::vector<std::string> told;
    while (auto o = take<NetEvent::Notice>(*a)) told.push_back(o->text);
    EXPECT_NE(std::find(told.begin(), told.end(), "B is now the lobby host"), told.end()) << "A was told: " << fmt::format("{}", fmt::join(told, " | "));
    std::string why;
    EXPECT_TRUE(stop_all(n, peers_of(a, b), &why)) << why;
    h->ep->close();
    n.run_for(30'000ms);
}

}  // namespace
