// The lobby's messages: encoding and decoding the datagrams sent every tick, and refusing the
// largest stream a peer may send.
#include <benchmark/benchmark.h>

#include "net/wire.hpp"

namespace {

using namespace net::wire;

// Sets the three bytes above the 32 button bits to 0x80 each: pad(0x10) is 0x0080'8080'0000'0010.
// worst() varies those same three bytes.
constexpr net::Pad pad(std::uint32_t buttons) { return net::Pad{buttons} | 0x0080'8080'0000'0000ull; }

// Three pads and one bot acknowledgement: a link a few ticks behind.
Pads typical() { return Pads{4, 1'200, {pad(0x10), pad(0x10), pad(0x14)}, 1'199, 2, {1'201}}; }

// A full window whose buttons and sticks all differ.
Pads worst() {
    Pads p{4, 0xFFFF'FF00u, {}, 0xFFFF'FFF0u, -120, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The product wraps at 32 bits, so it stays clear of the three bytes above it. The multipliers
    // of those bytes are odd, so none of them repeats within 256 pads. For i = 1 the pad is
    // 0x0035'5B25'9E37'79B9, for i = 2 it is 0x006A'B64A'3C6E'F372.
    for (std::uint32_t i = 0; i < Caps::pads; ++i)
        p.pads.push_back(net::Pad{i * 0x9E37'79B9u} | net::Pad{(i * 37) & 0xFF} << 32 | net::Pad{(i * 91) & 0xFF} << 40 |
                         net::Pad{(i * 53) & 0xFF} << 48);
    return p;
}

void encode_pads(benchmark::State& state, Pads p) {
    // The message is built once, outside the loop, so the time is that of encode() and its output
    // buffer alone.
    const SessionMessage m = std::move(p);
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto out = encode(m);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetItemsProcessed(state.iterations());
}

void decode_pads(benchmark::State& state, Pads p) {
    const auto bytes = encode(SessionMessage{std::move(p)});
    for (auto _ : state) {
        auto m = decode(bytes);
        benchmark::DoNotOptimize(m);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_EncodeTypicalPads(benchmark::State& s) { encode_pads(s, typical()); }
void BM_DecodeTypicalPads(benchmark::State& s) { decode_pads(s, typical()); }
void BM_EncodeWorstPads(benchmark::State& s) { encode_pads(s, worst()); }
void BM_DecodeWorstPads(benchmark::State& s) { decode_pads(s, worst()); }

// A Track of the largest size with one stray byte behind it: the whole map file is read before
// the buffer is refused.
void BM_RefuseLargestStream(benchmark::State& state) {
    Track t{1, 2, std::vector<std::uint8_t>(Caps::track)};
    // Steps through all 256 byte values before repeating: 0, 131, 6, 137 and so on.
    for (std::size_t i = 0; i < t.bytes.size(); ++i) t.bytes[i] = static_cast<std::uint8_t>(i * 131);
    auto bytes = encode(t);
    bytes.push_back(0);
    for (auto _ : state) {
        auto m = decode(bytes);
        if (m) state.SkipWithError("the stray byte was taken");
        benchmark::DoNotOptimize(m);
    }
    state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
}

BENCHMARK(BM_EncodeTypicalPads);
BENCHMARK(BM_DecodeTypicalPads);
BENCHMARK(BM_EncodeWorstPads);
BENCHMARK(BM_DecodeWorstPads);
BENCHMARK(BM_RefuseLargestStream)->Unit(benchmark::kMillisecond);

}  // namespace

// ---- pads between peers on loopback ------------------------------------------------------------

#include <map>

#include "net/protocols.hpp"
#include "net/session/run.hpp"

namespace {

// The benchmark's ends of one session's queues: commands go in, events come out, and resetting
// stop asks the session to end. start_peer hands the opposite ends to the session.
struct BenchPeer {
    std::shared_ptr<net::Endpoint> ep;
    net::QueueSender<net::NetCommand> commands;
    net::QueueReceiver<net::NetEvent> events;
    net::StopSender stop;
};

using Book = std::map<net::PeerId, asio::ip::udp::endpoint>;

BenchPeer start_peer(asio::io_context& io, std::shared_ptr<Book> book, std::optional<net::PeerId> join) {
    net::Endpoint::Options o;
    o.alpns = {net::LOBBY_ALPN, net::MESH_ALPN};
    // Peers find each other through the shared book instead of a discovery service. The lambda
    // holds the book by shared_ptr, because the endpoint keeps using it after start_peer returns.
    // An endpoint can be entered only after bind, when its id and port are known.
    o.lookup = [book](net::PeerId id) -> asio::awaitable<util::Result<asio::ip::udp::endpoint>> {
        const auto it = book->find(id);
        if (it == book->end()) co_return util::fail("unknown");
        co_return it->second;
    };
    BenchPeer p;
    p.ep = *net::Endpoint::bind(io, o);
    (*book)[p.ep->id()] = p.ep->local();
    auto [ctx, crx] = net::make_queue<net::NetCommand>();
    auto [etx, erx] = net::make_queue<net::NetEvent>();
    auto [stx, srx] = net::make_stop();
    p.commands = std::move(ctx);
    p.events = std::move(erx);
    p.stop = std::move(stx);
    net::session::SessionArgs args;
    // Without join the target stays unset, as for the first peer, whose id the others are then
    // given.
    if (join) args.role.target = net::PeerAddr{*join, std::nullopt};
    args.events = std::move(etx);
    args.commands = std::move(crx);
    args.stop = std::move(srx);
    args.nickname = "bench";
    args.endpoint = p.ep;
    // The handler owns a reference to the endpoint and closes it however the session ends, by
    // error or by result.
    asio::co_spawn(io, net::session::run(std::move(args)), [ep = p.ep](std::exception_ptr, util::Result<void>) { ep->close(); });
    return p;
}

template <class T>
bool wait_for(asio::io_context& io, BenchPeer& p, std::chrono::seconds limit = std::chrono::seconds(10)) {
    // Runs the loop in 2 ms slices and empties the queue up to the first T. Events of other types
    // before it are discarded and later ones stay queued, so waits have to follow the order in
    // which the events come. Running io drives every peer, so the others' events pile up meanwhile
    // and their own waits can find them at once.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        io.run_for(std::chrono::milliseconds(2));
        while (auto e = p.events.try_take())
            if (std::holds_alternative<T>(e->v)) return true;
    }
    return false;
}

// Bytes each peer sends per second and per other peer while all of them race and send a pad a
// tick at 30 ticks a second: pads, acknowledgements, bot pads, pings and QUIC's own packets.
void BM_PadLinkBytes(benchmark::State& state) {
    const auto peers = static_cast<std::size_t>(state.range(0));
    double per_link = 0;
    for (auto _ : state) {
        asio::io_context io;
        auto book = std::make_shared<Book>();
        std::vector<BenchPeer> p;
        p.push_back(start_peer(io, book, std::nullopt));
        // Peers join one at a time, each seeing a roster before the next one starts.
        for (std::size_t i = 1; i < peers; ++i) {
            p.push_back(start_peer(io, book, p[0].ep->id()));
            if (!wait_for<net::NetEvent::Roster>(io, p.back())) return state.SkipWithError("no roster");
        }
        io.run_for(std::chrono::milliseconds(200));
        p[0].commands.send({net::NetCommand::SetTrack{}});
        for (auto& x : p) {
            if (!wait_for<net::NetEvent::RaceStart>(io, x)) return state.SkipWithError("no race start");
            x.commands.send({net::NetCommand::Loaded{}});
        }
        // A separate loop, so that every peer has sent Loaded before any Go is awaited.
        for (auto& x : p)
            if (!wait_for<net::NetEvent::Go>(io, x)) return state.SkipWithError("no go");
        // Counted from here so that the traffic of joining and loading stays out of the figure.
        std::vector<std::uint64_t> before;
        for (auto& x : p) before.push_back(x.ep->bytes_sent());
        constexpr int TICKS = 90;  // three seconds
        const auto t0 = std::chrono::steady_clock::now();
        for (int t = 0; t < TICKS; ++t) {
            // The low bits change every ten ticks, giving the values 0 to 8 over the 90 ticks.
            for (std::size_t i = 0; i < p.size(); ++i) p[i].commands.send({net::NetCommand::Pad{0x0080'8080'0000'0000ull | (t / 10)}});
            // Deadlines are reckoned from t0, not from the previous tick, so a late tick does not
            // push back those after it.
            io.run_until(t0 + std::chrono::microseconds(33'333) * (t + 1));
            for (auto& x : p) (void)x.events.take_all();
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double sum = 0;
        for (std::size_t i = 0; i < p.size(); ++i) sum += static_cast<double>(p[i].ep->bytes_sent() - before[i]);
        // Each of n peers sends to n - 1 others: 2 links for two peers, 12 for four. With four
        // peers, 36,000 bytes in three seconds would give 1,000.
        per_link = sum / secs / static_cast<double>(p.size() * (p.size() - 1));
        // The sessions need the loop to notice the stop and close their endpoints, hence the last
        // 100 ms before io goes.
        for (auto& x : p) x.stop.reset();
        io.run_for(std::chrono::milliseconds(100));
    }
    state.counters["bytes_per_s_per_link_each_way"] = per_link;
}

BENCHMARK(BM_PadLinkBytes)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
