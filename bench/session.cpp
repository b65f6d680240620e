// The lobby's messages: encoding and decoding the datagrams sent every tick, and refusing the
// largest stream a peer may send.
#include <benchmark/benchmark.h>

#include "net/wire.hpp"

namespace {

using namespace net::wire;

constexpr net::Pad pad(std::uint32_t buttons) { return net::Pad{buttons} | 0x0080'8080'0000'0000ull; }

// Three pads and one bot acknowledgement: a link a few ticks behind.
Pads typical() { return Pads{4, 1'200, {pad(0x10), pad(0x10), pad(0x14)}, 1'199, 2, {1'201}}; }

// A full window whose buttons and sticks all differ.
Pads worst() {
    Pads p{4, 0xFFFF'FF00u, {}, 0xFFFF'FFF0u, -120, {1, 2, 3, 4, 5, 6, 7, 8}};
    for (std::uint32_t i = 0; i < Caps::pads; ++i)
        p.pads.push_back(net::Pad{i * 0x9E37'79B9u} | net::Pad{(i * 37) & 0xFF} << 32 | net::Pad{(i * 91) & 0xFF} << 40 |
                         net::Pad{(i * 53) & 0xFF} << 48);
    return p;
}

void encode_pads(benchmark::State& state, Pads p) {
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
