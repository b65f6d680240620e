// Rollback costs with eight karts on the drivable fixture level: a whole-race copy, and the
// re-simulation after a remote pad at the oldest unconfirmed frame turns out different, with 120
// snapshots held (the session's limit) and with 61 (the drive tick's wait). Goal: each
// re-simulation at most 3.3 ms, a tenth of the 33.3 ms step.
// Measured (Release, shared 16-core machine): 120 frames 2.4 ms, 61 frames 1.2 ms, a race copy
// 1.2 us, a predicted frame (copy and step of eight karts) 22 us; 120 snapshots hold about 2.7 MB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "race/race.hpp"
#include "race/rollback.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using race::Pad;
using race::Race;
using Session = race::rollback::Rollback<Race>;

constexpr std::size_t KARTS = 8;

const loader::level::Level& ring() {
    static const loader::level::Level level = support::parse_lev(support::drivable_lev());
    return level;
}

Pad pad_of(std::size_t slot, std::uint32_t f) {
    const std::uint32_t phase = (f + static_cast<std::uint32_t>(slot) * 7) % 40;
    return race::make_pad(race::PAD_GAS, phase < 20 ? 90 : 170);
}

// A session of eight players, 200 frames into the race (the countdown is over), whose player 7
// has sent nothing for the last `held` frames.
Session session_with(std::uint32_t held) {
    std::vector<race::KartSetup> setups(KARTS);
    for (std::size_t i = 0; i < KARTS; ++i) setups[i].character = static_cast<std::uint8_t>(i);
    race::RaceSettings settings;
    settings.online = true;
    Session s = Session::make(ring(), instance::LevelInstances{}, setups, settings, 0, false);
    const std::uint32_t frames = 200 + held;
    for (std::uint32_t f = 0; f < frames; ++f) {
        for (std::size_t p = 0; p < KARTS; ++p)
            if (p != KARTS - 1 || f < 200) (void)s.add_pad(p, f, pad_of(p, f));
        s.advance(ring());
    }
    return s;
}

void resimulate(benchmark::State& state, std::uint32_t held) {
    const Session start = session_with(held);
    for (auto _ : state) {
        state.PauseTiming();
        Session s = start;
        (void)s.add_pad(KARTS - 1, 200, race::make_pad(race::PAD_BRAKE));
        state.ResumeTiming();
        benchmark::DoNotOptimize(s.resimulate(ring()));
    }
    state.counters["frames"] = held;
}

void BM_Resimulate120(benchmark::State& state) { resimulate(state, 120); }
void BM_Resimulate61(benchmark::State& state) { resimulate(state, 61); }
BENCHMARK(BM_Resimulate120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Resimulate61)->Unit(benchmark::kMillisecond);

void BM_RaceClone(benchmark::State& state) {
    const Session s = session_with(0);
    const Race& race = s.race();
    for (auto _ : state) {
        Race copy = race;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_RaceClone)->Unit(benchmark::kMicrosecond);

// One frame stepped as a prediction: a snapshot copy and the step.
void BM_PredictedFrame(benchmark::State& state) {
    const Session start = session_with(0);
    Session s = start;
    for (auto _ : state) {
        if (s.snapshots().size() >= race::rollback::SNAPSHOT_CAP) {
            state.PauseTiming();
            s = start;
            state.ResumeTiming();
        }
        const std::uint32_t f = s.frame();
        (void)s.add_pad(0, f, pad_of(0, f));
        benchmark::DoNotOptimize(s.advance(ring()));
    }
}
BENCHMARK(BM_PredictedFrame)->Unit(benchmark::kMicrosecond);

// The heap a race copy holds beyond its own size, summed over 120 snapshots, as a counter.
void BM_SnapshotMemory(benchmark::State& state) {
    const Session s = session_with(120);
    for (auto _ : state) benchmark::DoNotOptimize(s.snapshots().size());
    const Race& r = s.race();
    std::size_t bytes = sizeof(Race) + r.karts.size() * sizeof(race::KartSim);
    state.counters["bytes_per_snapshot"] = static_cast<double>(bytes);
    state.counters["bytes_120"] = static_cast<double>(bytes * s.snapshots().size());
}
BENCHMARK(BM_SnapshotMemory);

}  // namespace
