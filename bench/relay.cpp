// Relays on loopback: the round trip a local relay adds to a datagram's (against the direct one),
// the frames a relay forwards a second, and a 32 MiB stream through a relay.
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include "net/endpoint.hpp"
#include "net/protocols.hpp"
#include "net/relay_link.hpp"
#include "relay_server.hpp"

namespace {

using namespace std::chrono_literals;

// Two endpoints and the loopback relay they share, all on one io_context that only the benchmark's
// own thread runs. ab is the connection as a holds it, ba the same one as b holds it. The
// constructor runs the loop itself; if the dial fails or ten seconds pass, a pointer stays null,
// so users check both before use. io is declared first so that it is destroyed last, after
// everything built on it.
struct Relayed {
    asio::io_context io;
    std::shared_ptr<relay_server::Server> relay;
    std::shared_ptr<net::Endpoint> a, b;
    std::shared_ptr<net::Connection> ab, ba;

    explicit Relayed(bool relay_only) {
        relay_server::Options ro;
        ro.discovery = 0;
        ro.frame_rate = 10'000'000;
        ro.max_queue = 64 << 20;
        relay = *relay_server::Server::start(io, ro);
        net::Endpoint::Options o;
        o.alpns = {net::MESH_ALPN};
        // The relay has to be running before the endpoints are bound, because its port is read
        // back here to build the URL they are given.
        o.relays.push_back(net::RelayEntry{*net::parse_url(fmt::format("http://127.0.0.1:{}", relay->local().port()))});
        o.relay_only = relay_only;
        a = *net::Endpoint::bind(io, o);
        b = *net::Endpoint::bind(io, o);
        asio::co_spawn(io, [this]() -> asio::awaitable<void> {
            // Both endpoints are awaited online before the dial, since a passes only b's id and no
            // address.
            co_await a->online();
            co_await b->online();
            auto c = co_await a->connect(b->id(), net::MESH_ALPN);
            if (c) ab = *c;
            ba = co_await b->accept();
            io.stop();
        }, asio::detached);
        // io.stop() ends this early once the connection is accepted; otherwise it lasts the full
        // ten seconds. A stopped context would return at once from its next run, hence the
        // restart.
        io.run_for(10s);
        io.restart();
    }
};

template <class Link>
void datagram_round_trips(benchmark::State& state, Link& link) {
    // An iteration is nine bytes from a to b and b's echo back. Both ends and the relay run on
    // this thread, so the time covers the work of all of them.
    if (!link.ab || !link.ba) return state.SkipWithError("no connection");
    const std::vector<std::uint8_t> ping(9, 1);
    for (auto _ : state) {
        bool back = false;
        asio::co_spawn(link.io, [&]() -> asio::awaitable<void> {
            (void)link.ab->send_datagram(ping);
            std::optional<net::Incoming> in = co_await link.ba->next();
            if (in) (void)link.ba->send_datagram(in->bytes);
            in = co_await link.ab->next();
            back = in.has_value();
            link.io.stop();
        }, asio::detached);
        // A lost datagram leaves a next() pending and io.stop() unreached, so the run ends after
        // five seconds with back still false.
        link.io.run_for(5s);
        link.io.restart();
        if (!back) return state.SkipWithError("lost on loopback");
    }
}

void BM_RelayedDatagramRoundTrip(benchmark::State& state) {
    Relayed link(true);
    datagram_round_trips(state, link);
}
// Real time is used because CPU time would leave out the waits on the sockets.
BENCHMARK(BM_RelayedDatagramRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// The same pair once the direct path answers: what the relay adds is the difference.
void BM_DirectAfterRelayDatagramRoundTrip(benchmark::State& state) {
    Relayed link(false);
    if (link.ab) {
        asio::co_spawn(link.io, [&]() -> asio::awaitable<void> {
            // At most 400 waits of 5 ms, so at least two seconds before giving up. The loop also
            // ends when the count runs out, which is why the path kind is checked again after the
            // run.
            for (int i = 0; i < 400 && link.ab->path_kind() != net::PathKind::Direct; ++i) {
                asio::steady_timer t(link.io, 5ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            link.io.stop();
        }, asio::detached);
        link.io.run_for(5s);
        link.io.restart();
        if (link.ab->path_kind() != net::PathKind::Direct) return state.SkipWithError("no direct path");
    }
    datagram_round_trips(state, link);
}
BENCHMARK(BM_DirectAfterRelayDatagramRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();

// Frames of 1,200 bytes from one logged-in client to another through the relay.
void BM_RelayForwarding(benchmark::State& state) {
    asio::io_context io;
    relay_server::Options ro;
    ro.discovery = 0;
    ro.frame_rate = 10'000'000;
    ro.max_queue = 64 << 20;
    auto relay = *relay_server::Server::start(io, ro);
    // A plain integer is enough, as the callbacks run on the thread that reads it.
    std::uint64_t received = 0;
    auto make = [&](std::uint8_t n) {
        net::RelayLink::Params p;
        p.relay.url = *net::parse_url(fmt::format("http://127.0.0.1:{}", relay->local().port()));
        // The seed is 32 equal bytes, so n alone fixes the identity; b_id below is derived again
        // from the seed filled with 2, the one b logs in with.
        p.seed.fill(n);
        p.id = net::Identity::from_seed(p.seed).id;
        p.max_queue = 64 << 20;
        p.on_frame = [&](net::RelayLink&, const net::PeerId&, std::span<const std::uint8_t>) { ++received; };
        return net::RelayLink::start(io, std::move(p));
    };
    auto a = make(1), b = make(2);
    const auto b_id = net::Identity::from_seed([] { std::array<std::uint8_t, 32> s; s.fill(2); return s; }()).id;
    while (!(a->up() && b->up())) io.run_one_for(100ms);
    const std::vector<std::uint8_t> frame(1'200, 7);
    constexpr int BATCH = 20'000;
    for (auto _ : state) {
        // A batch is done only when 20,000 more frames have arrived, so the rate and queue limits
        // above must let a whole batch through without a drop.
        const auto want = received + BATCH;
        for (int i = 0; i < BATCH; ++i) {
            a->send(b_id, frame);
            // Polls at i = 0, 256, 512 and so on, 79 times a batch, so that frames move on while
            // others are still being queued.
            if (i % 256 == 0) io.poll();
        }
        while (received < want) io.run_one_for(100ms);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * BATCH);
    a->close();
    b->close();
    relay->close();
    // Gives the handlers of the three closes time to run before io is destroyed.
    io.run_for(100ms);
}
BENCHMARK(BM_RelayForwarding)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RelayedStream32MiB(benchmark::State& state) {
    Relayed link(true);
    if (!link.ab || !link.ba) return state.SkipWithError("no connection");
    const std::vector<std::uint8_t> bytes(32u << 20, 0x5A);
    // Larger than the window, as the direct stream's benchmark: a transfer the receiver asked for.
    link.ba->set_loan(link.b->options().limits.max_stream);
    for (auto _ : state) {
        bool whole = false;
        asio::co_spawn(link.io, [&]() -> asio::awaitable<void> {
            auto sent = co_await link.ab->send(bytes);
            if (!sent) co_return;
            std::optional<net::Incoming> in = co_await link.ba->next();
            // Only the length is compared, not the content.
            whole = in && in->bytes.size() == bytes.size();
            link.io.stop();
        }, asio::detached);
        link.io.run_for(120s);
        link.io.restart();
        if (!whole) return state.SkipWithError("the stream did not arrive whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RelayedStream32MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
