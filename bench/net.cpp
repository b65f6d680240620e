// The network layer over loopback: one large stream between two endpoints, and a datagram's
// round trip through the reader tasks' Ping/Pong path.
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include "net/endpoint.hpp"
#include "net/protocols.hpp"

namespace {

using namespace std::chrono_literals;

// Times traffic between two endpoints that share one io_context, so sender and receiver take turns
// in the same event loop. Link binds both and opens the connection once, outside the timed loops.
// Each iteration then spawns one coroutine, runs the context until that coroutine stops it, and
// restarts it for the next. The outcome comes back through a local bool that stays false unless
// the coroutine gets to its end.
struct Link {
    asio::io_context io;
    std::shared_ptr<net::Endpoint> a, b;
    std::shared_ptr<net::Connection> ab, ba;

    Link() {
        net::Endpoint::Options o;
        o.alpns = {net::MESH_ALPN};
        a = *net::Endpoint::bind(io, o);
        b = *net::Endpoint::bind(io, o);
        // A failed connect leaves ab null, which the benchmarks test before they start timing.
        asio::co_spawn(io, [this]() -> asio::awaitable<void> {
            auto c = co_await a->connect(b->local(), b->id(), net::MESH_ALPN);
            if (c) ab = *c;
            ba = co_await b->accept();
            io.stop();
        }, asio::detached);
        io.run_for(5s);
        // A stopped context returns from its next run at once, so it has to be restarted before
        // reuse.
        io.restart();
    }
};

void BM_Stream32MiB(benchmark::State& state) {
    Link link;
    if (!link.ab || !link.ba) return state.SkipWithError("no connection");
    const std::vector<std::uint8_t> bytes(32u << 20, 0x5A);
    link.ba->set_loan(link.b->options().limits.max_stream);  // larger than the window: a transfer asked for
    for (auto _ : state) {
        bool whole = false;
        asio::co_spawn(link.io, [&]() -> asio::awaitable<void> {
            auto sent = co_await link.ab->send(bytes);
            // A failed send leaves without stopping the context; whole stays false and the
            // benchmark ends with an error.
            if (!sent) co_return;
            std::optional<net::Incoming> in = co_await link.ba->next();
            whole = in && in->bytes.size() == bytes.size();
            link.io.stop();
        }, asio::detached);
        link.io.run_for(60s);
        link.io.restart();
        if (!whole) return state.SkipWithError("the stream did not arrive whole");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Stream32MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DatagramRoundTrip(benchmark::State& state) {
    Link link;
    if (!link.ab || !link.ba) return state.SkipWithError("no connection");
    // Parentheses matter: this is nine bytes of value 1, where braces would give the two bytes 9
    // and 1.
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
        link.io.run_for(5s);
        link.io.restart();
        if (!back) return state.SkipWithError("lost on loopback");
    }
}
BENCHMARK(BM_DatagramRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
