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
    if (!race.play(n, 0, TICKS)) return {race.fault};
    if (!n.run_until([&] { race.drain(); return race.complete(TICKS); }, 30'000ms)) return {"not every pad came"};
    if (!race.fault.empty()) return {race.fault};
    for (std::size_t i = 0; i < peers.size(); ++i)
        if (race.hashes[i] != 2 * TICKS / 30) return {fmt::format("{} took {} hashes", peers[i]->name, race.hashes[i])};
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

}  // namespace
