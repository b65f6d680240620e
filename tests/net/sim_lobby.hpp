#pragma once
// The four-peer lobby of the simulation batches, shared by the session tests and the benchmark.
#include <random>
#include <set>

#include <fmt/ranges.h>

#include "sim_raw.hpp"

namespace net_test::sim {

// Four peers: three guests join, the four race with pads and hashes; B is cut off for three
// seconds (it comes back, or its link recovers too late and the host removes it for silence), C
// is lost in a partition longer than the silence limit and the host removes it; everybody left
// gets the same relay of each leaver's pads. Then the host leaves and A takes over, with B in its
// lobby when B is still there (or, as the seed says, A goes silent after the host leaves or once
// the host has promoted it, and the others go on without it). The seed may add two faults: a pair of guests that cannot reach each
// other for the whole race, and a fifth member, M, that races with everyone but holds its pads back
// from one guest; their pads reach that guest through the host, and nobody is removed for them.
inline Outcome four_peer_lobby(std::uint64_t seed) {
    netsim::Network n(seed, netsim::faults_of_seed(seed));
    const net::Timing limits;
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B", "C"});
    if (!lobby.fault.empty()) return {lobby.fault};
    auto& host = lobby.host;
    auto &a = lobby.guests[0], &b = lobby.guests[1], &c = lobby.guests[2];
    std::mt19937_64 draw(seed * 0x9E37'79B9'7F4A'7C15ull + 1);
    const std::size_t apart = draw() % 4;   // the pair A-B, A-C or B-C; 3: none
    const bool holding = draw() % 2 == 0;   // M is in the race
    const std::size_t victim = draw() % 3;  // the guest M holds its pads back from
    // At the end the next in line may go silent: 0, after the host leaves; 1, once the host has
    // promoted it (the host stays); otherwise it does not.
    const std::size_t heir_fault = draw() % 4;
    std::shared_ptr<Raw> m;
    if (holding) {
        m = raw_member(n, *host, "M");
        if (!m->lobby || !roster_of(n, *a, 5)) {
            // Its join failed under loss: the seed runs without it (should the host still place it
            // in the race, it leaves it before it runs).
            if (m->lobby) m->lobby->close(0, "bye");
            m.reset();
        }
    }
    if (apart < 3) {
        const std::pair<std::size_t, std::size_t> pairs[] = {{0, 1}, {0, 2}, {1, 2}};
        const auto x = lobby.guests[pairs[apart].first]->ep->local(), y = lobby.guests[pairs[apart].second]->ep->local();
        n.drop = [x, y](const netsim::Datagram& d) { return (d.from == x && d.to == y) || (d.from == y && d.to == x); };
    }
    host->send(NetCommand::SetTrack{choice()});
    const auto peers = peers_of(host, a, b, c);
    for (auto& p : peers) {
        if (!wait_for<NetEvent::RaceStart>(n, *p)) return {p->name + " had no race start"};
        p->send(NetCommand::Loaded{});
    }
    std::uint32_t race_id = 0;
    bool m_unlinked = false;
    if (m) {
        std::optional<wire::RaceStart> ms;
        n.run_until([&] { return (ms = ms ? ms : m->take<wire::RaceStart>()).has_value(); }, 30'000ms);
        if (!ms || ms->player != 4) return {"M had no race start"};
        race_id = ms->race;
        const auto started = n.now();
        for (auto& p : peers) m_unlinked |= !raw_connect(n, m, *p, net::MESH_ALPN);
        // Links that fail, or stand only about the mesh limit, take M out of the race before it runs.
        m_unlinked |= n.now() - started >= limits.mesh_wait - 1'000ms;
        raw_send(n, m->lobby, wire::Loaded{});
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
    const std::vector<bool> out_before = race.gone;  // left before the race ran, its links not standing in time
    constexpr std::uint32_t TICKS = 150, CUT_B = 20, LOSE_C = 60;
    // Each leaver's relayed pads, as each peer took them.
    std::map<std::uint64_t, std::map<std::size_t, NetEvent::RelayedPads>> relayed;
    std::set<std::uint64_t> left;
    if (m) race.others = {4};
    std::uint32_t m_played = 0;  // M's game, which waits for the slowest racer as any does
    const auto m_plays = [&] {
        m->pump();
        m->got.clear();
        std::uint32_t slowest = TICKS;
        for (std::size_t i = 0; i < peers.size(); ++i)
            if (!race.gone[i]) slowest = std::min(slowest, race.played[i]);
        while (m_played < TICKS && m_played <= slowest + 60) ++m_played;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            // As an honest sender does: the oldest of the pads the member lacks, as many as one carries.
            const auto have = race.got[i].find(4);
            const auto first = static_cast<std::uint32_t>(have == race.got[i].end() ? 0 : have->second.size());
            std::vector<net::Pad> run;
            for (std::uint32_t t = first; t < m_played && run.size() < wire::Caps::pads; ++t) run.push_back(net::Pad{4} << 32 | t);
            if (i == victim + 1) run.clear();
            raw_datagram(m->mesh[peers[i]->id()], wire::Pads{race_id, first, std::move(run), 0, 0, {}});
        }
    };
    const auto each = [&](std::uint32_t t) {
        if (m) m_plays();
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
                if (l->slot == 4) race.others.clear();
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
    if (!race.play(n, 0, TICKS, each)) {
        std::string d = race.fault;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            d += fmt::format(" | {} played {} gone {}:", peers[i]->name, race.played[i], (int)race.gone[i]);
            for (auto& [sl, r] : race.got[i]) d += fmt::format(" s{}={}", sl, r.size());
        }
        d += fmt::format(" | M played {} victim {} apart {} unlinked {} others {}", m_played, victim, apart, m_unlinked, race.others.size());
        d += fmt::format(" left {}", fmt::join(left, ","));
        gather(*host);
        for (auto& e : host->seen) if (auto* o = std::get_if<NetEvent::Notice>(&e.v)) d += " notice: " + o->text;
        return {d};
    }
    const bool whole = n.run_until([&] {
        race.drain();
        each(TICKS);
        return race.complete(TICKS) && left.contains(3) && relays_in();
    }, 60'000ms);
    if (!whole) return {fmt::format("the race did not end whole (slots left: {})", fmt::join(left, ","))};
    // Only C (lost in its partition) may have left, B when its link came back too late, a guest
    // whose links did not stand before the race, and M, which never dials a link again that broke:
    // the host removes it when it hears it no more.
    for (const std::uint64_t s : left)
        if (s != 3 && s != 2 && s != 4 && !(s < out_before.size() && out_before[s])) return {fmt::format("slot {} left the race", s)};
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
    // before it ran is still in the lobby; one removed for silence is not. When the next in line
    // goes silent as the host leaves, the other guest takes over; when it goes silent once the
    // host has promoted it, the other guest takes over with the old host in its lobby (or the old
    // host takes the lobby back): either within 30 s.
    for (std::size_t i = 0; i < 3; ++i)
        if (!race.gone[i]) peers[i]->send(NetCommand::EndRace{});
    n.drop = nullptr;  // two that cannot reach each other could not share the next host's lobby
    if (m) {
        m->lobby->close(0, "bye");
        for (auto& [_, l] : m->mesh)
            if (l) l->close(0, "bye");
    }
    n.run_for(1'000ms);
    c->stop.reset();
    std::vector<std::shared_ptr<Peer>> stay;
    for (auto& g : peers_of(a, b))
        if (!g->ended()) stay.push_back(g);
    if (stay.empty()) return {"no guest is left in the lobby"};
    // Who must end in one lobby, its host first.
    std::vector<std::shared_ptr<Peer>> honest = stay;
    bool promoted = false;
    if (heir_fault == 1) {
        while (take<NetEvent::Notice>(*host)) {}
        host->send(NetCommand::Promote{stay[0]->id()});
        std::string said;
        n.run_until([&] {
            if (auto o = take<NetEvent::Notice>(*host)) said = o->text;
            return !said.empty();
        }, 15'000ms);
        // Under loss the promotion can fail: then the host leaves as it would have.
        promoted = said.ends_with("is now the lobby host");
    }
    const bool silent = promoted || (heir_fault == 0 && stay.size() == 2);
    const auto lost = n.now();
    if (silent) {
        n.partition({stay[0]->ep->local()}, 90'000ms);
        honest.erase(honest.begin());
        if (promoted) honest.push_back(host);
    }
    if (!promoted) host->stop.reset();
    n.run_for(1'000ms);
    const auto& next = honest[0];
    if (!wait_for<NetEvent::BecameHost>(n, *next, 60'000ms)) return {next->name + " did not take over: " + ended_text(*next)};
    for (std::size_t i = 1; i < honest.size(); ++i) {
        const bool listed = n.run_until([&] {
            while (auto r = take<NetEvent::Roster>(*honest[i]))
                if (!r->players.empty() && r->players[0].id == next->id() && r->own_slot) return true;
            return false;
        }, 60'000ms);
        if (!listed) return {honest[i]->name + " is not in the new host's lobby: " + ended_text(*honest[i])};
    }
    if (silent && n.now() - lost > 30s)
        return {fmt::format("with the next in line silent{}, the others were in one lobby {} ms after the host went", promoted ? " once promoted" : "",
                            std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - lost).count())};
    if (promoted) stay.push_back(host);
    std::string why;
    if (!stop_all(n, stay, &why)) return {why};
    for (auto& g : peers_of(a, b)) g->stop.reset();
    n.run_until([&] { return host->ended() && a->ended() && b->ended() && c->ended(); }, 60'000ms);
    // Dials still under way (at a guest the race kept apart, or at the member) run out their
    // attempts before the network goes.
    n.run_for(120'000ms);
    return {"", n.trace()};
}

}  // namespace net_test::sim
