// Relay messages, address records, and the relay server driven through the endpoint's relay link.
#include <gtest/gtest.h>

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include "loop.hpp"
#include "net/endpoint.hpp"
#include "net/relay_link.hpp"
#include "net/relay_messages.hpp"
#include "relay_server.hpp"

namespace rl = net::relay;
using namespace std::chrono_literals;
using net_test::check;
using net_test::run_loop;
using net_test::sleep;

namespace {

std::array<std::uint8_t, 32> seed_of(std::uint8_t n) {
    std::array<std::uint8_t, 32> s{};
    s.fill(n);
    return s;
}

rl::AddressRecord record_of(std::uint8_t n, std::size_t addresses = 2) {
    const auto seed = seed_of(n);
    rl::AddressRecord r{net::Identity::from_seed(seed).id, 5, "http://127.0.0.1:4000/", {}, {}};
    for (std::size_t i = 0; i < addresses; ++i) r.addresses.emplace_back(asio::ip::make_address(i & 1 ? "::1" : "10.1.2.3"), 5000 + i);
    rl::sign_record(r, seed);
    return r;
}

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t v = 0x5a) { return std::vector<std::uint8_t>(n, v); }

}  // namespace

TEST(RelayMessages, EveryMessageSurvivesARoundTrip) {
    const auto r = record_of(1);
    const auto id = r.id;
    const std::vector<rl::Message> all = {
        rl::Greeting{seed_of(9), 7842, 40000}, rl::Login{id, rl::sign_login(seed_of(9), seed_of(1))}, rl::LoggedIn{},
        rl::Send{id, bytes_of(rl::MAX_FRAME)}, rl::Frame{id, {}}, rl::Publish{r}, rl::Lookup{id}, rl::Found{id, r},
        rl::Found{id, std::nullopt}, rl::Refused{"no"},
    };
    for (const auto& m : all) {
        auto back = rl::decode(rl::encode(m));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, m);
    }
    const std::vector<rl::Control> controls = {
        rl::DiscoveryAsk{7}, rl::DiscoveryAnswer{7, r.addresses[0]}, rl::DiscoveryAnswer{8, r.addresses[1]},
        rl::Probe{true, id, {}, bytes_of(32)}, rl::Candidates{{}, bytes_of(100)},
    };
    for (const auto& c : controls) {
        auto back = rl::decode_control(rl::encode_control(c));
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, c);
    }
}

TEST(RelayMessages, CapsAndBrokenInput) {
    const auto id = record_of(1).id;
    // A frame of MAX_FRAME bytes is read, one more is not.
    auto frame = rl::encode(rl::Frame{id, bytes_of(rl::MAX_FRAME)});
    EXPECT_TRUE(rl::decode(frame));
    frame.push_back(0);
    EXPECT_FALSE(rl::decode(frame));
    // Every cut of a message fails, and so does an extra byte.
    const auto found = rl::encode(rl::Found{id, record_of(2)});
    for (std::size_t n = 0; n < found.size(); ++n) EXPECT_FALSE(rl::decode(std::span(found).first(n))) << n;
    auto longer = found;
    longer.push_back(1);
    EXPECT_FALSE(rl::decode(longer));
    // A found record must be the asked id's.
    EXPECT_FALSE(rl::decode(rl::encode(rl::Found{id, record_of(3)})));
    // An id that is no valid key, an unknown type.
    auto login = rl::encode(rl::Login{id, {}});
    std::fill(login.begin() + 1, login.begin() + 33, 0xff);
    EXPECT_FALSE(rl::decode(login));
    EXPECT_FALSE(rl::decode(std::vector<std::uint8_t>{0x7f}));
    EXPECT_FALSE(rl::decode(bytes_of(rl::MAX_MESSAGE + 1, 0x83)));
    // Records: 16 addresses are read, 17 are not; a home that is no normalised URL is refused.
    auto r = record_of(4, 16);
    EXPECT_TRUE(rl::decode_record(rl::encode_record(r)));
    auto body = rl::encode_record(r);
    const std::size_t count_at = 32 + 8 + 2 + r.home.size();
    body[count_at] = 17;
    EXPECT_FALSE(rl::decode_record(body));
    r.home = "not a url";
    EXPECT_FALSE(rl::decode_record(rl::encode_record(r)));
    r.home = "HTTP://127.0.0.1:4000/";
    EXPECT_FALSE(rl::decode_record(rl::encode_record(r)));
    EXPECT_FALSE(rl::decode_record(bytes_of(rl::MAX_RECORD + 1)));
    // Control packets start with 0 and have their exact length.
    auto ask = rl::encode_control(rl::DiscoveryAsk{1});
    ask[0] = 0x40;
    EXPECT_FALSE(rl::decode_control(ask));
    EXPECT_FALSE(rl::decode_control(bytes_of(rl::MAX_FRAME + 1, 0)));
    EXPECT_FALSE(rl::decode_control(rl::encode_control(rl::Probe{false, id, {}, bytes_of(65)})) &&
                 rl::encode_control(rl::Probe{false, id, {}, bytes_of(65)}).size() == 2 + 32 + 24 + 65);
}

TEST(RelayMessages, SignaturesBindTheirKeyAndContent) {
    auto r = record_of(1);
    EXPECT_TRUE(rl::verify_record(r));
    auto moved = r;
    moved.addresses[0] = asio::ip::udp::endpoint(asio::ip::make_address("10.9.9.9"), 1);
    EXPECT_FALSE(rl::verify_record(moved));
    auto other = r;
    other.id = record_of(2).id;
    EXPECT_FALSE(rl::verify_record(other));
    const auto challenge = seed_of(3);
    const rl::Login good{r.id, rl::sign_login(challenge, seed_of(1))};
    EXPECT_TRUE(rl::verify_login(good, challenge));
    EXPECT_FALSE(rl::verify_login(good, seed_of(4)));
    EXPECT_FALSE(rl::verify_login(rl::Login{r.id, rl::sign_login(challenge, seed_of(2))}, challenge));
}

namespace {

struct Linked {
    std::shared_ptr<net::RelayLink> link;
    std::vector<std::pair<net::PeerId, std::vector<std::uint8_t>>> frames;
    net::PeerId id = net::PeerId::trusted({});
};

std::shared_ptr<Linked> link_at(asio::io_context& io, std::uint16_t port, std::uint8_t n,
                                std::chrono::milliseconds login = 5'000ms) {
    auto l = std::make_shared<Linked>();
    net::RelayLink::Params p;
    p.relay.url = *net::parse_url(fmt::format("http://127.0.0.1:{}", port));
    p.seed = seed_of(n);
    p.id = net::Identity::from_seed(p.seed).id;
    p.login = login;
    l->id = p.id;
    std::weak_ptr<Linked> weak = l;
    p.on_frame = [weak](net::RelayLink&, const net::PeerId& from, std::span<const std::uint8_t> b) {
        if (auto l = weak.lock()) l->frames.emplace_back(from, std::vector<std::uint8_t>(b.begin(), b.end()));
    };
    l->link = net::RelayLink::start(io, std::move(p));
    return l;
}

std::shared_ptr<Linked> link_to(asio::io_context& io, const relay_server::Server& server, std::uint8_t n,
                                std::chrono::milliseconds login = 5'000ms) {
    return link_at(io, server.local().port(), n, login);
}

asio::awaitable<bool> settled(const net::RelayLink& link, std::chrono::milliseconds limit = 5'000ms) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (link.state() == net::RelayLink::State::Connecting && std::chrono::steady_clock::now() < until) co_await sleep(2ms);
    co_return link.up();
}

relay_server::Options test_options() {
    relay_server::Options o;
    o.discovery = 0;
    return o;
}

}  // namespace

TEST(RelayServer, LogsInForwardsStampedFramesAndAnswersLookups) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto server = *relay_server::Server::start(io, test_options());
        auto a = link_to(io, *server, 1), b = link_to(io, *server, 2);
        check(co_await settled(*a->link), "a logs in");
        check(co_await settled(*b->link), "b logs in");
        check(a->link->discovery() && a->link->discovery()->port() == server->discovery_port(), "the greeting names discovery");
        check(a->link->second() && a->link->second()->port() == server->second_port(), "and the second port");
        a->link->send(b->id, bytes_of(rl::MAX_FRAME, 1));
        a->link->send(b->id, {});
        a->link->send(record_of(9).id, bytes_of(3));  // nobody: dropped
        for (int i = 0; i < 500 && b->frames.size() < 2; ++i) co_await sleep(2ms);
        check(b->frames.size() == 2 && b->frames[0].first == a->id && b->frames[0].second == bytes_of(rl::MAX_FRAME, 1) &&
                  b->frames[1].second.empty(),
              "b gets both frames stamped with a's id");
        // Records: only the owner's, a higher sequence replaces a lower one.
        auto mine = record_of(1);
        a->link->publish(mine);
        a->link->publish(record_of(3));  // someone else's
        auto older = mine;
        older.sequence = 2;
        rl::sign_record(older, seed_of(1));
        a->link->publish(older);
        co_await sleep(50ms);
        auto found = co_await b->link->lookup(a->id, 2'000ms);
        check(found && *found && **found == mine, "b finds a's newest record");
        auto none = co_await b->link->lookup(record_of(3).id, 2'000ms);
        check(none && !*none, "nobody else's record was kept");
        // Leaving removes the record.
        a->link->close();
        co_await sleep(50ms);
        auto gone = co_await b->link->lookup(a->id, 2'000ms);
        check(gone && !*gone, "a's record left with a");
        server->close();
        b->link->close();
    });
}

TEST(RelayServer, RefusesSlowOrWrongLoginsAndFloods) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto o = test_options();
        o.login = 200ms;
        o.frame_rate = 100;
        auto server = *relay_server::Server::start(io, o);
        // A client that never logs in is let go after the login time.
        asio::ip::tcp::socket raw(io);
        co_await raw.async_connect(server->local(), asio::use_awaitable);
        rl::MessageReader<asio::ip::tcp::socket> reader(raw);
        auto greeting = co_await reader.next();
        check(greeting && rl::decode(*greeting) && std::holds_alternative<rl::Greeting>(*rl::decode(*greeting)), "a greeting first");
        // A wrong signature is refused.
        const auto wrong = rl::encode_framed(rl::Login{record_of(1).id, rl::sign_login(seed_of(0), seed_of(1))});
        co_await asio::async_write(raw, asio::buffer(wrong), asio::use_awaitable);
        auto refused = co_await reader.next();
        check(refused && std::holds_alternative<rl::Refused>(*rl::decode(*refused)), "a wrong login signature is refused");
        check(!(co_await reader.next()), "and the connection closes");
        asio::ip::tcp::socket idle(io);
        co_await idle.async_connect(server->local(), asio::use_awaitable);
        rl::MessageReader<asio::ip::tcp::socket> idle_reader(idle);
        co_await idle_reader.next();
        const auto t0 = std::chrono::steady_clock::now();
        check(!(co_await idle_reader.next()), "an idle client is closed");
        check(std::chrono::steady_clock::now() - t0 < 2s, "after the login time");
        // An over-long length closes the connection before anything is read.
        asio::ip::tcp::socket big(io);
        co_await big.async_connect(server->local(), asio::use_awaitable);
        rl::MessageReader<asio::ip::tcp::socket> big_reader(big);
        co_await big_reader.next();
        std::vector<std::uint8_t> huge{0xff, 0xff, 0xff, 0x7f};
        co_await asio::async_write(big, asio::buffer(huge), asio::use_awaitable);
        check(!(co_await big_reader.next()), "a length above the cap ends the connection");
        // The frame rate: a burst of 300 gets about a second's worth (100) through.
        auto a = link_to(io, *server, 1), b = link_to(io, *server, 2);
        check(co_await settled(*a->link) && co_await settled(*b->link), "both log in");
        for (int i = 0; i < 300; ++i) a->link->send(b->id, bytes_of(10));
        co_await sleep(300ms);
        check(b->frames.size() >= 100 && b->frames.size() < 150, fmt::format("{} frames of 300 through", b->frames.size()));
        check(server->frames_dropped() >= 150, "the rest dropped");
        // A second login of one id takes the place of the first.
        auto a2 = link_to(io, *server, 1);
        check(co_await settled(*a2->link), "the same id logs in again");
        co_await sleep(50ms);
        check(!a->link->up(), "the older login is let go");
        a2->link->close();
        b->link->close();
        server->close();
    });
}

namespace {

// A client of the relay from `source` (any loopback address) that logs in with its own key: the
// socket once the relay said LoggedIn, nothing when the relay let it go first.
// g++ 12 matches asio's coroutine-frame allocation, once inlined here, with the wrong release: a
// known false positive of its mismatched new and delete check.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::array<std::uint8_t, 32> key_seed(std::uint32_t key) {
    std::array<std::uint8_t, 32> seed{};
    for (int i = 0; i < 4; ++i) seed[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(key >> (8 * i));
    seed[31] = 0xA5;
    return seed;
}
net::PeerId key_id(std::uint32_t key) { return net::Identity::from_seed(key_seed(key)).id; }

// `receive_buffer` set: the socket's own receive buffer, so that a client that reads nothing
// leaves what it is sent with the relay.
asio::awaitable<std::optional<asio::ip::tcp::socket>> log_in_from(asio::io_context& io, const asio::ip::tcp::endpoint& relay,
                                                                  const char* source, std::uint32_t key,
                                                                  std::optional<int> receive_buffer = std::nullopt) {
    const auto seed = key_seed(key);
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    if (receive_buffer) s.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    s.bind({asio::ip::make_address(source), 0});
    asio::error_code ec;
    co_await s.async_connect(relay, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    rl::MessageReader<asio::ip::tcp::socket> reader(s);
    auto greeting = co_await reader.next();
    if (!greeting) co_return std::nullopt;
    auto g = rl::decode(*greeting);
    if (!g || !std::holds_alternative<rl::Greeting>(*g)) co_return std::nullopt;
    const auto login = rl::encode_framed(
        rl::Login{net::Identity::from_seed(seed).id, rl::sign_login(std::get<rl::Greeting>(*g).challenge, seed)});
    co_await asio::async_write(s, asio::buffer(login), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
    auto answer = co_await reader.next();
    if (!answer) co_return std::nullopt;
    auto a = rl::decode(*answer);
    if (!a || !std::holds_alternative<rl::LoggedIn>(*a)) co_return std::nullopt;
    co_return std::move(s);
}
#pragma GCC diagnostic pop

}  // namespace

// A thousand fresh keys from one machine take only what one source may hold, and an honest client
// from elsewhere still logs in, however small the relay.
TEST(RelayServer, OneSourceLeavesRoomForEveryoneElse) {
    run_loop([](asio::io_context& io) -> asio::awaitable<void> {
        auto o = test_options();
        o.max_clients = 1'000;
        auto server = *relay_server::Server::start(io, o);
        std::vector<asio::ip::tcp::socket> held;
        for (std::uint32_t k = 0; k < 1'000; ++k)
            if (auto s = co_await log_in_from(io, server->local(), "127.0.0.1", k)) held.push_back(std::move(*s));
        check(held.size() == o.max_per_source, fmt::format("{} of the keys from one source logged in", held.size()));
        check(server->clients() == o.max_per_source && server->connected() == o.max_per_source,
              fmt::format("the relay holds {} clients, {} connections", server->clients(), server->connected()));
        auto honest = co_await log_in_from(io, server->local(), "127.0.0.2", 1'000'000);
        check(honest.has_value(), "an honest client from another address logs in");
        // A source's place comes back as its clients leave.
        for (auto& s : held) s.close();
        held.clear();
        for (int i = 0; i < 500 && server->connected() > 1; ++i) co_await sleep(2ms);
        auto again = co_await log_in_from(io, server->local(), "127.0.0.1", 5'000);
        check(again.has_value(), "a client from the first address logs in once its others left");
        server->close();
    });
}

namespace {

// A flood of frames for keys that never read: the keys of each of `sources` loopback addresses log
// in, the first `sinks` of each with a small receive buffer and never reading; every other key
// sends `frames` frames of `frame_bytes`, the sinks in turn. Meanwhile two honest clients of the
// first address pass a frame to each other, one way and back, until the flood is written and at
// least `rounds` times.
struct Flood {
    int sources = 16;
    int keys = 125;  // of each source: with the two honest clients, under its bound of 128
    int sinks = 5;
    int frames = 10;  // in each wave
    int waves = 2;
    // Longer than the relay waits before it closes a client that reads nothing for room.
    std::chrono::milliseconds pause{600};
    std::size_t frame_bytes = 1'400;
    int rounds = 20;
    // Whether the relay has taken in all `frames` of every sender: the rounds go on until then.
    std::function<bool(std::uint64_t frames)> taken;
    std::function<void()> logged_in;  // once every key has logged in, before a frame is sent
};

struct Flooded {
    std::size_t logged_in = 0;
    int rounds = 0;
    std::optional<std::chrono::milliseconds> longest_wait;  // nothing: a frame did not come in 5 s
    bool written = false;  // the whole flood went out
    std::vector<asio::ip::tcp::socket> sinks;  // still open, and still not read
};

// Writes each wave, a pause after each but the last.
asio::awaitable<void> write_all(asio::ip::tcp::socket& s, std::vector<std::vector<std::uint8_t>> waves,
                                std::chrono::milliseconds pause, int& writing) {
    for (std::size_t w = 0; w < waves.size(); ++w) {
        if (w > 0) co_await sleep(pause);
        asio::error_code ec;
        co_await asio::async_write(s, asio::buffer(waves[w]), asio::redirect_error(asio::use_awaitable, ec));
    }
    --writing;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Flooded> flood(asio::io_context& io, const asio::ip::tcp::endpoint& relay, const Flood& f) {
    using Clock = std::chrono::steady_clock;
    Flooded out;
    std::vector<asio::ip::tcp::socket>& sinks = out.sinks;
    std::vector<asio::ip::tcp::socket> senders;
    std::vector<net::PeerId> sink_ids;
    std::uint32_t key = 10'000;
    for (int src = 0; src < f.sources; ++src) {
        const std::string source = fmt::format("127.0.0.{}", src + 1);
        for (int k = 0; k < f.keys; ++k, ++key) {
            const bool sink = k < f.sinks;
            auto s = co_await log_in_from(io, relay, source.c_str(), key, sink ? std::optional<int>(4'096) : std::nullopt);
            if (!s) continue;
            ++out.logged_in;
            if (sink) {
                sinks.push_back(std::move(*s));
                sink_ids.push_back(key_id(key));
            } else {
                senders.push_back(std::move(*s));
            }
        }
    }
    if (f.logged_in) f.logged_in();
    auto a = link_at(io, relay.port(), 1), b = link_at(io, relay.port(), 2);
    if (!co_await settled(*a->link) || !co_await settled(*b->link) || sink_ids.empty()) co_return out;

    int writing = static_cast<int>(senders.size());
    std::size_t next = 0;
    for (auto& s : senders) {
        std::vector<std::vector<std::uint8_t>> waves(static_cast<std::size_t>(f.waves));
        for (auto& bytes : waves) {
            for (int i = 0; i < f.frames; ++i) {
                const auto one = rl::encode_framed(rl::Send{sink_ids[next++ % sink_ids.size()], bytes_of(f.frame_bytes)});
                bytes.insert(bytes.end(), one.begin(), one.end());
            }
        }
        asio::co_spawn(io, write_all(s, std::move(waves), f.pause, writing), asio::detached);
    }
    std::chrono::milliseconds longest{0};
    const std::uint64_t total = senders.size() * static_cast<std::uint64_t>(f.frames) * static_cast<std::uint64_t>(f.waves);
    const auto busy = [&] { return writing > 0 || (f.taken && !f.taken(total)); };
    for (; out.rounds < f.rounds || (busy() && out.rounds < 100'000); ++out.rounds) {
        for (const auto& [from, to] : {std::pair{a, b}, std::pair{b, a}}) {
            // Sent again every 100 ms, as a game sends its frames, until it comes.
            const std::size_t had = to->frames.size();
            const auto first = Clock::now();
            for (auto sent = first - 1s; to->frames.size() == had && Clock::now() - first < 5s; co_await sleep(1ms)) {
                if (Clock::now() - sent < 100ms) continue;
                from->link->send(to->id, bytes_of(100, static_cast<std::uint8_t>(out.rounds)));
                sent = Clock::now();
            }
            if (to->frames.size() == had) co_return out;
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first));
        }
    }
    out.longest_wait = longest;
    out.written = !busy();
    a->link->close();
    b->link->close();
    co_return out;
}
#pragma GCC diagnostic pop

// `f` run on the relay's own thread; its value.
template <class F>
auto on(asio::io_context& io, F f) {
    std::promise<decltype(f())> done;
    auto value = done.get_future();
    asio::post(io, [&] { done.set_value(f()); });
    return value.get();
}

}  // namespace

// Thousands of logged-in keys of sixteen sources send frames to keys that read nothing: what the
// relay holds stays within its bounds, in all and for each source, those that read nothing are
// closed to make room and after the stall time, and two honest players at one of those sources
// still pass frames both ways at once.
TEST(RelayServer, FramesForClientsThatDoNotReadStayWithinTheBounds) {
    auto o = test_options();
    o.max_queue = 256 << 10;
    o.max_held = 8 << 20;
    o.max_held_per_source = 1 << 20;
    o.stall = 2s;
    o.send_buffer = 16 << 10;
    asio::io_context relay_io;
    auto server = *relay_server::Server::start(relay_io, o);
    auto work = asio::make_work_guard(relay_io);
    std::thread relay_thread([&] { relay_io.run(); });
    const auto at = server->local();

    run_loop([&](asio::io_context& io) -> asio::awaitable<void> {
        Flood f;
        f.frames = 20;
        f.taken = [&](std::uint64_t frames) {
            return on(relay_io, [&] { return server->frames_forwarded() + server->frames_dropped(); }) >= frames;
        };
        Flooded r = co_await flood(io, at, f);
        check(r.logged_in == static_cast<std::size_t>(f.sources * f.keys), fmt::format("{} keys logged in", r.logged_in));
        check(r.written, "the whole flood went out");
        // Well under a second on a quiet machine; the bound leaves room for a loaded one (a
        // sanitizer build beside other tests took 1.07 s), far below the seconds a flood without
        // bounds holds an honest frame back.
        check(r.longest_wait && *r.longest_wait < 3s,
              fmt::format("the honest frames came in {} ms at the longest, over {} rounds",
                          r.longest_wait ? r.longest_wait->count() : -1, r.rounds));
        const auto [peak, peak_source, closed] = on(relay_io, [&] {
            return std::tuple{server->peak_held(), server->peak_held_per_source(), server->closed_unread()};
        });
        check(peak <= o.max_held && peak > o.max_held / 2, fmt::format("at most {} bytes held, of {}", peak, o.max_held));
        check(peak_source <= o.max_held_per_source,
              fmt::format("at most {} bytes held for one source, of {}", peak_source, o.max_held_per_source));
        check(closed > 0, fmt::format("clients that read nothing were closed for room (peak {}, per source {})", peak, peak_source));
        // What is still held for clients that read nothing goes with them after the stall time.
        std::size_t left = 0;
        for (int i = 0; i < 100; ++i) {
            left = on(relay_io, [&] { return server->held(); });
            if (left == 0) break;
            co_await sleep(100ms);
        }
        check(left == 0, fmt::format("{} bytes still held after the stall time", left));
    });
    asio::post(relay_io, [&] { server->close(); });
    work.reset();
    relay_io.stop();
    relay_thread.join();
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// `n` frames from `from` to `to` in one write, once the relay has forwarded or dropped them all:
// false when it did not in 5 s.
asio::awaitable<bool> relay_frames(asio::ip::tcp::socket& from, const relay_server::Server& server, const net::PeerId& to,
                                   std::size_t n = 1) {
    const auto done = [&] { return server.frames_forwarded() + server.frames_dropped(); };
    const std::uint64_t until = done() + n;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < n; ++i) {
        const auto m = rl::encode_framed(rl::Send{to, bytes_of(rl::MAX_FRAME)});
        bytes.insert(bytes.end(), m.begin(), m.end());
    }
    asio::error_code ec;
    co_await asio::async_write(from, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    for (int i = 0; i < 5'000 && !ec && done() < until; ++i) co_await sleep(1ms);
    co_return !ec && done() >= until;
}

// Frames for `to`, none dropped, until one more of the same size would pass `max_held`.
asio::awaitable<bool> fill_for(asio::ip::tcp::socket& from, const relay_server::Server& server, const net::PeerId& to,
                               std::size_t max_held) {
    std::size_t step = 0;  // what one frame costs: the largest rise, as writes that end meanwhile lower it
    for (const auto dropped = server.frames_dropped();;) {
        const std::size_t had = server.held();
        if (step > 0 && had + step > max_held) co_return true;
        if (!co_await relay_frames(from, server, to) || server.frames_dropped() != dropped) co_return false;
        if (server.held() > had) step = std::max(step, server.held() - had);
    }
}

// A client's reads, kept from one to the next.
struct Reading {
    explicit Reading(asio::ip::tcp::socket& s) : s(s), reader(s) {}
    asio::ip::tcp::socket& s;
    rl::MessageReader<asio::ip::tcp::socket> reader;
    std::size_t frames = 0;
};

// Frames until `r` has read `want` in all, it ended, or 10 s passed: whether all came.
asio::awaitable<bool> read_frames(Reading& r, std::size_t want) {
    asio::steady_timer limit(r.s.get_executor(), 10s);
    limit.async_wait([&](const asio::error_code& ec) {
        if (!ec) r.s.close();
    });
    while (r.frames < want) {
        auto body = co_await r.reader.next();
        if (!body) break;
        if (auto m = rl::decode(*body); m && std::holds_alternative<rl::Frame>(*m)) ++r.frames;
    }
    limit.cancel();
    co_return r.frames >= want;
}
#pragma GCC diagnostic pop

}  // namespace

// A client that reads is not closed for a stall that was not its own: a frame dropped for room
// while it held nothing (the others' frames filled the relay) leaves it open however long its
// next write takes, and so does one dropped while it held frames it then began to take, however
// long the rest of that write takes.
TEST(RelayServer, OnlyAClientThatTakesNothingOfWhatItHoldsStalls) {
    enum class Dropped { WhileHoldingNothing, ThenSomeTaken };
    for (const Dropped when : {Dropped::WhileHoldingNothing, Dropped::ThenSomeTaken}) {
        SCOPED_TRACE(when == Dropped::WhileHoldingNothing ? "dropped while it held nothing" : "dropped, then some taken");
        run_loop([&](asio::io_context& io) -> asio::awaitable<void> {
            auto o = test_options();
            o.stall = 1s;
            o.unread = 1h;  // nobody is closed for room: frames past the bound are dropped
            o.max_held = 256 << 10;
            o.max_held_per_source = o.max_held;
            o.send_buffer = 4 << 10;
            auto server = *relay_server::Server::start(io, o);
            auto sender = co_await log_in_from(io, server->local(), "127.0.0.1", 1);
            // x reads only when the test says so, y never.
            auto x = co_await log_in_from(io, server->local(), "127.0.0.1", 2, 4'096);
            auto y = co_await log_in_from(io, server->local(), "127.0.0.1", 3, 4'096);
            check(sender && x && y, "all three log in");
            if (!sender || !x || !y) co_return;
            const net::PeerId x_id = key_id(2), y_id = key_id(3);
            Reading x_reads(*x);
            // Sent at once, so many frames that the relay's write of them waits for x to read,
            // whatever the kernel buffers.
            constexpr std::size_t kBurst = 40;
            const auto burst_for_x = [&]() -> asio::awaitable<bool> {
                const auto before = server->frames_forwarded();
                co_return co_await relay_frames(*sender, *server, x_id, kBurst) && server->frames_forwarded() == before + kBurst;
            };
            if (when == Dropped::ThenSomeTaken) check(co_await burst_for_x(), "a burst for x is taken");
            const std::size_t x_held = server->held();
            check(co_await fill_for(*sender, *server, y_id, o.max_held), "y's frames fill the relay");
            const auto dropped = server->frames_dropped();
            check(co_await relay_frames(*sender, *server, x_id) && server->frames_dropped() == dropped + 1,
                  "a frame for x is dropped for room");
            // x takes a few of its frames; the rest of the write waits.
            if (when == Dropped::ThenSomeTaken) check(co_await read_frames(x_reads, 4), "x reads a few frames");
            y->close();
            for (int i = 0; i < 5'000 && server->held() != x_held; ++i) co_await sleep(1ms);
            check(server->held() == x_held, "y's frames went with it");
            // Longer than the stall time and a tick of its check.
            const auto past_the_stall = o.stall * 3 / 2;
            if (when == Dropped::WhileHoldingNothing) {
                co_await sleep(past_the_stall);
                check(co_await burst_for_x(), "a burst for x is taken");
                co_await sleep(o.stall / 2);
            } else {
                co_await sleep(past_the_stall);
            }
            check(server->held() >= kBurst * rl::MAX_FRAME / 2, fmt::format("the relay holds {} bytes for x", server->held()));
            check(server->closed_unread() == 0, "nobody was closed for a stall");
            check(co_await read_frames(x_reads, kBurst), fmt::format("x read {} of the {} frames taken for it", x_reads.frames, kBurst));
            server->close();
        });
    }
}

namespace {

// A kilobyte figure of /proc/PID/status, such as "VmHWM".
std::size_t status_kib(pid_t pid, const std::string& name) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return std::stoul(line.substr(name.size() + 1));
    return 0;
}

}  // namespace

// The relay with its own bounds, in a process of its own, under a flood three times what it may
// hold: its peak memory beside its bound. A soak (run with BRUMAK_RELAY_SOAK=1): about 200 MB go
// through loopback.
TEST(RelayServer, PeakMemoryUnderAFlood) {
    if (!std::getenv("BRUMAK_RELAY_SOAK")) GTEST_SKIP() << "a soak: BRUMAK_RELAY_SOAK=1";
    int port_pipe[2], ask_pipe[2];
    ASSERT_EQ(pipe(port_pipe), 0);
    ASSERT_EQ(pipe(ask_pipe), 0);
    relay_server::Options o = test_options();
    // A long path's send buffer, as in the test above: loopback's would hold megabytes in the
    // kernel for every client that reads nothing.
    o.send_buffer = 16 << 10;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The relay: its port out, then, when asked, what it held at most; then it ends.
        asio::io_context io(1);
        auto server = *relay_server::Server::start(io, o);
        const std::uint16_t port = server->local().port();
        if (write(port_pipe[1], &port, sizeof port) != sizeof port) _exit(2);
        asio::posix::stream_descriptor ask(io, ask_pipe[0]);
        std::uint8_t byte = 0;
        ask.async_read_some(asio::buffer(&byte, 1), [&](const asio::error_code&, std::size_t) {
            const std::array<std::uint64_t, 3> told{server->peak_held(), server->peak_held_per_source(), server->closed_unread()};
            if (write(port_pipe[1], told.data(), sizeof told) != sizeof told) _exit(2);
            server->close();
            io.stop();
        });
        io.run();
        _exit(0);
    }
    std::uint16_t port = 0;
    ASSERT_EQ(read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    const std::size_t before = status_kib(child, "VmRSS");
    std::size_t logged_in = 0;

    run_loop([&](asio::io_context& io) -> asio::awaitable<void> {
        Flood f;
        f.sinks = 10;
        f.frames = 40;
        f.logged_in = [&] { logged_in = status_kib(child, "VmRSS"); };
        Flooded r = co_await flood(io, {asio::ip::make_address("127.0.0.1"), port}, f);
        // The test above bounds the wait; here, with twice its flood, the wait is reported (a
        // sanitizer build's relay, far slower, took 2 s).
        check(r.longest_wait.has_value(),
              fmt::format("the honest frames came in {} ms at the longest, over {} rounds",
                          r.longest_wait ? r.longest_wait->count() : -1, r.rounds));
        co_await sleep(1s);
        const std::size_t peak = status_kib(child, "VmHWM");
        fmt::print("relay: {} KiB at the start, {} KiB with {} keys logged in, {} KiB at its peak; frames held at "
                   "most {} MiB in all, {} MiB from one source; honest frames came in {} ms at the longest\n",
                   before, logged_in, r.logged_in, peak, o.max_held >> 20, o.max_held_per_source >> 20,
                   r.longest_wait ? r.longest_wait->count() : -1);
    });
    const std::uint8_t byte = 1;
    ASSERT_EQ(write(ask_pipe[1], &byte, 1), 1);
    std::array<std::uint64_t, 3> told{};
    ASSERT_EQ(read(port_pipe[0], told.data(), sizeof told), static_cast<ssize_t>(sizeof told));
    fmt::print("relay: held {} bytes at most ({} for one source), closed {} clients that read nothing\n", told[0],
               told[1], told[2]);
    EXPECT_LE(told[0], o.max_held);
    EXPECT_LE(told[1], o.max_held_per_source);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

namespace {

// A self-signed certificate for 127.0.0.1 and its key, as PEM files in a fresh folder.
struct TestCert {
    std::filesystem::path dir, cert, key;
    TestCert() {
        dir = std::filesystem::temp_directory_path() / fmt::format("relay_tls_{}", ::getpid());
        std::filesystem::create_directories(dir);
        cert = dir / "cert.pem";
        key = dir / "key.pem";
        gnutls_x509_privkey_t k;
        gnutls_x509_crt_t c;
        gnutls_x509_privkey_init(&k);
        gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
        gnutls_x509_crt_init(&c);
        const unsigned char serial[] = {7};
        gnutls_x509_crt_set_version(c, 3);
        gnutls_x509_crt_set_serial(c, serial, 1);
        gnutls_x509_crt_set_activation_time(c, std::time(nullptr) - 3600);
        gnutls_x509_crt_set_expiration_time(c, std::time(nullptr) + 86400);
        gnutls_x509_crt_set_dn_by_oid(c, GNUTLS_OID_X520_COMMON_NAME, 0, "test relay", 10);
        const unsigned char ip[] = {127, 0, 0, 1};
        gnutls_x509_crt_set_subject_alt_name(c, GNUTLS_SAN_IPADDRESS, ip, 4, GNUTLS_FSAN_SET);
        gnutls_x509_crt_set_basic_constraints(c, 1, -1);
        gnutls_x509_crt_set_key(c, k);
        gnutls_x509_crt_sign2(c, c, k, GNUTLS_DIG_SHA256, 0);
        gnutls_datum_t out{};
        gnutls_x509_crt_export2(c, GNUTLS_X509_FMT_PEM, &out);
        std::ofstream(cert, std::ios::binary).write(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
        gnutls_x509_privkey_export2(k, GNUTLS_X509_FMT_PEM, &out);
        std::ofstream(key, std::ios::binary).write(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
        gnutls_x509_crt_deinit(c);
        gnutls_x509_privkey_deinit(k);
    }
    ~TestCert() { std::filesystem::remove_all(dir); }
};

std::shared_ptr<Linked> tls_link(asio::io_context& io, const relay_server::Server& server, std::uint8_t n, std::string ca) {
    auto l = std::make_shared<Linked>();
    net::RelayLink::Params p;
    p.relay.url = *net::parse_url(fmt::format("https://127.0.0.1:{}", server.local().port()));
    p.seed = seed_of(n);
    p.id = net::Identity::from_seed(p.seed).id;
    p.ca_file = std::move(ca);
    l->id = p.id;
    std::weak_ptr<Linked> weak = l;
    p.on_frame = [weak](net::RelayLink&, const net::PeerId& from, std::span<const std::uint8_t> b) {
        if (auto l = weak.lock()) l->frames.emplace_back(from, std::vector<std::uint8_t>(b.begin(), b.end()));
    };
    l->link = net::RelayLink::start(io, std::move(p));
    return l;
}

}  // namespace

TEST(RelayServer, HttpsRelaysSpeakTlsAndAreCheckedAgainstTheTrust) {
    TestCert cert;
    run_loop([&](asio::io_context& io) -> asio::awaitable<void> {
        auto o = test_options();
        o.cert_file = cert.cert.string();
        o.key_file = cert.key.string();
        auto server = *relay_server::Server::start(io, o);
        auto a = tls_link(io, *server, 1, cert.cert.string()), b = tls_link(io, *server, 2, cert.cert.string());
        check(co_await settled(*a->link), a->link->error());
        check(co_await settled(*b->link), b->link->error());
        a->link->send(b->id, bytes_of(1'000, 9));
        for (int i = 0; i < 500 && b->frames.empty(); ++i) co_await sleep(2ms);
        check(b->frames.size() == 1 && b->frames[0].second == bytes_of(1'000, 9), "a frame over TLS");
        // Without the test's certificate in its trust the relay is not reached.
        auto stranger = tls_link(io, *server, 3, "");
        check(!(co_await settled(*stranger->link)), "an untrusted relay certificate is refused");
        check(stranger->link->error().find("TLS") != std::string::npos, stranger->link->error());
        // A plain client at a TLS relay gets nowhere either.
        auto plain = link_to(io, *server, 4, 500ms);
        check(!(co_await settled(*plain->link)), "plain TCP at an https relay");
        a->link->close();
        b->link->close();
        server->close();
    });
}
