// Hostile members on the simulated network: own clients with their own keys that complete the
// real handshake and then send what no honest peer sends, or hold back what it must, over links
// that lose, delay, repeat and reorder. The honest peers race on to the end with the right pads
// and hashes, no honest session ends, and no wait outlasts its limit. BRUMAK_SIM_SEED=N replays
// one seed.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <set>

#include <fmt/ranges.h>

#include "net/session/pads.hpp"
#include "net/session/run.hpp"
#include "sim_raw.hpp"

namespace {

using namespace net_test::sim;

// Resident memory of this process in KiB (every peer of the test lives in it).
std::uint64_t rss_kib() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;  // its quarantine holds freed memory: resident size says nothing
#else
constexpr bool SANITIZED = false;
#endif

// What the whole process may grow by while the attacks run: every peer's buffers included.
constexpr std::uint64_t RSS_BOUND_KIB = 64 * 1024;

template <class T>
std::vector<T> all_of_kind(Peer& p) {
    std::vector<T> out;
    while (auto v = take<T>(p)) out.push_back(std::move(*v));
    return out;
}

struct Outcome {
    std::string fault;
    std::uint64_t trace = 0;
};

#define REQUIRE(cond, text) \
    if (!(cond)) return {text}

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

// Members too slow for what the host sends them, on a clean link (30 ± 20 ms): deaf dialers, whose
// endpoint grants the host no stream, so that nothing sent to them on a stream ever leaves, which
// say Hello during the race and dial again at every close, one at a time or four at once; ten deaf
// connections that say nothing, dialled as the race is asked for, while the games load; a watcher
// that takes one message every 4.5 s. A chats all race long. The honest host, A and B, driven as
// the drive tick drives them, start within 2 s of the ask, keep 95 % of their frames with no stall
// over 0.5 s, take every hash and every chat line, and the outboxes of this process hold at most
// the budget of each member there at once.
enum class Slow { OneDeaf, FourDeaf, TenMute, Trickling };

struct SlowFigures {
    std::uint64_t outbox_peak = 0;
    double frames = 1.0;  // the fewest kept of the three
    std::uint32_t stall_steps = 0;
};

Outcome slow_members(std::uint64_t seed, Slow attack, SlowFigures* figures) {
    netsim::Network n(seed, netsim::Faults{0, 30ms, 20ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    const auto peers = peers_of(host, a, b);
    const std::size_t count = attack == Slow::FourDeaf ? 4 : attack == Slow::TenMute ? 10 : 1;
    std::vector<Attacker> xs;
    for (std::size_t i = 0; i < count; ++i) {
        Attacker x;
        x.raw = raw_endpoint(n, fmt::format("Deaf{}", i), attack == Slow::Trickling ? 1 : 0);
        x.hello = attack != Slow::TenMute;
        x.watching = attack == Slow::Trickling;
        xs.push_back(std::move(x));
    }
    net::session::reset_outbox_peak();
    std::size_t trickled = 0;
    auto next_take = n.now();
    const auto step_all = [&] {
        for (auto& x : xs) step_attacker(n, x, host->ep);
        if (attack == Slow::Trickling && n.now() >= next_take) {
            // One message taken gives the host the one stream it may open.
            const std::size_t before = xs[0].raw->got.size();
            xs[0].raw->pump();
            trickled += xs[0].raw->got.size() - before;
            xs[0].raw->got.clear();
            next_take = n.now() + 4'500ms;
        }
    };

    // The start: the games take 0.5 s to load.
    const auto asked = n.now();
    host->send(NetCommand::SetTrack{choice()});
    if (attack == Slow::TenMute)
        for (auto& x : xs) dial_attacker(n, x, host->ep);
    std::vector<std::optional<std::chrono::steady_clock::time_point>> started(3);
    std::vector<bool> loaded(3), went(3);
    const bool all_went = n.run_until([&] {
        step_all();
        for (std::size_t i = 0; i < 3; ++i) {
            if (!started[i] && take<NetEvent::RaceStart>(*peers[i])) started[i] = n.now();
            if (started[i] && !loaded[i] && n.now() - *started[i] >= 500ms) {
                loaded[i] = true;
                peers[i]->send(NetCommand::Loaded{});
            }
            if (started[i] && !went[i] && take<NetEvent::Go>(*peers[i])) went[i] = true;
        }
        return went[0] && went[1] && went[2];
    }, 120'000ms);
    const auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - asked).count();
    REQUIRE(all_went, "the race did not go");
    if (attack == Slow::TenMute)
        for (const auto& x : xs) REQUIRE(x.joins >= 1, "a mute connection was not in the lobby before the race went");
    REQUIRE(start_ms <= 2'000, fmt::format("the race went {} ms after it was asked for", start_ms));

    if (attack != Slow::TenMute)
        for (auto& x : xs) dial_attacker(n, x, host->ep);
    RaceTraffic traffic(peers, {0, 1, 2});
    constexpr std::uint32_t TICKS = 450;
    std::size_t said = 0;
    const auto each = [&](std::uint32_t t) {
        step_all();
        if (t % 60 == 30) {
            a->send(NetCommand::Say{fmt::format("line {}", t)});
            ++said;
        }
    };
    REQUIRE(traffic.play(n, 0, TICKS, each), traffic.fault);
    REQUIRE(n.run_until([&] { traffic.drain(); step_all(); return traffic.complete(TICKS); }, 30'000ms), "not every pad came");
    n.run_for(1'000ms);
    REQUIRE(traffic.fault.empty(), traffic.fault);
    SlowFigures f;
    for (std::size_t i = 0; i < 3; ++i) {
        Peer& p = *peers[i];
        REQUIRE(!p.ended(), p.name + " ended: " + ended_text(p));
        const double kept = static_cast<double>(TICKS) / static_cast<double>(std::max<std::uint32_t>(traffic.steps[i], 1));
        f.frames = std::min(f.frames, kept);
        f.stall_steps = std::max(f.stall_steps, traffic.worst_stall[i]);
        REQUIRE(kept >= 0.95, fmt::format("{} kept {:.0f} % of its frames", p.name, kept * 100));
        REQUIRE(traffic.worst_stall[i] * 33 <= 500, fmt::format("{} stood still for {} ms", p.name, traffic.worst_stall[i] * 33));
        REQUIRE(traffic.hashes[i] == 2 * TICKS / 30, fmt::format("{} took {} hashes", p.name, traffic.hashes[i]));
    }
    REQUIRE(all_of_kind<NetEvent::Chat>(*b).size() == said, "B missed some of A's chat");
    // Every deaf member was closed as too slow, and came back.
    if (attack == Slow::OneDeaf || attack == Slow::FourDeaf)
        for (const auto& x : xs)
            REQUIRE(x.closes.contains("too slow") && x.joins >= 2, fmt::format("{} joined {} times", x.raw->name, x.joins));
    if (attack == Slow::Trickling) REQUIRE(trickled >= 2, fmt::format("the watcher took {} messages", trickled));
    f.outbox_peak = net::session::outbox_tally().peak;
    // Each member there at once (the honest two, the attackers, the host's own link as a guest)
    // holds at most its budget.
    const std::uint64_t bound = (xs.size() + 3) * net::Limits{}.outbox;
    REQUIRE(f.outbox_peak <= bound, fmt::format("the outboxes held {} bytes at once", f.outbox_peak));
    if (figures) *figures = f;
    std::string why;
    REQUIRE(stop_all(n, peers, &why), why);
    for (auto& x : xs)
        if (x.raw->lobby) x.raw->lobby->close(0, "bye");
    n.run_for(2'000ms);
    return {"", n.trace()};
}

TEST(SimHostile, MembersTooSlowForTheHostHoldUpNobody) {
    for (const Slow attack : {Slow::OneDeaf, Slow::FourDeaf, Slow::TenMute, Slow::Trickling}) {
        for (const std::uint64_t seed : seeds(2)) {
            const char* what = attack == Slow::OneDeaf    ? " (a deaf dialer, again at every close)"
                               : attack == Slow::FourDeaf ? " (four deaf dialers at once)"
                               : attack == Slow::TenMute  ? " (ten mute connections at the start)"
                                                          : " (a watcher taking one message every 4.5 s)";
            SCOPED_TRACE(netsim::seed_note(seed) + what);
            SlowFigures f;
            EXPECT_EQ(slow_members(seed, attack, &f).fault, "");
            std::printf("%s: fewest frames kept %.1f %%, longest stall %u steps, outboxes at most %llu bytes\n", what, f.frames * 100,
                        f.stall_steps, static_cast<unsigned long long>(f.outbox_peak));
        }
    }
}

// A watcher that takes one message a second, in a lobby whose host renames itself forty times and
// says a line every tenth time: it gets every line in order and a few rosters, the last naming the
// host as it is named last. Then a deaf member that says Hello is closed as too slow as soon as the
// lines put in for it pass the outbox's budget (shortened here to 4 KiB), before any send deadline.
Outcome latest_roster_and_budget(std::uint64_t seed) {
    netsim::Network n(seed, netsim::Faults{0, 30ms, 20ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto host = start(n.io(), book, "Host", std::nullopt, false, net::SIM_VERSION, net::Timing{},
                      [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
                          o.packets = n.port();
                          o.count_lost = false;
                          o.limits.outbox = 4'096;
                      });
    REQUIRE(wait_for<NetEvent::Address>(n, *host), "the host has no address");
    auto t = raw_member(n, *host, "Trickle", true, true, 1);
    REQUIRE(t->lobby, "the watcher could not dial the host");
    n.run_for(1'000ms);
    t->pump();
    t->got.clear();
    for (int i = 1; i <= 40; ++i) {
        host->send(NetCommand::SetNickname{fmt::format("n{}", i)});
        if (i % 10 == 0) host->send(NetCommand::Say{fmt::format("c{}", i)});
        n.run_for(20ms);
    }
    std::vector<std::string> lines, names;
    for (int s = 0; s < 12; ++s) {
        n.run_for(1'000ms);
        t->pump();
        for (auto& m : t->got) {
            if (auto* c = std::get_if<wire::Chat>(&m)) lines.push_back(c->text);
            if (auto* r = std::get_if<wire::Roster>(&m)) names.push_back(r->players.empty() ? "" : r->players[0].nickname);
        }
        t->got.clear();
    }
    REQUIRE(!t->lobby->close_info(), "the watcher was closed: " + t->lobby->close_info()->reason);
    REQUIRE((lines == std::vector<std::string>{"c10", "c20", "c30", "c40"}), fmt::format("the lines came as {}", fmt::join(lines, ",")));
    REQUIRE(!names.empty() && names.back() == "n40", fmt::format("the rosters named the host {}", fmt::join(names, ",")));
    REQUIRE(names.size() <= 6, fmt::format("{} rosters for 40 renames", names.size()));
    t->lobby->close(0, "bye");

    auto d = raw_member(n, *host, "Deaf", true, false, 0);
    REQUIRE(d->lobby, "the deaf member could not dial the host");
    n.run_for(500ms);
    REQUIRE(!d->lobby->close_info(), "the deaf member was closed before anything was put in for it");
    const auto burst = n.now();
    for (int i = 0; i < 30; ++i) host->send(NetCommand::Say{std::string(190, 'x')});
    REQUIRE(n.run_until([&] { return d->lobby->close_info().has_value(); }, 10'000ms), "the deaf member was never closed");
    REQUIRE(d->lobby->close_info()->reason == "too slow", "the deaf member was closed for " + d->lobby->close_info()->reason);
    REQUIRE(n.now() - burst < net::Timing{}.send_deadline - 1'000ms, "the deaf member was closed only at the send deadline");
    REQUIRE(!host->ended(), "the host ended: " + ended_text(*host));
    std::string why;
    REQUIRE(stop_all(n, {host}, &why), why);
    n.run_for(2'000ms);
    return {"", n.trace()};
}

TEST(SimHostile, ASlowMemberGetsTheLatestRosterAndAFullOutboxIsClosed) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(latest_roster_and_budget(seed).fault, "");
    }
}

// What an attack may take of the honest players: a start that reaches every one of them within 2 s
// of its ask, at least 95 % of each game's steps, no stall over half a second.
constexpr auto START_WITHIN = 2'000ms;

// Whether every racer of the last play kept 95 % of its frames (ticks over steps) and stood still
// no longer than 0.5 s; what fell short otherwise.
std::string kept_pace(const RaceTraffic& t, std::uint32_t ticks) {
    for (std::size_t i = 0; i < t.peers.size(); ++i) {
        if (!t.slot[i] || t.gone[i]) continue;
        const double kept = static_cast<double>(ticks) / static_cast<double>(std::max<std::uint32_t>(t.steps[i], 1));
        if (kept < 0.95) return fmt::format("{} kept {:.0f} % of its frames", t.peers[i]->name, kept * 100);
        if (t.worst_stall[i] * 33 > 500) return fmt::format("{} stood still for {} ms", t.peers[i]->name, t.worst_stall[i] * 33);
    }
    return "";
}

// The host asks for a race and every honest player's game takes it and loads; the ask's fault, if
// any. `meanwhile` runs as the time passes.
std::string start_race(netsim::Network& n, const std::vector<std::shared_ptr<Peer>>& peers, const std::function<void()>& meanwhile) {
    const auto asked = n.now();
    peers[0]->send(NetCommand::SetTrack{choice()});
    for (auto& p : peers) {
        std::optional<NetEvent::RaceStart> rs;
        n.run_until([&] {
            meanwhile();
            return (rs = take<NetEvent::RaceStart>(*p)).has_value();
        }, 30'000ms);
        if (!rs) return p->name + " had no race start";
        if (n.now() - asked > START_WITHIN)
            return fmt::format("{} took its race start {} ms after the ask", p->name,
                               std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - asked).count());
    }
    for (auto& p : peers) p->send(NetCommand::Loaded{});
    return "";
}

// Mallory opens 6,000 connections to A, lobby and mesh ones by turns, from one key or from 100
// keys (60 each), and keeps every one open without a word on it, while the host starts a race and
// the three honest players race it. A keeps at most its bound of them pending, the oldest going
// first (4 of one key, 64 in all), where it kept every one, each with its buffers and pinged by
// its sweep; and the honest race goes on at its pace. Sent to the host from one key, the lobby
// connections join again and again, each in place of the last, and the mesh ones are pending: it
// keeps one and four of them, where it kept every mesh one.
Outcome flooded_guest(std::uint64_t seed, std::size_t keys, bool at_host = false) {
    // No loss: what Mallory sees of its connections is then what A keeps (a lost close would
    // reach it only at its idle limit, once A has forgotten the connection).
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = 0;
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    const auto peers = peers_of(host, a, b);
    const net::Limits limits;
    const Peer& target = at_host ? *host : *a;

    constexpr std::size_t CONNECTIONS = 6'000;
    constexpr std::size_t AT_ONCE = 16;  // handshakes under way: well within what A takes at once
    std::vector<std::shared_ptr<net::Endpoint>> mallory;
    for (std::size_t k = 0; k < keys; ++k) {
        net::Endpoint::Options o = n.options();
        mallory.push_back(*net::Endpoint::bind(n.io(), o));
    }
    struct Flood {
        std::size_t dialled = 0, under_way = 0, failed = 0;
        std::vector<std::shared_ptr<net::Connection>> opened;
    };
    auto flood = std::make_shared<Flood>();
    // Mallory keeps what it opened alive, a datagram on each every second.
    auto alive_at = n.now();
    const auto keep_alive = [&] {
        if (n.now() < alive_at) return;
        alive_at = n.now() + 1'000ms;
        for (auto& c : flood->opened)
            if (!c->close_info()) (void)c->send_datagram({});
    };
    const auto top_up = [&] {
        keep_alive();
        while (flood->under_way < AT_ONCE && flood->dialled < CONNECTIONS) {
            const std::size_t i = flood->dialled++;
            ++flood->under_way;
            const char* alpn = i % 2 ? net::MESH_ALPN : net::LOBBY_ALPN;
            asio::co_spawn(n.io(), [](std::shared_ptr<net::Endpoint> ep, asio::ip::udp::endpoint at, net::PeerId id, std::string alpn,
                                      std::shared_ptr<Flood> flood) -> asio::awaitable<void> {
                auto c = co_await ep->connect(at, id, alpn);
                // Only a connection that A finished too is one A holds.
                const bool stood = c && (co_await (*c)->confirm()).has_value();
                --flood->under_way;
                if (stood) flood->opened.push_back(*c);
                else ++flood->failed;
            }(mallory[i % keys], target.ep->local(), target.id(), alpn, flood), asio::detached);
        }
    };
    n.run_for(1'000ms);
    top_up();
    n.run_until([&] { top_up(); return flood->opened.size() >= 200; }, 30'000ms);

    const std::string started = start_race(n, peers, top_up);
    REQUIRE(started.empty(), started);
    for (auto& p : peers) REQUIRE(wait_for<NetEvent::Go>(n, *p, 30'000ms), p->name + " had no go");
    RaceTraffic traffic(peers, {0, 1, 2});
    constexpr std::uint32_t TICKS = 600;
    REQUIRE(traffic.play(n, 0, TICKS, [&](std::uint32_t) { top_up(); }), traffic.fault);
    REQUIRE(n.run_until([&] { top_up(); traffic.drain(); return traffic.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(traffic.fault.empty(), traffic.fault);
    const std::string pace = kept_pace(traffic, TICKS);
    REQUIRE(pace.empty(), pace);
    for (std::size_t i = 0; i < 3; ++i)
        REQUIRE(traffic.hashes[i] == 2 * TICKS / 30, fmt::format("{} took {} hashes", peers[i]->name, traffic.hashes[i]));
    REQUIRE(n.run_until([&] { top_up(); return flood->dialled == CONNECTIONS && flood->under_way == 0; }, 120'000ms),
            fmt::format("the flood stopped at {} dials", flood->dialled));
    n.run_until([&] { keep_alive(); return false; }, 5'000ms);  // the closes reach Mallory
    REQUIRE(flood->opened.size() >= CONNECTIONS / 2, fmt::format("only {} of Mallory's connections stood", flood->opened.size()));
    const auto kept = static_cast<std::size_t>(std::count_if(flood->opened.begin(), flood->opened.end(), [](const auto& c) { return !c->close_info(); }));
    const std::size_t bound = std::min(limits.max_pending, keys * limits.max_pending_per_key) + (at_host ? keys : 0);
    REQUIRE(kept <= bound, fmt::format("{} keeps {} of Mallory's {} connections", target.name, kept, flood->opened.size()));
    std::printf("%zu keys: %s keeps %zu of %zu connections\n", keys, target.name.c_str(), kept, flood->opened.size());
    for (auto& p : peers) REQUIRE(!p->ended(), p->name + " ended: " + ended_text(*p));
    std::string why;
    REQUIRE(stop_all(n, peers, &why), why);
    for (auto& ep : mallory) ep->close();
    return {"", n.trace()};
}

TEST(SimHostile, ConnectionsByTheThousandToAGuestAreBounded) {
    for (const std::size_t keys : {std::size_t{1}, std::size_t{100}}) {
        for (const std::uint64_t seed : seeds(1)) {
            SCOPED_TRACE(netsim::seed_note(seed) + fmt::format(" ({} keys)", keys));
            EXPECT_EQ(flooded_guest(seed, keys).fault, "");
        }
    }
    for (const std::uint64_t seed : seeds(1)) {
        SCOPED_TRACE(netsim::seed_note(seed) + " (one key, at the host)");
        EXPECT_EQ(flooded_guest(seed, 1, true).fault, "");
    }
}

// Dialers on machines of their own open lobby connections to the host one after another, as fast
// as each handshake stands, a fresh key each, and never say Hello. The host keeps at most its
// bound of them (64 in all, 8 from one address), pushing out the oldest, where it kept every one
// until its Hello limit: thousands, with their buffers, and its closes walked every one. An honest
// player who joins in the middle of the flood is listed within 2 s, a member joining again is
// kept, and the whole process (every dialer's endpoint in it too) grows by less than 100 MB.
// Where the dialers share one address and the honest player joins from it too, as a player behind
// the same router as a flood does, the host may push each honest connection out before its Hello
// is taken: the player dials again and is listed all the same, where it was told "the host turned
// you away" and its session ended.
struct MuteFlood {
    bool stop = false;
    std::size_t opened = 0, failed = 0, dialers = 0;
    std::vector<std::shared_ptr<net::Connection>> held;  // stood, and not yet closed by the host
};

asio::awaitable<void> mute_dialer(netsim::Network& n, netsim::Addr machine, netsim::Addr host, net::PeerId host_id,
                                  std::shared_ptr<MuteFlood> f) {
    ++f->dialers;
    while (!f->stop) {
        net::Endpoint::Options o;
        o.packets = n.port_beside(machine);
        o.count_lost = false;
        auto ep = *net::Endpoint::bind(n.io(), o);
        auto c = co_await ep->connect(host, host_id, net::LOBBY_ALPN);
        if (!c || !(co_await (*c)->confirm())) {
            ++f->failed;
            ep->close();
            continue;
        }
        ++f->opened;
        if (f->stop) {
            (*c)->close(0, "");
            ep->close();
            break;
        }
        f->held.push_back(*c);
        // It holds the connection, saying nothing, until the host closes it.
        asio::co_spawn(n.io(), [](std::shared_ptr<net::Endpoint> ep, std::shared_ptr<net::Connection> c, std::shared_ptr<MuteFlood> f) -> asio::awaitable<void> {
            co_await c->closed();
            std::erase(f->held, c);
            ep->close();
        }(ep, *c, f), asio::detached);
    }
    --f->dialers;
}

Outcome mute_flood(std::uint64_t seed, std::size_t dialers, bool beside) {
    // No loss: the honest join's time is the flood's doing alone.
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = 0;
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0];
    const net::Limits limits;
    const std::uint64_t rss_before = rss_kib();
    std::uint64_t rss_peak = rss_before;
    auto flood = std::make_shared<MuteFlood>();
    std::size_t most_held = 0;
    const auto watch = [&] {
        most_held = std::max(most_held, flood->held.size());
        rss_peak = std::max(rss_peak, rss_kib());
    };
    std::vector<netsim::Addr> machines;
    for (std::size_t d = 0; d < dialers; ++d) {
        if (!beside || d == 0) machines.push_back(n.options().packets->local());
        asio::co_spawn(n.io(), mute_dialer(n, machines.back(), host->ep->local(), host->id(), flood), asio::detached);
    }
    // A watcher of the lobby joins again in the middle of the flood, and says nothing yet on its
    // new connection: the bound spares a member's rejoin.
    auto back = raw_member(n, *host, "Back", true, true);
    REQUIRE(back->lobby, "the watcher could not dial the host");
    n.run_until([&] { watch(); return false; }, 6'000ms);
    REQUIRE(raw_connect(n, back, *host, net::LOBBY_ALPN), "the watcher could not dial the host again");
    const auto asked = n.now();
    auto late = beside ? start(n.io(), book, "Late", host->id(), false, net::SIM_VERSION, net::Timing{},
                               [&](net::Endpoint::Options& o, net::session::SessionArgs&) {
                                   o.packets = n.port_beside(machines.front());
                                   o.count_lost = false;
                               })
                       : join(n, book, "Late", host->id());
    const auto listed = [&] {
        watch();
        while (auto r = take<NetEvent::Roster>(*late))
            if (r->players.size() == 3) return true;
        return false;
    };
    REQUIRE(n.run_until(listed, 10'000ms), "the honest player was not listed: " + ended_text(*late));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - asked);
    n.run_until([&] { watch(); return false; }, 6'000ms);
    const std::size_t opened = flood->opened;
    flood->stop = true;
    REQUIRE(!back->lobby->close_info(), "the rejoining watcher was closed: " + back->lobby->close_info()->reason);
    REQUIRE(opened >= 50 * dialers, fmt::format("only {} of the flood's connections stood", opened));
    const std::size_t bound = limits.max_mute + dialers;  // one more each, closed as it is taken
    REQUIRE(most_held <= bound, fmt::format("the host kept {} of the flood's {} connections at once", most_held, opened));
    // Beside the flood each connection of the player's may be pushed out before its Hello is taken,
    // and it dials again: within the Hello limit.
    REQUIRE(took <= (beside ? net::Timing{}.hello : 2'000ms), fmt::format("the honest player was listed {} ms after it joined", took.count()));
    const std::uint64_t grew = rss_peak - rss_before;
    REQUIRE(SANITIZED || grew < 100 * 1024, fmt::format("the process grew by {} KiB", grew));
    std::printf("%zu mute dialers: %zu connections stood, at most %zu held at once; the honest join took %lld ms; the process grew by %llu KiB\n",
                dialers, opened, most_held, static_cast<long long>(took.count()), static_cast<unsigned long long>(grew));
    for (auto& p : peers_of(host, a, late)) REQUIRE(!p->ended(), p->name + " ended: " + ended_text(*p));
    std::string why;
    REQUIRE(stop_all(n, peers_of(host, a, late), &why), why);
    // Every dialer ends, and what it holds goes with it.
    REQUIRE(n.run_until([&] {
        for (auto c : flood->held) c->close(0, "");
        return flood->dialers == 0 && flood->held.empty();
    }, 30'000ms), fmt::format("{} dialers and {} connections of the flood remain", flood->dialers, flood->held.size()));
    n.run_for(1'000ms);
    return {"", n.trace()};
}

TEST(SimHostile, AMuteFloodKeepsNoHonestPlayerOut) {
    for (const auto& [dialers, beside] : {std::pair{std::size_t{32}, false}, std::pair{std::size_t{8}, false}, std::pair{std::size_t{32}, true}}) {
        for (const std::uint64_t seed : seeds(1)) {
            SCOPED_TRACE(netsim::seed_note(seed) + fmt::format(" ({} dialers{})", dialers, beside ? ", the honest player beside them" : ""));
            EXPECT_EQ(mute_flood(seed, dialers, beside).fault, "");
        }
    }
}

// 100 watcher keys join the lobby, and each renames itself at the rate the host allows (4 a
// second) while the host starts a race and the three honest players race it; the watchers read
// all they get and link with every racer, as an honest watcher does. The lobby takes 16 watchers
// and turns the rest away in words; an honest racer who comes after them is still taken. With 16
// watchers at 4 renames a second every member gets at most 64 rosters a second of 19 entries (on
// a host that sent each roster change at once; one that sends only the latest sends fewer), where
// 100 watchers made it 400 a second of 103 entries, to each of 103 members.
Outcome renaming_watchers(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 50);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    const auto peers = peers_of(host, a, b);
    const std::size_t bound = net::Limits{}.max_watchers;

    constexpr std::size_t WATCHERS = 100;
    std::vector<std::shared_ptr<Raw>> w;
    for (std::size_t k = 0; k < WATCHERS; ++k) {
        w.push_back(raw_member(n, *host, fmt::format("w{}", k), true, true));
        REQUIRE(w.back()->lobby, fmt::format("watcher {} could not dial the host", k));
    }
    const auto in_lobby = [&] {
        std::vector<std::shared_ptr<Raw>> out;
        for (auto& x : w)
            if (!x->lobby->close_info()) out.push_back(x);
        return out;
    };
    REQUIRE(n.run_until([&] { return in_lobby().size() <= bound; }, 30'000ms), fmt::format("the host keeps {} watchers", in_lobby().size()));
    REQUIRE(roster_of(n, *a, 3, bound), "A's roster does not list the watchers the lobby took");
    // Turned away in words: the notice before the close, and the close's reason.
    for (auto& x : w) {
        if (!x->lobby->close_info()) continue;
        const auto info = *x->lobby->close_info();
        const std::string reason = fmt::format("the lobby has {} watchers already, as many as it takes", bound);
        REQUIRE(info.code == net::conn::CLOSE_TURNED_AWAY && info.reason == reason, x->name + " was closed with: " + info.reason);
        const auto notice = x->take<wire::Notice>();
        REQUIRE(notice && notice->text == "You were turned away: " + reason, x->name + " was not told why");
    }
    // A watcher that the session itself drives hears it too, and a racer who comes after them is taken.
    auto late = join(n, book, "Late", host->id(), true);
    REQUIRE(n.run_until([&] { return late->ended(); }, 30'000ms), "the late watcher was taken");
    REQUIRE(ended_text(*late) == fmt::format("ended: the host turned you away: the lobby has {} watchers already, as many as it takes", bound),
            "the late watcher " + ended_text(*late));
    auto racer = join(n, book, "C", host->id());
    REQUIRE(roster_of(n, *a, 4, bound), "the late racer was not taken");
    racer->stop.reset();
    REQUIRE(roster_of(n, *a, 3, bound), "the late racer did not leave");

    const auto kept = in_lobby();
    std::map<Raw*, std::pair<std::uint32_t, netsim::Network::time_point>> renames;  // the next stamp and when
    for (auto& x : kept) renames[x.get()] = {1, n.now()};
    std::size_t rosters = 0;
    std::set<Raw*> told;  // watchers that took the race start
    const auto attack = [&] {
        for (auto& x : kept) {
            x->pump();
            if (x->take<wire::RaceStart>()) told.insert(x.get());
            x->got.clear();
            auto& [seq, at] = renames[x.get()];
            while (n.now() >= at) {
                raw_send(n, x->lobby, wire::Rename{seq, fmt::format("{}.{}", x->name, seq)});
                ++seq;
                at += 250ms;
            }
        }
        gather(*a);
        rosters += static_cast<std::size_t>(std::count_if(a->seen.begin(), a->seen.end(), [](const NetEvent& e) { return std::holds_alternative<NetEvent::Roster>(e.v); }));
        std::erase_if(a->seen, [](const NetEvent& e) { return std::holds_alternative<NetEvent::Roster>(e.v); });
    };
    const auto from = n.now();
    n.run_until([&] { attack(); return false; }, 3'000ms);
    const std::string started = start_race(n, peers, attack);
    REQUIRE(started.empty(), started);
    // The watchers link with every racer and report loaded, as the honest ones do.
    REQUIRE(n.run_until([&] { attack(); return told.size() == kept.size(); }, 10'000ms), "a watcher had no race start");
    for (auto& x : kept) {
        for (auto& p : peers) raw_connect(n, x, *p, net::MESH_ALPN);
        raw_send(n, x->lobby, wire::Loaded{});
        attack();
    }
    for (auto& p : peers) {
        bool go = false;
        n.run_until([&] { attack(); return go = take<NetEvent::Go>(*p).has_value(); }, 30'000ms);
        REQUIRE(go, p->name + " had no go");
    }
    RaceTraffic traffic(peers, {0, 1, 2});
    constexpr std::uint32_t TICKS = 450;
    REQUIRE(traffic.play(n, 0, TICKS, [&](std::uint32_t) { attack(); }), traffic.fault);
    REQUIRE(n.run_until([&] { attack(); traffic.drain(); return traffic.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(traffic.fault.empty(), traffic.fault);
    const std::string pace = kept_pace(traffic, TICKS);
    REQUIRE(pace.empty(), pace);
    for (std::size_t i = 0; i < 3; ++i)
        REQUIRE(traffic.hashes[i] == 2 * TICKS / 30, fmt::format("{} took {} hashes", peers[i]->name, traffic.hashes[i]));
    const double seconds = std::chrono::duration<double>(n.now() - from).count();
    const double most = (4.0 * static_cast<double>(bound) + 2.0) * seconds;
    REQUIRE(static_cast<double>(rosters) <= most, fmt::format("A took {} rosters in {:.1f} s", rosters, seconds));
    std::printf("A took %zu rosters in %.1f s from %zu watchers renaming\n", rosters, seconds, kept.size());
    for (auto& p : peers) REQUIRE(!p->ended(), p->name + " ended: " + ended_text(*p));
    std::string why;
    REQUIRE(stop_all(n, peers, &why), why);
    return {"", n.trace()};
}

TEST(SimHostile, ManyRenamingWatchersAreBoundedAndNoRacerIsTurnedAway) {
    for (const std::uint64_t seed : seeds(1)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(renaming_watchers(seed).fault, "");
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

// A host that takes nothing: its endpoint grants the guest no stream, so the guest's Hello never
// leaves. The guest's loop still answers its game at once (a network report), and the session ends
// at the send deadline as a failed send to the host does.
Outcome deaf_host(std::uint64_t seed) {
    netsim::Network n(seed, netsim::Faults{0, 30ms, 20ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto host = raw_endpoint(n, "DeafHost", 0);
    book->where[host->ep->id()] = host->ep->local();
    auto accepted = std::make_shared<std::shared_ptr<net::Connection>>();
    asio::co_spawn(n.io(), [](std::shared_ptr<Raw> r, std::shared_ptr<std::shared_ptr<net::Connection>> out) -> asio::awaitable<void> {
        *out = co_await r->ep->accept();
    }(host, accepted), asio::detached);
    auto g = start_on(n, book, "G", host->ep->id());
    REQUIRE(wait_for<NetEvent::JoinedLobby>(n, *g, 10'000ms), "the guest did not join: " + ended_text(*g));
    const auto joined = n.now();
    g->send(NetCommand::NetInfo{});
    REQUIRE(wait_for<NetEvent::NetInfo>(n, *g, 500ms), "the guest's loop did not answer its game");
    REQUIRE(n.run_until([&] { return g->ended(); }, 30'000ms), "the guest never gave up on its host");
    REQUIRE(n.now() - joined <= net::Timing{}.send_deadline + 1'000ms, "the guest gave up on its host late");
    REQUIRE(!g->result->value() && g->result->value().error().find("took no message") != std::string::npos,
            "the guest " + ended_text(*g));
    if (*accepted) (*accepted)->close(0, "bye");
    n.run_for(1'000ms);
    host->ep->close();
    n.run_for(1'000ms);
    return {"", n.trace()};
}

TEST(SimHostile, AGuestWhoseHostTakesNothingStillAnswersItsGame) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(deaf_host(seed).fault, "");
    }
}

// Track answers against members that ask and never read. Host, A and B race on a track of 8 MiB
// that does not compress, which A and B lack: each asks for it at the start. Before them three
// hoarders (members with their own keys, in the lobby) ask for it and never read a byte (or, in
// the second case, take a trickle of 1,200 bytes every 8 s, which held the three answers for the
// whole send limit and the race for more than 120 s), asking again every two seconds, and a mute connection that never says Hello asks ten thousand times for
// tracks, the race's among them, and reads nothing either. Every honest game is driven as the drive
// tick drives it: the race start comes within 2 s of its ask, A and B each get the whole track, and
// from the go the three honest racers keep 95 % of their frames with no stall over half a second
// and take every hash. The host holds no more bytes to send than its answers in flight may (three
// tracks and some room) and a packet wakes at most one wait on average; the mute connection is
// closed at the Hello limit. With fifteen hoarders, more than the answers under way at once, the
// racers' asks go before theirs: A and B have the track within half the track's send limit, where
// they waited behind every hoarder's answer to its stall limit (96 to 117 s) before.
Outcome unread_tracks(std::uint64_t seed, bool trickle, int count = 3) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 150);  // as in the hostile race
    netsim::Network n(seed, faults);
    const net::Timing limits;
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{8} << 20);
    std::mt19937_64 draw(seed);
    for (auto& v : *bytes) v = static_cast<std::uint8_t>(draw());
    using TrackKey = std::pair<std::uint32_t, std::uint64_t>;
    const TrackKey race_track{choice().track, choice().map_hash};
    host->send(NetCommand::ShareTrack{race_track.first, race_track.second, bytes});
    const auto asked = n.now();
    host->send(NetCommand::SetTrack{choice()});
    for (auto& p : peers_of(host, a, b)) {
        REQUIRE(wait_for<NetEvent::RaceStart>(n, *p), p->name + " had no race start");
        REQUIRE(n.now() - asked <= 2s, fmt::format("{}'s race start came {} ms after its ask", p->name,
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - asked).count()));
    }
    std::vector<std::shared_ptr<Raw>> hoarders;
    for (int i = 0; i < count; ++i) {
        if (trickle) {
            // It holds hardly any of the track's bytes untaken and lets in 1,200 more every 8 s.
            auto r = raw_endpoint(n, fmt::format("Hoarder{}", i), net::Limits{}.max_open_streams, 2'000);
            if (raw_connect(n, r, *host, net::LOBBY_ALPN)) {
                raw_send(n, r->lobby, wire::Hello{2, 0, net::SIM_VERSION, r->name, false});
                raw_send(n, r->lobby, wire::GuestFlag{true});
            }
            hoarders.push_back(r);
        } else {
            hoarders.push_back(raw_member(n, *host, fmt::format("Hoarder{}", i)));
        }
        REQUIRE(hoarders.back()->lobby, "a hoarder could not dial the host");
    }
    auto mute = raw_member(n, *host, "Mute", false);
    REQUIRE(mute->lobby, "Mute could not dial the host");
    const auto mute_dialled = n.now();
    n.run_for(500ms);
    const auto host_work = host->ep->work();
    for (auto& h : hoarders) raw_send(n, h->lobby, wire::TrackRequest{race_track.first, race_track.second});
    for (std::uint32_t i = 0; i < 10'000; ++i) {
        const auto key = i % 100 == 0 ? race_track : TrackKey{1'000 + i, i};
        raw_send(n, mute->lobby, wire::TrackRequest{key.first, key.second});
    }
    n.run_for(100ms);
    for (auto& p : peers_of(a, b)) p->send(NetCommand::RequestTrack{race_track.first, race_track.second});
    host->send(NetCommand::Loaded{});

    std::uint64_t most_held = 0;
    auto last_ask = n.now(), last_trickle = n.now();
    std::uint64_t loan = 0;
    const auto attacks = [&] {
        most_held = std::max(most_held, host->ep->work().holding_out);
        if (trickle && n.now() - last_trickle >= 8s) {
            last_trickle = n.now();
            loan += 1'200;
            for (auto& h : hoarders)
                if (h->lobby) h->lobby->set_loan(loan);
        }
        if (n.now() - last_ask >= 2s) {
            last_ask = n.now();
            for (auto& h : hoarders) raw_send(n, h->lobby, wire::TrackRequest{race_track.first, race_track.second});
        }
    };
    std::set<Peer*> have, gone;
    std::string fault;
    auto all_have = n.now();
    const bool went = n.run_until([&] {
        attacks();
        for (auto& p : peers_of(a, b)) {
            if (auto t = take<NetEvent::Track>(*p)) {
                if (t->bytes != *bytes && fault.empty()) fault = p->name + " took another track";
                have.insert(p.get());
                p->send(NetCommand::Loaded{});
                if (have.size() == 2) all_have = n.now();
            }
            if (take<NetEvent::NoTrack>(*p) && fault.empty()) fault = p->name + " was told the host has no track";
        }
        for (auto& p : peers_of(host, a, b))
            if (take<NetEvent::Go>(*p)) gone.insert(p.get());
        return !fault.empty() || gone.size() == 3;
    }, 120'000ms);
    REQUIRE(fault.empty(), fault);
    REQUIRE(have.size() == 2, fmt::format("{} of the two honest guests got the track", have.size()));
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(all_have - asked);
    std::printf("%d hoarders%s: the honest guests had the track %lld ms after the ask\n", count, trickle ? " (trickle)" : "",
                static_cast<long long>(waited.count()));
    REQUIRE(waited <= limits.track_send / 2, fmt::format("the honest guests had the track {} ms after the ask", waited.count()));
    REQUIRE(went, "the race did not go");

    RaceTraffic traffic(peers_of(host, a, b), {0, 1, 2});
    constexpr std::uint32_t TICKS = 450;
    std::vector<std::uint32_t> last(3, 0);
    std::vector<std::chrono::milliseconds> stall(3), held(3);
    auto previous = n.now();
    const auto race_began = n.now();
    const auto each = [&](std::uint32_t) {
        attacks();
        const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - previous);
        previous = n.now();
        for (std::size_t i = 0; i < 3; ++i) {
            if (traffic.played[i] >= TICKS) continue;
            held[i] = traffic.played[i] == last[i] ? held[i] + step : 0ms;
            stall[i] = std::max(stall[i], held[i]);
            last[i] = traffic.played[i];
        }
    };
    REQUIRE(traffic.play(n, 0, TICKS, each), traffic.fault);
    const double steps = std::chrono::duration<double>(n.now() - race_began).count() * 30.0;
    REQUIRE(n.run_until([&] { traffic.drain(); return traffic.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(traffic.fault.empty(), traffic.fault);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& name = traffic.peers[i]->name;
        REQUIRE(TICKS >= 0.95 * steps, fmt::format("{} played {} frames in {:.0f}", name, TICKS, steps));
        REQUIRE(stall[i] <= 500ms, fmt::format("{} stood still for {} ms", name, stall[i].count()));
        REQUIRE(traffic.hashes[i] == 2 * TICKS / 30, fmt::format("{} took {} hashes", name, traffic.hashes[i]));
        REQUIRE(!traffic.peers[i]->ended(), name + " ended: " + ended_text(*traffic.peers[i]));
        REQUIRE(!take<NetEvent::SlotLeft>(*traffic.peers[i]), name + " saw a racer leave");
    }
    // The host closed it at the Hello limit; a close lost on the way and not asked for again within
    // the host's closing period reaches it as its idle limit, as the host answers it no more.
    n.run_until([&] { return mute->lobby->close_info().has_value(); }, limits.idle + 5s);
    const auto mute_end = mute->lobby->close_info();
    REQUIRE(mute_end && (mute_end->reason == "no hello" || mute_end->reason == "timed out"),
            "the mute connection was not closed: " + (mute_end ? mute_end->reason : std::string("open")));
    REQUIRE(n.now() - mute_dialled > limits.hello, "the race ended before the Hello limit: this shows nothing");
    // Three tracks in flight at once at the most for the hoarders, one for each racer besides,
    // with room for everything else the host sends.
    const std::uint64_t bound = (3 + 2) * (bytes->size() + 64) + (1u << 20);
    REQUIRE(most_held <= bound, fmt::format("the host held {} bytes to send (bound {})", most_held, bound));
    const auto work = host->ep->work();
    const std::uint64_t packets = work.packets - host_work.packets, wakes = work.wakes - host_work.wakes;
    REQUIRE(wakes <= packets, fmt::format("{} waits woken at the host by {} packets", wakes, packets));
    std::string why;
    REQUIRE(stop_all(n, traffic.peers, &why), why);
    return {"", n.trace()};
}

TEST(SimHostile, MembersThatAskForTracksAndNeverReadHoldNoHonestGuestsTrack) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(unread_tracks(seed, false).fault, "");
        SCOPED_TRACE("hoarders that take a trickle");
        EXPECT_EQ(unread_tracks(seed, true).fault, "");
    }
    // One seed of it: a sanitized run of each takes more than a minute.
    const std::uint64_t seed = seeds(1).front();
    SCOPED_TRACE(netsim::seed_note(seed));
    SCOPED_TRACE("more hoarders than answers under way");
    EXPECT_EQ(unread_tracks(seed, false, 15).fault, "");
}

// Watchers against the race's start. Host, A and B race on a track of 1 MiB that A and B lack.
// Three watchers of the race link with the host and ask for its track before the racers do, each
// taking the answer just above the pace the host accepts (the whole within the send limit), and
// ask again once it is theirs; five more watchers never link, never ask and never load. The racers'
// answers wait for none of the watchers', and the Go comes within 2 s of the last racer's load,
// where the watchers' answers took every place among the answers under way and the Go waited for
// the watchers' downloads and links (after 100 s, at every start).
Outcome slow_watchers(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 50);
    netsim::Network n(seed, faults);
    const net::Timing limits;
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::size_t{1} << 20);
    std::mt19937_64 draw(seed);
    for (auto& v : *bytes) v = static_cast<std::uint8_t>(draw());
    const auto key = std::pair{choice().track, choice().map_hash};
    host->send(NetCommand::ShareTrack{key.first, key.second, bytes});
    std::vector<std::shared_ptr<Raw>> pacers, idle;
    for (int i = 0; i < 3; ++i) {
        auto r = raw_endpoint(n, fmt::format("Pacer{}", i), net::Limits{}.max_open_streams, 2'000);
        REQUIRE(raw_connect(n, r, *host, net::LOBBY_ALPN), "a watcher could not dial the host");
        raw_send(n, r->lobby, wire::Hello{2, 0, net::SIM_VERSION, r->name, true});
        raw_send(n, r->lobby, wire::GuestFlag{true});
        pacers.push_back(r);
    }
    for (int i = 0; i < 5; ++i) idle.push_back(raw_member(n, *host, fmt::format("Idle{}", i), true, true));
    REQUIRE(roster_of(n, *a, 3, 8), "the watchers were not listed");
    host->send(NetCommand::SetTrack{choice()});
    for (auto& p : peers_of(host, a, b)) REQUIRE(wait_for<NetEvent::RaceStart>(n, *p), p->name + " had no race start");
    for (auto& w : pacers) {
        REQUIRE(n.run_until([&] { return w->take<wire::RaceStart>().has_value(); }, 10'000ms), w->name + " had no race start");
        REQUIRE(raw_connect(n, w, *host, net::MESH_ALPN), w->name + " could not link with the host");
        raw_send(n, w->lobby, wire::TrackRequest{key.first, key.second});
    }
    n.run_for(200ms);
    for (auto& p : peers_of(a, b)) p->send(NetCommand::RequestTrack{key.first, key.second});
    host->send(NetCommand::Loaded{});
    // Each takes the answer at a pace just above the host's: the whole within nine tenths of the
    // send limit, and asks again once it has it.
    const auto began = n.now();
    const double pace = static_cast<double>(bytes->size()) / std::chrono::duration<double>(limits.track_send * 9 / 10).count();
    const auto pacing = [&] {
        const double seconds = std::chrono::duration<double>(n.now() - began).count();
        for (auto& w : pacers) {
            w->lobby->set_loan(static_cast<std::uint64_t>(seconds * pace));
            if (w->take<wire::Track>()) raw_send(n, w->lobby, wire::TrackRequest{key.first, key.second});
        }
        for (auto& w : idle) w->pump();
    };
    std::set<Peer*> loaded, went;
    auto last_load = n.now();
    std::string fault;
    REQUIRE(n.run_until([&] {
        pacing();
        for (auto& p : peers_of(a, b)) {
            if (auto t = take<NetEvent::Track>(*p)) {
                if (t->bytes != *bytes && fault.empty()) fault = p->name + " took another track";
                loaded.insert(p.get());
                last_load = n.now();
                p->send(NetCommand::Loaded{});
            }
        }
        for (auto& p : peers_of(host, a, b))
            if (take<NetEvent::Go>(*p)) went.insert(p.get());
        return !fault.empty() || went.size() == 3;
    }, 200'000ms), fmt::format("{} racers had the track, {} the go", loaded.size(), went.size()));
    REQUIRE(fault.empty(), fault);
    const auto had = std::chrono::duration_cast<std::chrono::milliseconds>(last_load - began);
    const auto go = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - last_load);
    std::printf("watchers at the host's pace: the racers had the track %lld ms after the ask, the go %lld ms after the last load\n",
                static_cast<long long>(had.count()), static_cast<long long>(go.count()));
    REQUIRE(had <= 20'000ms, fmt::format("the racers had the track {} ms after their ask", had.count()));
    REQUIRE(go <= 2'000ms, fmt::format("the go came {} ms after the last racer loaded", go.count()));
    for (auto& p : peers_of(host, a, b)) REQUIRE(!take<NetEvent::SlotLeft>(*p), p->name + " saw a racer leave");
    std::string why;
    REQUIRE(stop_all(n, peers_of(host, a, b), &why), why);
    for (auto& w : pacers) w->ep->close();
    for (auto& w : idle) w->ep->close();
    // The racers' dials at the watchers that never link run out their attempts before the network goes.
    n.run_for(120'000ms);
    return {"", n.trace()};
}

TEST(SimHostile, WatchersThatTakeTheirTrackSlowlyHoldNoRacer) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(slow_watchers(seed).fault, "");
    }
}

// A watcher whose endpoint grants the host streams without end but room for hardly any of their
// bytes, and stops taking them after its first thousand messages, while the host renames itself
// forty times a second: every roster's send ends as soon as its stream opens, and the bytes stay
// with the host (they grew by every roster, 378 KB in 75 s, and it was never closed). The host holds
// no more for it than the outbox's budget and closes it as too slow; A, who takes its messages,
// stays and gets the latest roster.
Outcome greedy_watcher(std::uint64_t seed, std::uint64_t* held_most) {
    netsim::Network n(seed, netsim::Faults{0, 30ms, 20ms, 0, 0});
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0];
    auto g = raw_endpoint(n, "Greedy", std::uint64_t{1} << 40, 2'000);
    REQUIRE(raw_connect(n, g, *host, net::LOBBY_ALPN), "the greedy watcher could not dial the host");
    raw_send(n, g->lobby, wire::Hello{2, 0, net::SIM_VERSION, g->name, true});
    raw_send(n, g->lobby, wire::GuestFlag{true});
    REQUIRE(roster_of(n, *a, 2, 1), "the greedy watcher was not listed");
    std::uint64_t most = 0;
    std::string last;
    std::optional<NetEvent::Roster> seen;
    for (int i = 1; i <= 3'000; ++i) {
        last = fmt::format("Host{}", i);
        host->send(NetCommand::SetNickname{last});
        n.run_for(25ms);
        most = std::max(most, host->ep->work().holding_out);
        while (auto r = take<NetEvent::Roster>(*a)) seen = r;
    }
    *held_most = most;
    REQUIRE(g->lobby->close_info() && g->lobby->close_info()->reason == "too slow",
            g->lobby->close_info() ? "the greedy watcher was closed for " + g->lobby->close_info()->reason : "the greedy watcher was never closed");
    REQUIRE(most <= net::Limits{}.outbox, fmt::format("the host held {} bytes for the greedy watcher", most));
    // Messages on streams of their own may pass each other on the way: a rename on its own is
    // the last roster A takes.
    n.run_for(1'000ms);
    last = "Final";
    host->send(NetCommand::SetNickname{last});
    n.run_until([&] {
        if (seen && !seen->players.empty() && seen->players[0].nickname == last) return true;
        while (auto r = take<NetEvent::Roster>(*a)) seen = r;
        return seen && !seen->players.empty() && seen->players[0].nickname == last;
    }, 5'000ms);
    REQUIRE(seen && !seen->players.empty() && seen->players[0].nickname == last,
            "A had not the latest roster: " + (seen && !seen->players.empty() ? seen->players[0].nickname : std::string("none")));
    REQUIRE(!a->ended() && !host->ended(), "an honest player ended");
    std::string why;
    REQUIRE(stop_all(n, {host, a}, &why), why);
    n.run_for(2'000ms);
    return {"", n.trace()};
}

TEST(SimHostile, AWatcherThatGrantsStreamsButTakesNoBytesIsBounded) {
    for (const std::uint64_t seed : seeds(2)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        std::uint64_t held = 0;
        EXPECT_EQ(greedy_watcher(seed, &held).fault, "");
        std::printf("the host held at most %llu bytes for the greedy watcher\n", static_cast<unsigned long long>(held));
    }
}

// ---- the next in line ----------------------------------------------------------------------

// What Mallory, next in line, does as the lobby's next host with every lobby connection that
// reaches it: it reads all and says nothing; it answers the Hello with a roster of invented
// players and closes; with a roster that leaves out its reader and closes; or with a hand-over to
// a key that is nobody, and closes.
// Or it says nothing and, once the host is gone, dials each guest back with a key above theirs, as
// if each were its next host in turn.
enum class Heir { Silent, Fakes, LeavesOutReader, HandsOverToNobody, DialsBack, ClosesWithCode };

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
};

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
                conn->second->close(how.code, "go away");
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
// away, crowded out, no Hello: every honest guest that dialled it had its session ended). Each case
// prints how long the honest players were without a lobby.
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
    };
    // In seed 6 a guest that had dialled A ahead went on dialling it after joining Mallory, and its
    // late connection, taken by A for the guest's rejoin, closed its link in use (in seed 66 a late
    // attempt of a dial called off did the same); in seed 3 a roster from Mallory dropped the
    // Hellos that had reached A as the next host.
    for (const std::uint64_t seed : seeds(1, {3, 6, 66})) {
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

// Mallory hosts A and B and its last roster puts 7 invented players between itself and them; then
// it quits, or freezes where it stands. Each invented key was dialled for the whole dial window in
// turn (35 s), and as the two honest players came after the grid's first eight, each took the
// lobby over alone. The keys ahead that never answer are dialled with overlapping windows, a
// second apart, and the grid is counted after the lost host: within 30 s one of A and B is host
// with the other in its lobby, and a race there finishes with every hash.
Outcome hostile_host_fakes(std::uint64_t seed, bool freezes, std::chrono::milliseconds* took) {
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
    for (std::size_t i = 0; i < 7; ++i) r.players.push_back({net::Identity::generate().id.bytes(), 1, fmt::format("Fake{}", i)});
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
        for (const bool freezes : {false, true}) {
            SCOPED_TRACE(freezes ? "Mallory freezes" : "Mallory quits");
            std::chrono::milliseconds took{};
            EXPECT_EQ(hostile_host_fakes(seed, freezes, &took).fault, "");
            std::printf("%s: A and B were in one lobby %lld ms after Mallory went\n", freezes ? "Mallory froze" : "Mallory quit",
                        static_cast<long long>(took.count()));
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
