// Hostile members on the simulated network: own clients with their own keys that complete the
// real handshake and then send what no honest peer sends, or hold back what it must, over links
// that lose, delay, repeat and reorder. The honest peers race on to the end with the right pads
// and hashes, no honest session ends, and no wait outlasts its limit. BRUMAK_SIM_SEED=N replays
// one seed.
//
// This file: members too slow for what the host sends them, and members that ask for tracks
// and take them slowly or never.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include <fmt/ranges.h>

#include "sim_hostile.hpp"

namespace {

using namespace net_test::sim;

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
// and sends a notice forty times a second: every message's send ends as soon as its stream opens,
// and the bytes stay with the host (they grew by every roster, 378 KB in 75 s, and it was never
// closed). The host holds no more for it than the outbox's budget and closes it as too slow; A,
// who takes its messages, stays and gets the latest roster.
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
        host->send(NetCommand::Notice{last + std::string(100, '.')});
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

}  // namespace
