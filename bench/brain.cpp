// Brain bots: one evaluation of the built-in 51-256-256-17 network, one whole bot step (tracking,
// observation, evaluation and pad) on the ring with three bot lanes, and loading the built-in brain.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "client/learned/brains.hpp"
#include "support/bot_lanes.hpp"
#include "support/lev_level.hpp"

namespace {

using namespace client::learned;

const loader::level::Level& ring() {
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes);
    return level;
}

void BM_Evaluate(benchmark::State& state) {
    Brains b;
    unsetenv("BRAIN_POLICY");
    if (!load_policy(b)) state.SkipWithError("no brain");
    std::array<float, 51> in{};
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = 0.01f * static_cast<float>(i);
    std::array<float, 17> out{};
    for (auto _ : state) {
        evaluate(*b.network, in, out, b.scratch);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Evaluate);

void BM_BotStep(benchmark::State& state) {
    std::vector<race::KartSetup> players(2);
    race::RaceSettings settings;
    settings.online = true;
    race::Race r = race::Race::make(ring(), instance::LevelInstances{}, players, settings);
    Brains b;
    unsetenv("BRAIN_POLICY");
    const std::uint32_t slots[] = {1};
    if (!setup_race(b, ring(), 0, r, slots, 160)) state.SkipWithError("no brain");
    std::vector<race::Pad> pads(2, race::NEUTRAL_PAD);
    // Past the start, so that the bot drives.
    for (int f = 0; f < 200; ++f) {
        const auto p = step_bots(b, StepWorld{ring(), r});
        pads[1] = p.at(0).second;
        r.step(ring(), pads);
    }
    for (auto _ : state) benchmark::DoNotOptimize(step_bots(b, StepWorld{ring(), r}));
}
BENCHMARK(BM_BotStep);

void BM_LoadBuiltin(benchmark::State& state) {
    unsetenv("BRAIN_POLICY");
    for (auto _ : state) {
        Brains b;
        benchmark::DoNotOptimize(load_policy(b));
    }
}
BENCHMARK(BM_LoadBuiltin)->Unit(benchmark::kMillisecond);

}  // namespace
