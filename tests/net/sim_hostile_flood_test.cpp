// Hostile members on the simulated network: own clients with their own keys that complete the
// real handshake and then send what no honest peer sends, or hold back what it must, over links
// that lose, delay, repeat and reorder. The honest peers race on to the end with the right pads
// and hashes, no honest session ends, and no wait outlasts its limit. BRUMAK_SIM_SEED=N replays
// one seed.
//
// This file: connections and joins by the thousand, at a guest and at the host.
#include <gtest/gtest.h>

#include <set>

#include <fmt/ranges.h>

#include "sim_hostile.hpp"

namespace {

using namespace net_test::sim;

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
        raw_keep_alive(n, w.back());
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
    // At its race start each watcher links with every racer, its dials side by side, and reports
    // loaded once they are done, as an honest one does, while the race goes on.
    RawDials links{n, net::MESH_ALPN, {}};
    std::set<Raw*> loaded;
    const auto attack = [&] {
        links.step();
        for (auto& x : kept) {
            x->pump();
            if (x->take<wire::RaceStart>() && told.insert(x.get()).second)
                for (auto& p : peers) links.add(x, *p);
            if (told.contains(x.get()) && links.over(*x) && loaded.insert(x.get()).second) raw_send(n, x->lobby, wire::Loaded{});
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
    REQUIRE(n.run_until([&] { attack(); return told.size() == kept.size(); }, 10'000ms), "a watcher had no race start");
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

}  // namespace
