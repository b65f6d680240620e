/*
 * Connects real endpoints to each other and checks that streams, datagrams, requests and closes
 * arrive as sent, that wrong keys and protocols are refused, and that junk packets and an
 * oversized stream leave the connection usable. A test hands a coroutine body to run(), which
 * drives it on a fresh io_context, and the body makes its endpoints there with bind(). Bodies
 * report through expect(), which records a failure but does not end the body, so a body has to
 * leave with co_return itself before it uses a result that is missing.
 */
#include <gtest/gtest.h>

#include "net/endpoint.hpp"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// g++ 12 cannot compile gtest's assertion macros inside coroutines; these plain calls can.
void expect(bool ok, const std::string& what) { EXPECT_TRUE(ok) << what; }

// Plain functions keep these initializer lists out of the coroutine bodies, where g++ 12 can
// miscompile them.
Bytes bytes_123() { return Bytes{1, 2, 3}; }
Bytes bytes_45() { return Bytes{4, 5}; }
// What the request {4, 5} must come back as, once the answering side has appended its 0xAA.
Bytes bytes_45aa() { return Bytes{4, 5, 0xAA}; }

// An error of the wait lands in ec and is dropped, so a cancelled timer ends the sleep early
// instead of throwing into the test body.
asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    asio::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Runs one test body on a fresh io_context, bounded in time.
template <class F>
void run(F body) {
    asio::io_context io;
    bool done = false;
    // Capturing by reference holds because run() stays inside run_for() while the coroutine is
    // being resumed. An exception from the body is rethrown by the completion handler and leaves
    // through run_for() into the test.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await body(io);
        // An early co_return in the body also gets here, so a failed expect() is not reported a
        // second time as a timeout.
        done = true;
        // Endpoints and detached coroutines may still have work pending, and without the stop
        // run_for() could use up its 20 s.
        io.stop();
    }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.run_for(20s);
    EXPECT_TRUE(done) << "the test did not finish in time";
}

// Protocol identifiers separated by spaces (g++ 12 miscompiles initializer lists in coroutines).
std::shared_ptr<net::Endpoint> bind(asio::io_context& io, const char* alpn_list, net::Limits limits = {}) {
    net::Endpoint::Options o;
    // For "x y" the first cut is 1: "x" is added and "y" remains; then cut is npos, substr takes
    // all that is left and the loop ends. An empty list skips the loop, which leaves an endpoint
    // that can dial but takes no protocol.
    for (std::string_view rest = alpn_list; !rest.empty();) {
        const auto cut = rest.find(' ');
        o.alpns.emplace_back(rest.substr(0, cut));
        rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
    o.limits = limits;
    // Even if the three refused dials of one test each ran to this limit, they would fit in the 20
    // s of run().
    o.timing.handshake = 1s;
    auto ep = net::Endpoint::bind(io, o);
    EXPECT_TRUE(ep) << ep.error();
    return *ep;
}

// Takes one connection from dial to close. Repeated datagrams can turn up during any later step,
// so the readers after the first loop skip them.
TEST(Endpoint, StreamsDatagramsRequestsAndClose) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = bind(io, "brumak/lobby/17 brumak/mesh/2");
        auto b = bind(io, "");
        auto dialed = co_await b->connect(a->local(), a->id(), "brumak/mesh/2");
        expect(bool(dialed), dialed ? "" : dialed.error());
        if (!dialed) co_return;
        auto accepted = co_await a->accept();
        expect(bool(accepted), "accepted");
        if (!accepted) co_return;
        expect((accepted->remote_id()) == (b->id()), "accepted->remote_id() == b->id()");
        expect(accepted->alpn() == std::string("brumak/mesh/2"), "the protocol");
        expect(((*dialed)->remote_id()) == (a->id()), "(*dialed)->remote_id() == a->id()");

        // Far more than one packet holds. The bytes follow i * 7 cut to eight bits (byte 37 is
        // 259, stored as 3), so a piece missing or out of place would most likely show.
        Bytes big(200'000);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
        expect(bool(co_await (*dialed)->send(big)), "co_await (*dialed)->send(big)");
        // A stream without bytes must still arrive as an item of its own.
        expect(bool(co_await (*dialed)->send({})), "co_await (*dialed)->send({})");
        expect(bool((*dialed)->send_datagram(bytes_123())), "(*dialed)->send_datagram(bytes_123())");
        // Any one datagram may be lost on a loaded machine, and nothing sends it again: it goes again
        // until it has come.
        auto datagram_seen = std::make_shared<bool>(false);
        asio::co_spawn(io, [c = *dialed, datagram_seen]() -> asio::awaitable<void> {
            // 300 tries at 100 ms make 30 s, longer than run() allows, so the tries cannot run out
            // before the test does.
            for (int i = 0; i < 300 && !*datagram_seen; ++i) {
                co_await sleep(100ms);
                // The flag is read again because the datagram may have come during the sleep.
                if (!*datagram_seen) (void)c->send_datagram(bytes_123());
            }
        }, asio::detached);
        std::vector<Bytes> streams;
        bool datagram = false;
        // Streams and datagrams may come in any order, and copies of the datagram do not count
        // towards the two streams.
        while (streams.size() < 2 || !datagram) {
            auto in = co_await accepted->next();
            expect(bool(in), "in");
            if (!in) co_return;
            if (in->kind == net::Incoming::Kind::Datagram) {
                expect(in->bytes == bytes_123(), "the datagram");
                // The local flag lets this loop end; the shared one stops the coroutine that sends
                // the datagram again.
                datagram = *datagram_seen = true;
            } else {
                streams.push_back(in->bytes);
            }
        }
        // The small stream may overtake the big one, so sorting by size fixes which is which
        // before the checks.
        std::sort(streams.begin(), streams.end(), [](auto& x, auto& y) { return x.size() < y.size(); });
        expect(bool(streams[0].empty()), "streams[0].empty()");
        expect((streams[1]) == (big), "streams[1] == big");

        // A request on a bidirectional stream and its answer.
        asio::co_spawn(io, [accepted]() -> asio::awaitable<void> {
            // A copy of the datagram sent again may still come first.
            auto in = co_await accepted->next();
            while (in && in->kind == net::Incoming::Kind::Datagram) in = co_await accepted->next();
            if (in && in->kind == net::Incoming::Kind::Request) {
                Bytes reply = in->bytes;
                reply.push_back(0xAA);
                accepted->answer(in->stream, reply);
            }
        }, asio::detached);
        // The body is suspended here until the answer comes, which is why the answering side runs
        // in a coroutine of its own.
        auto answer = co_await (*dialed)->request(bytes_45(), 16, 2s);
        expect(bool(answer), "answer");
        if (answer) {
            expect(*answer == bytes_45aa(), "the answer");
        }

        const std::string reason = "no pads";
        (*dialed)->close(1, reason);
        // The close has to cross the network before the accepting side has a close_info() to
        // compare.
        co_await accepted->closed();
        auto info = accepted->close_info();
        expect(bool(info && info->application && info->by_peer && info->code == 1 && info->reason == reason), "info && info->application && info->by_peer && info->code == 1 && info->reason == reason");
        // Nothing more once closed, but for late copies of the datagram.
        auto after = co_await accepted->next();
        while (after && after->kind == net::Incoming::Kind::Datagram) after = co_await accepted->next();
        expect(!after, "nothing after the close");
    });
}

TEST(Endpoint, RefusesImpostorsAndOtherProtocols) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = bind(io, "brumak/lobby/17");
        auto b = bind(io, "");
        auto other = bind(io, "");
        struct Case {
            net::PeerId id;
            std::string alpn;
            std::string what;
        };
        std::vector<Case> cases;
        // The address is that of a but the id is that of other, so the key met there is not the
        // one dialled.
        cases.push_back(Case{other->id(), "brumak/lobby/17", "another key than dialed"});
        cases.push_back(Case{a->id(), "brumak/realm/2", "a protocol not taken"});
        for (const auto& c : cases) {
            auto r = co_await b->connect(a->local(), c.id, c.alpn);
            expect(!r, c.what);
        }
        // An endpoint that takes no protocol answers nobody.
        auto r = co_await a->connect(b->local(), b->id(), "brumak/lobby/17");
        expect(!(r), "not r");
        // And the honest dial still works afterwards.
        auto ok = co_await b->connect(a->local(), a->id(), "brumak/lobby/17");
        expect(bool(ok), ok ? "" : ok.error());
    });
}

// Anyone may send an endpoint any datagram, an empty one too: each is dropped, and connections
// are made and used as before.
TEST(Endpoint, StrayDatagramsAreDropped) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        auto a = bind(io, "brumak/mesh/2");
        auto b = bind(io, "");
        // A bare UDP socket that belongs to no endpoint, on a port the system picks.
        asio::ip::udp::socket stray(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::vector<Bytes> junk;
        // A datagram of zero bytes is valid in UDP and is really sent.
        junk.emplace_back();
        junk.push_back(Bytes{0});
        junk.push_back(Bytes{0xC0});
        junk.push_back(Bytes(1'200, 0xC3));
        // Sent before the dial, so the junk goes out ahead of the first handshake packet; the
        // second round below meets a standing connection.
        for (const auto& j : junk) stray.send_to(asio::buffer(j), a->local());
        auto dialed = co_await b->connect(a->local(), a->id(), "brumak/mesh/2");
        expect(bool(dialed), dialed ? "" : dialed.error());
        if (!dialed) co_return;
        for (const auto& j : junk) stray.send_to(asio::buffer(j), a->local());
        expect(bool(co_await (*dialed)->send(bytes_45())), "a stream after the junk");
        auto accepted = co_await a->accept();
        expect(bool(accepted), "accepted");
        if (!accepted) co_return;
        auto in = co_await accepted->next();
        expect(in && in->bytes == bytes_45(), "the stream came");
    });
}

TEST(Endpoint, StreamLimitPlusMinusOne) {
    run([](asio::io_context& io) -> asio::awaitable<void> {
        net::Limits limits;
        // Only a gets this limit; b, which sends, keeps the defaults.
        limits.max_stream = 5'000;
        auto a = bind(io, "brumak/mesh/2", limits);
        auto b = bind(io, "");
        auto dialed = co_await b->connect(a->local(), a->id(), "brumak/mesh/2");
        expect(bool(dialed), "dialed");
        if (!dialed) co_return;
        auto accepted = co_await a->accept();
        // One byte too many, yet send() is expected to succeed: the limit belongs to the receiving
        // side.
        expect(bool(co_await (*dialed)->send(Bytes(5'001, 1))), "co_await (*dialed)->send(Bytes(5'001, 1))");
        expect(bool(co_await (*dialed)->send(Bytes(5'000, 2))), "co_await (*dialed)->send(Bytes(5'000, 2))");
        // The first item out must be the second stream. The fill bytes tell them apart: the 5,001
        // ones are dropped, the 5,000 twos come through on the same connection.
        auto in = co_await accepted->next();
        expect(bool(in), "in");
        if (in) {
            expect((in->bytes.size()) == (5'000u), "in->bytes.size() == 5'000u");
            expect((in->bytes[0]) == (2), "in->bytes[0] == 2");
        }
    });
}

}  // namespace
