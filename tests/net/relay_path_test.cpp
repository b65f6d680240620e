// Endpoints that find each other by id through a relay, start on the relay and move to a direct
// path when one answers; relay-only endpoints never leave the relay. On 127.0.0.1, with the relay
// in process and the UDP proxy between the peers where direct paths are to be blocked or lossy.
#include <gtest/gtest.h>

#include "loop.hpp"
#include "net/endpoint.hpp"
#include "net/protocols.hpp"
#include "net/relay_link.hpp"
#include "net/relay_messages.hpp"
#include "relay_server.hpp"
#include "udp_proxy.hpp"

using namespace std::chrono_literals;
using net_test::check;
using net_test::run_loop;
using net_test::sleep;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A running relay together with the entry that endpoints put in their options to reach it. A test
// keeps the server pointer so it can close or replace the relay while endpoints still hold the
// entry.
struct Fixture {
    std::shared_ptr<relay_server::Server> relay;
    net::RelayEntry entry;
};

Fixture relay_on(asio::io_context& io, std::uint32_t frame_rate = 100'000) {
    relay_server::Options o;
    o.discovery = 0;
    o.frame_rate = frame_rate;
    Fixture f;
    // The server has to be started before the entry can be made, because the port in the URL is
    // read back from the running server.
    f.relay = *relay_server::Server::start(io, o);
    f.entry.url = *net::parse_url(fmt::format("http://127.0.0.1:{}", f.relay->local().port()));
    return f;
}

// The timings are short so that path changes show up well inside the waits of the tests. With a
// probe each 50 ms, a 3 s wait spans about sixty of them. Tests that need other limits change the
// returned copy before they bind.
net::Endpoint::Options options_for(const Fixture& f, bool relay_only = false) {
    net::Endpoint::Options o;
    o.alpns.emplace_back(net::MESH_ALPN);
    o.relays.push_back(f.entry);
    o.relay_only = relay_only;
    o.timing.handshake = 5s;
    o.timing.probe = 50ms;
    o.timing.idle = 10s;
    o.timing.lookup_again = 1s;
    return o;
}

// Takes the options by value and moves them on, so a caller that passes a named object keeps its
// own copy.
std::shared_ptr<net::Endpoint> bind(asio::io_context& io, net::Endpoint::Options o) {
    auto ep = net::Endpoint::bind(io, std::move(o));
    EXPECT_TRUE(ep) << ep.error();
    return *ep;
}

// Waits until `pred` holds, at most `limit`.
template <class P>
asio::awaitable<bool> until(P pred, std::chrono::milliseconds limit) {
    // The deadline is fixed once at the start, so the 5 ms sleeps do not push it back.
    const auto end = std::chrono::steady_clock::now() + limit;
    // The predicate is tested before the clock, so a condition that comes true during the last
    // sleep still counts as met.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) co_return false;
        // Suspending here hands the loop back to the endpoints, relay and proxy that share it. A
        // plain busy wait would stop the very work the predicate is waiting for.
        co_await sleep(5ms);
    }
    co_return true;
}

// The two ends of one connection: the one connect() returned and the one the other endpoint's
// accept() returned.
struct Pair {
    std::shared_ptr<net::Connection> dialed, accepted;
};

// Dials with nothing but the id, so the relay has to supply the way to the peer. The accept comes
// after the connect has finished, which means the new connection waits in `to` until it is asked
// for. Do not use this on an endpoint that has its own accept loop running, as that loop could
// take the connection first. The endpoints are held by value so they outlive the suspended
// coroutine.
asio::awaitable<std::optional<Pair>> dial(std::shared_ptr<net::Endpoint> from, std::shared_ptr<net::Endpoint> to) {
    auto dialed = co_await from->connect(to->id(), net::MESH_ALPN);
    check(bool(dialed), dialed ? "dialed by id" : dialed.error());
    if (!dialed) co_return std::nullopt;
    auto accepted = co_await to->accept();
    check(accepted && accepted->remote_id() == from->id(), "accepted from the dialer");
    if (!accepted) co_return std::nullopt;
    co_return Pair{*dialed, accepted};
}

// One stream each way and a datagram; true when all arrive.
asio::awaitable<bool> exchange(Pair& p, std::uint8_t mark) {
    // The whole message must come back equal, in length and content. Callers pass a different mark
    // each time within a test, so bytes left from an earlier exchange cannot pass for this one.
    // Both connections must have nothing else queued, since next() hands out whatever arrived
    // first.
    const Bytes out(3'000, mark);
    if (!co_await p.dialed->send(out)) co_return false;
    auto in = co_await p.accepted->next();
    if (!in || in->bytes != out) co_return false;
    if (!co_await p.accepted->send(Bytes(10, mark))) co_return false;
    auto back = co_await p.dialed->next();
    co_return back && back->bytes == Bytes(10, mark);
}

}  // namespace

TEST(RelayPath, ConnectByIdStartsOnTheRelayAndGoesDirect) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = relay_on(io);
        auto a = bind(io, options_for(f));
        auto b = bind(io, options_for(f));
        co_await a->online();
        co_await b->online();
        // Read only after online() has completed: home_relay() is empty while no relay is reached.
        check(b->home_relay() == f.entry.url, "home is the relay");
        check(!b->behind_nat(), "both discovery ports see the same source");
        const auto addr = b->addr();
        // The direct address comes first and the relay second. On loopback nothing rewrites the
        // source, so the address seen from outside equals the port b is bound to.
        check(addr.addrs.size() == 2 && addr.addrs[0].kind == net::TransportAddr::Kind::Ip &&
                  addr.addrs[0].ip == fmt::format("127.0.0.1:{}", b->local().port()) && addr.addrs[1].kind == net::TransportAddr::Kind::Relay,
              "the published address and the relay");
        auto p = co_await dial(a, b);
        if (!p) co_return;
        check(co_await exchange(*p, 1), "streams both ways");
        // Both ends are polled because one can already be sending directly while the other is
        // still on the relay.
        check(co_await until([&] { return p->dialed->path_kind() == net::PathKind::Direct && p->accepted->path_kind() == net::PathKind::Direct; }, 3s),
              "both sides move to the direct path");
        check(co_await exchange(*p, 2), "and keep working there");
        // No proxy stands between the peers here, so the remote address must be b's own port, not
        // a mirror.
        check(p->dialed->stats().remote == b->local(), "the direct path is b's socket");
        // The report lists both ways to b, each with its round trip: the direct one in use, the relay beside it.
        const auto paths = p->dialed->paths();
        const std::string relay_text = "relay:" + f.entry.url.text();
        // The order here is the reverse of addr(): the relay is first and the direct path second.
        // A loopback round trip is far below a second, so secs stays 0 and the nanos field is what
        // shows that a time was measured.
        check(paths.size() == 2 && paths[0].address == relay_text && paths[0].relay && !paths[0].selected &&
                  (paths[0].rtt.secs > 0 || paths[0].rtt.nanos > 0) && paths[1].address == fmt::format("ip:127.0.0.1:{}", b->local().port()) &&
                  !paths[1].relay && paths[1].selected && (paths[1].rtt.secs > 0 || paths[1].rtt.nanos > 0),
              fmt::format("the direct path and the relay ({} paths)", paths.size()));
        // Nobody under an unknown id.
        auto nobody = net::Identity::generate().id;
        // This takes about a second, because options_for sets lookup_again to 1 s and the relay is
        // asked again until that has passed.
        auto r = co_await a->connect(nobody, net::MESH_ALPN);
        // find() == 0 means the message starts with this text; what follows may vary.
        check(!r && r.error().find("no relay knows where") == 0, r ? "dialed nobody" : r.error());
        // A close code crosses.
        p->dialed->close(1, "no pads");
        // The close has to travel to the other end first. Reading close_info() straight after
        // close() could find nothing there yet.
        co_await p->accepted->closed();
        const auto info = p->accepted->close_info();
        check(info && info->application && info->code == 1 && info->by_peer, "close code 1 arrives");
        a->close();
        b->close();
        f.relay->close();
    });
}

// Only a is relay-only. b is an ordinary endpoint that may offer direct addresses, so this shows
// that one relay-only end is enough to keep both ends on the relay.
TEST(RelayPath, RelayOnlyStaysOnTheRelay) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = relay_on(io);
        auto a = bind(io, options_for(f, true));
        auto b = bind(io, options_for(f, false));
        co_await a->online();
        co_await b->online();
        check(a->addr().addrs.size() == 1, "a relay-only endpoint publishes no direct address");
        auto p = co_await dial(a, b);
        if (!p) co_return;
        check(co_await exchange(*p, 3), "streams through the relay");
        check(bool(p->dialed->send_datagram(Bytes(100, 4))), "a datagram");
        // next() returns streams and datagrams alike, so the datagram must be taken off here or
        // the later exchange would receive it in place of its stream.
        auto d = co_await p->accepted->next();
        // Fetched only for the failure message: if the connection ended instead of delivering, the
        // text shows the close code and reason. In that text -1 stands for no message and 999 for
        // no close.
        const auto ci = p->accepted->close_info();
        check(d && d->kind == net::Incoming::Kind::Datagram && d->bytes == Bytes(100, 4),
              fmt::format("the datagram through the relay ({} {} {} {})", d ? int(d->kind) : -1, ci ? ci->code : 999, ci ? ci->reason : "", ci ? ci->by_peer : false));
        co_await sleep(400ms);  // eight probe intervals
        check(p->dialed->path_kind() == net::PathKind::Relay && p->accepted->path_kind() == net::PathKind::Relay, "both stay on the relay");
        // Stricter than path_kind(): the list may not even contain an unused direct path beside
        // the relay.
        const auto relay_alone = [&](const net::Connection& c) {
            const auto paths = c.paths();
            return paths.size() == 1 && paths[0].address == "relay:" + f.entry.url.text() && paths[0].relay && paths[0].selected;
        };
        check(relay_alone(*p->dialed) && relay_alone(*p->accepted), "the relay is the one path");
        check(co_await exchange(*p, 5), "still working");
        a->close();
        b->close();
        f.relay->close();
    });
}

TEST(RelayPath, BlockedDirectPathUsesTheRelayThenMovesWithoutClosing) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = relay_on(io);
        // Slot 0 belongs to a and slot 1 to b. The order of the setup matters: the mirrors must
        // exist before the endpoints bind, since their addresses go into the options, and the
        // endpoints must be bound before set_peer(), since only then are their ports known.
        auto proxy = udp_proxy::Proxy::start(io, asio::ip::make_address("127.0.0.1"), 2, {}, 7);
        // Blocked before either endpoint exists, so not even the first probe can open a direct
        // path.
        proxy->block(true);
        auto oa = options_for(f), ob = options_for(f);
        // Each endpoint advertises its mirror instead of leaving peers to use its own port, so
        // direct traffic passes through the proxy, where it can be cut.
        oa.advertised.push_back(proxy->mirror(0));
        ob.advertised.push_back(proxy->mirror(1));
        auto a = bind(io, oa);
        auto b = bind(io, ob);
        proxy->set_peer(0, a->local());
        proxy->set_peer(1, b->local());
        co_await a->online();
        co_await b->online();
        auto p = co_await dial(a, b);
        if (!p) co_return;
        check(co_await exchange(*p, 1), "through the relay while the direct path is blocked");
        // Six probe intervals of 50 ms, enough for a direct path to have been found if the block
        // let packets through.
        co_await sleep(300ms);
        check(p->dialed->path_kind() == net::PathKind::Relay && p->accepted->path_kind() == net::PathKind::Relay, "kind 1 while blocked");
        proxy->block(false);
        check(co_await until([&] { return p->dialed->path_kind() == net::PathKind::Direct && p->accepted->path_kind() == net::PathKind::Direct; }, 3s),
              "direct once unblocked");
        // Proves that the direct path runs through the proxy. If it went straight to b's port,
        // blocking the proxy below would change nothing.
        check(p->dialed->stats().remote == proxy->mirror(1), "through b's mirror");
        check(co_await exchange(*p, 2), "working on the direct path");
        // Blocked again: after three missed probes the relay carries it, still without closing.
        proxy->block(true);
        // Three misses at 50 ms are about 150 ms, so 3 s leaves ample room, and the 10 s idle
        // limit is not reached meanwhile.
        check(co_await until([&] { return p->dialed->path_kind() == net::PathKind::Relay && p->accepted->path_kind() == net::PathKind::Relay; }, 3s),
              "back on the relay");
        check(co_await exchange(*p, 3), "working through the relay again");
        // An empty close_info() on both ends shows that one and the same connection went through
        // both moves, not a new one made on the way.
        check(!p->dialed->close_info() && !p->accepted->close_info(), "never closed");
        a->close();
        b->close();
        proxy->close();
        f.relay->close();
    });
}

TEST(RelayPath, LossyDirectPathDeliversEveryStreamOnce) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = relay_on(io);
        // Percentages apply to the traffic through the proxy. Loss checks resending, while
        // reordering and duplicates check that nothing is delivered twice or mixed up.
        udp_proxy::Faults faults;
        faults.drop_percent = 20;
        faults.reorder_percent = 20;
        faults.duplicate_percent = 5;
        faults.delay = 1ms;
        auto proxy = udp_proxy::Proxy::start(io, asio::ip::make_address("127.0.0.1"), 2, faults, 11);
        auto oa = options_for(f), ob = options_for(f);
        oa.advertised.push_back(proxy->mirror(0));
        ob.advertised.push_back(proxy->mirror(1));
        // Probes get lost too: a direct path only gives way after many misses here.
        oa.timing.probe_misses = ob.timing.probe_misses = 50;
        auto a = bind(io, oa);
        auto b = bind(io, ob);
        proxy->set_peer(0, a->local());
        proxy->set_peer(1, b->local());
        co_await a->online();
        co_await b->online();
        auto p = co_await dial(a, b);
        if (!p) co_return;
        // Only the dialing end is awaited, since it is the one that sends the streams and
        // datagrams below.
        check(co_await until([&] { return p->dialed->path_kind() == net::PathKind::Direct; }, 5s), "direct through the lossy proxy");
        constexpr int STREAMS = 1'000, DATAGRAMS = 200;
        for (int i = 0; i < STREAMS; ++i) {
            // Each stream carries its own number and a length that follows from it: low byte
            // first, high byte last, filler between. For i = 300 the vector starts at 1 + 11,100 %
            // 3,000 = 2,101 bytes, its first byte becomes 44, and the appended byte 1 makes 2,102.
            Bytes b(1 + (i * 37) % 3'000, static_cast<std::uint8_t>(i));
            b[0] = static_cast<std::uint8_t>(i & 0xff);
            b.push_back(static_cast<std::uint8_t>(i >> 8));
            // If a send fails the rest are not tried, and the missing numbers then stay 0 in
            // `seen`.
            if (!co_await p->dialed->send(std::move(b))) break;
        }
        // The number fits in one byte because there are only 200 datagrams. The result of each
        // send is dropped, as a datagram may be lost without failing the test. The short pause
        // after each twentieth lets the loop send what has piled up.
        for (int i = 0; i < DATAGRAMS; ++i) {
            (void)p->dialed->send_datagram(Bytes{static_cast<std::uint8_t>(i), 0xdd});
            if (i % 20 == 0) co_await sleep(1ms);
        }
        std::vector<int> seen(STREAMS, 0), datagrams(DATAGRAMS, 0);
        int streams = 0;
        bool whole = true;
        const auto end = std::chrono::steady_clock::now() + 60s;
        // Only whole streams count towards the end, so datagrams that arrive in between do not
        // shorten the wait. A stream delivered twice would also count, but then `seen` holds a 2
        // and a 0 and the check below fails.
        while (streams < STREAMS && std::chrono::steady_clock::now() < end) {
            auto in = co_await p->accepted->next();
            if (!in) break;
            if (in->kind == net::Incoming::Kind::Datagram) {
                if (in->bytes.size() == 2) ++datagrams[in->bytes[0]];
                continue;
            }
            // Puts the number together again: first byte 44 and last byte 1 give 44 + 256 = 300,
            // for which the expected size is 2 + 2,100 = 2,102. The range test comes first so that
            // a damaged number is never used as an index into `seen`.
            const int i = in->bytes.front() | (in->bytes.back() << 8);
            if (i >= STREAMS || in->bytes.size() != static_cast<std::size_t>(2 + (i * 37) % 3'000)) {
                whole = false;
                continue;
            }
            ++seen[i];
            ++streams;
        }
        check(whole, "every stream whole");
        check(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }), fmt::format("every stream once ({} arrived)", streams));
        // Zero is allowed, since datagrams are not sent again. Two is not, even though the proxy
        // duplicates packets.
        check(std::all_of(datagrams.begin(), datagrams.end(), [](int n) { return n <= 1; }), "datagrams at most once");
        // Guards the test itself: without real drops the checks above would say nothing about
        // loss.
        check(proxy->dropped() > 0, "the proxy dropped packets");
        a->close();
        b->close();
        proxy->close();
        f.relay->close();
    });
}

TEST(RelayPath, TwoDiscoveryPortsSeeingDifferentSourcesRaiseTheNatFlag) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        // The second discovery port is reached through the proxy, which sends from another port,
        // as a NAT that maps each destination apart would.
        auto proxy = udp_proxy::Proxy::start(io, asio::ip::make_address("127.0.0.1"), 2, {}, 3);
        relay_server::Options ro;
        ro.discovery = 0;
        // The relay announces the mirror's port as its second discovery port. The proxy must
        // therefore be started before the relay, and the real second port is filled in with
        // set_peer() once the relay has one.
        ro.announce_second = proxy->mirror(1).port();
        auto relay = *relay_server::Server::start(io, ro);
        proxy->set_peer(1, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), relay->second_port()));
        // Built by hand because relay_on() has no way to pass announce_second.
        Fixture f{relay, {}};
        f.entry.url = *net::parse_url(fmt::format("http://127.0.0.1:{}", relay->local().port()));
        auto a = bind(io, options_for(f));
        // Must be set before a goes online, as going online is when a's discovery packets reach
        // the proxy.
        proxy->set_peer(0, a->local());
        co_await a->online();
        check(a->behind_nat(), "the NAT flag is raised");
        const auto addr = a->addr();
        // The differing source seen by the second port must not add another address: there is
        // still one direct address and the relay.
        check(addr.addrs.size() == 2 && addr.addrs[0].ip == fmt::format("127.0.0.1:{}", a->local().port()),
              "the address the first port saw is published");
        // An endpoint whose two ports agree has no flag (and one without relays none either).
        auto plain = relay_on(io);
        auto b = bind(io, options_for(plain));
        co_await b->online();
        check(!b->behind_nat(), "no flag when both agree");
        a->close();
        b->close();
        proxy->close();
        relay->close();
        plain.relay->close();
    });
}

TEST(RelayPath, ALostRelayIsReachedAgainAndTheRecordPublishedThere) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = relay_on(io);
        // Kept because the endpoints go on trying the URL they were given, so the second server
        // has to listen on the same port.
        const auto port = f.relay->local().port();
        auto oa = options_for(f), ob = options_for(f);
        oa.timing.relay_retry = ob.timing.relay_retry = 50ms;
        auto a = bind(io, oa);
        auto b = bind(io, ob);
        co_await a->online();
        co_await b->online();
        f.relay->close();
        // Time for the endpoints to notice the closed link. At a 50 ms retry they also make some
        // attempts that fail before the relay returns.
        co_await sleep(200ms);
        check(!b->home_relay(), "no home while the relay is away");
        relay_server::Options o;
        o.discovery = 0;
        o.port = port;
        // The result is checked here, not simply dereferenced, because binding one given port can
        // fail if something else has taken it.
        auto again = relay_server::Server::start(io, o);
        check(bool(again), again ? "" : again.error());
        if (!again) co_return;
        check(co_await until([&] { return a->home_relay() && b->home_relay(); }, 5s), "both are home again");
        co_await sleep(100ms);  // the records reach the relay
        auto p = co_await dial(a, b);
        // When the dial fails it has already reported so; the test still goes on to close
        // everything.
        if (p) check(co_await exchange(*p, 7), "found by id at the relay that came back");
        a->close();
        b->close();
        (*again)->close();
    });
}

// A probe says in the clear which way it goes and who sent it, and the pair's key is the same both
// ways: an onlooker that turns a's own probe round (as b's probe, or as b's answer) and sends it
// back to a from elsewhere sets no direct path there and gets no answer.
TEST(RelayPath, ProbesTurnedRoundSetNoDirectPath) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = relay_on(io);
        const auto loopback = asio::ip::make_address("127.0.0.1");
        // Port 0 lets the system choose free ports. Both sockets stay open, and the sink's is
        // simply never read.
        asio::ip::udp::socket spy(io, {loopback, 0}), sink(io, {loopback, 0});
        // b says it is at the spy; a at a socket nobody reads, so neither finds the other directly.
        auto oa = options_for(f), ob = options_for(f);
        oa.advertised.push_back(sink.local_endpoint());
        ob.advertised.push_back(spy.local_endpoint());
        auto a = bind(io, oa);
        auto b = bind(io, ob);
        co_await a->online();
        co_await b->online();
        auto p = co_await dial(a, b);
        if (!p) co_return;
        int turned = 0, answers = 0;
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            std::array<std::uint8_t, 2048> buf;
            while (!done) {
                asio::ip::udp::endpoint from;
                asio::error_code ec;
                // Errors go into `ec` and are not thrown, so closing the spy at the end of the
                // test finishes this loop through the break.
                const auto n = co_await spy.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                // Other packets may arrive at the spy as well; whatever does not decode as a probe
                // is passed over.
                auto c = net::relay::decode_control(std::span(buf.data(), n));
                auto* probe = c ? std::get_if<net::relay::Probe>(&*c) : nullptr;
                if (!probe) continue;
                // The spy sends nothing but turned copies, so an answer arriving here means that a
                // took its own probe for one of b's.
                if (probe->answer) {
                    ++answers;
                    continue;
                }
                if (probe->from != a->id()) continue;
                // Each probe goes back twice, once as a question from b and once as b's answer.
                // Only the direction and the sender are altered; the remaining fields are a's own,
                // copied as they were.
                for (const bool answer : {false, true}) {
                    net::relay::Probe back = *probe;
                    back.answer = answer;
                    back.from = b->id();
                    const auto bytes = net::relay::encode_control(back);
                    spy.send_to(asio::buffer(bytes), a->local(), 0, ec);
                }
                ++turned;
            }
        }, asio::detached);
        // Five rounds mean ten packets sent back to a. Without this check the test would also pass
        // if no probe ever reached the spy.
        check(co_await until([&] { return turned >= 5; }, 3s), "a's probes reach the spy and go back");
        // Lets a handle the last copies, and any reply reach the spy, before the path and the
        // counter are read.
        co_await sleep(100ms);
        check(p->dialed->path_kind() == net::PathKind::Relay, "a stays on the relay");
        check(answers == 0, fmt::format("a answered {} probes it made itself", answers));
        check(co_await exchange(*p, 8), "still working");
        done = true;
        spy.close();
        a->close();
        b->close();
        f.relay->close();
    });
}

// A connection that comes through the relay from one login must present that login's key. A
// bridge logged in as `logged` carries a plain endpoint's packets to v: under the logged-in key it
// is accepted, under another key it is refused.
TEST(RelayPath, AConnectionThroughTheRelayPresentsTheKeyThatLoggedIn) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = relay_on(io);
        auto v = bind(io, options_for(f));
        co_await v->online();
        std::vector<std::shared_ptr<net::Connection>> accepted;
        // Runs beside the test and collects whatever v accepts, so a connection that should have
        // been refused would show up as growth of the list. It ends when accept() returns an empty
        // pointer.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            while (auto c = co_await v->accept()) accepted.push_back(c);
        }, asio::detached);

        const auto logged = net::Identity::generate();
        const auto loopback = asio::ip::make_address("127.0.0.1");
        asio::ip::udp::socket bridge(io, {loopback, 0});
        // Shared by reference with on_frame and set anew in each round below, before that round's
        // connect, so v's replies go to the current dialer.
        asio::ip::udp::endpoint dialer;
        net::RelayLink::Params params;
        params.relay = f.entry;
        params.id = logged.id;
        params.seed = logged.seed;
        // Replies leave from the bridge's own socket, so to the dialer they come from the very
        // address it dialed.
        params.on_frame = [&](net::RelayLink&, const net::PeerId& from, std::span<const std::uint8_t> bytes) {
            asio::error_code ec;
            if (from == v->id()) bridge.send_to(asio::buffer(bytes.data(), bytes.size()), dialer, 0, ec);
        };
        auto link = net::RelayLink::start(io, params);
        check(co_await until([&] { return link->up(); }, 5s), "the bridge logged in");
        bool done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            std::array<std::uint8_t, 2048> buf;
            while (!done) {
                asio::ip::udp::endpoint from;
                asio::error_code ec;
                const auto n = co_await bridge.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
                // Whatever reaches the bridge goes to v under the `logged` login, whichever
                // endpoint sent it. In the second round this is what sets the login and the
                // presented key apart.
                link->send(v->id(), std::span(buf.data(), n));
            }
        }, asio::detached);

        // The matching key goes first. That shows the bridge itself works, so the failure in the
        // second round comes from the key and not from the route.
        for (const bool impostor : {false, true}) {
            // No relays are set, so this endpoint knows nothing of the relay and dials the bridge
            // by its address while expecting v's id.
            net::Endpoint::Options o;
            o.identity = impostor ? net::Identity::generate() : logged;
            o.timing.handshake = 3s;
            auto d = bind(io, o);
            dialer = d->local();
            const auto before = accepted.size();
            auto c = co_await d->connect(bridge.local_endpoint(), v->id(), net::MESH_ALPN);
            if (!impostor) {
                check(bool(c), c ? "dialed through the bridge" : c.error());
                check(co_await until([&] { return accepted.size() == before + 1; }, 3s) && accepted.back()->remote_id() == logged.id,
                      "accepted under the logged-in key");
            } else {
                // The dialer may finish its side of the handshake before v refuses it.
                if (c) check(co_await until([&] { return (*c)->close_info().has_value(); }, 5s), "the impostor's connection ends");
                // Gives a wrongly accepted connection time to appear in the list; an immediate
                // comparison could pass too early.
                co_await sleep(300ms);
                check(accepted.size() == before, "no impostor accepted");
            }
            d->close();
        }
        done = true;
        bridge.close();
        link->close();
        v->close();
        f.relay->close();
    });
}

// With every relay away a lookup waits a while for one to come back, then says that none could be
// reached rather than that the peer is unknown.
TEST(RelayPath, ALookupWithEveryRelayAwayWaitsThenSaysSo) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = relay_on(io);
        auto o = options_for(f);
        // Closed before a is bound, so a never logs in at all. The entry was copied into the
        // options already and still names the old port.
        f.relay->close();
        o.timing.relay_login = 200ms;
        o.timing.relay_retry = 50ms;
        auto a = bind(io, o);
        // Also relies on online() returning although no relay can be reached; otherwise the test
        // would stop here.
        co_await a->online();
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await a->connect(net::Identity::generate().id, net::MESH_ALPN);
        const auto waited = std::chrono::steady_clock::now() - start;
        check(!r && r.error().find("no relay can be reached to find") == 0, r ? "dialed nobody" : r.error());
        // Only a lower bound is checked, since a busy machine may take longer.
        check(waited >= 200ms, "it waited for a relay first");
        a->close();
    });
}

// A relay knows a peer only while the peer is logged in there (a new host that has just taken a
// lobby over may be logging in again): a dial by id asks again for a while before it calls the
// peer unknown, and then says so.
TEST(RelayPath, ADialFindsAPeerThatPublishesLate) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto f = relay_on(io);
        auto o = options_for(f, true);
        o.timing.lookup_again = 30s;  // bounds a loaded machine's wait; the peer is there long before
        auto a = bind(io, o);
        co_await a->online();
        auto late = options_for(f, true);
        // The identity is made up front so that a can dial the id before b exists.
        late.identity = net::Identity::generate();
        const auto id = late.identity->id;
        // Two layers: the outer optional is empty while the dial is still running, and the result
        // inside tells whether it succeeded.
        std::optional<util::Result<std::shared_ptr<net::Connection>>> dialed;
        // Started on the side because connect() does not finish until b is there, and b is bound
        // only further down.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { dialed = co_await a->connect(id, net::MESH_ALPN); }, asio::detached);
        co_await sleep(300ms);
        check(!dialed, dialed && !*dialed ? "gave up at once: " + dialed->error() : "still looking");
        auto b = bind(io, late);
        co_await b->online();
        check(co_await until([&] { return dialed.has_value(); }, 30s), "the dial ends");
        check(dialed && *dialed, dialed && !*dialed ? dialed->error() : "found it once it published");
        if (dialed && *dialed) {
            auto accepted = co_await b->accept();
            check(accepted && accepted->remote_id() == a->id(), "and b accepts the dialer");
        }

        // Nobody ever publishes: the answer comes once the time is up, not before.
        auto o2 = options_for(f, true);
        o2.timing.lookup_again = 400ms;
        auto c = bind(io, o2);
        co_await c->online();
        const auto start = std::chrono::steady_clock::now();
        auto r = co_await c->connect(net::Identity::generate().id, net::MESH_ALPN);
        const auto waited = std::chrono::steady_clock::now() - start;
        check(!r && r.error().find("no relay knows where") == 0, r ? "dialed nobody" : r.error());
        check(waited >= 400ms, "it asked again for the whole time");
        a->close();
        b->close();
        c->close();
        f.relay->close();
    });
}

// A relay that lets an endpoint log in and then answers nothing: a dial by id through it says that
// no relay answered, not that the peer is unknown, so a player can tell a relay at fault from a
// host that is not there. An endpoint with no relay at all says so at once.
TEST(RelayPath, ADialByIdTellsASilentRelayFromAnUnknownPeer) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        namespace rl = net::relay;
        // A relay played by hand: it greets, accepts the login, and from then on only notes that a
        // lookup came in. It takes a single connection.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        bool asked = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            asio::error_code ec;
            auto s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            const auto say = [&](const rl::Message& m) -> asio::awaitable<void> {
                asio::error_code wec;
                // The encoded bytes are a temporary, which lives until the whole co_await
                // expression is done, so the buffer stays valid during the write. Moving the write
                // to a later statement would need a named copy.
                co_await asio::async_write(s, asio::buffer(rl::encode_framed(m)), asio::redirect_error(asio::use_awaitable, wec));
            };
            co_await say(rl::Greeting{{}, 0, 0});
            rl::MessageReader<asio::ip::tcp::socket> reader(s);
            while (auto body = co_await reader.next()) {
                auto m = rl::decode(*body);
                // The one reply that must be given, so that a counts as logged in and sends its
                // lookup here.
                if (m && std::holds_alternative<rl::Login>(*m)) co_await say(rl::LoggedIn{});
                if (m && std::holds_alternative<rl::Lookup>(*m)) asked = true;
            }
        }, asio::detached);
        // The relay pointer stays empty, as only the entry is used; there is no server to close at
        // the end.
        Fixture f;
        f.entry.url = *net::parse_url(fmt::format("http://127.0.0.1:{}", acceptor.local_endpoint().port()));
        auto o = options_for(f, true);
        // Kept short because silence is noticed only by time running out.
        o.timing.lookup = 200ms;
        o.timing.lookup_again = 300ms;
        auto a = bind(io, o);
        co_await a->online();
        auto r = co_await a->connect(net::Identity::generate().id, net::MESH_ALPN);
        // Separates the two causes: the error must come from a lookup that was sent and left
        // unanswered, not from one that was never sent.
        check(asked, "the relay was asked");
        check(!r && r.error().find("no relay answered about") == 0, r ? "dialed nobody" : r.error());
        a->close();
        acceptor.close();

        auto none = net::Endpoint::Options{};
        none.alpns.emplace_back(net::MESH_ALPN);
        none.timing.lookup_again = 60s;  // how long a peer nobody knows is asked for
        auto b = bind(io, none);
        const auto start = std::chrono::steady_clock::now();
        auto nowhere = co_await b->connect(net::Identity::generate().id, net::MESH_ALPN);
        check(!nowhere && nowhere.error().find("no relay is set to find") == 0, nowhere ? "dialed nobody" : nowhere.error());
        // Half of the 60 s set above, so asking again for the full time would fail this check
        // while a slow machine would not.
        check(std::chrono::steady_clock::now() - start < 30s, "and says so without asking for it again");
        b->close();
    });
}
