// Start-up of the real program on the synthetic disc, under a virtual X display on the software
// Vulkan driver, timed from the process start to its "first frame presented" log line:
// - cold: an empty data folder, the image in ZKR_BIN (every prepared file and the 18 maps are
//   made); aim below 5 s;
// - warm: the same folder again without ZKR_BIN; aim below 1 s;
// and, in this process, a warm start's steps 2 to 7 (settings, the prepared-files and map checks,
// the catalogue scan, the first loads and the first race record); aim at most 100 ms.
// The program's path comes from BRUMAK_EXE (default: ./src/client/brumak beside the benchmark's
// build folder); without it or without Xvfb the process benchmarks are skipped.
// Measured (Release, shared 16-core machine under load, lavapipe): cold 837 ms, warm 705 ms (most
// of either is the window and the software Vulkan device coming up), warm steps 2-7 in process
// 13.0 ms. With the whole assembly (every plugin of the program): cold 502 ms, warm 196 ms, warm
// steps 2-7 in process 3.7 ms. Before and after the MANIFEST's hashes (RelWithDebInfo, load
// average 23 to 26 on 16 cores, medians of three runs): warm 350 ms and 405 ms (the spread of
// either, 297 to 517 ms, is the display and the software Vulkan device); warm steps 2-7 in
// process 17.4 ms and 15.1 ms real time, 8.4 to 10.8 ms and 9.6 to 10.5 ms of CPU, 16.4 ms with
// the raw image located. The check itself hashes the 37 files but the XA audio (0.9 MB of the
// synthetic disc) once a process, 7.4 ms, and takes 0.2 ms each time after.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/data/assets.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "client/startup/first_loads.hpp"
#include "client/data/maps.hpp"
#include "client/scene/race_setup.hpp"
#include "loader/nav_amend.hpp"
#include "map/builtin.hpp"
#include "support/e2e.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path program() {
    if (const char* p = std::getenv("BRUMAK_EXE")) return p;
    return fs::path(BRUMAK_BUILD_DIR) / "src/client/brumak";
}

// Runs the program until its first frame is presented; the seconds that took, or none when it
// ended (or 60 s went by) before. The program is stopped afterwards.
std::optional<double> time_to_first_frame(const support::e2e::Display& display, const fs::path& data_home,
                                          const std::optional<fs::path>& image) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view v(*e);
        for (const char* drop : {"DISPLAY=", "WAYLAND_DISPLAY=", "ZKR_BIN=", "XDG_DATA_HOME=", "BRUMAK_LOG=", "VK_ICD_FILENAMES="})
            if (v.starts_with(drop)) goto skip;
        env.emplace_back(v);
    skip:;
    }
    env.push_back("DISPLAY=" + display.name());
    env.push_back("XDG_DATA_HOME=" + data_home.string());
    env.push_back("BRUMAK_LOG=warn,engine::render=debug");
    env.push_back("VK_ICD_FILENAMES=" + support::e2e::lavapipe_icd());
    env.push_back("SDL_AUDIODRIVER=dummy");
    if (image) env.push_back("ZKR_BIN=" + image->string());
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program().string();
    std::vector<char*> argv = {path.data(), nullptr};

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    const auto start = Clock::now();
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return std::nullopt;
    }
    std::optional<double> seconds;
    std::string seen;
    char buf[4096];
    while (Clock::now() - start < std::chrono::seconds(60)) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find("first frame presented") != std::string::npos) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(fds[0]);
    return seconds;
}

struct Fixture {
    std::optional<support::e2e::Display> display;
    bool runnable = false;
    Fixture() {
        if (!fs::exists(program())) return;
        try {
            display.emplace();
            runnable = true;
        } catch (const std::exception&) {
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ColdStart(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.runnable) return state.SkipWithError("no program or no Xvfb");
    const fs::path bin = test_disc::shared_default().bin;
    for (auto _ : state) {
        support::TempDir home;
        const auto s = time_to_first_frame(*f.display, home.path(), bin);
        if (!s) return state.SkipWithError("no first frame");
        state.SetIterationTime(*s);
    }
}
BENCHMARK(BM_ColdStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_WarmStart(benchmark::State& state) {
    Fixture& f = fixture();
    if (!f.runnable) return state.SkipWithError("no program or no Xvfb");
    support::TempDir home;
    if (!time_to_first_frame(*f.display, home.path(), test_disc::shared_default().bin)) return state.SkipWithError("no first start");
    for (auto _ : state) {
        const auto s = time_to_first_frame(*f.display, home.path(), std::nullopt);
        if (!s) return state.SkipWithError("no first frame");
        state.SetIterationTime(*s);
    }
}
BENCHMARK(BM_WarmStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Steps 2 to 7 of a warm start, in this process, over a prepared data folder: without an image
// (argument 0), and with the raw image located (1), as with "iso" set, when the MANIFEST check
// also compares the image's size and its archive's header with what it recorded.
void BM_WarmStepsInProcess(benchmark::State& state) {
    support::TempDir home;
    client::set_data_dir_override(home.path());
    const loader::prepared::DiscFiles with_image{client::disc::prepared_dir(), test_disc::shared_default().bin};
    std::ostringstream quiet;
    client::disc::prepare(with_image, quiet);
    client::maps::make_builtin_maps(with_image, quiet);
    const loader::prepared::DiscFiles files{client::disc::prepared_dir(),
                                            state.range(0) ? with_image.image : std::nullopt};
    for (auto _ : state) {
        map::builtin::forget_decoded();
        client::config::Config config = client::config::Config::load();
        std::ostringstream err;
        client::disc::prepare(files, err);
        client::maps::make_builtin_maps(files, err);
        client::maps::TrackCatalogue cat;
        cat.scan(client::disc::prepared_dir() / "maps", client::maps::custom_tracks_dir(), err);
        if (!err.str().empty()) return state.SkipWithError(err.str().c_str());
        client::assets::LoadedTrack track = client::assets::load_level(0, cat, files, loader::nav_amend::builtin());
        const std::uint32_t racer = client::first_loads::configured_racer(config);
        client::assets::RacerPack pack = client::assets::load_racer(racer, files);
        client::first_loads::PackLoads loads = client::first_loads::load_startup_pack(files);
        benchmark::DoNotOptimize(client::scene::new_race(track.level, pack.model, racer));
        benchmark::DoNotOptimize(loads);
    }
    client::set_data_dir_override(std::nullopt);
}
BENCHMARK(BM_WarmStepsInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
