// Hostile members on the simulated network: own clients with their own keys that complete the
// real handshake and then send what no honest peer sends, or hold back what it must, over links
// that lose, delay, repeat and reorder. The honest peers race on to the end with the right pads
// and hashes, no honest session ends, and no wait outlasts its limit. BRUMAK_SIM_SEED=N replays
// one seed.
//
// This file: attacks on a race under way and on the waits before it.
#include <gtest/gtest.h>

#include <set>

#include <fmt/ranges.h>

#include "net/session/pads.hpp"

#include "sim_hostile.hpp"

namespace {

using namespace net_test::sim;

// What the whole process may grow by while the attacks run: every peer's buffers included.
constexpr std::uint64_t RSS_BOUND_KIB = 64 * 1024;

// Host, A and B race for 300 ticks. Mallory, a racer, and Wendy, a watcher, are own clients:
// in the lobby Mallory floods renames and sends host messages to the host and to A; in the race
// it sends pads for ticks nobody has played (A closes its link), bot pads of a bot it does not
// drive, host messages over its mesh links and a gap to the host (it is silent from then on, and
// the host removes it); Wendy sends pads and never reports a leaver's pads; every packet on the
// network is replayed, some from other addresses, and garbage comes in. Every answer is the
// stated one and the honest race ends whole.
Outcome hostile_race(std::uint64_t seed, std::uint64_t* rss_growth) {
    // Loss up to 15 %: at 30 % an honest racer's links now and then fail to stand within the mesh
    // limit and it leaves the race before the attacks start (the lobby batches cover that).
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 150);
    netsim::Network n(seed, faults);
    std::vector<netsim::Datagram> heard;
    n.tap = [&](const netsim::Datagram& d) {
        if (heard.size() < 4'000 && n.chance() < 100) heard.push_back(d);
    };
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    auto x = raw_member(n, *host, "Mallory");
    REQUIRE(x->lobby, "Mallory could not dial the host");
    REQUIRE(roster_of(n, *a, 4), "Mallory was not listed");
    auto w = raw_member(n, *host, "Wendy", true, true);
    REQUIRE(w->lobby, "Wendy could not dial the host");
    REQUIRE(roster_of(n, *a, 4, 1), "Wendy was not listed");
    const std::uint64_t rss_before = rss_kib();

    // In the lobby: a rename flood costs a few rosters, and the latest name lands.
    for (auto& p : peers_of(host, a, b)) p->seen.clear();
    for (std::uint32_t i = 1; i <= 400; ++i) raw_send(n, x->lobby, wire::Rename{i, fmt::format("m{}", i)});
    std::size_t rosters = 0;
    const bool renamed = n.run_until([&] {
        while (auto r = take<NetEvent::Roster>(*a)) {
            ++rosters;
            if (r->players.size() == 4 && r->players[3].nickname == "m400") return true;
        }
        return false;
    }, 60'000ms);
    REQUIRE(renamed, "the latest name did not land");
    REQUIRE(rosters <= 30, fmt::format("{} rosters for 400 renames", rosters));
    // Host messages from a guest: the host and A take none of them.
    const auto to_host = x->lobby;
    const net::PeerId mallory = x->ep->id();
    std::vector<wire::SessionMessage> forged;
    forged.push_back(wire::WrongSim{1, 2});
    forged.push_back(wire::Roster{});
    forged.push_back(wire::Notice{"forged notice"});
    forged.push_back(wire::HandOver{mallory.bytes()});
    forged.push_back(wire::RaceStart{9, 0, {1, 2}, 7, 99, 3, {}, {mallory.bytes(), mallory.bytes()}, {0, 0}, 0});
    forged.push_back(wire::Go{});
    forged.push_back(wire::Chat{mallory.bytes(), "forged chat"});
    for (const auto& m : forged) raw_send(n, x->lobby, m);
    const bool reached_a = raw_connect(n, x, *a, net::LOBBY_ALPN);  // a second lobby connection, to A
    if (reached_a)
        for (const auto& m : forged) raw_send(n, x->lobby, m);
    n.run_for(2'000ms);
    for (auto& p : peers_of(host, a, b)) {
        REQUIRE(!p->ended(), p->name + " ended on forged host messages: " + ended_text(*p));
        for (const auto& note : all_of_kind<NetEvent::Notice>(*p))
            REQUIRE(note.text.find("forged") == std::string::npos, p->name + " took a forged notice");
        REQUIRE(!take<NetEvent::RaceStart>(*p) && !take<NetEvent::Go>(*p), p->name + " took a forged race");
        for (const auto& c : all_of_kind<NetEvent::Chat>(*p))
            REQUIRE(c.text != "forged chat", p->name + " took forged chat");
        REQUIRE(!take<NetEvent::BecameHost>(*p), p->name + " took a forged hand-over");
    }
    x->lobby = to_host;  // back to its connection to the host

    host->send(NetCommand::SetTrack{choice()});
    std::uint32_t race = 0;
    for (auto& p : peers_of(host, a, b)) {
        auto rs = wait_for<NetEvent::RaceStart>(n, *p);
        REQUIRE(rs && rs->characters.size() == 4, p->name + " had no race start of four");
        p->send(NetCommand::Loaded{});
    }
    std::optional<wire::RaceStart> xs, ws;
    n.run_until([&] { return (xs = xs ? xs : x->take<wire::RaceStart>()) && (ws = ws ? ws : w->take<wire::RaceStart>()); }, 30'000ms);
    REQUIRE(xs && ws && xs->player == 3 && ws->player == 4, "the raw members' slots");
    race = xs->race;
    for (auto& p : peers_of(host, a, b)) {
        REQUIRE(raw_connect(n, x, *p, net::MESH_ALPN), "Mallory links with " + p->name);
        REQUIRE(raw_connect(n, w, *p, net::MESH_ALPN), "Wendy links with " + p->name);
    }
    raw_send(n, x->lobby, wire::Loaded{});
    raw_send(n, w->lobby, wire::Loaded{});
    for (auto& p : peers_of(host, a, b)) REQUIRE(wait_for<NetEvent::Go>(n, *p, 60'000ms), p->name + " had no go");

    RaceTraffic traffic(peers_of(host, a, b), {0, 1, 2});
    constexpr std::uint32_t TICKS = 300;
    const std::uint32_t GAP_AT = 60;
    std::set<std::uint8_t> left;
    std::map<std::size_t, std::optional<NetEvent::RelayedPads>> relayed;
    std::vector<std::vector<net::Pad>> mallory_seen(3);
    const auto mallory_pads = [&](const Peer& to, std::uint32_t first, std::uint32_t count) {
        raw_datagram(x->mesh[to.id()], wire::Pads{race, first, std::vector<net::Pad>(count, 7), 0, 0, {}});
    };
    const auto each = [&](std::uint32_t t) {
        for (auto* r : {x.get(), w.get()}) r->pump();
        if (t < GAP_AT)
            for (auto& p : peers_of(host, a, b)) mallory_pads(*p, t > 10 ? t - 10 : 0, t > 10 ? 11 : t + 1);
        if (t >= 20 && t < 60) {
            // Far runs to A: dropped, and after 32 of them the link is closed. A few a tick, as
            // the link's datagram queue and loss take their share.
            for (int i = 0; i < 4; ++i) {
                mallory_pads(*a, 4'000'000'000u, 3);
                raw_datagram(x->mesh[a->id()], wire::BotPads{race, 0, 4'000'000'000u, {1, 2}});
            }
        }
        if (t == 20) {
            // Bot pads of a bot it does not drive, and pads from a watcher: nobody delivers them.
            for (auto& p : peers_of(host, a, b)) {
                raw_datagram(x->mesh[p->id()], wire::BotPads{race, 0, 0, {1, 2, 3}});
                raw_datagram(w->mesh[p->id()], wire::Pads{race, 0, std::vector<net::Pad>(20, 9), 0, 0, {}});
            }
        }
        if (t == 30) {
            // Host messages over its mesh links.
            for (auto& p : peers_of(host, a, b)) {
                const auto& c = x->mesh[p->id()];
                raw_send(n, c, wire::SlotLeft{race, 0});
                raw_send(n, c, wire::RaceStopped{race});
                raw_send(n, c, wire::PadsFromHost{wire::SlotPads{race, 1, 0, std::vector<net::Pad>(50, 5)}});
                raw_send(n, c, wire::Notice{"forged notice"});
                raw_send(n, c, wire::WrongSim{1, 2});
                raw_send(n, c, wire::HandOver{mallory.bytes()});
            }
        }
        if (t == GAP_AT) mallory_pads(*host, GAP_AT + 20, 5);  // a gap: Mallory is silent at the host
        if (t == 100 || t == 200) {
            // Every packet heard so far, again: as it was, and from addresses that never sent it.
            const std::vector<netsim::Datagram> again = heard;
            for (std::size_t i = 0; i < again.size(); ++i) {
                const auto& d = again[i];
                n.inject(d.from, d.to, d.bytes);
                n.inject(i % 2 ? x->ep->local() : netsim::Addr(asio::ip::make_address_v4("10.9.9.9"), 4000), d.to, d.bytes);
            }
            std::vector<std::uint8_t> noise(900);
            for (int i = 0; i < 300; ++i) {
                for (auto& v : noise) v = static_cast<std::uint8_t>(n.next_random());
                for (auto& p : peers_of(host, a, b)) n.inject(netsim::Addr(asio::ip::make_address_v4("10.9.9.8"), 4000), p->ep->local(), noise);
            }
        }
        for (std::size_t i = 0; i < 3; ++i) {
            Peer& p = *traffic.peers[i];
            if (auto l = take<NetEvent::SlotLeft>(p)) {
                left.insert(l->slot);
                // The game's answer: the pads it holds of the leaver (none kept here).
                p.send(NetCommand::RelayPads{{}, l->slot, 0});
            }
            if (auto r = take<NetEvent::RelayedPads>(p)) relayed[i] = std::move(*r);
        }
    };
    REQUIRE(traffic.play(n, 0, TICKS, each), traffic.fault);
    REQUIRE(n.run_until([&] { traffic.drain(); each(TICKS); return traffic.complete(TICKS) && relayed.size() == 3; }, 30'000ms),
            fmt::format("the race did not end whole ({} of 3 have the leaver's pads)", relayed.size()));
    REQUIRE(traffic.fault.empty(), traffic.fault);
    if (rss_growth) *rss_growth = rss_kib() - std::min(rss_kib(), rss_before);

    // The answers.
    const auto& xa = x->mesh[a->id()];
    REQUIRE(xa && xa->close_info() && xa->close_info()->reason == "sent pads for ticks nobody has played",
            "A did not close Mallory's link for its far runs");
    REQUIRE(left == std::set<std::uint8_t>{3}, fmt::format("slots left: {}", fmt::join(left, ",")));
    for (std::size_t i = 0; i < 3; ++i) {
        Peer& p = *traffic.peers[i];
        REQUIRE(!p.ended(), p.name + " ended: " + ended_text(p));
        REQUIRE(relayed[i] && relayed[i]->slot == 3, p.name + " had no relay of Mallory's pads");
        REQUIRE(relayed[i]->pads == relayed[0]->pads && relayed[i]->tick == relayed[0]->tick, p.name + " had another relay");
        // Its own pads up to its gap at most, none of a bot or of the watcher.
        for (const auto& [slot, run] : traffic.got[i]) {
            REQUIRE(slot <= 3, fmt::format("{} took pads of slot {}", p.name, slot));
            if (slot == 3) REQUIRE(run.size() <= GAP_AT, fmt::format("{} took {} pads of Mallory", p.name, run.size()));
        }
        // Both other honest racers' hashes, each right (RaceTraffic checks the values).
        REQUIRE(traffic.hashes[i] == 2 * TICKS / 30, fmt::format("{} took {} hashes", p.name, traffic.hashes[i]));
        REQUIRE(!take<NetEvent::RaceStopped>(p), p.name + " took a forged race stop");
        for (const auto& note : all_of_kind<NetEvent::Notice>(p))
            REQUIRE(note.text.find("forged") == std::string::npos, p.name + " took a forged notice");
    }
    std::string why;
    REQUIRE(stop_all(n, traffic.peers, &why), why);
    return {"", n.trace()};
}

TEST(SimHostile, AnHonestRaceEndsWholeUnderEveryAttack) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        std::uint64_t growth = 0;
        const Outcome o = hostile_race(seed, &growth);
        EXPECT_EQ(o.fault, "");
        if (!SANITIZED) {
            EXPECT_LT(growth, RSS_BOUND_KIB) << "the process grew by " << growth << " KiB under the attacks";
        }
    }
}

// Mallory races honestly with the host and B but not with A: it holds its pads back from A, or sends
// A runs for ticks nobody has played (A closes its link), or it races honestly with everyone and
// tells the host that it lacks every honest racer's pads. Every game waits for Mallory's pads as
// the drive tick does. A tells the host what it lacks and the host relays Mallory's pads to it:
// nobody is removed, every honest game has every pad (Mallory's included) and every hash, and the
// host sends Mallory's reports no more than one datagram per pad tick for each racer it names.
// Mallory may also hold its pads back from A and run them far ahead of the race at the host, in
// runs that each join the last (on a network that keeps their order): what the host relays to A
// must still start where A lacks them.
enum class Against { Withholds, FarFuture, Reports, RunsAhead };

Outcome against_a(std::uint64_t seed, Against attack) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 150);  // as in the hostile race
    if (attack == Against::RunsAhead) faults = netsim::Faults{0, 30ms, 0ms, 0, 0};
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    auto x = raw_member(n, *host, "Mallory");
    REQUIRE(x->lobby, "Mallory could not dial the host");
    REQUIRE(roster_of(n, *a, 4), "Mallory was not listed");
    host->send(NetCommand::SetTrack{choice()});
    for (auto& p : peers_of(host, a, b)) {
        REQUIRE(wait_for<NetEvent::RaceStart>(n, *p), p->name + " had no race start");
        p->send(NetCommand::Loaded{});
    }
    std::optional<wire::RaceStart> xs;
    n.run_until([&] { return (xs = xs ? xs : x->take<wire::RaceStart>()).has_value(); }, 30'000ms);
    REQUIRE(xs && xs->player == 3, "Mallory's slot");
    const std::uint32_t race = xs->race;
    for (auto& p : peers_of(host, a, b)) REQUIRE(raw_connect(n, x, *p, net::MESH_ALPN), "Mallory links with " + p->name);
    raw_send(n, x->lobby, wire::Loaded{});
    for (auto& p : peers_of(host, a, b)) REQUIRE(wait_for<NetEvent::Go>(n, *p, 60'000ms), p->name + " had no go");

    RaceTraffic traffic(peers_of(host, a, b), {0, 1, 2});
    traffic.others = {3};
    constexpr std::uint32_t TICKS = 450;
    std::uint32_t played = 0;  // Mallory's game, which waits for the slowest honest one as any does
    std::size_t relays = 0;
    std::string fault;
    const auto started = n.now();
    const auto honest_run = [&](const Peer& to) {
        // As an honest sender does: the oldest of the pads the member lacks, as many as one carries.
        const std::size_t k = static_cast<std::size_t>(std::find_if(traffic.peers.begin(), traffic.peers.end(), [&](const auto& p) { return p.get() == &to; }) - traffic.peers.begin());
        const auto have = traffic.got[k].find(3);
        const auto first = static_cast<std::uint32_t>(have == traffic.got[k].end() ? 0 : have->second.size());
        std::vector<net::Pad> run;
        for (std::uint32_t t = first; t < played && run.size() < wire::Caps::pads; ++t) run.push_back(net::Pad{3} << 32 | t);
        raw_datagram(x->mesh[to.id()], wire::Pads{race, first, std::move(run), 0, 0, {}});
    };
    const auto each = [&](std::uint32_t t) {
        x->pump();
        while (auto r = x->take<wire::PadsFromHost>()) ++relays;
        x->got.clear();
        const std::uint32_t slowest = *std::min_element(traffic.played.begin(), traffic.played.end());
        while (played < TICKS && played <= slowest + 60) ++played;
        honest_run(*host);
        honest_run(*b);
        if (attack == Against::Withholds || attack == Against::RunsAhead) {
            raw_datagram(x->mesh[a->id()], wire::Pads{race, 0, {}, 0, 0, {}});  // acknowledgements, no pads
        } else if (attack == Against::FarFuture && t >= 20) {
            for (int i = 0; i < 4; ++i) raw_datagram(x->mesh[a->id()], wire::Pads{race, 4'000'000'000u, std::vector<net::Pad>(3, 7), 0, 0, {}});
        } else {
            honest_run(*a);
        }
        if (attack == Against::RunsAhead && t == 120) {
            for (std::uint32_t first = played; first < played + 600; first += wire::Caps::pads) {
                std::vector<net::Pad> run;
                for (std::uint32_t t = first; t < first + wire::Caps::pads; ++t) run.push_back(net::Pad{3} << 32 | t);
                raw_datagram(x->mesh[host->id()], wire::Pads{race, first, std::move(run), 0, 0, {}});
            }
        }
        if (attack == Against::Reports)
            for (const std::uint8_t slot : {0, 1, 2, 3, 9}) (void)net::conn::send_datagram<wire::Codec>(*x->lobby, wire::PadsMissing{race, slot, 0});
        for (auto& p : traffic.peers) {
            if (auto l = take<NetEvent::SlotLeft>(*p); l && fault.empty()) fault = fmt::format("{} saw slot {} leave", p->name, l->slot);
            if (auto o = take<NetEvent::Notice>(*p); o && fault.empty()) fault = p->name + " was told: " + o->text;
            if (p->ended() && fault.empty()) fault = p->name + " " + ended_text(*p);
        }
    };
    const bool ran = traffic.play(n, 0, TICKS, each);
    REQUIRE(fault.empty(), fault);
    REQUIRE(ran, traffic.fault);
    REQUIRE(n.run_until([&] { traffic.drain(); each(TICKS); return traffic.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(fault.empty(), fault);
    REQUIRE(traffic.fault.empty(), traffic.fault);
    for (std::size_t i = 0; i < 3; ++i)
        REQUIRE(traffic.hashes[i] == 2 * TICKS / 30, fmt::format("{} took {} hashes", traffic.peers[i]->name, traffic.hashes[i]));
    if (attack == Against::FarFuture) {
        const auto& xa = x->mesh[a->id()];
        REQUIRE(xa && xa->close_info() && xa->close_info()->reason == "sent pads for ticks nobody has played",
                "A did not close Mallory's link for its far runs");
    }
    // Mallory named A and B (slots 0, 3 and 9 are refused): at most two relays a pad tick.
    const auto ticks = static_cast<std::size_t>((n.now() - started) / std::chrono::milliseconds(33)) + 2;
    if (attack == Against::Reports) {
        REQUIRE(relays > 0 && relays <= 2 * ticks, fmt::format("{} relays to Mallory in {} pad ticks", relays, ticks));
    } else {
        REQUIRE(relays == 0, fmt::format("{} relays to Mallory, which named nobody", relays));
    }
    std::string why;
    REQUIRE(stop_all(n, traffic.peers, &why), why);
    return {"", n.trace()};
}

TEST(SimHostile, AMemberThatFailsOneGuestGetsNobodyRemoved) {
    for (const Against attack : {Against::Withholds, Against::FarFuture, Against::Reports, Against::RunsAhead}) {
        for (const std::uint64_t seed : seeds(2)) {
            SCOPED_TRACE(netsim::seed_note(seed) + (attack == Against::Withholds ? " (it withholds its pads from A)"
                                                    : attack == Against::FarFuture ? " (it sends A far runs)"
                                                    : attack == Against::RunsAhead ? " (it holds its pads back from A and runs them ahead at the host)"
                                                                                   : " (it reports honest racers missing)"));
            EXPECT_EQ(against_a(seed, attack).fault, "");
        }
    }
}

// The waits before a race, with the shipped limits: a connection that never says Hello holds no
// start and is closed at the Hello limit; a member that never links leaves the race at the
// mesh limit and one that never loads at the load limit; a watcher that never links is no longer
// waited for, by the host or by the racers; the race then goes on without them.
Outcome waits(std::uint64_t seed) {
    // No loss here: a lost close would reach the mute member only by its idle limit.
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = 0;
    netsim::Network n(seed, faults);
    const net::Timing limits;
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0];
    auto lazy = join(n, book, "Lazy", host->id());
    REQUIRE(roster_of(n, *a, 3), "Lazy was not listed");
    auto idle = raw_member(n, *host, "Idle");  // says Hello, never links
    REQUIRE(roster_of(n, *a, 4), "Idle was not listed");
    auto peeker = raw_member(n, *host, "Peeker", true, true);  // a watcher that never links
    REQUIRE(roster_of(n, *a, 4, 1), "Peeker was not listed");
    auto mute = raw_member(n, *host, "Mute", false);
    REQUIRE(mute->lobby, "Mute could not dial the host");
    const auto dialled = n.now();
    host->send(NetCommand::SetTrack{choice()});
    auto rs = wait_for<NetEvent::RaceStart>(n, *host, 60'000ms);
    REQUIRE(rs, "no race start");
    const auto started = n.now();
    REQUIRE(started - dialled <= limits.hello + 2s, fmt::format("the start waited {} ms for a Hello",
                                                               std::chrono::duration_cast<std::chrono::milliseconds>(started - dialled).count()));
    for (auto& p : peers_of(a, lazy)) REQUIRE(wait_for<NetEvent::RaceStart>(n, *p), p->name + " had no race start");
    for (auto& p : peers_of(host, a)) p->send(NetCommand::Loaded{});
    std::map<std::uint8_t, std::chrono::steady_clock::time_point> left_at;
    std::optional<std::chrono::steady_clock::time_point> go_at, mute_closed;
    // The host's own events come as it decides.
    REQUIRE(n.run_until([&] {
        while (auto l = take<NetEvent::SlotLeft>(*host)) left_at.emplace(l->slot, n.now());
        if (!go_at && take<NetEvent::Go>(*host)) go_at = n.now();
        if (!mute_closed && mute->lobby->close_info()) mute_closed = n.now();
        return go_at && left_at.size() >= 2 && mute_closed;
    }, 120'000ms), "no go");
    REQUIRE(wait_for<NetEvent::Go>(n, *a), "A had no go");
    REQUIRE(mute->lobby->close_info() && mute->lobby->close_info()->reason == "no hello", "the mute connection was not closed");
    REQUIRE(mute_closed && *mute_closed - dialled >= limits.hello - 1s && *mute_closed - dialled <= limits.hello + 2s, "the mute connection closed out of time");
    const auto ms = [&](std::chrono::steady_clock::time_point t) { return std::chrono::duration_cast<std::chrono::milliseconds>(t - started); };
    REQUIRE(left_at.contains(3) && ms(left_at[3]) >= limits.mesh_wait && ms(left_at[3]) <= limits.mesh_wait + 3s,
            fmt::format("the unlinked member left after {} ms", left_at.contains(3) ? ms(left_at[3]).count() : -1));
    // Lazy leaves at the load limit (or at the mesh limit when its links could not stand in time).
    REQUIRE(left_at.contains(2) && ms(*go_at) <= limits.loaded_wait + 3s,
            fmt::format("the go came {} ms after the start", ms(*go_at).count()));
    REQUIRE(wait_for<NetEvent::RaceStopped>(n, *lazy), "Lazy did not hear that its race went on without it");
    // A waits for its link to the watcher only until the host gives up on it.
    REQUIRE(!left_at.contains(1), "A was taken out of the race for a watcher that never linked");
    RaceTraffic traffic(peers_of(host, a), {0, 1});
    REQUIRE(traffic.play(n, 0, 60), traffic.fault);
    for (auto& p : peers_of(host, a, lazy)) REQUIRE(!p->ended(), p->name + " ended: " + ended_text(*p));
    std::string why;
    REQUIRE(stop_all(n, peers_of(host, a, lazy), &why), why);
    return {"", n.trace()};
}

TEST(SimHostile, NoWaitBeforeARaceOutlastsItsLimit) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(waits(seed).fault, "");
    }
}

// A member linked with the host alone: a racer that links with the host and then says nothing, or
// a watcher that links with the host, reports loaded and sends junk datagrams; neither dials the
// honest guest, whose links are its to dial. The guest's loaded report waits for that link only up
// to the mesh limit, so the host does not take the guest for the one not loaded: the guest stays in
// the race, the race goes and the two honest racers play it.
Outcome linked_with_host_alone(std::uint64_t seed, bool watching) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 150);  // as in the hostile race
    netsim::Network n(seed, faults);
    const net::Timing limits;
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0];
    auto x = raw_member(n, *host, watching ? "Wendy" : "Mallory", true, watching);
    REQUIRE(x->lobby, x->name + " could not dial the host");
    REQUIRE(roster_of(n, *a, watching ? 2 : 3, watching ? 1 : 0), x->name + " was not listed");
    host->send(NetCommand::SetTrack{choice()});
    for (auto& p : peers_of(host, a)) {
        REQUIRE(wait_for<NetEvent::RaceStart>(n, *p), p->name + " had no race start");
        p->send(NetCommand::Loaded{});
    }
    std::optional<wire::RaceStart> xs;
    REQUIRE(n.run_until([&] { return (xs = xs ? xs : x->take<wire::RaceStart>()).has_value(); }, 30'000ms), x->name + " had no race start");
    const auto started = n.now();
    REQUIRE(raw_connect(n, x, *host, net::MESH_ALPN), x->name + " could not link with the host");
    if (watching) {
        raw_send(n, x->lobby, wire::Loaded{});
        const std::vector<std::uint8_t> junk{7, 4, 0, 9, 0x80, 0, 0, 0, 4, 0, 4, 0};
        (void)x->mesh[host->id()]->send_datagram(junk);
        raw_datagram(x->mesh[host->id()], wire::Pads{xs->race, 0, std::vector<net::Pad>(20, 9), 0, 0, {}});
    }
    std::set<std::uint8_t> left;
    std::optional<std::chrono::steady_clock::time_point> go_at;
    const bool went = n.run_until([&] {
        x->pump();
        while (auto l = take<NetEvent::SlotLeft>(*host)) left.insert(l->slot);
        if (!go_at && take<NetEvent::Go>(*host)) go_at = n.now();
        return go_at.has_value() || take<NetEvent::RaceStopped>(*a).has_value();
    }, 120'000ms);
    REQUIRE(went && go_at, fmt::format("the race did not go (slots left: {})", fmt::join(left, ",")));
    REQUIRE(!left.contains(1), "the host took A out of the race for " + x->name + "'s missing link");
    REQUIRE(*go_at - started <= limits.loaded_wait + 3s, "the go came after the load limit");
    REQUIRE(wait_for<NetEvent::Go>(n, *a), "A had no go");
    RaceTraffic traffic(peers_of(host, a), {0, 1});
    REQUIRE(traffic.play(n, 0, 90, [&](std::uint32_t) { x->pump(); }), traffic.fault);
    REQUIRE(!take<NetEvent::RaceStopped>(*a), "A was left out of the race");
    for (auto& p : peers_of(host, a)) {
        while (auto l = take<NetEvent::SlotLeft>(*p)) left.insert(l->slot);
        REQUIRE(!p->ended(), p->name + " ended: " + ended_text(*p));
    }
    REQUIRE(!left.contains(0) && !left.contains(1), fmt::format("honest slots left the race: {}", fmt::join(left, ",")));
    std::string why;
    REQUIRE(stop_all(n, peers_of(host, a), &why), why);
    return {"", n.trace()};
}

TEST(SimHostile, AMemberLinkedWithTheHostAloneHoldsBackNoHonestRacer) {
    for (const bool watching : {false, true}) {
        for (const std::uint64_t seed : seeds(2)) {
            SCOPED_TRACE(netsim::seed_note(seed) + (watching ? " (a watcher)" : " (a racer)"));
            EXPECT_EQ(linked_with_host_alone(seed, watching).fault, "");
        }
    }
}

// Mallory races with the host and A and runs its pads far ahead at W, who watches: 3,000 ticks
// past the race in runs that each join the last, besides the honest runs it sends everyone. W takes
// none of Mallory's pads further than the prediction window past the furthest of the other racers'
// pads it has (where it took every one, for its game to hold), and still gets every pad of the race,
// Mallory's included, as Mallory's game comes to play them.
Outcome ahead_at_a_watcher(std::uint64_t seed) {
    netsim::Network n(seed, netsim::Faults{0, 30ms, 0ms, 0, 0});  // runs arrive in the order sent, as they must to join
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0];
    auto w = join(n, book, "W", host->id(), true);
    REQUIRE(roster_of(n, *a, 2, 1), "W was not listed");
    auto x = raw_member(n, *host, "Mallory");
    REQUIRE(x->lobby, "Mallory could not dial the host");
    REQUIRE(roster_of(n, *a, 3, 1), "Mallory was not listed");
    host->send(NetCommand::SetTrack{choice()});
    for (auto& p : peers_of(host, a, w)) {
        REQUIRE(wait_for<NetEvent::RaceStart>(n, *p), p->name + " had no race start");
        p->send(NetCommand::Loaded{});
    }
    std::optional<wire::RaceStart> xs;
    n.run_until([&] { return (xs = xs ? xs : x->take<wire::RaceStart>()).has_value(); }, 30'000ms);
    REQUIRE(xs && xs->player == 2, "Mallory's slot");
    const std::uint32_t race = xs->race;
    for (auto& p : peers_of(host, a, w)) REQUIRE(raw_connect(n, x, *p, net::MESH_ALPN), "Mallory links with " + p->name);
    raw_send(n, x->lobby, wire::Loaded{});
    for (auto& p : peers_of(host, a, w)) REQUIRE(wait_for<NetEvent::Go>(n, *p, 60'000ms), p->name + " had no go");

    RaceTraffic traffic(peers_of(host, a, w), {0, 1, std::nullopt});
    traffic.others = {2};
    constexpr std::uint32_t TICKS = 300, AHEAD = 3'000;
    std::uint32_t played = 0;
    std::string fault;
    const auto pads_of = [](std::uint32_t first, std::uint32_t end) {
        std::vector<net::Pad> run;
        for (std::uint32_t t = first; t < end; ++t) run.push_back(net::Pad{2} << 32 | t);
        return run;
    };
    const auto each = [&](std::uint32_t t) {
        x->pump();
        x->got.clear();
        const std::uint32_t slowest = std::min(traffic.played[0], traffic.played[1]);
        while (played < TICKS && played <= slowest + 60) ++played;
        for (std::size_t k = 0; k < 3; ++k) {
            const auto have = traffic.got[k].find(2);
            const auto first = static_cast<std::uint32_t>(have == traffic.got[k].end() ? 0 : have->second.size());
            const std::uint32_t end = std::min<std::uint32_t>(played, first + wire::Caps::pads);
            raw_datagram(x->mesh[traffic.peers[k]->id()], wire::Pads{race, first, pads_of(first, std::max(first, end)), 0, 0, {}});
        }
        if (t == 60) {
            const auto have = traffic.got[2].find(2);
            const auto from = static_cast<std::uint32_t>(have == traffic.got[2].end() ? 0 : have->second.size());
            for (std::uint32_t first = from; first < from + AHEAD; first += wire::Caps::pads)
                raw_datagram(x->mesh[w->id()], wire::Pads{race, first, pads_of(first, first + wire::Caps::pads), 0, 0, {}});
        }
        // What W holds of Mallory's pads, against the furthest of the others'.
        const auto held = [&](std::uint64_t slot) {
            const auto it = traffic.got[2].find(slot);
            return it == traffic.got[2].end() ? std::size_t{0} : it->second.size();
        };
        const std::size_t reach = std::max(held(0), held(1)) + net::session::PREDICTION_WINDOW;
        if (held(2) > reach && fault.empty())
            fault = fmt::format("W took {} pads of Mallory with {} and {} of the others", held(2), held(0), held(1));
        for (auto& p : traffic.peers)
            if (p->ended() && fault.empty()) fault = p->name + " " + ended_text(*p);
    };
    const bool ran = traffic.play(n, 0, TICKS, each);
    REQUIRE(fault.empty(), fault);
    REQUIRE(ran, traffic.fault);
    // W has every pad of the race, Mallory's as far as its game played them.
    REQUIRE(n.run_until([&] { traffic.drain(); each(TICKS); return traffic.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(fault.empty(), fault);
    REQUIRE(traffic.fault.empty(), traffic.fault);
    std::string why;
    REQUIRE(stop_all(n, traffic.peers, &why), why);
    return {"", n.trace()};
}

TEST(SimHostile, AWatcherTakesNoPadsFarAheadOfTheRace) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(ahead_at_a_watcher(seed).fault, "");
    }
}

}  // namespace
