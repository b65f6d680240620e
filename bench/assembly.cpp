// The assembled application:
// - the frame limiter's deadline error at fps_max 60 on the real clock (the sleep, then the spin
//   with the processor's pause hint), with 4 ms of work in each frame; aim at most 0.1 ms;
// - a race frame of the whole assembly with four karts (this player on the autopilot and three
//   retail bots in a lobby hosted alone) in a 1280 x 720 window on a virtual X display, drawn by
//   the software Vulkan driver at pixel scale 3; aim at least 30 frames a second, and the
//   multi-threaded executor no slower than the single-threaded one. Skipped without Xvfb or
//   without the synthetic disc's tools.
// Measured (Release, shared 16-core machine under load): the limiter's error over 600 frames mean
// 0.003 ms, 99th percentile 0.071 ms, worst 0.35 ms (a late wake-up of the sleep on the loaded
// machine); the four-kart race frame 14.9 to 19.6 ms, 51 to 67 frames a second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <SDL2/SDL.h>

#include "client/startup/assembly.hpp"
#include "client/common/command.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/drive/tick.hpp"
#include "client/startup/frame.hpp"
#include "engine/time/time.hpp"
#include "support/e2e.hpp"
#include "support/sdl_events.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void BM_LimiterDeadlineError(benchmark::State& state) {
    const auto clock = client::frame::system_clock();
    constexpr std::uint32_t fps = 60;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    std::vector<double> errors;
    for (auto _ : state) {
        client::frame::Limiter limiter;
        client::frame::limit(limiter, fps, *clock);
        for (int frame = 0; frame < 120; ++frame) {
            // A frame's work.
            const auto work_end = Clock::now() + std::chrono::milliseconds(4);
            while (Clock::now() < work_end) {
            }
            const Clock::time_point deadline = *limiter.base + period;
            client::frame::limit(limiter, fps, *clock);
            errors.push_back(std::chrono::duration<double, std::milli>(Clock::now() - deadline).count());
        }
    }
    std::sort(errors.begin(), errors.end());
    double sum = 0.0;
    for (double e : errors) sum += std::fabs(e);
    state.counters["mean_error_ms"] = sum / static_cast<double>(errors.size());
    state.counters["p99_error_ms"] = errors[errors.size() * 99 / 100];
    state.counters["max_error_ms"] = errors.back();
}
BENCHMARK(BM_LimiterDeadlineError)->Unit(benchmark::kMillisecond)->Iterations(5);

// Plays the console's commands one a frame, then times the frames of the running race.
struct Script {
    std::uint64_t frames = 0;
    std::size_t next_command = 0;
    std::optional<std::uint32_t> race_from;  // the app frame the race had four karts at
    std::vector<Clock::time_point> stamps;
    bool quit = false;
};
constexpr std::size_t TIMED_FRAMES = 300;
// From the race's start: the cup countdown (5 s) and the race's own start lights pass first.
constexpr std::uint32_t SETTLE_RACE_FRAMES = 300;

void script(engine::Ctx& ctx) {
    namespace c = client::command;
    Script& s = ctx.res_mut<Script>();
    ++s.frames;
    if (s.quit) return;
    const std::vector<c::Action> commands = {c::Bots{3, std::nullopt, c::BotKind::Retail}, c::Autopilot{c::SWITCH_ON},
                                             c::CreateLobby{}, c::StartRace{}};
    if (s.frames > 30 && s.frames % 10 == 0 && s.next_command < commands.size()) ctx.write(commands[s.next_command++]);
    const auto* session = ctx.try_res<client::drive::RaceSession>();
    const bool racing = session && session->rollback && session->rollback->race().karts.size() == 4 &&
                        session->rollback->frame() >= SETTLE_RACE_FRAMES;
    if (racing) s.stamps.push_back(Clock::now());
    if (s.stamps.size() > TIMED_FRAMES || s.frames > 20000) {
        s.quit = true;
        support::e2e::push_quit();
    }
}

void BM_RaceFrameFourKarts(benchmark::State& state) {
    std::optional<support::e2e::Display> display;
    try {
        display.emplace("1280x720x24");
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    setenv("DISPLAY", display->name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("VK_ICD_FILENAMES", support::e2e::lavapipe_icd().c_str(), 0);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("BRUMAK_LOG", "warn", 1);
    support::TempDir dir;
    setenv("ZKR_BIN", test_disc::shared_default().bin.c_str(), 1);
    client::set_data_dir_override(dir.path());
    for (auto _ : state) {
        // Start-up's steps as the program's own entry takes them.
        client::config::Config config = client::config::Config::load();
        client::assembly::Loads loads = client::assembly::start_up(config);
        loads.multi = state.range(0) != 0;
        config.vsync = false;
        config.fps_max = 0;
        config.pixel_scale = 3;

        engine::App app;
        client::assembly::assemble(app, std::move(config), std::move(loads));
        app.insert_resource(Script{});
        app.add_systems(engine::Schedule::Last, &script);
        (void)app.run();
        const Script& s = app.world().resource<Script>();
        if (s.stamps.size() < 2) {
            state.SkipWithError("the race with four karts did not run");
            break;
        }
        const double secs = std::chrono::duration<double>(s.stamps.back() - s.stamps.front()).count();
        const double per_frame = secs / static_cast<double>(s.stamps.size() - 1);
        state.SetIterationTime(per_frame);
        state.counters["frames_per_second"] = 1.0 / per_frame;
    }
    client::set_data_dir_override(std::nullopt);
    unsetenv("ZKR_BIN");
}
// Argument: the executor, single-threaded (0) or multi-threaded (1, as ZKR_EXECUTOR=multi gives).
BENCHMARK(BM_RaceFrameFourKarts)->ArgName("multi")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
