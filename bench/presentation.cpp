// The race presentation after a stepped frame: one chase camera update on a level of realistic
// size, one whole stage run (camera, ~1,000 rain drops, the view) behind eight karts, and the same
// with the confetti on, the karts' particles and their eight motion records.
#include <benchmark/benchmark.h>

#include <vector>

#include "camera/camera.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/particles.hpp"
#include "client/drive/present.hpp"
#include "client/kart/upkeep.hpp"
#include "race/race.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

// Times the work that follows a race step at three widths: the chase camera alone, a whole
// present_frame, and that frame together with kart particles and motion records. The race itself
// is not stepped; the loops push driver positions along z by hand and wrap them, so the camera has
// a moving target. Each stage benchmark keeps one Drive for all its frames, and its rain and
// confetti carry over, so what runs before the loop decides the load that is measured.
const loader::level::Level& big_level() {
    // Built on the first call and kept until the program ends, so the benchmarks share one level
    // and may hold references to it.
    static const loader::level::Level level = [] {
        support::LevSpec s = support::grid_lev_spec(support::GridLevOptions{});
        for (auto& q : s.quads) {
            // Or-ed in, so the flags the grid already gave the quad survive.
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
        // The mask keeps the angle within 0 to 4095, which fits 16 bits: step 4095 is followed by
        // 4098, which becomes 2.
        kart.angle = static_cast<std::int16_t>((step += 3) & 0xFFF);
        // From -3000, 200 steps of 40 land exactly on 5000, which still passes; the 201st gives
        // 5040 and jumps to -5000.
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
    // The frame holds pointers to the race and the kart frames, so moving a kart in r below needs
    // no update of f.
    f.race = &r;
    f.karts = &frames;
    f.local = 0;
    f.frame = 400;
    client::drive::present::present_frame(drive, f, level);
    // Written after the first frame, so nothing that frame does to the weather can replace it.
    drive.weather.rain_amount = 1000;
    for (auto _ : state) {
        r.karts[0].driver.pos_curr.z += 40 * 256;
        if (r.karts[0].driver.pos_curr.z > 5000 * 256) r.karts[0].driver.pos_curr.z = -5000 * 256;
        client::drive::present::present_frame(drive, f, level);
        benchmark::DoNotOptimize(drive.weather.rain.data());
    }
    // Shows how many drops were really alive at the end, so a run with too little rain can be told
    // apart from a fast one.
    state.counters["drops"] = static_cast<double>(drive.weather.rain.size());
}
BENCHMARK(BM_PresentationStage);

void BM_PresentationStageWithKarts(benchmark::State& state) {
    const auto& level = big_level();
    std::vector<race::KartSetup> players(8);
    race::RaceSettings settings;
    settings.online = true;
    race::Race r = race::Race::make(level, instance::LevelInstances{}, players, settings);
    std::vector<race::KartFrame> frames(8);
    client::drive::Drive drive;
    client::drive::Particles particles;
    client::drive::present::StageFrame f;
    f.race = &r;
    f.karts = &frames;
    f.local = 0;
    f.frame = 400;
    f.confetti = render::confetti::ConfettiMode::On;
    std::vector<client::kart::KartMotion> motions(8);
    std::vector<client::kart::KartSlot> slots(8);
    std::vector<client::kart::MotionEntry> entries;
    for (std::uint64_t i = 0; i < 8; ++i) {
        slots[i].value = i;
        motions[i] = client::kart::KartMotion::from_kart(r.karts[i]);
        // Entries point into motions and slots, which were given their full size above; growing
        // either vector afterwards would leave these pointers dangling.
        entries.push_back({&motions[i], &slots[i], i == 0});
    }
    const client::kart::Smoothing smoothing;
    for (int i = 0; i < 300; ++i) client::drive::present::present_frame(drive, f, level);  // confetti fills up
    drive.weather.rain_amount = 1000;
    // Only this counter advances, and it feeds the particles; f.frame stays at 400 throughout.
    std::uint32_t frame = 400;
    for (auto _ : state) {
        // All eight karts move here, not just the local one, so each motion record has a new
        // position to follow.
        for (auto& k : r.karts) {
            k.driver.pos_curr.z += 40 * 256;
            if (k.driver.pos_curr.z > 5000 * 256) k.driver.pos_curr.z = -5000 * 256;
        }
        client::drive::kart_particles(particles, frames, r, frame++);
        client::drive::present::present_frame(drive, f, level);
        client::kart::update_motions(entries, r, 0, smoothing, {});
        benchmark::DoNotOptimize(drive.weather.rain.data());
        benchmark::DoNotOptimize(motions.data());
    }
    state.counters["drops"] = static_cast<double>(drive.weather.rain.size());
    state.counters["confetti"] = static_cast<double>(drive.weather.confetti.current.size());
}
BENCHMARK(BM_PresentationStageWithKarts);

}  // namespace
