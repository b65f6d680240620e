// The assembled application:
// - the frame limiter's deadline error at fps_max 60 on the real clock (the sleep, then the spin
//   with the processor's pause hint), with 4 ms of work in each frame; aim at most 0.1 ms;
// - a race frame of the whole assembly with four karts (this player on the autopilot and three
//   retail bots in a lobby hosted alone) in a 1280 x 720 window on a virtual X display, drawn by
//   the software Vulkan driver at pixel scale 3; aim at least 30 frames a second, and the
//   multi-threaded executor no slower than the single-threaded one: the same run times blocks of
//   frames under each by turns and prints both, with the schedules' share of the frame and the
//   processor time. Skipped without Xvfb or without the synthetic disc's tools.
// Measured (Release, shared 16-core machine under load): the limiter's error over 600 frames mean
// 0.003 ms, 99th percentile 0.071 ms, worst 0.35 ms (a late wake-up of the sleep on the loaded
// machine); the four-kart race frame 14.9 to 19.6 ms, 51 to 67 frames a second. Both executors,
// eight runs at load average 15 to 43 (medians of the runs' medians): single 25.8 ms, multi 25.9 ms,
// multi over single 0.96 to 1.10 (median 1.00); the schedules 1.67 and 1.60 ms, their processor
// time on the main thread multi over single 0.98 to 1.01 (median 0.995). Eight control runs
// (BRUMAK_BENCH_CONTROL=1) interleaved with those: over 0.94 to 1.09 (median 1.02), the schedules'
// processor time 0.98 to 1.04 (median 1.02). The schedules are a fifteenth of the frame (the rest
// is drawing), and their cost lies in systems that take the whole world and so run alone (the UI
// layout about 0.25 ms a frame, transform propagation 0.13 ms, the bitmap texts' layout 0.08 ms,
// the exhaust smoke and the wheels 0.04 ms each; most of them ordered one after another by their
// constraints), or in the race tick (0.22 ms a step) with nothing of weight beside it in its
// schedule; the systems that could declare their access take 3 to 15 us each, less than a
// hand-off costs. So under either executor they all run on the main thread, and what differs
// between the two lies within the spread of the runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <SDL2/SDL.h>

#include "client/startup/assembly.hpp"
#include "client/common/command.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/drive/tick.hpp"
#include "client/common/lobby.hpp"
#include "client/scene/loading.hpp"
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

// Sets the race up as a player would, waiting for each step to come round (on a loaded machine the
// lobby and the loading take many frames), then times the frames of the running race: blocks of
// BLOCK frames under each executor by turns, so that both see the same race and the same load.
enum class Step { Setup, Lobby, Start, Racing };
struct Script {
    std::uint64_t frames = 0;
    Step step = Step::Setup;
    bool racing = false;
    std::optional<Clock::time_point> last;  // the end of the frame before
    double last_cpu_ms = 0.0;                // the process's processor time then
    double last_thread_cpu_ms = 0.0;         // and this thread's
    Clock::time_point schedules_end;         // when this script ran, at the end of Last
    double schedules_end_thread_cpu_ms = 0.0;
    std::uint64_t timed = 0;                 // race frames since timing began
    // Per executor, of each timed frame: the whole frame; the schedules (from the frame's start to
    // this script at the end of Last; the rest is the frame hooks, the drawing), and this thread's
    // processor time in them (what the load's preemptions do not lengthen); the processor time of
    // every thread of the process.
    struct Times {
        std::vector<double> frame_ms, schedules_ms, schedules_cpu_ms, cpu_ms;
    };
    Times single, multi;
    std::vector<double> block_ms;  // the frames of the current block
    bool quit = false;
};
constexpr std::uint64_t BLOCK = 10;
constexpr std::uint64_t TIMED_FRAMES = 48 * BLOCK;
// From the race's start: the cup countdown (5 s) and the race's own start lights pass first.
constexpr std::uint32_t SETTLE_RACE_FRAMES = 300;

double cpu_ms(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

void script(engine::Ctx& ctx) {
    namespace c = client::command;
    Script& s = ctx.res_mut<Script>();
    s.schedules_end = Clock::now();
    s.schedules_end_thread_cpu_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    ++s.frames;
    if (s.quit) return;
    if (s.timed >= TIMED_FRAMES || s.frames > 50000) {
        s.quit = true;
        support::e2e::push_quit();
        return;
    }
    if (ctx.try_res<client::loading::Loading>() != nullptr) return;
    const auto* lobby = ctx.try_res<client::lobby::Lobby>();
    switch (s.step) {
        case Step::Setup:
            if (s.frames < 30) return;
            ctx.write(c::Action{c::Bots{3, std::nullopt, c::BotKind::Retail}});
            ctx.write(c::Action{c::Autopilot{c::SWITCH_ON}});
            ctx.write(c::Action{c::CreateLobby{}});
            s.step = Step::Lobby;
            return;
        case Step::Lobby:
            if (lobby == nullptr || !lobby->host() || lobby->roster.empty()) return;
            s.step = Step::Start;
            return;
        case Step::Start:
            if (lobby == nullptr || !lobby->countdown.idle() || lobby->pending) return;
            ctx.write(c::Action{c::StartRace{}});
            s.step = Step::Racing;
            return;
        case Step::Racing: {
            const auto* session = ctx.try_res<client::drive::RaceSession>();
            s.racing = session && session->rollback && session->rollback->race().karts.size() == 4 &&
                       session->rollback->frame() >= SETTLE_RACE_FRAMES;
            return;
        }
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// The blocks go single, multi, multi, single, single, multi, ...: in plain turns the multi-threaded
// blocks would always come later, and a steady drift of the race's cost or of the machine's load
// would count against them.
bool multi_block(std::uint64_t block) { return (block + 1) / 2 % 2 == 1; }

// BRUMAK_BENCH_CONTROL=1 runs the blocks meant for the multi-threaded executor single-threaded
// too: how far the two kinds of block differ then is the noise the comparison has to beat.
bool control() {
    static const bool on = [] {
        const char* v = std::getenv("BRUMAK_BENCH_CONTROL");
        return v != nullptr && std::string_view(v) == "1";
    }();
    return on;
}

// After each whole frame: files the frame under the executor it ran with, and at a block's end
// hands the next block to its executor. A block's first frame is not counted: the multi-threaded
// executor measures its systems again when it takes over.
void time_frame(engine::App& app) {
    Script& s = app.world().resource_mut<Script>();
    const auto now = Clock::now();
    const double cpu = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    if (s.racing && s.last && s.timed < TIMED_FRAMES) {
        const bool multi = multi_block(s.timed / BLOCK);
        if (s.timed % BLOCK != 0) {
            const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
            Script::Times& t = multi ? s.multi : s.single;
            t.frame_ms.push_back(ms(now - *s.last));
            s.block_ms.push_back(ms(now - *s.last));
            t.schedules_ms.push_back(ms(s.schedules_end - *s.last));
            t.schedules_cpu_ms.push_back(s.schedules_end_thread_cpu_ms - s.last_thread_cpu_ms);
            t.cpu_ms.push_back(cpu - s.last_cpu_ms);
        }
        ++s.timed;
        if (s.timed % BLOCK == 0) {
            // How far the load moves one block from the next shows what a difference means.
            std::fprintf(stderr, "block %2llu %-6s median %6.2f ms\n", static_cast<unsigned long long>(s.timed / BLOCK - 1),
                         multi ? "multi" : "single", median(std::exchange(s.block_ms, {})));
            app.set_executor(multi_block(s.timed / BLOCK) && !control() ? engine::ExecutorKind::MultiThreaded
                                                                         : engine::ExecutorKind::SingleThreaded);
        }
    }
    s.last_cpu_ms = cpu_ms(CLOCK_PROCESS_CPUTIME_ID);
    s.last_thread_cpu_ms = cpu_ms(CLOCK_THREAD_CPUTIME_ID);
    s.last = Clock::now();
}

double mean(const std::vector<double>& v) {
    double sum = 0.0;
    for (double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
}

// The program starts once per process (the disc is located once), so one run times the same race
// under both executors in blocks of BLOCK frames.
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
        loads.multi = false;
        config.vsync = false;
        config.fps_max = 0;
        config.pixel_scale = 3;

        engine::App app;
        client::assembly::assemble(app, std::move(config), std::move(loads));
        app.insert_resource(Script{});
        app.add_systems(engine::Schedule::Last, &script);
        app.add_frame_hook(&time_frame);
        (void)app.run();
        const Script& s = app.world().resource<Script>();
        if (s.single.frame_ms.empty() || s.multi.frame_ms.empty()) {
            state.SkipWithError("the race with four karts did not run");
            break;
        }
        state.SetIterationTime(mean(s.single.frame_ms) / 1000.0);
        state.counters["single_ms"] = mean(s.single.frame_ms);
        state.counters["multi_ms"] = mean(s.multi.frame_ms);
        state.counters["single_median_ms"] = median(s.single.frame_ms);
        state.counters["multi_median_ms"] = median(s.multi.frame_ms);
        state.counters["multi_over_single"] = median(s.multi.frame_ms) / median(s.single.frame_ms);
        state.counters["single_schedules_ms"] = median(s.single.schedules_ms);
        state.counters["multi_schedules_ms"] = median(s.multi.schedules_ms);
        state.counters["single_schedules_cpu_ms"] = median(s.single.schedules_cpu_ms);
        state.counters["multi_schedules_cpu_ms"] = median(s.multi.schedules_cpu_ms);
        state.counters["single_cpu_ms"] = median(s.single.cpu_ms);
        state.counters["multi_cpu_ms"] = median(s.multi.cpu_ms);
    }
    client::set_data_dir_override(std::nullopt);
    unsetenv("ZKR_BIN");
}
BENCHMARK(BM_RaceFrameFourKarts)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
