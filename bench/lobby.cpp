// The lobby's event handling on the main thread: one frame's batch during an eight-player race,
// and a 2 MB track received from the host (decoded, checked against the identity asked for and
// added to the catalogue; the file write is left out).
//
// The wire's share is measured end to end, not here: `tests/e2e/lobby_race.py 4 --proxy UDP_PROXY
// --clean` counts, at the proxy, the UDP bytes each headless player sends each other during the
// first race of the cup (countdown to finish, pads, acknowledgements, hashes and pings). Four
// players, 12 links, no loss: 5.71 to 5.92 KB/s per link each way, mean 5.80 KB/s (the aim is at
// most 8). With 10 % loss, 30 ± 20 ms delay, reordering and duplicates: 6.14 to 6.25 KB/s, the
// resent packets included.
#include <benchmark/benchmark.h>

#include <random>

#include "client/lobby/events.hpp"
#include "map/map.hpp"
#include "support/dram_builder.hpp"
#include "support/lev_builder.hpp"

namespace {

using net::NetEvent;

net::PeerId peer(std::uint8_t n) {
    net::PeerId::Bytes b{};
    b[0] = n;
    return net::PeerId::trusted(b);
}

client::lobby::Lobby racing_lobby() {
    client::lobby::Lobby l;
    NetEvent::RaceStart s;
    for (std::uint8_t i = 0; i < 8; ++i) {
        s.characters.push_back(i);
        s.members.push_back(peer(static_cast<std::uint8_t>(i + 1)));
    }
    s.track = 3;
    s.laps = 3;
    client::lobby::EventEnv env;
    env.has_map = [](std::uint32_t, std::uint64_t) { return true; };
    client::lobby::apply_events(l, {NetEvent{s}, NetEvent{NetEvent::Go{}}}, env);
    return l;
}

// What a frame brings at 60 frames a second in an eight-player race: about half a packet of
// pads from each of the seven others, their lag samples, some state hashes and a ping sample.
std::vector<NetEvent> race_batch(std::uint32_t tick) {
    std::vector<NetEvent> b;
    for (std::uint64_t slot = 1; slot < 8; ++slot) {
        b.push_back({NetEvent::Pads{std::vector<net::Pad>(2, 0x0080808000000001ull), slot, tick}});
        b.push_back({NetEvent::Lag{slot, 1.5f}});
    }
    for (std::uint64_t slot = 1; slot < 4; ++slot) b.push_back({NetEvent::Hash{slot, 0x1234 + slot, tick}});
    b.push_back({NetEvent::PeerSeen{{0, 40'000'000}, peer(2), net::PathKind::Direct}});
    return b;
}

void BM_HandleRaceBatch(benchmark::State& state) {
    client::lobby::Lobby l = racing_lobby();
    client::lobby::EventEnv env;
    env.has_map = [](std::uint32_t, std::uint64_t) { return true; };
    std::uint32_t tick = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = race_batch(tick);
        tick += 2;
        l.race->pads.clear();  // the drive tick takes them every step
        state.ResumeTiming();
        auto out = client::lobby::apply_events(l, std::move(batch), env);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_HandleRaceBatch);

void BM_ReceiveTwoMegabyteTrack(benchmark::State& state) {
    auto dram = loader::dram::Dram::parse(support::dram_file(support::build_lev(support::race_ring_lev_spec()).bytes, {0, 4}));
    auto level = loader::level::Level::parse(dram->payload);
    map::Map m;
    m.name = "Big";
    m.dram = std::move(*dram);
    m.level = std::move(*level);
    std::vector<std::uint8_t> pixels(1024 * 1024 * 2);
    std::mt19937 rng(7);
    for (auto& p : pixels) p = static_cast<std::uint8_t>(rng());
    m.vram_images.push_back({0, 0, 1024, 1024, pixels});
    const auto bytes = map::encode(m);
    const auto hash = map::hash(m);
    const NetEvent::Track track{map::custom_track_id(*hash), *hash, *bytes};
    state.counters["file_bytes"] = static_cast<double>(bytes->size());
    for (auto _ : state) {
        client::maps::TrackCatalogue cat;
        client::lobby::EventEnv env;
        env.catalogue = &cat;
        env.save_map = [](std::string_view, std::uint32_t, std::span<const std::uint8_t>) -> util::Result<std::filesystem::path> {
            return std::filesystem::path("big.zkrmap");
        };
        auto id = client::lobby::receive_track(track, env);
        if (!id) state.SkipWithError(id.error().c_str());
        benchmark::DoNotOptimize(id);
    }
}
BENCHMARK(BM_ReceiveTwoMegabyteTrack)->Unit(benchmark::kMillisecond);

}  // namespace
