#pragma once
// The four-peer lobby of the simulation batches, shared by the session tests and the benchmark.
#include <set>

#include <fmt/ranges.h>

#include "sim_peers.hpp"

namespace net_test::sim {

struct Outcome {
    std::string fault;  // empty: all went well
    std::uint64_t trace = 0;
};

// Four peers: three guests join, the four race with pads and hashes; B is cut off for three
// seconds (it comes back, or its link recovers too late and the host removes it for silence), C
// is lost in a partition longer than the silence limit and the host removes it; everybody left
// gets the same relay of each leaver's pads. Then the host leaves and A takes over, with B in its
// lobby when B is still there.
inline Outcome four_peer_lobby(std::uint64_t seed) {
    netsim::Network n(seed, netsim::faults_of_seed(seed));
    const net::Timing limits;
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B", "C"});
    if (!lobby.fault.empty()) return {lobby.fault};
    auto& host = lobby.host;
    auto &a = lobby.guests[0], &b = lobby.guests[1], &c = lobby.guests[2];
    host->send(NetCommand::SetTrack{choice()});
    const auto peers = peers_of(host, a, b, c);
    for (auto& p : peers) {
        if (!wait_for<NetEvent::RaceStart>(n, *p)) return {p->name + " had no race start"};
        p->send(NetCommand::Loaded{});
    }
    // A guest whose links cannot stand within the limits (heavy loss) leaves the race before it runs.
    RaceTraffic race(peers, {0, 1, 2, 3});
    for (std::size_t i = 0; i < peers.size(); ++i) {
        bool go = false, stopped = false;
        n.run_until([&] { return (go = go || take<NetEvent::Go>(*peers[i]).has_value()) ||
                                 (stopped = stopped || take<NetEvent::RaceStopped>(*peers[i]).has_value()); }, 60'000ms);
        if (!go && !(stopped && i > 0)) return {peers[i]->name + " had no go"};
        if (!go) race.gone[i] = true;
    }
    constexpr std::uint32_t TICKS = 150, CUT_B = 20, LOSE_C = 60;
    // Each leaver's relayed pads, as each peer took them.
    std::map<std::uint64_t, std::map<std::size_t, NetEvent::RelayedPads>> relayed;
    std::set<std::uint64_t> left;
    const auto each = [&](std::uint32_t t) {
        if (t == CUT_B) n.partition({b->ep->local()}, 3'000ms);
        if (t == LOSE_C) {
            n.partition({c->ep->local()}, std::chrono::duration_cast<std::chrono::milliseconds>(limits.silence) + 4'000ms);
            race.gone[3] = true;
        }
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (race.gone[i]) continue;
            while (auto l = take<NetEvent::SlotLeft>(*peers[i])) {
                left.insert(l->slot);
                if (l->slot < race.gone.size()) race.gone[l->slot] = true;
                const auto it = race.got[i].find(l->slot);
                const std::vector<net::Pad> held = it == race.got[i].end() ? std::vector<net::Pad>{} : it->second;
                peers[i]->send(NetCommand::RelayPads{held, l->slot, 0});
            }
            while (auto r = take<NetEvent::RelayedPads>(*peers[i])) relayed[r->slot][i] = std::move(*r);
        }
    };
    const auto relays_in = [&] {
        for (const std::uint64_t s : left)
            for (std::size_t i = 0; i < peers.size(); ++i)
                if (!race.gone[i] && !relayed[s].contains(i)) return false;
        return true;
    };
    if (!race.play(n, 0, TICKS, each)) return {race.fault};
    const bool whole = n.run_until([&] {
        race.drain();
        each(TICKS);
        return race.complete(TICKS) && left.contains(3) && relays_in();
    }, 60'000ms);
    if (!whole) return {fmt::format("the race did not end whole (slots left: {})", fmt::join(left, ","))};
    if (!race.fault.empty()) return {race.fault};
    if (race.gone[0]) return {"the host left its own race"};
    for (const auto& [slot, by_peer] : relayed)
        for (const auto& [i, r] : by_peer)
            if (r.pads != by_peer.begin()->second.pads || r.tick != by_peer.begin()->second.tick)
                return {fmt::format("{} had another relay of slot {}", peers[i]->name, slot)};
    for (std::size_t i = 0; i < 3; ++i)
        if (!race.gone[i] && peers[i]->ended()) return {peers[i]->name + " ended: " + ended_text(*peers[i])};
    // The race ends and C's player gives up; then the host leaves, and the first guest still in the
    // lobby takes over, with the other one (if any) in its lobby. A guest that left the race only
    // before it ran is still in the lobby; one removed for silence is not.
    for (std::size_t i = 0; i < 3; ++i)
        if (!race.gone[i]) peers[i]->send(NetCommand::EndRace{});
    n.run_for(1'000ms);
    c->stop.reset();
    host->stop.reset();
    n.run_for(1'000ms);
    std::vector<std::shared_ptr<Peer>> stay;
    for (auto& g : peers_of(a, b))
        if (!g->ended()) stay.push_back(g);
    if (stay.empty()) return {"no guest is left in the lobby"};
    if (!wait_for<NetEvent::BecameHost>(n, *stay[0], 60'000ms)) return {stay[0]->name + " did not take over: " + ended_text(*stay[0])};
    if (stay.size() == 2) {
        const bool listed = n.run_until([&] {
            while (auto r = take<NetEvent::Roster>(*stay[1]))
                if (r->players.size() == 2 && r->players[0].id == stay[0]->id() && r->players[1].id == stay[1]->id()) return true;
            return false;
        }, 60'000ms);
        if (!listed) return {stay[1]->name + " is not in the new host's lobby: " + ended_text(*stay[1])};
    }
    std::string why;
    if (!stop_all(n, stay, &why)) return {why};
    for (auto& g : peers_of(a, b)) g->stop.reset();
    n.run_until([&] { return host->ended() && a->ended() && b->ended() && c->ended(); }, 60'000ms);
    return {"", n.trace()};
}

}  // namespace net_test::sim
