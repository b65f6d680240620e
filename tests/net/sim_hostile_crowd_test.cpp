// Hostile members on the simulated network: own clients with their own keys that complete the
// real handshake and then send what no honest peer sends, or hold back what it must, over links
// that lose, delay, repeat and reorder. The honest peers race on to the end with the right pads
// and hashes, no honest session ends, and no wait outlasts its limit. BRUMAK_SIM_SEED=N replays
// one seed.
//
// This file: fresh keys by the hundred that say Hello as players, and keys ahead of the honest
// players when their host goes.
#include <gtest/gtest.h>

#include <set>

#include <fmt/ranges.h>

#include "net/session/lobby.hpp"
#include "sim_hostile.hpp"

namespace {

using namespace net_test::sim;

// Fresh keys, each with an endpoint of its own on one of the crowd's machines: it dials the host,
// says Hello as a player and holds its connection, reading what comes, until the host closes it
// (or, when `leave_when_listed`, until a roster lists it: then it leaves).
struct Crowd {
    std::vector<netsim::Addr> machines;
    std::size_t keys = 0, at_once = 0;
    bool leave_when_listed = false;
    bool reachable = false;  // its GuestFlag: whether others are to dial it
    bool stay = false;       // its endpoint stays once the host has closed its connection
    // Dials of a key, as a player joins again whose handshake found no answer in its limit: a
    // key that must be listed is no lost key for its link's luck.
    std::size_t tries = 1;
    std::size_t started = 0, live = 0, dialling = 0, stood = 0, listed = 0, told = 0;
    std::size_t quiet = 0;  // ended without the host's close, nor told (both lost)
    std::map<std::string, std::size_t> closes;  // the host's reasons
    std::set<net::PeerId> ids;
    std::vector<std::shared_ptr<net::Connection>> held;  // stood and not yet closed
    std::vector<std::shared_ptr<net::Endpoint>> endpoints;  // of the keys still live
    std::set<net::PeerId> raced, dialled;  // keys that took a race start; keys another member dialled
    // What a key does with a lobby connection another member opens to it (by the key's number);
    // none: it takes it and says nothing.
    std::function<asio::awaitable<void>(std::shared_ptr<net::Connection>, std::size_t)> answer;
    std::vector<std::shared_ptr<net::Connection>> taken;  // what the keys took that way
};

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> crowd_key(netsim::Network& n, std::size_t k, netsim::Addr host, net::PeerId host_id, std::shared_ptr<Crowd> c) {
    net::Endpoint::Options o;
    o.packets = n.port_beside(c->machines[k % c->machines.size()]);
    o.count_lost = false;
    o.alpns = {std::string(net::LOBBY_ALPN), std::string(net::MESH_ALPN)};
    auto ep = *net::Endpoint::bind(n.io(), o);
    c->ids.insert(ep->id());
    c->endpoints.push_back(ep);
    // Whoever dials it, it takes the connection, and says nothing unless the crowd answers.
    asio::co_spawn(n.io(), [](std::shared_ptr<net::Endpoint> ep, std::shared_ptr<Crowd> c, std::size_t k) -> asio::awaitable<void> {
        while (auto in = co_await ep->accept()) {
            c->dialled.insert(ep->id());
            c->taken.push_back(in);
            if (c->answer && in->alpn() == net::LOBBY_ALPN) asio::co_spawn(ep->io(), c->answer(in, k), asio::detached);
        }
    }(ep, c, k), asio::detached);
    util::Result<std::shared_ptr<net::Connection>> conn = util::fail_text("not dialled");
    bool stood = false;
    for (std::size_t tried = 0; tried < c->tries && !stood; ++tried) {
        // What the host said ends the key's tries: only a handshake that heard nothing is tried again.
        if (conn && (*conn)->close_info() && (*conn)->close_info()->by_peer) break;
        conn = co_await ep->connect(host, host_id, net::LOBBY_ALPN);
        stood = conn && (co_await (*conn)->confirm()).has_value();
    }
    --c->dialling;
    if (stood) {
        ++c->stood;
        auto [tx, rx] = net::make_queue<RawInput>();
        net::conn::spawn_peer<wire::Codec>(*conn, host_id, std::move(tx));
        c->held.push_back(*conn);
        // g++ 12 frees a temporary of a co_await expression twice: the messages are named.
        const wire::SessionMessage hello = wire::Hello{2, 0, net::SIM_VERSION, fmt::format("k{}", k), false};
        const wire::SessionMessage flag = wire::GuestFlag{!c->reachable};
        std::vector<std::uint8_t> bytes = wire::encode(hello);
        (void)co_await (*conn)->send(std::move(bytes));
        bytes = wire::encode(flag);
        (void)co_await (*conn)->send(std::move(bytes));
        bool listed = false, told = false;
        while (auto in = co_await net::receive(rx)) {
            if (std::holds_alternative<net::conn::Closed>(in->second.v)) break;
            const auto* m = std::get_if<wire::SessionMessage>(&in->second.v);
            if (!m) continue;
            if (const auto* o = std::get_if<wire::Notice>(m); o && o->text.starts_with("You were turned away: ")) ++c->told, told = true;
            if (std::holds_alternative<wire::RaceStart>(*m)) c->raced.insert(ep->id());
            if (const auto* r = std::get_if<wire::Roster>(m); r && !listed) {
                listed = std::any_of(r->players.begin(), r->players.end(), [&](const wire::RosterPlayer& p) { return p.id == ep->id().bytes(); });
                if (listed) {
                    ++c->listed;
                    if (c->leave_when_listed) (*conn)->close(0, "bye");
                }
            }
        }
        if (const auto info = (*conn)->close_info(); info && info->by_peer) ++c->closes[info->reason];
        else if (!told && !listed) ++c->quiet;
        std::erase(c->held, *conn);
    }
    --c->live;
    if (c->stay) co_return;
    std::erase(c->endpoints, ep);
    ep->close();
}

// The first Hello on a connection a key took, or none once it ends.
asio::awaitable<std::optional<wire::Hello>> hello_on(std::shared_ptr<net::Connection> c) {
    auto [tx, rx] = net::make_queue<RawInput>();
    net::conn::spawn_peer<wire::Codec>(c, c->remote_id(), std::move(tx));
    while (auto in = co_await net::receive(rx))
        if (const auto* m = std::get_if<wire::SessionMessage>(&in->second.v))
            if (const auto* h = std::get_if<wire::Hello>(m)) co_return *h;
    co_return std::nullopt;
}

// Keys by turns: say nothing; close as a host turns a guest away; answer the Hello with WrongSim;
// answer it with a roster that lists the reader, then close.
asio::awaitable<void> mixed_answer(std::shared_ptr<net::Connection> c, std::size_t k) {
    if (k % 4 == 0) co_return;
    if (k % 4 == 1) {
        c->close(net::conn::CLOSE_TURNED_AWAY, "go away");
        co_return;
    }
    const auto hello = co_await hello_on(c);
    if (!hello) co_return;
    wire::Roster r;
    r.players = {{c->remote_id().bytes(), hello->character, hello->nickname}};
    const wire::SessionMessage answer = k % 4 == 2 ? wire::SessionMessage{wire::WrongSim{net::SIM_VERSION + 1, hello->sim_version}}
                                                    : wire::SessionMessage{r};
    std::vector<std::uint8_t> bytes = wire::encode(answer);
    (void)co_await c->send_and_wait(std::move(bytes), 2'000ms);
    if (k % 4 == 3) c->close(0, "bye");
}
// Keys that answer as an honest guest still looking for a host would: every lobby connection
// refused with "looking for a host too", and none ever hosts.
asio::awaitable<void> searching_answer(std::shared_ptr<net::Connection> c, std::size_t) {
    c->close(net::conn::CLOSE_SEARCHING, "looking for a host too");
    co_return;
}

#pragma GCC diagnostic pop

// Starts keys while fewer than `at_once` are dialling.
void top_up(netsim::Network& n, const Peer& host, const std::shared_ptr<Crowd>& c) {
    while (c->dialling < c->at_once && c->started < c->keys) {
        ++c->live;
        ++c->dialling;
        asio::co_spawn(n.io(), crowd_key(n, c->started++, host.ep->local(), host.id(), c), asio::detached);
    }
}

// The keys of the crowd that a roster lists as players.
std::size_t listed_of(const NetEvent::Roster& r, const Crowd& c) {
    return static_cast<std::size_t>(std::count_if(r.players.begin(), r.players.end(), [&](const net::LobbyMember& m) { return c.ids.contains(m.id); }));
}

// Host, A and B; `keys` fresh keys from `machines` machines join as players, 16 at a time, while
// Late joins from a machine of its own and the host starts a race: the lobby takes at most 4
// players from one address and turns the rest away in words, Late is listed within 2 s of a join
// that loses nothing and races on a free place of the grid, and the four honest players race to
// the end with every pad and hash, nobody honest removed; the whole process (every key's endpoint
// in it too) grows by less than 100 MB. The players had no bound: the keys were listed by the
// hundred, Late only watched from place 203, and 1,000 of them took the host to hundreds of
// megabytes.
Outcome fresh_keys(std::uint64_t seed, std::size_t keys, std::size_t machines, bool churn) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 50);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    const std::uint64_t rss_before = rss_kib();
    std::uint64_t rss_peak = rss_before;
    auto crowd = std::make_shared<Crowd>();
    for (std::size_t m = 0; m < machines; ++m) crowd->machines.push_back(n.options().packets->local());
    crowd->keys = keys;
    crowd->at_once = 16;
    crowd->leave_when_listed = churn;
    std::size_t most_listed = 0, rosters = 0;
    const auto flood_began = n.now();
    const auto meanwhile = [&] {
        top_up(n, *host, crowd);
        rss_peak = std::max(rss_peak, rss_kib());
        gather(*a);
        for (const auto& e : a->seen)
            if (const auto* r = std::get_if<NetEvent::Roster>(&e.v)) most_listed = std::max(most_listed, listed_of(*r, *crowd)), ++rosters;
        std::erase_if(a->seen, [](const NetEvent& e) { return std::holds_alternative<NetEvent::Roster>(e.v); });
    };
    REQUIRE(n.run_until([&] { meanwhile(); return crowd->started >= keys / 4; }, 60'000ms), "the crowd did not start");
    // Late joins over links that lose nothing, as the flood tests time their honest joins: a lost
    // Initial costs any handshake a second and the next two more, crowd or none (seeds 31 and 44
    // lost two of Late's), and the bound is for what the crowd costs it.
    netsim::Faults lossless = faults;
    lossless.loss = 0;
    n.set_faults(lossless);
    const auto asked = n.now();
    auto late = join(n, book, "Late", host->id());
    const bool in = n.run_until([&] {
        meanwhile();
        while (auto r = take<NetEvent::Roster>(*late))
            if (r->own_slot) return true;
        return false;
    }, 30'000ms);
    REQUIRE(in, "Late was not listed: " + ended_text(*late));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - asked);
    n.set_faults(faults);
    REQUIRE(took <= 2'000ms, fmt::format("Late was listed {} ms after it joined", took.count()));
    REQUIRE(n.run_until([&] { meanwhile(); return crowd->started == keys && crowd->dialling == 0; }, 600'000ms),
            fmt::format("the crowd stopped at {} keys, {} live", crowd->started, crowd->live));
    const auto flood = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - flood_began);
    // However many come and go, every member gets at most one roster a pace (and one more).
    const double seconds = std::chrono::duration<double>(flood).count();
    REQUIRE(static_cast<double>(rosters) <= seconds * 2 + 2, fmt::format("A took {} rosters in {:.1f} s", rosters, seconds));

    // Keys that come and go hold places of the grid while they stand, ahead of Late in the roster's
    // order, as any player who joined first would: Late races once they have gone.
    if (churn) REQUIRE(n.run_until([&] { meanwhile(); return crowd->live == 0; }, 30'000ms), fmt::format("{} keys still stand", crowd->live));
    // A race of the honest players and whichever keys hold places of the grid.
    const auto peers = peers_of(host, a, b, late);
    host->send(NetCommand::SetTrack{choice()});
    const auto set = n.now();
    std::vector<std::optional<std::uint64_t>> slots;
    std::size_t karts = 0;
    for (auto& p : peers) {
        std::optional<NetEvent::RaceStart> rs;
        n.run_until([&] { meanwhile(); return (rs = take<NetEvent::RaceStart>(*p)).has_value(); }, 30'000ms);
        REQUIRE(rs, p->name + " had no race start");
        karts = rs->characters.size();
        slots.push_back(rs->player);
        p->send(NetCommand::Loaded{});
    }
    REQUIRE(*slots.back() < karts, fmt::format("Late only watches, from slot {} of a grid of {}", *slots.back(), karts));
    for (auto& p : peers) {
        bool go = false;
        n.run_until([&] { meanwhile(); return go = take<NetEvent::Go>(*p).has_value(); }, 30'000ms);
        REQUIRE(go, p->name + " had no go");
    }
    const auto to_go = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - set);
    RaceTraffic race(peers, slots);
    constexpr std::uint32_t TICKS = 300;
    REQUIRE(race.play(n, 0, TICKS, [&](std::uint32_t) { meanwhile(); }), race.fault);
    REQUIRE(n.run_until([&] { meanwhile(); race.drain(); return race.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(race.fault.empty(), race.fault);
    for (std::size_t i = 0; i < peers.size(); ++i) {
        REQUIRE(!race.gone[i], peers[i]->name + " was taken out of the race");
        REQUIRE(race.hashes[i] == (peers.size() - 1) * TICKS / 30, fmt::format("{} took {} hashes", peers[i]->name, race.hashes[i]));
    }
    for (auto& p : peers) REQUIRE(!p->ended(), p->name + " ended: " + ended_text(*p));

    // What the host still held of the flood, said no Hello in time or was turned away by now.
    n.run_until([&] { meanwhile(); return crowd->live == crowd->listed; }, 30'000ms);
    const std::size_t per_source = net::session::MAX_PLAYERS_PER_SOURCE;
    REQUIRE(most_listed <= machines * per_source, fmt::format("A saw {} of the keys listed at once", most_listed));
    // Each key that stood was listed, or turned away in words, or (its Hello lost or late) pushed
    // out among the connections that said none.
    const std::string reason = fmt::format("{} players from your address are in the lobby already, as many as it takes from one", per_source);
    std::string closes;
    for (const auto& [why, count] : crowd->closes) closes += fmt::format(" {} \"{}\",", count, why);
    const std::string mute_reason = "too many connections that said no Hello";
    const std::size_t mute = crowd->closes.contains(mute_reason) ? crowd->closes.at(mute_reason) : 0;
    const std::size_t worded = crowd->closes.contains(reason) ? crowd->closes.at(reason) : 0;
    const bool accounted = crowd->listed + crowd->told + mute + crowd->quiet >= crowd->stood && crowd->quiet <= crowd->stood / 50 && worded <= crowd->told;
    REQUIRE((churn || accounted) &&
                std::all_of(crowd->closes.begin(), crowd->closes.end(), [&](const auto& c) { return c.first == reason || c.first == mute_reason; }),
            fmt::format("of {} keys that stood {} were listed and {} told, {} heard nothing; closed:{}", crowd->stood, crowd->listed, crowd->told,
                        crowd->quiet, closes));
    const std::uint64_t grew = rss_peak - rss_before;
    REQUIRE(SANITIZED || grew < 100 * 1024, fmt::format("the process grew by {} KiB", grew));
    std::printf("%zu keys from %zu machines%s in %lld ms: %zu listed, at most %zu at once; Late was listed in %lld ms and raced; A took %zu rosters; "
                "the process grew by %llu KiB; the last Go came %lld ms after the track was set\n",
                keys, machines, churn ? ", leaving once listed," : "", static_cast<long long>(flood.count()), crowd->listed, most_listed, static_cast<long long>(took.count()), rosters,
                static_cast<unsigned long long>(grew), static_cast<long long>(to_go.count()));
    std::string why;
    REQUIRE(stop_all(n, peers, &why), why);
    for (auto& c : crowd->held) c->close(0, "bye");
    n.run_until([&] { return crowd->live == 0; }, 30'000ms);
    n.run_for(1'000ms);
    return {"", n.trace()};
}

// Host, A and B, then 12 keys from 3 machines that say Hello as players anyone may dial, then
// Late: the grid takes the host, A, B and the first 5 keys; the other 7 keys and Late are beyond
// it and sit the race out. Nobody dials them and none of them takes a race start (Late is told
// why), the race goes on without the 5 keys that never link, and the three race it to the end. The
// benched players were members of the race, as watchers: every racer dialled those of higher keys
// (with 200 of them the honest links were lost among theirs), and Late watched.
Outcome benched_players(std::uint64_t seed) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 50);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto lobby = lobby_of(n, book, {"A", "B"});
    REQUIRE(lobby.fault.empty(), lobby.fault);
    auto host = lobby.host, a = lobby.guests[0], b = lobby.guests[1];
    auto crowd = std::make_shared<Crowd>();
    for (std::size_t m = 0; m < 3; ++m) crowd->machines.push_back(n.options().packets->local());
    crowd->keys = 12;
    crowd->at_once = 1;  // one after another: the roster's order is theirs
    crowd->tries = 3;
    crowd->reachable = true;
    REQUIRE(n.run_until([&] { top_up(n, *host, crowd); return crowd->listed == 12; }, 60'000ms),
            fmt::format("{} of the 12 keys were listed", crowd->listed));
    auto late = join(n, book, "Late", host->id());
    REQUIRE(roster_of(n, *late, 16), "Late was not listed: " + ended_text(*late));
    while (take<NetEvent::Notice>(*late)) {}
    const auto peers = peers_of(host, a, b);
    host->send(NetCommand::SetTrack{choice()});
    std::vector<std::optional<std::uint64_t>> slots;
    for (auto& p : peers) {
        const auto rs = wait_for<NetEvent::RaceStart>(n, *p);
        REQUIRE(rs, p->name + " had no race start");
        slots.push_back(rs->player);
        p->send(NetCommand::Loaded{});
    }
    for (auto& p : peers) REQUIRE(wait_for<NetEvent::Go>(n, *p, 30'000ms), p->name + " had no go");
    RaceTraffic race(peers, slots);
    constexpr std::uint32_t TICKS = 150;
    REQUIRE(race.play(n, 0, TICKS), race.fault);
    REQUIRE(n.run_until([&] { race.drain(); return race.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(race.fault.empty(), race.fault);
    for (std::size_t i = 0; i < peers.size(); ++i)
        REQUIRE(race.hashes[i] == (peers.size() - 1) * TICKS / 30, fmt::format("{} took {} hashes", peers[i]->name, race.hashes[i]));
    REQUIRE(!take<NetEvent::RaceStart>(*late), "Late, beyond the grid, took a race start");
    bool told = false;
    while (auto o = take<NetEvent::Notice>(*late)) told |= o->text == net::session::GRID_FULL;
    REQUIRE(told, "Late was not told that the grid is full");
    REQUIRE(crowd->raced.size() == 5, fmt::format("{} of the keys took a race start", crowd->raced.size()));
    for (const auto& id : crowd->dialled)
        REQUIRE(crowd->raced.contains(id), "a member dialled a key beyond the grid");
    for (auto& p : peers_of(host, a, b, late)) REQUIRE(!p->ended(), p->name + " ended: " + ended_text(*p));
    std::string why;
    REQUIRE(stop_all(n, peers_of(host, a, b, late), &why), why);
    for (auto& c : crowd->held) c->close(0, "bye");
    n.run_until([&] { return crowd->live == 0; }, 30'000ms);
    n.run_for(1'000ms);
    return {"", n.trace()};
}

// In seed 32 a key's three Initials were all lost within its handshake limit, and the key, which
// dialled once, was never listed.
TEST(SimHostile, PlayersBeyondTheGridAreNoMembersOfItsRace) {
    for (const std::uint64_t seed : seeds(1, {32})) {
        SCOPED_TRACE(netsim::seed_note(seed));
        EXPECT_EQ(benched_players(seed).fault, "");
    }
}

enum class Ahead { Gone, Silent, Mixed, Searching };

// An honest host's lobby: `keys` fresh keys (4 to a machine) join first and say Hello, then A and
// B; the host quits. The keys are gone by then, or take every dial and say nothing, or by turns
// say nothing, turn the dialler away, answer with WrongSim, or list it and close. Within 30 s A,
// the first honest player of the last roster, hosts the lobby with B in it, nobody else took it
// over, and a race there ends with every hash. The candidates were the lost host and the eight
// after it: A and B, ninth and later, each had only keys and itself, and each took the lobby over
// alone.
Outcome keys_ahead(std::uint64_t seed, std::size_t keys, Ahead how, std::chrono::milliseconds* took) {
    netsim::Faults faults = netsim::faults_of_seed(seed);
    faults.loss = std::min<std::uint32_t>(faults.loss, 50);
    netsim::Network n(seed, faults);
    auto book = std::make_shared<Book>();
    auto host = start_on(n, book, "Host");
    REQUIRE(wait_for<NetEvent::Address>(n, *host), "the host has no address");
    auto crowd = std::make_shared<Crowd>();
    for (std::size_t m = 0; m < (keys + 3) / 4; ++m) crowd->machines.push_back(n.options().packets->local());
    crowd->keys = keys;
    crowd->at_once = 1;
    crowd->tries = 3;
    if (how == Ahead::Mixed) crowd->answer = mixed_answer;
    if (how == Ahead::Searching) crowd->answer = searching_answer;
    crowd->stay = how != Ahead::Gone;
    REQUIRE(n.run_until([&] { top_up(n, *host, crowd); return crowd->listed == keys; }, 60'000ms),
            fmt::format("{} of the {} keys were listed", crowd->listed, keys));
    for (const auto& ep : crowd->endpoints) book->where[ep->id()] = ep->local();
    std::vector<std::shared_ptr<Peer>> guests;
    for (const char* name : {"A", "B"}) {
        guests.push_back(join(n, book, name, host->id()));
        REQUIRE(roster_of(n, *guests.back(), keys + guests.size() + 1), std::string(name) + " was not listed: " + ended_text(*guests.back()));
    }
    auto a = guests[0], b = guests[1];
    if (how == Ahead::Gone)
        for (const auto& ep : crowd->endpoints) ep->close();
    host->stop.reset();
    const auto lost = n.now();
    bool became = false, listed = false;
    std::string fault;
    const bool working = n.run_until([&] {
        for (auto& p : guests)
            if (p->ended() && fault.empty()) fault = p->name + " " + ended_text(*p);
        became = became || take<NetEvent::BecameHost>(*a).has_value();
        if (take<NetEvent::BecameHost>(*b) && fault.empty()) fault = "B took the lobby over too";
        while (auto r = take<NetEvent::Roster>(*b))
            if (!r->players.empty() && r->players[0].id == a->id() && r->own_slot) listed = true;
        return !fault.empty() || (became && listed);
    }, 60'000ms);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(n.now() - lost);
    REQUIRE(fault.empty(), fault);
    REQUIRE(working, fmt::format("after 60 s A {} host and B {} in its lobby", became ? "is" : "is not", listed ? "is" : "is not"));
    REQUIRE(*took <= 30s, fmt::format("A and B were in one lobby {} ms after the host went", took->count()));
    n.run_for(2'000ms);
    REQUIRE(!take<NetEvent::BecameHost>(*b), "B took the lobby over too");
    a->send(NetCommand::SetTrack{choice()});
    std::vector<std::optional<std::uint64_t>> slots;
    for (auto& p : guests) {
        const auto start = wait_for<NetEvent::RaceStart>(n, *p);
        REQUIRE(start, p->name + " had no race start");
        slots.push_back(start->player);
        p->send(NetCommand::Loaded{});
    }
    for (auto& p : guests) REQUIRE(wait_for<NetEvent::Go>(n, *p, 60'000ms), p->name + " had no go");
    RaceTraffic race(guests, slots);
    constexpr std::uint32_t TICKS = 90;
    REQUIRE(race.play(n, 0, TICKS), race.fault);
    REQUIRE(n.run_until([&] { race.drain(); return race.complete(TICKS); }, 30'000ms), "not every pad came");
    REQUIRE(race.fault.empty(), race.fault);
    for (std::size_t i = 0; i < guests.size(); ++i)
        REQUIRE(race.hashes[i] == TICKS / 30, fmt::format("{} took {} hashes", guests[i]->name, race.hashes[i]));
    std::string why;
    REQUIRE(stop_all(n, guests, &why), why);
    for (auto& c : crowd->held) c->close(0, "bye");
    for (auto& c : crowd->taken) c->close(0, "bye");
    for (const auto& ep : crowd->endpoints) ep->close();
    n.run_for(30'000ms);
    return {"", n.trace()};
}

TEST(SimHostile, KeysAheadOfTheHonestPlayersHoldTheLobbyUpNoLongerThanHalfAMinute) {
    for (const std::uint64_t seed : seeds(1)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        for (const std::size_t keys : {std::size_t{8}, std::size_t{16}}) {
            for (const auto& [how, name] : {std::pair{Ahead::Gone, "gone"}, std::pair{Ahead::Silent, "silent"}, std::pair{Ahead::Mixed, "mixed"}}) {
                SCOPED_TRACE(fmt::format("{} keys, {}", keys, name));
                std::chrono::milliseconds took{};
                EXPECT_EQ(keys_ahead(seed, keys, how, &took).fault, "");
                std::printf("%zu keys ahead, %s: A and B were in one lobby %lld ms after the host went\n", keys, name,
                            static_cast<long long>(took.count()));
            }
        }
    }
}

// Keys ahead that hold every dialler off as a guest still looking for a host would: each has a
// turn of its own after the others, a Hello limit long, so that three of them take the search to
// its bound, where A and B each take the lobby over alone. Left disabled: an honest candidate
// that looks for a host too answers the same way, and waiting on it longer holds the guests behind
// it past the bound.
TEST(SimHostile, DISABLED_KeysAheadThatLookForAHostTooHoldTheLobbyUpNoLongerThanHalfAMinute) {
    for (const std::uint64_t seed : seeds(3)) {
        SCOPED_TRACE(netsim::seed_note(seed));
        std::chrono::milliseconds took{};
        EXPECT_EQ(keys_ahead(seed, 8, Ahead::Searching, &took).fault, "");
        std::printf("8 keys ahead, looking for a host too: A and B were in one lobby %lld ms after the host went\n",
                    static_cast<long long>(took.count()));
    }
}

TEST(SimHostile, FreshKeysByTheHundredKeepNoHonestPlayerFromTheGrid) {
    for (const std::uint64_t seed : seeds(1, {31})) {
        SCOPED_TRACE(netsim::seed_note(seed));
        for (const std::size_t keys : {std::size_t{200}, std::size_t{1'000}}) {
            SCOPED_TRACE(fmt::format("{} keys", keys));
            EXPECT_EQ(fresh_keys(seed, keys, 1, false).fault, "");
        }
        SCOPED_TRACE("400 keys from 4 addresses that leave once listed");
        EXPECT_EQ(fresh_keys(seed, 400, 4, true).fault, "");
    }
}

}  // namespace
