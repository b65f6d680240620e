// Endpoints on the simulated network, where a packet's every byte can be chosen.
#include <gtest/gtest.h>

#include <set>

#include "net/conn.hpp"
#include "net/protocols.hpp"
#include "netsim.hpp"

namespace {

using namespace std::chrono_literals;

std::shared_ptr<net::Endpoint> bind_on(netsim::Network& n, net::Limits limits = {}) {
    net::Endpoint::Options o = n.options();
    o.alpns = {net::MESH_ALPN};
    o.limits = limits;
    return *net::Endpoint::bind(n.io(), o);
}

// a's dial of b and b's accepted end of it, once both are made (none where that takes over 10 s).
std::pair<std::shared_ptr<net::Connection>, std::shared_ptr<net::Connection>> connect_pair(netsim::Network& n,
                                                                                          const std::shared_ptr<net::Endpoint>& a,
                                                                                          const std::shared_ptr<net::Endpoint>& b) {
    std::shared_ptr<net::Connection> ab, ba;
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Endpoint> a, std::shared_ptr<net::Endpoint> b, std::shared_ptr<net::Connection>* out) -> asio::awaitable<void> {
            if (auto c = co_await a->connect(b->local(), b->id(), net::MESH_ALPN)) *out = *c;
        }(a, b, &ab),
        asio::detached);
    asio::co_spawn(
        n.io(), [](std::shared_ptr<net::Endpoint> b, std::shared_ptr<net::Connection>* out) -> asio::awaitable<void> { *out = co_await b->accept(); }(b, &ba),
        asio::detached);
    if (!n.run_until([&] { return ab && ba; }, 10'000ms)) return {};
    return {ab, ba};
}

// The dialer's handshake can finish on its side while every packet of its last flight is lost:
// the acceptor then gives up at its handshake limit and forgets the connection. The dial is made
// (its side is done), but it is never confirmed: the wait for the acceptor's word ends within the
// dialer's own limit with the handshake's failure and the connection closed, rather than holding a
// connection nobody answers until the idle limit. A dial that gets through is confirmed at once.
TEST(SimEndpoint, ADialWhoseLastFlightIsLostIsNeverConfirmed) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto a = bind_on(n), b = bind_on(n);
    int from_a = 0;
    n.drop = [&](const netsim::Datagram& d) { return d.from == a->local() && ++from_a > 1; };
    std::optional<util::Result<void>> confirmed;
    std::shared_ptr<net::Connection> dialed, accepted;
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Endpoint> a, std::shared_ptr<net::Endpoint> b, std::shared_ptr<net::Connection>* c,
           std::optional<util::Result<void>>* out) -> asio::awaitable<void> {
            auto made = co_await a->connect(b->local(), b->id(), net::MESH_ALPN);
            if (!made) co_return;
            *c = *made;
            *out = co_await (*c)->confirm();
        }(a, b, &dialed, &confirmed),
        asio::detached);
    asio::co_spawn(
        n.io(), [](std::shared_ptr<net::Endpoint> b, std::shared_ptr<net::Connection>* out) -> asio::awaitable<void> { *out = co_await b->accept(); }(b, &accepted),
        asio::detached);
    const auto start = n.now();
    const net::Timing limits;
    ASSERT_TRUE(n.run_until([&] { return confirmed.has_value(); }, 40'000ms)) << (dialed ? "the dial still waits for its confirmation" : "no dial was made");
    EXPECT_FALSE(*confirmed) << "a dial the acceptor never finished was confirmed";
    EXPECT_LE(n.now() - start, limits.handshake + 100ms);
    if (!*confirmed) {
        EXPECT_EQ(confirmed->error(), "the handshake failed: no answer");
    }
    EXPECT_TRUE(dialed->close_info().has_value()) << "the unconfirmed connection stays open";
    EXPECT_EQ(accepted, nullptr);

    n.drop = nullptr;
    confirmed.reset();
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Endpoint> a, std::shared_ptr<net::Endpoint> b, std::optional<util::Result<void>>* out) -> asio::awaitable<void> {
            auto made = co_await a->connect(b->local(), b->id(), net::MESH_ALPN);
            if (!made) *out = std::unexpected(made.error());
            else *out = co_await (*made)->confirm();
        }(a, b, &confirmed),
        asio::detached);
    ASSERT_TRUE(n.run_until([&] { return confirmed.has_value() && accepted; }, 10'000ms));
    EXPECT_TRUE(*confirmed) << confirmed->error();
    accepted.reset();
    a->close();
    b->close();
    n.run_for(100ms);
}

// A mesh dial whose last flight is lost until the member has forgotten the connection: the dialer
// must not report it as a link (the member would never hear of it, and the race would take the
// member for silent), but dial again once its own limit has closed it, and report the connection
// the member took.
TEST(SimEndpoint, AMeshDialTheMemberNeverFinishedIsDialledAgain) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto b = bind_on(n);
    net::Endpoint::Options o = n.options();
    o.alpns = {net::MESH_ALPN};
    o.lookup = [at = b->local()](net::PeerId) -> asio::awaitable<util::Result<asio::ip::udp::endpoint>> { co_return at; };
    auto a = *net::Endpoint::bind(n.io(), o);
    const net::Timing limits;
    const auto start = n.now();
    int from_a = 0;
    n.drop = [&](const netsim::Datagram& d) { return d.from == a->local() && ++from_a > 1 && n.now() - start < limits.handshake + 200ms; };
    std::vector<std::shared_ptr<net::Connection>> accepted;
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Endpoint> b, std::vector<std::shared_ptr<net::Connection>>* out) -> asio::awaitable<void> {
            while (auto c = co_await b->accept()) out->push_back(c);
        }(b, &accepted),
        asio::detached);
    auto [tx, rx] = net::make_queue<std::shared_ptr<net::Connection>>();
    const std::vector<net::PeerId> members{a->id(), b->id()};
    const std::vector<std::uint8_t> flags{1, 0};  // a, hidden, is the one that dials
    net::conn::spawn_mesh_link(a, members, flags, {}, tx);
    std::vector<std::shared_ptr<net::Connection>> links;
    ASSERT_TRUE(n.run_until([&] {
        for (auto& c : rx.take_all()) links.push_back(c);
        return !links.empty();
    }, 30'000ms)) << "no link was reported";
    ASSERT_EQ(links.size(), 1u);
    EXPECT_FALSE(links[0]->close_info().has_value()) << "the link reported is closed";
    ASSERT_TRUE(n.run_until([&] { return !accepted.empty(); }, 1'000ms)) << "a link was reported that the member never took";
    EXPECT_EQ(accepted.size(), 1u);
    EXPECT_GE(n.now() - start, limits.handshake) << "the first dial was taken for the link";
    links.clear();
    accepted.clear();
    a->close();
    b->close();
    n.run_for(100ms);
}

// A connection this end closed answers late packets for it with its close. Whether such a
// packet's first byte is 0, as our own control packets' is, is chance (its bits are masked or
// greased): it gets the close all the same, so a run does not turn on the keys' random bytes.
TEST(SimEndpoint, ALatePacketForAClosedConnectionGetsItsCloseWhateverItsFirstByte) {
    netsim::Network n(1, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto a = bind_on(n), b = bind_on(n);
    auto [ab, ba] = connect_pair(n, a, b);
    ASSERT_TRUE(ab && ba);

    // A short-header packet from b names one of a's connection ids.
    std::vector<std::uint8_t> late;
    n.tap = [&](const netsim::Datagram& d) {
        if (d.from == b->local() && !d.bytes.empty() && !(d.bytes[0] & 0x80)) late = d.bytes;
    };
    ASSERT_TRUE(ba->send_datagram(std::vector<std::uint8_t>(8, 1)));
    ASSERT_TRUE(n.run_until([&] { return !late.empty(); }, 1'000ms));
    ab->close(0, "bye");
    n.run_for(200ms);

    for (const std::uint8_t first : {std::uint8_t{0x40}, std::uint8_t{0x00}}) {
        SCOPED_TRACE(testing::Message() << "first byte " << int{first});
        late[0] = first;
        int answers = 0;
        n.tap = [&](const netsim::Datagram& d) { answers += d.from == a->local() && d.to == b->local(); };
        n.inject(b->local(), a->local(), late);
        n.run_for(100ms);
        EXPECT_EQ(answers, 1);
    }
    n.tap = nullptr;
}

// A thousand sends wait for stream credit that a peer which takes nothing never grants, while
// datagrams keep coming both ways: a packet wakes none of them (only the waits it can end), and
// once the peer takes its streams every send goes, each message arriving once.
TEST(SimEndpoint, SendsWaitingForStreamCreditWakeOnlyWhenCreditComes) {
    netsim::Network n(1, netsim::Faults{0, 20ms, 0ms, 0, 0});
    net::Limits few;
    few.max_open_streams = 4;
    auto a = bind_on(n), b = bind_on(n, few);
    auto [ab, ba] = connect_pair(n, a, b);
    ASSERT_TRUE(ab && ba);

    constexpr int SENDS = 1'000;
    int sent = 0;
    for (int i = 0; i < SENDS; ++i) {
        asio::co_spawn(
            n.io(),
            [](std::shared_ptr<net::Connection> c, int i, int* sent) -> asio::awaitable<void> {
                const std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)};
                if (co_await c->send(bytes)) ++*sent;
            }(ab, i, &sent),
            asio::detached);
    }
    n.run_for(500ms);
    ASSERT_EQ(sent, few.max_open_streams);
    const net::Endpoint::Work before = a->work();
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(ba->send_datagram(std::vector<std::uint8_t>(8, 1)));
        ASSERT_TRUE(ab->send_datagram(std::vector<std::uint8_t>(8, 2)));
        n.run_for(10ms);
    }
    const net::Endpoint::Work after = a->work();
    const std::uint64_t packets = after.packets - before.packets, wakes = after.wakes - before.wakes;
    EXPECT_GT(packets, 100u);
    EXPECT_LE(wakes, packets) << wakes << " waits woken by " << packets << " packets";
    EXPECT_EQ(sent, few.max_open_streams);

    // The peer takes its streams: each gives its place back and the next send goes.
    std::set<int> got;
    bool reading = true;
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Connection> c, std::set<int>* got, bool* reading) -> asio::awaitable<void> {
            while (*reading) {
                auto in = co_await c->next();
                if (!in) break;
                if (in->kind == net::Incoming::Kind::Stream && in->bytes.size() == 2) got->insert(in->bytes[0] | in->bytes[1] << 8);
            }
        }(ba, &got, &reading),
        asio::detached);
    EXPECT_TRUE(n.run_until([&] { return got.size() == SENDS; }, 60'000ms)) << got.size() << " of " << SENDS << " came";
    EXPECT_EQ(sent, SENDS);
    EXPECT_LE(a->work().wakes - after.wakes, 4u * SENDS) << "waits woken to send " << SENDS - few.max_open_streams << " messages";
    reading = false;
    a->close();
    b->close();
    n.run_for(100ms);
}

// A message sent whole to a peer that takes nothing: once the peer's window is full it takes no
// more, the send gives up at the stall limit and fails, and the bytes the sender held for it go.
// To a peer that reads, the same send succeeds once every byte has come.
TEST(SimEndpoint, AWholeSendToAPeerThatTakesNothingGivesUpAtTheStallAndLetsItsBytesGo) {
    netsim::Network n(1, netsim::Faults{0, 20ms, 0ms, 0, 0});
    auto a = bind_on(n), b = bind_on(n);
    auto [ab, ba] = connect_pair(n, a, b);
    ASSERT_TRUE(ab && ba);
    const net::Limits limits;
    const std::vector<std::uint8_t> big(2 * limits.window, 9);
    const auto send = [&](std::shared_ptr<std::optional<util::Result<void>>> out) {
        asio::co_spawn(
            n.io(),
            [](std::shared_ptr<net::Connection> c, std::vector<std::uint8_t> bytes, std::shared_ptr<std::optional<util::Result<void>>> out) -> asio::awaitable<void> {
                *out = co_await c->send_whole(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), 60'000ms, 2'000ms);
            }(ab, big, out),
            asio::detached);
    };
    auto unread = std::make_shared<std::optional<util::Result<void>>>();
    const auto began = n.now();
    send(unread);
    n.run_for(1'000ms);
    EXPECT_GE(a->work().holding_out, big.size());
    EXPECT_EQ(ba->stats().holding, limits.window) << "the peer's window is not full: this shows nothing";
    ASSERT_TRUE(n.run_until([&] { return unread->has_value(); }, 30'000ms));
    EXPECT_FALSE(**unread) << "a send the peer never took all of succeeded";
    EXPECT_LE(n.now() - began, 4'000ms);
    n.run_for(500ms);
    EXPECT_EQ(a->work().holding_out, 0u);
    EXPECT_EQ(ba->stats().holding, 0u) << "the peer holds the bytes of a stream given up";

    auto taken = std::make_shared<std::optional<util::Result<void>>>();
    std::size_t got = 0;
    asio::co_spawn(
        n.io(),
        [](std::shared_ptr<net::Connection> c, std::size_t* got) -> asio::awaitable<void> {
            while (auto in = co_await c->next())
                if (in->kind == net::Incoming::Kind::Stream) *got = in->bytes.size();
        }(ba, &got),
        asio::detached);
    ba->set_loan(limits.max_stream);
    send(taken);
    ASSERT_TRUE(n.run_until([&] { return taken->has_value(); }, 60'000ms));
    EXPECT_TRUE(**taken) << (**taken ? "" : (**taken).error());
    EXPECT_EQ(got, big.size());
    EXPECT_EQ(a->work().holding_out, 0u);
    a->close();
    b->close();
    n.run_for(100ms);
}

}  // namespace
