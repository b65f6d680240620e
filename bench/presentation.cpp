// The race presentation after a stepped frame: one chase camera update on a level of realistic
// size, and one whole stage run (camera, ~1,000 rain drops, the view) behind eight karts.
#include <benchmark/benchmark.h>

#include <vector>

#include "camera/camera.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/present.hpp"
#include "race/race.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

const loader::level::Level& big_level() {
    static const loader::level::Level level = [] {
        support::LevSpec s = support::grid_lev_spec(support::GridLevOptions{});
        for (auto& q : s.quads) {
            q.flags |= 0x800;
            q.b57 = 250;  // 1,000 drops
            q.b58 = 250;
        }
        return support::parse_lev(support::build_lev(s).bytes);
    }();
    return level;
}

void BM_ChaseUpdate(benchmark::State& state) {
    const auto& level = big_level();
    vehicle::Driver kart;
    kart.pos_curr = {1000 * 256, 0, -3000 * 256};
    kart.speed_approx = 6000;
    camera::CameraState cam;
    std::int32_t step = 0;
    for (auto _ : state) {
        kart.pos_curr.z += 40 * 256;
        kart.angle = static_cast<std::int16_t>((step += 3) & 0xFFF);
        if (kart.pos_curr.z > 5000 * 256) kart.pos_curr.z = -5000 * 256;
        camera::chase_update(cam, kart, level);
        benchmark::DoNotOptimize(cam.pos);
    }
}
BENCHMARK(BM_ChaseUpdate);

void BM_PresentationStage(benchmark::State& state) {
    const auto& level = big_level();
    std::vector<race::KartSetup> players(8);
    race::RaceSettings settings;
    settings.online = true;
    race::Race r = race::Race::make(level, instance::LevelInstances{}, players, settings);
    std::vector<race::KartFrame> frames(8);
    client::drive::Drive drive;
    client::drive::present::StageFrame f;
    f.race = &r;
    f.karts = &frames;
    f.local = 0;
    f.frame = 400;
    client::drive::present::present_frame(drive, f, level);
    drive.weather.rain_amount = 1000;
    for (auto _ : state) {
        r.karts[0].driver.pos_curr.z += 40 * 256;
        if (r.karts[0].driver.pos_curr.z > 5000 * 256) r.karts[0].driver.pos_curr.z = -5000 * 256;
        client::drive::present::present_frame(drive, f, level);
        benchmark::DoNotOptimize(drive.weather.rain.data());
    }
    state.counters["drops"] = static_cast<double>(drive.weather.rain.size());
}
BENCHMARK(BM_PresentationStage);

}  // namespace
