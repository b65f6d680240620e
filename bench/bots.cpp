// The bots' costs on the ring with three bot lanes: navigation per kart-frame (one cursor update
// and two projections), the re-search of a lost cursor on a 1,000-frame lane, one retail bot's
// drive step, one autopilot input, and a whole race frame of one autopilot player and seven
// retail bots. Goals: 0.5 us, 5 us, 2 us, 1 us and 30 us (12 us ambitious). Measured (Release,
// shared 16-core machine): 0.43 us, 3.6 us, 1.5 us (with the timer pauses), 0.89 us, 9.5 us.
#include <benchmark/benchmark.h>

#include <vector>

#include "race/bot/drive.hpp"
#include "race/bot/path.hpp"
#include "race/race.hpp"
#include "support/bot_lanes.hpp"
#include "support/lev_level.hpp"
#include "vehicle/bot.hpp"

namespace {

const loader::level::Level& ring() {
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes);
    return level;
}

race::Race start() {
    std::vector<race::KartSetup> players(1);
    players[0].autopilot = 1;
    race::RaceSettings settings;
    settings.online = true;
    race::RetailBots bots;
    for (std::uint8_t c : {15, 1, 2, 4, 5, 6, 7}) bots.characters.push_back({c, {}});
    settings.retail_bots = bots;
    race::Race r = race::Race::make(ring(), instance::LevelInstances{}, players, settings);
    r.kart_collisions = true;
    return r;
}

// A race some way into its first lap, every kart moving.
const race::Race& racing() {
    static const race::Race r = [] {
        race::Race x = start();
        const std::vector<race::Pad> pads(1, race::NEUTRAL_PAD);
        for (int i = 0; i < 300; ++i) x.step(ring(), pads);
        return x;
    }();
    return r;
}

void BM_Navigation(benchmark::State& state) {
    const auto& frames = ring().nav_paths[1].frames;
    const race::Race& r = racing();
    race::bot::NavCursor cursor{static_cast<std::uint16_t>(r.karts[0].nav.frame), 0};
    const math::Vec3 pos = r.karts[0].driver.pos_curr;
    for (auto _ : state) {
        race::bot::NavCursor c = cursor;
        benchmark::DoNotOptimize(race::bot::track_frame(c, frames, pos));
        benchmark::DoNotOptimize(race::bot::project_on_path(c.frame, frames, pos, 400));
        benchmark::DoNotOptimize(race::bot::project_on_path(c.frame, frames, pos, 1200));
    }
}
BENCHMARK(BM_Navigation);

void BM_ResearchLongLane(benchmark::State& state) {
    std::vector<loader::level::NavFrame> frames(1000);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frames[i].pos = {static_cast<std::int16_t>(static_cast<std::int32_t>(i) * 30 - 15000), 0, 0};
    }
    const math::Vec3 pos{12000 * 256, 0, 3000 * 256};  // 3000 units off: a whole-lane search
    for (auto _ : state) {
        race::bot::NavCursor c{100, 0};
        benchmark::DoNotOptimize(race::bot::track_frame(c, frames, pos));
    }
}
BENCHMARK(BM_ResearchLongLane);

void BM_BotDrive(benchmark::State& state) {
    race::Race base = racing();
    const vehicle::bot::BotContext ctx{32, base.countdown, base.records.frame, base.records.laps, 1};
    std::vector<vehicle::bot::RacerSnapshot> racers;
    for (const auto& k : base.karts) racers.push_back(vehicle::bot::snapshot(k.driver));
    for (auto _ : state) {
        state.PauseTiming();
        race::Race r = base;
        vehicle::Driver& d = r.karts[7].driver;
        vehicle::BotData data = *d.bot;
        d.bot.reset();
        std::vector<vehicle::Driver*> others;
        for (std::size_t j = 7; j-- > 1;) others.push_back(&r.karts[j].driver);
        vehicle::SoundQueue sounds;
        vehicle::bot::BotStep step{others, d, data, r.karts[7].collision, *r.bots, ring(), ctx, racers, sounds};
        state.ResumeTiming();
        vehicle::bot::drive(step);
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(BM_BotDrive);

void BM_AutopilotInput(benchmark::State& state) {
    const race::KartSim base = racing().karts[0];
    for (auto _ : state) {
        race::KartSim k = base;
        benchmark::DoNotOptimize(race::bot::autopilot_input(k, ring(), true));
    }
}
BENCHMARK(BM_AutopilotInput);

void BM_RaceFrameEightKarts(benchmark::State& state) {
    const race::Race base = racing();
    const std::vector<race::Pad> pads(1, race::NEUTRAL_PAD);
    race::Race r = base;
    int n = 0;
    for (auto _ : state) {
        if (++n == 400) {
            state.PauseTiming();
            r = base;
            n = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(r.step(ring(), pads));
    }
}
BENCHMARK(BM_RaceFrameEightKarts);

}  // namespace
