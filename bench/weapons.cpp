// The weapons phase and the whole race frame with eight karts, twelve projectiles, ten mines and a
// homing weapon on the synthetic 1,936-quad level (a 44 x 44 flat grid under a balanced BSP tree).
// Goals: the weapons phase at most 20 us a frame; the whole frame at most 60 us median (25 us
// ambitious). One iteration copies the race and runs 30 frames; the counter is per frame.
// Measured (Release, shared 16-core machine at a load average of 11 to 20, the programs before
// and after the work on the search run by turns): BM_WeaponsPhase 8.9 us a frame before, 7.2 us
// after (the race copy included); BM_RaceFrameWithWeapons median of twelve runs' medians 35.3 us
// before, 24.1 us after (best 30.0 and 22.2), and 243,541 instructions a frame before, 187,914
// after (callgrind, the frame step alone).
#include <benchmark/benchmark.h>

#include <vector>

#include "race/frame.hpp"
#include "race/race.hpp"
#include "support/armed_grid.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

constexpr int FRAMES = 30;

const loader::level::Level& big_level() {
    static const loader::level::Level built = [] {
        support::LevSpec s = support::grid_lev_spec(support::GridLevOptions{});
        for (std::size_t i = 0; i < s.starts.size(); ++i) {
            s.starts[i].first = {static_cast<std::int16_t>(-2800 + 800 * static_cast<int>(i)), 40, -6000};
            s.starts[i].second = {0, 0, 0};
        }
        return support::parse_lev(support::build_lev(s).bytes);
    }();
    return built;
}

race::Race armed() {
    std::vector<race::KartSetup> players(8);
    for (std::size_t i = 0; i < players.size(); ++i) players[i].character = static_cast<std::uint8_t>(i);
    race::Race r = race::Race::make(big_level(), instance::LevelInstances{}, players, race::RaceSettings{});
    weapon::Weapons& w = r.weapons;
    for (std::int32_t i = 0; i < 12; ++i) {
        weapon::Projectile p;
        p.id = w.next_id++;
        p.kind = i % 3 == 0 ? weapon::ProjectileKind::Missile : weapon::ProjectileKind::Bomb;
        p.pos = {-5000 + 800 * i, 48, -2000};
        p.vel = {0, 0, 80};
        p.parent = static_cast<std::uint64_t>(i % 8);
        p.target = static_cast<std::uint64_t>((i + 1) % 8);
        p.blind = 1000;  // flies straight through the measured frames
        w.projectiles.push_back(p);
    }
    support::add_mines_and_homing(w);
    return r;
}

void BM_WeaponsPhase(benchmark::State& state) {
    const race::Race first = armed();
    std::vector<vehicle::SoundQueue> events(8);
    const instance::DoorViews doors;
    for (auto _ : state) {
        race::Race r = first;
        for (int f = 0; f < FRAMES; ++f) race::weapons_step(r, big_level(), doors, events);
        benchmark::DoNotOptimize(r.weapon_tick);
    }
    state.counters["per_frame"] =
        benchmark::Counter(FRAMES, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WeaponsPhase)->Unit(benchmark::kMicrosecond);

void BM_RaceFrameWithWeapons(benchmark::State& state) {
    const race::Race first = armed();
    const std::vector<race::Pad> pads(8, vehicle::BUTTON_GAS | (std::uint64_t{128} << 32) | (std::uint64_t{128} << 40) |
                                             (std::uint64_t{128} << 48));
    for (auto _ : state) {
        race::Race r = first;
        for (int f = 0; f < FRAMES; ++f) benchmark::DoNotOptimize(r.step(big_level(), pads));
    }
    state.counters["per_frame"] =
        benchmark::Counter(FRAMES, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RaceFrameWithWeapons)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
