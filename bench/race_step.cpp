// The race frame: eight players racing three laps of the fixture ring from the checked-in pad
// script (the golden race), on one core. Goals: `Race::step` at most 50 us a frame; the step and
// `state_hash` every frame at most 120 us; the hash alone at most 40 us for eight karts.
// Measured (Release, shared 16-core machine under load): BM_RaceStep 16.7 us a frame,
// BM_RaceStepAndHash 92 us a frame, BM_StateHash 58 us half way through the race.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "race/race.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/pad_script.hpp"

namespace {

const loader::level::Level& ring() { return support::race_ring_level(); }

// The golden race's pad script: the pursuit of the ring recorded once for eight karts.
const support::PadScript& script() { return support::golden_race_pads(); }

race::Race start() {
    std::vector<race::KartSetup> players(8);
    for (std::size_t i = 0; i < players.size(); ++i) players[i].character = static_cast<std::uint8_t>(i);
    race::RaceSettings settings;
    settings.online = true;
    settings.laps = 3;
    race::Race r = race::Race::make(ring(), instance::LevelInstances{}, players, settings);
    r.kart_collisions = true;
    return r;
}

// One iteration is the whole race; the counter reports the time per frame.
void race_frames(benchmark::State& state, bool hash) {
    const race::Race first = start();
    const auto& frames = script().frames;
    for (auto _ : state) {
        race::Race r = first;
        for (const auto& pads : frames) {
            benchmark::DoNotOptimize(r.step(ring(), pads));
            if (hash) benchmark::DoNotOptimize(race::state_hash(r));
        }
    }
    state.counters["per_frame"] = benchmark::Counter(static_cast<double>(frames.size()),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void BM_RaceStep(benchmark::State& state) { race_frames(state, false); }
void BM_RaceStepAndHash(benchmark::State& state) { race_frames(state, true); }

// The hash of the race half way through (karts spread over the ring, lap lists filled).
void BM_StateHash(benchmark::State& state) {
    race::Race r = start();
    const auto& frames = script().frames;
    for (std::size_t f = 0; f < frames.size() / 2; ++f) r.step(ring(), frames[f]);
    for (auto _ : state) benchmark::DoNotOptimize(race::state_hash(r));
}

BENCHMARK(BM_RaceStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RaceStepAndHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateHash)->Unit(benchmark::kMicrosecond);

}  // namespace
