// Members that play against the rules: own clients with their own keys that complete the real
// handshake and then send what no honest peer sends, or hold back what it must. The honest
// sessions around them go on.
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "loop.hpp"
#include "net/conn.hpp"
#include "net/protocols.hpp"
#include "session_peers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace net_test::session;
using net_test::check;
using net_test::sleep;
namespace wire = net::wire;
using Input = std::pair<net::PeerId, net::conn::PeerInput<wire::SessionMessage>>;

// A hand-driven lobby member: its own endpoint and lobby connection, whose messages it reads
// into a queue of its own.
struct Raw {
    std::shared_ptr<net::Endpoint> ep;
    std::shared_ptr<net::Connection> lobby;
    net::QueueReceiver<Input> in;
    net::QueueSender<Input> in_tx;
    std::map<net::PeerId, std::shared_ptr<net::Connection>> mesh;
};

std::vector<std::string> lobby_and_mesh() {
    std::vector<std::string> out;
    out.emplace_back(net::LOBBY_ALPN);
    out.emplace_back(net::MESH_ALPN);
    return out;
}

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<std::shared_ptr<Raw>> raw_member(asio::io_context& io, const Peer& host, bool say_hello, std::string name,
                                                 bool watching = false) {
    auto r = std::make_shared<Raw>();
    net::Endpoint::Options o;
    o.alpns = lobby_and_mesh();
    o.timing = fast_timing();
    r->ep = *net::Endpoint::bind(io, o);
    std::tie(r->in_tx, r->in) = net::make_queue<Input>();
    auto c = co_await r->ep->connect(host.ep->local(), host.id(), net::LOBBY_ALPN);
    check(bool(c), name + " dials the host");
    if (!c) co_return r;
    r->lobby = *c;
    net::conn::spawn_peer<wire::Codec>(r->lobby, host.id(), r->in_tx);
    if (say_hello) {
        auto hello = raw(wire::Hello{2, 0, net::SIM_VERSION, name, watching});
        (void)co_await r->lobby->send(std::move(hello));
        // Behind a NAT nobody can reach: every link of the race is its own to dial, so the test
        // knows each one.
        auto flag = raw(wire::GuestFlag{true});
        (void)co_await r->lobby->send(std::move(flag));
    }
    co_return r;
}
#pragma GCC diagnostic pop

// The next message of kind T the raw member reads within `limit`.
template <class T>
asio::awaitable<std::optional<T>> read(Raw& r, std::chrono::milliseconds limit = COMES_WITHIN) {
    const auto until_t = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until_t) {
        while (auto in = r.in.try_take()) {
            if (auto* m = std::get_if<wire::SessionMessage>(&in->second.v))
                if (auto* t = std::get_if<T>(m)) co_return std::move(*t);
        }
        co_await sleep(2ms);
    }
    co_return std::nullopt;
}

asio::awaitable<bool> link_to(Raw& r, const Peer& p) {
    auto c = co_await r.ep->connect(p.ep->local(), p.id(), net::MESH_ALPN);
    if (!c) co_return false;
    r.mesh[p.id()] = *c;
    co_return true;
}

void send_pads(Raw& r, const Peer& to, std::uint32_t first, std::size_t n, std::uint32_t ack = 0) {
    wire::Pads m{0, first, std::vector<net::Pad>(n, 7), ack, 0, {}};
    (void)net::conn::send_datagram<wire::Codec>(*r.mesh.at(to.id()), m);
}

// Every Pads event a peer has had so far, by slot: the pads' count and whether each came in order.
struct PadLog {
    std::map<std::uint64_t, std::uint32_t> ends;
    bool in_order = true;
    void take(Peer& p) {
        while (auto e = p.events.try_take()) p.seen.push_back(std::move(*e));
        for (auto it = p.seen.begin(); it != p.seen.end();) {
            const auto* pads = std::get_if<NetEvent::Pads>(&it->v);
            if (!pads) {
                ++it;
                continue;
            }
            if (pads->tick != ends[pads->slot]) in_order = false;
            ends[pads->slot] = pads->tick + static_cast<std::uint32_t>(pads->pads.size());
            it = p.seen.erase(it);
        }
    }
};

// In a race in progress a member sends pads for ticks nobody has played, a gap, bot pads it does
// not drive, and a watcher sends pads; garbage comes in over UDP. No honest session ends: the far
// runs close the member's link, the gap makes it silent and the host removes it, and the two honest
// racers play on with each other's pads.
TEST(HostileMember, PadsThatCannotBePlacedEndNoHonestSession) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        net::Timing quick = fast_timing();
        quick.silence = 1s;
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, quick);
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id(), false, net::SIM_VERSION, quick);
        check(co_await roster_of(*a, 2), "a");
        auto x = co_await raw_member(io, *host, true, "Mallory");
        check(co_await roster_of(*a, 3), "the hostile member is listed");
        auto w = co_await raw_member(io, *host, true, "Wendy", true);
        check(co_await roster_of(*a, 3, 1), "the hostile watcher is listed");

        host->send(NetCommand::SetTrack{choice()});
        std::optional<NetEvent::RaceStart> rs;
        for (auto& p : peers_of(host, a)) {
            rs = co_await next<NetEvent::RaceStart>(*p);
            check(bool(rs), p->name + " start");
            p->send(NetCommand::Loaded{});
        }
        auto xs = co_await read<wire::RaceStart>(*x);
        auto ws = co_await read<wire::RaceStart>(*w);
        check(xs && ws && xs->player == 2 && ws->player == 3 && rs && rs->characters.size() == 3, "the raw members' slots");
        if (!xs || !ws) co_return;
        for (auto& p : peers_of(host, a)) {
            check(co_await link_to(*x, *p), "mallory links with " + p->name);
            check(co_await link_to(*w, *p), "wendy links with " + p->name);
        }
        auto loaded = raw(wire::Loaded{});
        (void)co_await x->lobby->send(loaded);
        (void)co_await w->lobby->send(loaded);
        for (auto& p : peers_of(host, a)) check(bool(co_await next<NetEvent::Go>(*p)), p->name + " go");

        // Thirty honest ticks from everybody.
        PadLog hl, al;
        auto drive = [&](std::uint32_t from, std::uint32_t to, bool mallory) -> asio::awaitable<bool> {
            for (std::uint32_t t = from; t < to; ++t) {
                host->send(NetCommand::Pad{t});
                a->send(NetCommand::Pad{t});
                if (mallory) {
                    send_pads(*x, *host, 0, t + 1);
                    send_pads(*x, *a, 0, t + 1);
                }
                co_await sleep(1ms);
            }
            co_return co_await until([&] {
                hl.take(*host);
                al.take(*a);
                return hl.ends[1] >= to && al.ends[0] >= to;
            });
        };
        check(co_await drive(0, 30, true), "thirty honest ticks");
        check(co_await until([&] {
                  hl.take(*host);
                  al.take(*a);
                  return hl.ends[2] == 30 && al.ends[2] == 30;
              }),
              "mallory's thirty ticks");

        // Runs for ticks nobody has played, to A: dropped, and after 32 of them the link goes. Any
        // datagram may be lost (and a burst beyond the connection's queue gives way), so they go
        // again in rounds until A has closed the link.
        auto& xa = x->mesh.at(a->id());
        for (int round = 0; round < 100 && !xa->close_info(); ++round) {
            for (int i = 0; i < 40; ++i) {
                send_pads(*x, *a, 4'000'000'000u, 3);
                (void)net::conn::send_datagram<wire::Codec>(*xa, wire::BotPads{0, 0, 4'000'000'000u, {1, 2}});
            }
            co_await until([&] { return xa->close_info().has_value(); }, 200ms);
        }
        check(co_await until([&] { return xa->close_info().has_value(); }), "a closes mallory's link");
        check(xa->close_info() && xa->close_info()->reason == "sent pads for ticks nobody has played",
              "the reason: " + (xa->close_info() ? xa->close_info()->reason : std::string()));
        // A watcher has no pad slot: its pads reach nobody's game.
        for (int i = 0; i < 5; ++i) send_pads(*w, *a, 0, 20);
        // Garbage straight at the host's socket.
        asio::ip::udp::socket junk(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::vector<std::uint8_t> noise(900);
        for (int i = 0; i < 500; ++i) {
            for (auto& b : noise) b = static_cast<std::uint8_t>(i * 31 + (&b - noise.data()) * 7);
            junk.send_to(asio::buffer(noise), host->ep->local());
        }
        // A gap to the host: Mallory is silent from here on and the host removes it. A datagram may
        // be lost (the junk alone can overflow the host's socket), and were the gap lost the late
        // runs below would be an honest run from where Mallory stopped; so it goes again until the
        // host has seen it.
        LogWatch gap_seen("lost pads of player 2");
        bool gap = false;
        for (int i = 0; i < 100 && !gap; ++i) {
            send_pads(*x, *host, 35, 5);
            gap = co_await until([&] { return !gap_seen.take().empty(); }, 200ms);
        }
        check(gap, "the host saw mallory's gap");
        check(co_await drive(30, 100, false), "the honest racers go on");
        for (std::uint32_t t = 30; t < 100; ++t) send_pads(*x, *host, 0, t + 1);  // too late: it is silent
        // The race goes on while the host waits out Mallory's silence: a host counts a racer's
        // silence only while it hears the others, as it does in a race.
        std::uint32_t tick = 100;
        const auto noticed = [&] {
            return std::any_of(a->seen.begin(), a->seen.end(), [](const NetEvent& e) { return std::holds_alternative<NetEvent::Notice>(e.v); });
        };
        for (int i = 0; i < 400 && !noticed(); ++i, tick += 5) check(co_await drive(tick, tick + 5, false), "the race goes on");
        auto gone = co_await next<NetEvent::Notice>(*a);
        check(gone && gone->text == "Mallory was removed from the race: nothing came from them for 1 seconds",
              gone ? gone->text : "no notice");
        for (auto& p : peers_of(host, a)) {
            auto left = co_await next<NetEvent::SlotLeft>(*p);
            check(left && left->slot == 2, p->name + " mallory's slot left");
            if (left) p->send(NetCommand::RelayPads{run_of(0, 30), 2, 0});
        }
        // The watcher's report too, as its game would send it, so the relay need not wait out its limit.
        check(bool(co_await read<wire::SlotLeft>(*w)), "the watcher hears of it");
        auto report = raw(wire::PadsToHost{wire::SlotPads{0, 2, 0, {}}});
        (void)co_await w->lobby->send(std::move(report));
        for (auto& p : peers_of(host, a)) check(bool(co_await next<NetEvent::RelayedPads>(*p)), p->name + " relayed pads");
        check(co_await drive(tick, tick + 100, false), "and on after mallory left");
        hl.take(*host);
        al.take(*a);
        check(hl.in_order && al.in_order, "pads in order");
        check(hl.ends[2] == 30 && al.ends[2] == 30, "nothing of mallory's past its gap or its far runs");
        check(!hl.ends.contains(3) && !al.ends.contains(3), "no pads of the watcher");
        check(!host->ended() && !a->ended(), "both honest sessions run");
        for (auto& p : peers_of(host, a)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended(); });
    });
}

// In the lobby: a connection that never says Hello, a member that floods renames, one that never
// links and one that never loads. The first is closed, the flood costs a few rosters and its
// latest name still lands, and the race starts without the two others once their limits pass.
TEST(HostileMember, NoWaitBeforeARaceOutlastsItsLimit) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        net::Timing quick = fast_timing();
        quick.hello = 300ms;
        quick.mesh_wait = 1'000ms;
        quick.loaded_wait = 2'000ms;
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, quick);
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id(), false, net::SIM_VERSION, quick);
        check(co_await roster_of(*a, 2), "a");

        auto mute = co_await raw_member(io, *host, false, "Mute");
        check(co_await until([&] { return mute->lobby && mute->lobby->close_info().has_value(); }), "the mute connection closed");
        check(mute->lobby && mute->lobby->close_info() && mute->lobby->close_info()->reason == "no hello", "closed for no hello");

        auto r = co_await raw_member(io, *host, true, "Renamer");
        check(co_await roster_of(*a, 3), "the renamer is listed");
        while (a->events.try_take()) {}
        a->seen.clear();
        for (std::uint32_t i = 1; i <= 400; ++i) {
            auto rename = raw(wire::Rename{i, fmt::format("n{}", i)});
            (void)co_await r->lobby->send(std::move(rename));
        }
        std::size_t rosters = 0;
        const bool landed = co_await until([&] {
            while (auto e = a->events.try_take()) {
                if (auto* ro = std::get_if<NetEvent::Roster>(&e->v)) {
                    ++rosters;
                    if (ro->players.size() == 3 && ro->players[2].nickname == "n400") return true;
                }
            }
            return false;
        });
        check(landed, "the latest name lands");
        check(rosters <= 30, fmt::format("{} rosters for 400 renames", rosters));

        auto lazy = start(io, book, "Lazy", host->id(), false, net::SIM_VERSION, quick);
        check(co_await roster_of(*a, 4), "lazy listed");
        host->send(NetCommand::SetTrack{choice()});
        const auto started = std::chrono::steady_clock::now();
        for (auto& p : peers_of(host, a, lazy)) check(bool(co_await next<NetEvent::RaceStart>(*p)), p->name + " start");
        for (auto& p : peers_of(host, a)) p->send(NetCommand::Loaded{});
        // The renamer never links and the lazy member never loads: both leave the race.
        for (auto& p : peers_of(host, a)) {
            std::set<std::uint8_t> left;
            for (int i = 0; i < 2; ++i)
                if (auto l = co_await next<NetEvent::SlotLeft>(*p)) left.insert(l->slot);
            check(left.size() == 2 && left.contains(2) && left.contains(3), p->name + " both slots left");
        }
        for (auto& p : peers_of(host, a)) check(bool(co_await next<NetEvent::Go>(*p)), p->name + " go without them");
        check(std::chrono::steady_clock::now() - started >= quick.loaded_wait, "the start waited for the load limit");
        check(bool(co_await next<NetEvent::RaceStopped>(*lazy)), "the lazy member hears its race went on without it");
        for (std::uint32_t t = 0; t < 40; ++t) {
            host->send(NetCommand::Pad{t});
            a->send(NetCommand::Pad{t});
            co_await sleep(1ms);
        }
        PadLog al;
        check(co_await until([&] {
                  al.take(*a);
                  return al.ends[0] == 40;
              }),
              "pads flow");
        check(!host->ended() && !a->ended() && !lazy->ended(), "no honest session ended");
        for (auto& p : peers_of(host, a, lazy)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended() && lazy->ended(); });
    });
}

// Joins that never say Hello keep coming while a start is pending, each from a fresh key and one
// key again and again: none of them is waited for, so the race starts at once without them.
TEST(HostileMember, MuteJoinsDoNotHoldAPendingStart) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto book = std::make_shared<Book>();
        net::Timing quick = fast_timing();
        quick.hello = 3s;
        auto host = start(io, book, "Host", std::nullopt, false, net::SIM_VERSION, quick);
        co_await next<NetEvent::Address>(*host);
        auto a = start(io, book, "A", host->id(), false, net::SIM_VERSION, quick);
        check(co_await roster_of(*a, 2), "a");
        auto again = co_await raw_member(io, *host, false, "Again");
        // Well inside its Hello limit, and long enough for the host to have taken it in.
        co_await sleep(500ms);
        host->send(NetCommand::SetTrack{choice()});
        std::optional<NetEvent::RaceStart> began;
        std::vector<std::shared_ptr<Raw>> mutes;
        const auto until_t = std::chrono::steady_clock::now() + 6s;
        while (!began && std::chrono::steady_clock::now() < until_t) {
            mutes.push_back(co_await raw_member(io, *host, false, "Mute"));
            if (auto c = co_await again->ep->connect(host->ep->local(), host->id(), net::LOBBY_ALPN)) again->lobby = *c;
            co_await sleep(100ms);
            while (auto e = a->events.try_take())
                if (auto* rs = std::get_if<NetEvent::RaceStart>(&e->v)) began = std::move(*rs);
        }
        check(began.has_value(), fmt::format("the race starts while mute joins keep coming ({} joined)", mutes.size()));
        if (began) check(began->members.size() == 2, fmt::format("{} members, only the host and A race", began->members.size()));
        check(!host->ended() && !a->ended(), "both honest sessions run");
        for (auto& p : peers_of(host, a)) p->stop.reset();
        co_await until([&] { return host->ended() && a->ended(); });
    });
}

}  // namespace
