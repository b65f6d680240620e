// What a lobby's members hear in what order on the simulated network with real endpoints and
// sessions. BRUMAK_SIM_SEED=N replays one seed.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "sim_lobby.hpp"

namespace {

using namespace net_test::sim;

// Whether the last roster `p` heard before its race start lists `id` as a player; none when it
// heard no race start.
std::optional<bool> listed_before_start(Peer& p, const net::PeerId& id) {
    gather(p);
    bool listed = false;
    for (const NetEvent& e : p.seen) {
        if (const auto* r = std::get_if<NetEvent::Roster>(&e.v))
            listed = std::any_of(r->players.begin(), r->players.end(), [&](const net::LobbyMember& m) { return m.id == id; });
        if (std::holds_alternative<NetEvent::RaceStart>(e.v)) return listed;
    }
    return std::nullopt;
}

// N joins a lobby of the host and A just as the host changes its bots and starts a race, which
// waits for N's Hello: the host sends, and its own game hears, a roster that lists N before the
// race start that names it, so that every member, N among them, knows each racer of the start. The roster of N's Hello waited for its pace behind the one of the bots, and the
// race start went out ahead of it: A's game had a racer it knew no name of, and N's game a race
// before any lobby.
Outcome newcomer_at_a_start(std::uint64_t seed) {
    // Packets in order: what a guest reads is then what the host sent in the order sent (a lost or
    // late packet can complete a later message's stream before an earlier one's).
    netsim::Faults faults;
    faults.jitter = std::chrono::microseconds{0};
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A"});
    if (!lobby.fault.empty()) return {lobby.fault};
    auto host = lobby.host, a = lobby.guests[0];
    n.run_for(2'000ms);
    auto newcomer = start_on(n, book, "N", host->id());
    bool asked = false;
    n.run_until([&] {
        while (auto j = take<NetEvent::Joined>(*host)) asked = asked || j->peer == newcomer->id();
        if (asked) {
            host->send(NetCommand::SetBots{3});
            host->send(NetCommand::SetTrack{choice()});
        }
        return asked;
    }, 30'000ms);
    if (!asked) return {"the host never took N's connection: " + ended_text(*newcomer)};
    for (auto& p : peers_of(host, a, newcomer)) {
        std::optional<bool> listed;
        n.run_until([&] { return (listed = listed_before_start(*p, newcomer->id())).has_value(); }, 30'000ms);
        if (!listed) return {p->name + " had no race start"};
        if (!*listed) return {p->name + " had the race start before a roster that lists N"};
        const auto start = take<NetEvent::RaceStart>(*p);
        if (!start || std::find(start->members.begin(), start->members.end(), newcomer->id()) == start->members.end())
            return {p->name + "'s race start does not name N"};
    }
    for (auto& p : peers_of(host, a, newcomer)) p->send(NetCommand::Loaded{});
    for (auto& p : peers_of(host, a, newcomer))
        if (!wait_for<NetEvent::Go>(n, *p, 60'000ms)) return {p->name + " had no go"};
    std::string why;
    if (!stop_all(n, peers_of(host, a, newcomer), &why)) return {why};
    return {"", n.trace()};
}

TEST(SimRosterOrder, ANewcomerIsListedToEveryoneBeforeTheRaceStartThatNamesIt) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(newcomer_at_a_start(seed).fault, "");
    }
}

}  // namespace
