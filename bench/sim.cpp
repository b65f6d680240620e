// The simulated network's speed: whole seeds of a four-peer lobby (joins, a race with pads and
// hashes, a member lost in a partition, a hand-over) per second, and the endpoint's datagrams per
// second over a link that loses a fifth of its packets.
#include <benchmark/benchmark.h>

#include "net/sim_lobby.hpp"

namespace {

void BM_SimFourPeerLobbySeed(benchmark::State& state) {
    std::uint64_t seed = 1;
    for (auto _ : state) {
        const auto o = net_test::sim::four_peer_lobby(seed++);
        if (!o.fault.empty()) std::fprintf(stderr, "seed %llu: %s\n", static_cast<unsigned long long>(seed - 1), o.fault.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimFourPeerLobbySeed)->Unit(benchmark::kMillisecond)->Iterations(40);

// Two endpoints on a link with 20 % loss and 30 ± 20 ms delay: one sends a pads-sized datagram
// every simulated millisecond; items are the datagrams that arrive.
void BM_SimDatagramsAtTwentyPercentLoss(benchmark::State& state) {
    netsim::Faults f;
    f.loss = 200;
    netsim::Network n(7, f);
    net::Endpoint::Options o = n.options();
    o.alpns = {net::MESH_ALPN};
    auto a = *net::Endpoint::bind(n.io(), o);
    o = n.options();
    o.alpns = {net::MESH_ALPN};
    auto b = *net::Endpoint::bind(n.io(), o);
    std::shared_ptr<net::Connection> ab, ba;
    std::uint64_t arrived = 0;
    auto dial = [&]() -> asio::awaitable<void> {
        auto c = co_await a->connect(b->local(), b->id(), net::MESH_ALPN);
        if (c) ab = *c;
    };
    auto take = [&]() -> asio::awaitable<void> {
        ba = co_await b->accept();
        if (!ba) co_return;
        while (std::optional<net::Incoming> in = co_await ba->next()) ++arrived;
    };
    asio::co_spawn(n.io(), dial(), asio::detached);
    asio::co_spawn(n.io(), take(), asio::detached);
    if (!n.run_until([&] { return ab && ba; }, std::chrono::milliseconds(30'000))) return state.SkipWithError("no connection");
    const std::vector<std::uint8_t> pads(96, 0x5A);
    const std::uint64_t before = arrived;
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i) {
            (void)ab->send_datagram(pads);
            n.run_for(std::chrono::milliseconds(1));
        }
    }
    n.run_for(std::chrono::milliseconds(500));
    state.SetItemsProcessed(static_cast<std::int64_t>(arrived - before));
    state.counters["lost"] = benchmark::Counter(static_cast<double>(n.dropped()));
    ab->close(0, "bye");
    n.run_for(std::chrono::milliseconds(100));
}
BENCHMARK(BM_SimDatagramsAtTwentyPercentLoss)->Unit(benchmark::kMillisecond);

}  // namespace
