// The first start on a disc of a player's image's size and shape: the prepared files, then the 18
// tracks' maps, made into an empty data folder in this process, from the CHD and from the raw
// image, beside the time chdman takes to extract the same CHD (`chdman extractcd`, one thread
// reading the whole image). Aims: from the CHD no slower than chdman, from the raw image at most 10 s.
// The disc is not made here (it takes minutes and 2 GB): make it with
//   build/release/tools/make_test_disc --full DIR
// and run with BRUMAK_FULL_DISC=DIR; without it every benchmark is skipped.
// Measured (RelWithDebInfo, shared 16-core machine at load average 25 to 31, 707 MB image, 428 MB
// CHD, the page cache dropped before each run): chdman extractcd 32.3 s; from the CHD 5.1 s
// (preparation 3.3 s on 8 workers; maps 1.8 s); from the raw image 2.2 s (preparation 0.4 s, maps
// 1.7 s). An earlier run at load 52 to 57 took 198 s, 46.3 s and 10.9 s: the figures follow the
// load more than the code. The maps' 18 workers hold the process's peak, 1.65 GB: each compresses
// with zstd at level 19, which the map files' format fixes, and most of their time is that.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "client/data/maps.hpp"
#include "map/builtin.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::optional<fs::path> disc_dir() {
    const char* d = std::getenv("BRUMAK_FULL_DISC");
    if (d == nullptr || !fs::exists(fs::path(d) / "disc.chd") || !fs::exists(fs::path(d) / "disc.bin")) return std::nullopt;
    return fs::path(d);
}

// The process's peak resident memory so far, in MB.
double peak_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

constexpr const char* NO_DISC = "set BRUMAK_FULL_DISC to a folder made by make_test_disc --full";

void BM_ChdmanExtract(benchmark::State& state) {
    const auto dir = disc_dir();
    if (!dir) return state.SkipWithError(NO_DISC);
    for (auto _ : state) {
        support::TempDir out;
        const auto start = Clock::now();
        test_disc::extract_chd(*dir / "disc.chd", out.path() / "disc.bin");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_ChdmanExtract)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Argument: the image, the CHD (0) or the raw sectors (1).
void BM_FirstStart(benchmark::State& state) {
    const auto dir = disc_dir();
    if (!dir) return state.SkipWithError(NO_DISC);
    const fs::path image = *dir / (state.range(0) == 0 ? "disc.chd" : "disc.bin");
    double prepare_s = 0, maps_s = 0, prepare_peak_mb = 0;
    for (auto _ : state) {
        support::TempDir home;
        client::set_data_dir_override(home.path());
        map::builtin::forget_decoded();
        const loader::prepared::DiscFiles files{client::disc::prepared_dir(), image};
        std::ostringstream err;
        const auto start = Clock::now();
        client::disc::prepare(files, err);
        const auto prepared = Clock::now();
        prepare_peak_mb = std::max(prepare_peak_mb, peak_mb());
        client::maps::make_builtin_maps(files, err);
        const auto end = Clock::now();
        client::set_data_dir_override(std::nullopt);
        if (err.str().find("Could not") != std::string::npos) return state.SkipWithError(err.str().c_str());
        prepare_s += std::chrono::duration<double>(prepared - start).count();
        maps_s += std::chrono::duration<double>(end - prepared).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["prepare_ms"] = 1000 * prepare_s / n;
    state.counters["maps_ms"] = 1000 * maps_s / n;
    // The process's peak so far: run one image alone (--benchmark_filter) for its own peaks.
    state.counters["prepare_peak_MB"] = prepare_peak_mb;
    state.counters["peak_MB"] = peak_mb();
}
BENCHMARK(BM_FirstStart)->ArgName("raw")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
