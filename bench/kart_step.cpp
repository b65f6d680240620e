// One kart's whole race-frame step (physics frame, collision passes, ground probe, thrust,
// jumps, pose and animation) while it speeds up from a standing start and turns, on the drivable fixture
// level and on a synthetic flat level of 1,936 quads (a 44 x 44 grid under a balanced BSP tree).
// Goal: at most 10 us per kart-frame. Measured (RelWithDebInfo, shared 16-core build machine):
// BM_KartStepFixture 5.5 us, BM_KartStepBigLevel 4.6 us, the kart on the ground in every frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/step.hpp"

namespace {

const loader::level::Level& big_level() {
    static const loader::level::Level built =
        support::parse_lev(support::build_lev(support::grid_lev_spec(support::GridLevOptions{})).bytes);
    return built;
}

const loader::level::Level& fixture() {
    static const loader::level::Level built = support::parse_lev(support::drivable_lev());
    return built;
}

// A kart that holds the gas and steers right from a standing start: over its first 128 frames it
// speeds up and turns most of a circle within about 1,100 units of its start, on the ground all
// along (on the fixture, circling on across the ring of checkpoints would count as a shortcut).
void drive(benchmark::State& state, const loader::level::Level& level, math::SVec3 start) {
    vehicle::Driver driver = vehicle::Driver::make(0, 0);
    coll::Collision collision;
    vehicle::place_on_grid(driver, collision, level, start, {0, 0, 0});
    const vehicle::Driver first_driver = driver;
    const coll::Collision first_collision = collision;
    vehicle::KartInput input;
    input.held = vehicle::BUTTON_GAS;
    input.analog[0] = 255;
    vehicle::FrameContext ctx;
    vehicle::SoundQueue sounds;
    std::uint32_t rng = 0;
    std::int64_t frames = 0, grounded = 0;
    for (auto _ : state) {
        // Back to the start every 128 frames, so that the run measures the same stretch throughout.
        if ((frames & 127) == 127) {
            driver = first_driver;
            collision = first_collision;
        }
        sounds.clear();
        const vehicle::KartStepBytes bytes = vehicle::kart_step(driver, collision, level, ctx, input, 0, rng, sounds);
        benchmark::DoNotOptimize(bytes);
        ctx.frame = ctx.frame + 1;
        grounded += (driver.actions_flag_set & vehicle::ACTION_ON_GROUND) ? 1 : 0;
        ++frames;
    }
    state.counters["on_ground"] = benchmark::Counter(static_cast<double>(grounded) / static_cast<double>(std::max<std::int64_t>(frames, 1)));
}

void BM_KartStepFixture(benchmark::State& state) { drive(state, fixture(), {0, 64, 0}); }
BENCHMARK(BM_KartStepFixture);

void BM_KartStepBigLevel(benchmark::State& state) { drive(state, big_level(), {0, 64, 0}); }
BENCHMARK(BM_KartStepBigLevel);

}  // namespace
