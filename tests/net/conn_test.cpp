#include <gtest/gtest.h>

#include <algorithm>

#include "keys.hpp"
#include "loop.hpp"
#include "net/conn.hpp"

namespace {

using namespace std::chrono_literals;
using net_test::check;
using Bytes = std::vector<std::uint8_t>;

// A stand-in for the session's codec: kind byte 0 Ping, 1 Pong (each with 8 value bytes), 2 any
// other message with its payload; anything else does not decode.
struct Toy {
    struct Message {
        std::uint8_t kind = 2;
        std::uint64_t value = 0;
        Bytes payload;
    };
    static Bytes encode(const Message& m) {
        Bytes out;
        out.reserve(9 + m.payload.size());
        out.push_back(m.kind);
        if (m.kind == 2) out.insert(out.end(), m.payload.begin(), m.payload.end());
        else for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(m.value >> (8 * i)));
        return out;
    }
    static std::optional<Message> decode(std::span<const std::uint8_t> b) {
        if (b.empty() || b[0] > 2) return std::nullopt;
        Message m{b[0], 0, {}};
        if (m.kind == 2) return m.payload.assign(b.begin() + 1, b.end()), m;
        if (b.size() != 9) return std::nullopt;
        for (int i = 0; i < 8; ++i) m.value |= std::uint64_t{b[1 + i]} << (8 * i);
        return m;
    }
    static std::optional<std::uint64_t> ping(const Message& m) { return m.kind == 0 ? std::optional(m.value) : std::nullopt; }
    static std::optional<std::uint64_t> pong(const Message& m) { return m.kind == 1 ? std::optional(m.value) : std::nullopt; }
    static Message make_pong(std::uint64_t v) { return Message{1, v, {}}; }
};

// g++ 12 miscompiles initializer lists inside coroutines; these build them outside.
Bytes ping_and_a_byte() { return Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}; }
Bytes hi() { return Bytes{'h', 'i'}; }

using Input = std::pair<net::PeerId, net::conn::PeerInput<Toy::Message>>;

struct Pair {
    std::shared_ptr<net::Endpoint> a, b;
    std::shared_ptr<net::Connection> ab, ba;  // a's dialed connection, b's accepted one
};

// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Pair> connect(asio::io_context& io, net::Limits limits = {}) {
    net::Endpoint::Options o;
    o.alpns = {net::MESH_ALPN};
    o.timing.handshake = 2s;
    o.limits = limits;
    Pair p;
    p.a = *net::Endpoint::bind(io, o);
    p.b = *net::Endpoint::bind(io, o);
    auto c = co_await p.a->connect(p.b->local(), p.b->id(), net::MESH_ALPN);
    check(bool(c), c ? "" : c.error());
    if (c) p.ab = *c;
    p.ba = co_await p.b->accept();
    co_return p;
}
#pragma GCC diagnostic pop

asio::awaitable<std::optional<Input>> next_input(net::QueueReceiver<Input>& rx) {
    const auto until = std::chrono::steady_clock::now() + 3s;
    for (;;) {
        std::optional<Input> i = rx.try_take();
        if (i || std::chrono::steady_clock::now() >= until) co_return i;
        co_await net_test::sleep(2ms);
    }
}

// The first input that `wanted` takes after sending a datagram made by `make`, which goes again
// until one comes (any one datagram may be lost on a loaded machine, and nothing sends it again);
// the answers to copies sent before may come first and are passed over.
template <class Make, class Wanted>
asio::awaitable<std::optional<Input>> datagram_answered(net::Connection& c, Make make, Wanted wanted, net::QueueReceiver<Input>& rx) {
    for (int i = 0; i < 100; ++i) {
        if (!net::conn::send_datagram<Toy>(c, make())) co_return std::nullopt;
        const auto until = std::chrono::steady_clock::now() + 200ms;
        for (;;) {
            if (auto in = rx.try_take(); in && wanted(*in)) co_return in;
            else if (in) continue;
            if (std::chrono::steady_clock::now() >= until) break;
            co_await net_test::sleep(2ms);
        }
    }
    co_return std::nullopt;
}

TEST(Conn, ReaderPassesMessagesAnswersPingsAndIgnoresWhatDoesNotDecode) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await connect(io);
        if (!p.ab || !p.ba) co_return;
        auto [atx, arx] = net::make_queue<Input>();
        auto [btx, brx] = net::make_queue<Input>();
        net::conn::spawn_peer<Toy>(p.ab, p.b->id(), atx);
        net::conn::spawn_peer<Toy>(p.ba, p.a->id(), btx);
        // Ignored: an empty stream, an empty datagram, a message with a byte too many.
        check(bool(co_await p.ab->send({})), "empty stream");
        check(bool(p.ab->send_datagram(Bytes{})), "empty datagram");
        check(bool(co_await p.ab->send(ping_and_a_byte())), "a ping and a byte");
        Toy::Message hello;
        hello.payload = hi();
        check(bool(co_await net::conn::send<Toy>(*p.ab, hello)), "sent");
        auto got = co_await next_input(brx);
        auto* m = got ? std::get_if<Toy::Message>(&got->second.v) : nullptr;
        check(m && m->payload == hello.payload && got->first == p.a->id(), "the message, and only it");

        // A Ping is answered by the reader with a Pong; only the round trip reaches a's session.
        const auto round_trip = [](const Input& in) { return std::holds_alternative<net::conn::RoundTrip>(in.second.v); };
        got = co_await datagram_answered(*p.ab, [] { return Toy::Message{0, net::conn::micros_now(), {}}; }, round_trip, arx);
        auto* rt = got ? std::get_if<net::conn::RoundTrip>(&got->second.v) : nullptr;
        check(rt && rt->path == net::PathKind::Direct && rt->round_trip.secs == 0, "a round trip over the direct path");
        check(!brx.try_take(), "the ping does not reach the session");
        // A Pong from the future gives 0.
        // A ping sent again may still be answered first, with a round trip that is not 0.
        const auto nought = [](const Input& in) {
            const auto* t = std::get_if<net::conn::RoundTrip>(&in.second.v);
            return t && t->round_trip == net::Span{0, 0};
        };
        got = co_await datagram_answered(*p.ba, [] { return Toy::make_pong(net::conn::micros_now() + 60'000'000); }, nought, arx);
        rt = got ? std::get_if<net::conn::RoundTrip>(&got->second.v) : nullptr;
        check(rt && rt->round_trip == net::Span{0, 0}, "a round trip of 0");

        // Closing with code 1 is a removal at the far side; the near side's own close is not.
        p.ab->close(1, "no pads");
        got = co_await next_input(brx);
        auto* closed = got ? std::get_if<net::conn::Closed>(&got->second.v) : nullptr;
        check(closed && closed->removed && closed->connection == p.ba->identity(), "removed");
        // Round trips of pings and pongs sent again may still come before it.
        do got = co_await next_input(arx);
        while (got && std::holds_alternative<net::conn::RoundTrip>(got->second.v));
        closed = got ? std::get_if<net::conn::Closed>(&got->second.v) : nullptr;
        check(closed && !closed->removed, "a local close");
    });
}

// A session that does not keep up: its reader stops at MAX_UNDELIVERED messages, and the rest come
// once the session has handled some (so a connection also carries more streams in its life than it
// has open at once).
TEST(Conn, ReaderHoldsAtMostItsCapForTheSession) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto p = co_await connect(io);
        if (!p.ab || !p.ba) co_return;
        auto [btx, brx] = net::make_queue<Input>();
        net::conn::spawn_peer<Toy>(p.ba, p.a->id(), btx);
        // The sender waits for stream credit once the reader stops: it runs on its own.
        asio::co_spawn(
            io,
            [](std::shared_ptr<net::Connection> c) -> asio::awaitable<void> {
                for (long i = 0; i < net::conn::MAX_UNDELIVERED + 100; ++i) {
                    Toy::Message m;
                    m.payload = hi();
                    (void)co_await net::conn::send<Toy>(*c, m);
                }
            }(p.ab),
            asio::detached);
        // Wait until the reader is full (a loaded machine may take a while), then a little more:
        // it must not take one message past its cap.
        const auto full_by = std::chrono::steady_clock::now() + 15s;
        while (brx.waiting() < static_cast<std::size_t>(net::conn::MAX_UNDELIVERED) &&
               std::chrono::steady_clock::now() < full_by)
            co_await net_test::sleep(10ms);
        co_await net_test::sleep(300ms);
        std::vector<Input> first = brx.take_all();
        check(static_cast<long>(first.size()) == net::conn::MAX_UNDELIVERED, fmt::format("held {}", first.size()));
        first.clear();  // handled
        long rest = 0;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (rest < 100 && std::chrono::steady_clock::now() < until) {
            rest += static_cast<long>(brx.take_all().size());
            co_await net_test::sleep(5ms);
        }
        check(rest == 100, "the rest once the session caught up");
    });
}

// A peer that sends faster than the session takes holds no more than the window at us: its
// streams wait under flow control until the session has handled what it holds, and nothing is
// lost. A transfer larger than the window comes through only while the window is widened for it,
// and once that message is taken the window is back to its size.
TEST(Conn, APeerHoldsAtMostTheWindowUntilTheSessionTakesItsMessages) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        net::Limits limits;
        limits.window = 64 * 1'024;
        auto p = co_await connect(io, limits);
        if (!p.ab || !p.ba) co_return;
        auto [btx, brx] = net::make_queue<Input>();
        net::conn::spawn_peer<Toy>(p.ba, p.a->id(), btx);
        const auto send_all = [&](std::vector<Toy::Message> ms) {
            asio::co_spawn(io, [](std::shared_ptr<net::Connection> c, std::vector<Toy::Message> ms) -> asio::awaitable<void> {
                for (const auto& m : ms) (void)co_await net::conn::send<Toy>(*c, m);
            }(p.ab, std::move(ms)), asio::detached);
        };
        const auto payload_of = [](const Input& i) {
            const auto* m = std::get_if<Toy::Message>(&i.second.v);
            return m ? m->payload : Bytes{};
        };

        // Twice the window in one message: only with the window widened for it.
        Toy::Message big;
        big.payload.assign(limits.window * 2, 9);
        send_all({big});
        co_await net_test::sleep(500ms);
        check(brx.waiting() == 0, "a message larger than the window waits");
        p.ba->set_loan(limits.window * 2);
        std::optional<Input> got = co_await next_input(brx);
        check(got && payload_of(*got) == big.payload, "it comes once the window is widened");
        p.ba->set_loan(0);
        got.reset();  // taken

        // 40 messages of 8 KiB, 7 of which fill the window.
        std::vector<Toy::Message> flood(40);
        for (std::size_t i = 0; i < flood.size(); ++i) flood[i].payload.assign(8 * 1'024, static_cast<std::uint8_t>(i));
        send_all(flood);
        const std::size_t fit = limits.window / (8 * 1'024 + 1);
        const auto full_by = std::chrono::steady_clock::now() + 15s;
        while (brx.waiting() < fit && std::chrono::steady_clock::now() < full_by) co_await net_test::sleep(10ms);
        co_await net_test::sleep(300ms);
        check(brx.waiting() == fit, fmt::format("the session holds {} messages, {} fit the window", brx.waiting(), fit));
        check(p.ba->stats().holding <= limits.window, fmt::format("{} bytes held", p.ba->stats().holding));

        std::vector<Bytes> taken;
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (taken.size() < flood.size() && std::chrono::steady_clock::now() < until) {
            for (auto& i : brx.take_all()) taken.push_back(payload_of(i));  // each dropped as it is handled
            co_await net_test::sleep(5ms);
        }
        std::vector<Bytes> sent;
        for (const auto& m : flood) sent.push_back(m.payload);
        // Byte order through lexicographical_compare, which g++ 12 at -O3 does not take for a memcmp of
        // unbounded length as it does the vectors' three-way <=>.
        std::sort(taken.begin(), taken.end(), [](const Bytes& a, const Bytes& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
        });
        check(taken == sent, fmt::format("all {} came, each whole ({} did)", flood.size(), taken.size()));
        check(p.ba->stats().holding == 0, "nothing is held once all is taken");
    });
}

TEST(Conn, RoundTripAndRemovalRules) {
    EXPECT_EQ(net::conn::round_trip(1'000, 2'501'500), (net::Span{2, 500'500'000}));
    EXPECT_EQ(net::conn::round_trip(10, 5), (net::Span{0, 0}));
    struct Case {
        std::optional<net::CloseInfo> info;
        bool removed;
    };
    const Case cases[] = {{net::CloseInfo{true, true, 1, "no pads"}, true},
                          {net::CloseInfo{true, true, 0, "bye"}, false},
                          {net::CloseInfo{true, false, 1, ""}, false},
                          {net::CloseInfo{false, true, 1, ""}, false},
                          {std::nullopt, false}};
    for (const auto& c : cases) EXPECT_EQ(net::conn::removed(c.info), c.removed);
}

TEST(Conn, DialRule) {
    std::vector<net::PeerId> k;
    for (std::uint8_t s = 1; s <= 4; ++s) k.push_back(net_test::key_from_seed(s));
    std::sort(k.begin(), k.end());  // k[0] < k[1] < k[2] < k[3]
    const auto A = k[0], B = k[1], C = k[2], D = k[3];
    using Ids = std::vector<net::PeerId>;
    struct Case {
        const char* what;
        net::PeerId own;
        Ids members;
        std::vector<std::uint8_t> flags;
        Ids linked;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"hidden B dials everyone", B, {A, B, C}, {0, 1, 0}, {}, {A, C}},
        {"A leaves hidden B to dial", A, {A, B, C}, {0, 1, 0}, {}, {C}},
        {"C: the smaller id dials", C, {A, B, C}, {0, 1, 0}, {}, {}},
        {"both hidden: the smaller id, in list order", A, {C, A, B}, {1, 1, 1}, {}, {C, B}},
        {"missing flags count as 0", C, {A, B, C, D}, {0, 0}, {}, {D}},
        {"repeated member once", A, {A, B, B, C}, {}, {}, {B, C}},
        {"already linked", A, {A, B, C}, {}, {B}, {C}},
        {"not a member", D, {A, B, C}, {1, 1, 1}, {}, {}},
    };
    for (const auto& c : cases) {
        auto linked = [&](const net::PeerId& id) { return std::find(c.linked.begin(), c.linked.end(), id) != c.linked.end(); };
        EXPECT_EQ(net::conn::dial_targets(c.own, c.members, c.flags, linked), c.expected) << c.what;
    }
    // For every pair exactly one side dials.
    const Ids members{A, B, C, D};
    const std::vector<std::uint8_t> flags{1, 0, 1, 0};
    for (const auto& x : members)
        for (const auto& y : members) {
            if (x == y) continue;
            const auto dx = net::conn::dial_targets(x, members, flags, {});
            const auto dy = net::conn::dial_targets(y, members, flags, {});
            const bool x_dials = std::find(dx.begin(), dx.end(), y) != dx.end();
            const bool y_dials = std::find(dy.begin(), dy.end(), x) != dy.end();
            EXPECT_NE(x_dials, y_dials);
        }
}

TEST(Conn, MeshDialersRetryThenGiveUp) {
    net_test::run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        net::Endpoint::Options o;
        o.alpns = {net::MESH_ALPN};
        o.timing.mesh_pause = 5ms;
        o.timing.mesh_attempts = 4;
        auto there = *net::Endpoint::bind(io, o);
        auto away = net::Identity::generate().id;
        auto lookups = std::make_shared<int>(0);
        o.lookup = [there = there->local(), id = there->id(), lookups](net::PeerId p) -> asio::awaitable<util::Result<asio::ip::udp::endpoint>> {
            ++*lookups;
            if (p == id) co_return there;
            co_return util::fail("nobody knows it");
        };
        // A hidden member dials both others.
        auto own = *net::Endpoint::bind(io, o);
        auto [tx, rx] = net::make_queue<std::shared_ptr<net::Connection>>();
        const std::vector<net::PeerId> members{own->id(), there->id(), away};
        const std::vector<std::uint8_t> flags{1};
        net::conn::spawn_mesh_link(own, members, flags, {}, tx);
        const auto until = std::chrono::steady_clock::now() + 3s;
        std::vector<std::shared_ptr<net::Connection>> opened;
        while (std::chrono::steady_clock::now() < until && (opened.empty() || *lookups < 5)) {
            for (auto& c : rx.take_all()) opened.push_back(c);
            co_await net_test::sleep(5ms);
        }
        co_await net_test::sleep(50ms);
        check(opened.size() == 1u && opened[0]->remote_id() == there->id() && opened[0]->alpn() == net::MESH_ALPN, "one link");
        check(*lookups == 5, "one lookup for the member there, four for the one away: " + std::to_string(*lookups));
    });
}

}  // namespace
