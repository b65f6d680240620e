// The simulated network's speed: whole seeds of a four-peer lobby (joins, a race with pads and
// hashes, a member lost in a partition, a hand-over) per second, the endpoint's datagrams per
// second over a link that loses a fifth of its packets, and the host's loop with members whose
// outboxes are full, and the closes of an endpoint that holds thousands of connections.
#include <benchmark/benchmark.h>

#include "net/session/run.hpp"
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

// One pass of the host's loop that changes the bots and so puts a roster in every member's outbox,
// with 0, 10 or 100 members that grant the host no stream: each outbox holds the roster it cannot
// send, the latest waiting behind it and 900 lines of chat (about 200 KiB of its 256 KiB). The
// send deadline is lifted, so that nobody is closed as too slow while it runs.
void BM_HostPassWithFullOutboxes(benchmark::State& state) {
    using namespace net_test::sim;
    using namespace std::chrono_literals;
    netsim::Network n(3, netsim::Faults{0, 30ms, 0ms, 0, 0});
    auto book = std::make_shared<Book>();
    net::Timing timing;
    timing.send_deadline = 3'600'000ms;
    timing.hello = 3'600'000ms;
    auto host = start_on(n, book, "Host", std::nullopt, false, timing);
    if (!wait_for<NetEvent::Address>(n, *host)) return state.SkipWithError("the host has no address");
    std::vector<std::shared_ptr<Raw>> members;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        members.push_back(raw_member(n, *host, fmt::format("m{}", i), true, false, 0));
        if (!members.back()->lobby) return state.SkipWithError("a member could not dial the host");
    }
    const bool listed = n.run_until([&] {
        while (auto r = take<NetEvent::Roster>(*host))
            if (r->players.size() == members.size() + 1) return true;
        return members.empty();
    }, 60'000ms);
    if (!listed) return state.SkipWithError("the members were not listed");
    for (int i = 0; i < 900; ++i) host->send(NetCommand::Say{std::string(190, 'x')});
    n.run_for(100ms);
    gather(*host);
    host->seen.clear();
    const std::uint64_t held = net::session::outbox_tally().now;
    std::uint32_t bots = 0;
    for (auto _ : state) {
        host->send(NetCommand::SetBots{++bots & 0xFF});
        if (!n.run_until([&] { return take<NetEvent::Roster>(*host).has_value(); }, 1'000ms)) return state.SkipWithError("no roster");
    }
    state.counters["held_bytes"] = static_cast<double>(held);
    state.counters["members"] = static_cast<double>(members.size());
    host->stop.reset();
    n.run_until([&] { return host->ended(); }, 60'000ms);
    for (auto& m : members) m->ep->close();
    n.run_for(1'000ms);
}
BENCHMARK(BM_HostPassWithFullOutboxes)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

// An endpoint that holds N connections (each of its own dialer, as a flood of fresh keys makes
// them) closes them all: items are the closes. Each close looks up its own connection ids, where it
// walked every connection's, so a close costs about the same whatever N is.
void BM_SimCloseManyConnections(benchmark::State& state) {
    using namespace std::chrono_literals;
    const auto count = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        netsim::Network n(5, netsim::Faults{0, 5ms, 0ms, 0, 0});
        net::Endpoint::Options o = n.options();
        o.alpns = {net::LOBBY_ALPN};
        o.limits.max_handshakes = count;
        auto host = *net::Endpoint::bind(n.io(), o);
        net::Endpoint::Options d = n.options();
        auto dialer = *net::Endpoint::bind(n.io(), d);
        std::vector<std::shared_ptr<net::Connection>> held;
        auto take = [&]() -> asio::awaitable<void> {
            while (auto c = co_await host->accept()) held.push_back(c);
        };
        asio::co_spawn(n.io(), take(), asio::detached);
        for (std::size_t i = 0; i < count; ++i)
            asio::co_spawn(n.io(), [](std::shared_ptr<net::Endpoint> from, std::shared_ptr<net::Endpoint> to) -> asio::awaitable<void> {
                (void)co_await from->connect(to->local(), to->id(), net::LOBBY_ALPN);
            }(dialer, host), asio::detached);
        if (!n.run_until([&] { return held.size() == count; }, 120'000ms)) return state.SkipWithError("not every connection stood");
        state.ResumeTiming();
        for (auto& c : held) c->close(0, "bye");
        state.PauseTiming();
        held.clear();
        dialer->close();
        host->close();
        n.run_for(100ms);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SimCloseManyConnections)->Arg(500)->Arg(4'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
