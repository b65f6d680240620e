// A race's start on the simulated network with real endpoints and sessions: who its Go reaches and
// when each game runs. BRUMAK_SIM_SEED=N replays one seed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim_lobby.hpp"

namespace {

using namespace net_test::sim;

// B joins while the host and A load a race, and takes no part in it; at the next race B loads at
// once and A a few seconds later. Nobody's game runs before A has loaded, and the three race with
// every pad and hash. The host sent its Go to B too, B's session kept it for a race to come, and
// at the next start B's game ran as soon as B had loaded, while the others were still loading.
Outcome joined_during_a_load(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 100);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A"});
    if (!lobby.fault.empty()) return {lobby.fault};
    auto host = lobby.host, a = lobby.guests[0];
    host->send(NetCommand::SetTrack{choice()});
    for (auto& p : peers_of(host, a))
        if (!wait_for<NetEvent::RaceStart>(n, *p)) return {p->name + " had no race start"};
    host->send(NetCommand::Loaded{});
    auto b = join(n, book, "B", host->id());
    if (!roster_of(n, *b, 3)) return {"B was not listed: " + ended_text(*b)};
    a->send(NetCommand::Loaded{});
    for (auto& p : peers_of(host, a))
        if (!wait_for<NetEvent::Go>(n, *p, 60'000ms)) return {p->name + " had no go"};
    n.run_for(2'000ms);
    if (take<NetEvent::RaceStart>(*b) || take<NetEvent::Go>(*b)) return {"B took part in the race it joined during"};
    for (auto& p : peers_of(host, a)) p->send(NetCommand::EndRace{});

    host->send(NetCommand::SetTrack{choice()});
    const auto peers = peers_of(host, a, b);
    std::vector<std::optional<std::uint64_t>> slots;
    for (auto& p : peers) {
        const auto start = wait_for<NetEvent::RaceStart>(n, *p);
        if (!start) return {p->name + " had no start of the next race"};
        slots.push_back(start->player);
    }
    for (auto& p : peers_of(host, b)) p->send(NetCommand::Loaded{});
    n.run_for(3'000ms);
    for (auto& p : peers)
        if (take<NetEvent::Go>(*p)) return {p->name + "'s race ran before A had loaded"};
    a->send(NetCommand::Loaded{});
    for (auto& p : peers)
        if (!wait_for<NetEvent::Go>(n, *p, 60'000ms)) return {p->name + " had no go"};
    RaceTraffic race(peers, slots);
    constexpr std::uint32_t TICKS = 90;
    if (const std::string fault = race.whole(n, TICKS, 2 * TICKS / 30); !fault.empty()) return {fault};
    std::string why;
    if (!stop_all(n, peers, &why)) return {why};
    return {"", n.trace()};
}

TEST(SimRaceStart, APlayerWhoJoinedDuringALoadRacesTheNextRaceWithEveryone) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(joined_during_a_load(seed).fault, "");
    }
}

// The host of A and B quits after a race of the three while B's machine stands still; A takes
// the lobby over and starts a race alone, and B, running again, comes to A during that race,
// holding the old host's race (in which it raced with A).
struct CameLate {
    std::shared_ptr<Peer> a, b;
    std::string fault;
};

CameLate came_during_a_race(netsim::Network& n, const std::shared_ptr<Book>& book) {
    auto lobby = lobby_of(n, book, {"A"});
    if (!lobby.fault.empty()) return {nullptr, nullptr, lobby.fault};
    auto host = lobby.host, a = lobby.guests[0];
    auto& computer = n.machine();
    auto b = start(computer, book, "B", host->id(), false, net::SIM_VERSION, net::Timing{},
                   [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
                       o.packets = n.port(computer);
                       o.count_lost = false;
                   });
    if (!roster_of(n, *b, 3)) return {a, b, "B was not listed: " + ended_text(*b)};
    if (const auto fault = begin_race(n, *host, peers_of(host, a, b)); !fault.empty()) return {a, b, fault};
    for (auto& p : peers_of(host, a, b)) p->send(NetCommand::EndRace{});
    // Long enough for A to take over and start its race under loss (a lost close costs A the
    // silence limit and a dial window) before B can reach it.
    n.stall(computer, 20'000ms);
    host->stop.reset();
    if (!wait_for<NetEvent::BecameHost>(n, *a, 20'000ms)) return {a, b, "A did not take the lobby over: " + ended_text(*a)};
    a->send(NetCommand::SetTrack{choice()});
    if (!wait_for<NetEvent::RaceStart>(n, *a)) return {a, b, "A had no race start"};
    a->send(NetCommand::Loaded{});
    if (!wait_for<NetEvent::Go>(n, *a)) return {a, b, "A had no go"};
    if (!roster_of(n, *a, 2, 0, 60'000ms)) return {a, b, "B did not come to A: " + ended_text(*b)};
    n.run_for(2'000ms);
    if (take<NetEvent::RaceStart>(*b)) return {a, b, "B took part in A's race"};
    return {a, b, ""};
}

// A restarts its race: B, in none of A's races, hears nothing of it. B's session took A's restart
// for a restart of the old host's race: its game loaded a race of players who had gone, and no Go
// ever came for it.
Outcome restart_after_one_came(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 100);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto [a, b, fault] = came_during_a_race(n, book);
    if (!fault.empty()) return {fault};
    a->send(NetCommand::StartRace{choice()});
    if (!wait_for<NetEvent::RaceStart>(n, *a)) return {"A had no start of its restart"};
    a->send(NetCommand::Loaded{});
    if (!wait_for<NetEvent::Go>(n, *a)) return {"A had no go of its restart"};
    n.run_for(3'000ms);
    if (take<NetEvent::RaceStart>(*b) || take<NetEvent::Go>(*b)) return {"B took part in the restart of a race it was not in"};
    if (a->ended() || b->ended()) return {"a session ended: A " + ended_text(*a) + ", B " + ended_text(*b)};
    std::string why;
    if (!stop_all(n, peers_of(a, b), &why)) return {why};
    return {"", n.trace()};
}

TEST(SimRaceStart, APlayerWhoCameDuringARaceHasNoPartInItsRestart) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(restart_after_one_came(seed).fault, "");
    }
}

// A ends its race and starts the next: B races it with A, with every pad and hash. A let its link
// to B go at its race's start, B not in it, and B kept its own end; at the next start B, holding
// a link, dialled nobody, A had none to B, and B's pads went where A no longer read them.
Outcome next_race_after_one_came(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    // No loss: A's close of the link, lost while B stands still, reaches B only by its idle limit,
    // and until then B's pads come late and its hashes go where A no longer reads them.
    faults.loss = 0;
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto [a, b, fault] = came_during_a_race(n, book);
    if (!fault.empty()) return {fault};
    a->send(NetCommand::EndRace{});
    a->send(NetCommand::SetTrack{choice()});
    const auto peers = peers_of(a, b);
    std::vector<std::optional<std::uint64_t>> slots;
    for (auto& p : peers) {
        const auto start = wait_for<NetEvent::RaceStart>(n, *p);
        if (!start) return {p->name + " had no start of the next race"};
        slots.push_back(start->player);
        p->send(NetCommand::Loaded{});
    }
    for (auto& p : peers)
        if (!wait_for<NetEvent::Go>(n, *p, 60'000ms)) return {p->name + " had no go"};
    RaceTraffic race(peers, slots);
    constexpr std::uint32_t TICKS = 90;
    if (const std::string fault = race.whole(n, TICKS, TICKS / 30); !fault.empty()) return {fault};
    std::string why;
    if (!stop_all(n, peers, &why)) return {why};
    return {"", n.trace()};
}

TEST(SimRaceStart, APlayerWhoCameDuringARaceRacesTheNextWithEveryone) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(next_race_after_one_came(seed).fault, "");
    }
}

// A host (hand-driven here) whose Go comes before the race start it belongs to, as one that
// overtakes its start on the way does: the guest runs that race as soon as its start comes, and
// no other. A Go of another race is dropped at the start it does not belong to, and one whose start
// has not come within the loading limit belongs to no race.
TEST(SimRaceStart, AGoThatComesBeforeItsStartRunsThatStartAlone) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto h = raw_endpoint(n, "Host");
    book->where[h->ep->id()] = h->ep->local();
    auto accepted = raw_accept_all(n, h);
    auto g = join(n, book, "G", h->ep->id());
    ASSERT_TRUE(n.run_until([&] { return accepted->contains(g->id()); }, 10'000ms)) << "G did not reach the host";
    const auto lobby = accepted->at(g->id());
    wire::Roster roster;
    roster.seq = 1;
    roster.players = {{h->ep->id().bytes(), 2, "Host"}, {g->id().bytes(), 3, "G"}};
    raw_send(n, lobby, roster);
    ASSERT_TRUE(roster_of(n, *g, 2));
    // The host dials the race's link itself (it says nobody can reach it), so G's connections stay one.
    const auto start = [&](std::uint32_t race) {
        return wire::RaceStart{race, 1, {2, 3}, 7, 99, 3, {}, {h->ep->id().bytes(), g->id().bytes()}, {1, 0}, 0};
    };
    const struct {
        const char* what;
        std::uint32_t go, start;
        std::chrono::milliseconds between;
        bool runs;
    } cases[] = {
        {"a Go of race 5 before the start of race 6", 5, 6, 500ms, false},
        {"a Go of race 7 before its start", 7, 7, 500ms, true},
        {"a Go of race 8 whose start comes after the loading limit", 8, 8, net::Timing{}.loaded_wait + 1'000ms, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        raw_send(n, lobby, wire::Go{c.go});
        n.run_for(c.between);
        EXPECT_FALSE(take<NetEvent::Go>(*g)) << "a Go ran no race yet started";
        raw_send(n, lobby, start(c.start));
        EXPECT_TRUE(wait_for<NetEvent::RaceStart>(n, *g, 5'000ms));
        n.run_for(1'000ms);
        EXPECT_EQ(take<NetEvent::Go>(*g).has_value(), c.runs);
        if (!c.runs) {
            // The start's own Go still runs it.
            raw_send(n, lobby, wire::Go{c.start});
            EXPECT_TRUE(wait_for<NetEvent::Go>(n, *g, 5'000ms)) << "the start's own Go did not run it";
        }
    }
    EXPECT_FALSE(g->ended()) << ended_text(*g);
    std::string why;
    EXPECT_TRUE(stop_all(n, peers_of(g), &why)) << why;
    h->ep->close();
    n.run_for(10'000ms);
}

}  // namespace
