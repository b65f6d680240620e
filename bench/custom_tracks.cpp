// Custom tracks: a whole patch import over a 64 MB image pair (one level, its pictures and one song
// pack changed), and reading a track picture's cache file.
// Goals: the import is recorded (no aim); a cache file read <= 1 ms. Measured (Release, shared
// machine): the import 21 ms over a 68.7 MB image with a 3.3 KB patch, a cache file read 19 us.
#include <benchmark/benchmark.h>

#include <fstream>
#include <random>

#include "client/data/data_dir.hpp"
#include "client/common/track_picture/store.hpp"
#include "map/import.hpp"
#include "support/bank_builder.hpp"
#include "support/song_pack_builder.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

// Both benchmarks prepare their files in a temporary folder before timing starts. ImportPair
// builds two disc images that differ in a few entries, has xdelta3 encode the difference and loads
// the result through read_whole, so the timed import takes the patch from memory and the base
// image by path. The cache benchmark redirects the data folder, stores one picture, then looks it
// up repeatedly through the same store.
std::vector<std::uint8_t> read_whole(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Buffer iterators copy raw bytes without skipping whitespace; a file that cannot be opened
    // yields an empty vector.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// dir comes first so that it is constructed before the images are written into it and destroyed
// after the other members.
struct ImportPair {
    support::TempDir dir;
    test_disc::Made base;
    std::vector<std::uint8_t> patch;
    ImportPair() {
        test_disc::Content c = test_disc::default_content();
        std::mt19937 rng(7);
        // 56 MiB of generator output; the fixed seed repeats it on each run, and both images carry
        // it because changed is copied from c afterwards.
        std::vector<std::uint8_t> filler(56u << 20);
        for (auto& b : filler) b = static_cast<std::uint8_t>(rng());
        c.files["FILLER.DAT"] = std::move(filler);
        base = test_disc::make(c, dir.path(), "base");
        test_disc::Content changed = c;
        // Entries 25 and 24 take the contents of 17 and 16, in the copy only.
        changed.bigfile.set(8 * 3 + 1, changed.bigfile.entries[8 * 2 + 1]);
        changed.bigfile.set(8 * 3, changed.bigfile.entries[8 * 2]);
        support::BankBuilder bank;
        bank.samples = {support::adpcm_encode(support::sine(28 * 8, 40, 9000), true)};
        support::SongPackSpec song;
        song.instruments = {{200, 4096, 0, 0x80FF, 0x1FC2}};
        song.sequences = {{133, 96, {{0, {0, 5, 60, 100, 96, 1, 60, 0, 3}}}}};
        for (int i = 0; i < 18; ++i) bank.song_packs.push_back(support::song_pack(song));
        changed.files["SOUNDS/KART.HWL"] = bank.build();
        const auto made = test_disc::make(changed, dir.path(), "changed");
        const auto p = dir.path() / "p.xdelta";
        // The base image is the source (-s) and the changed one the target; -S none turns off
        // secondary compression.
        test_disc::run("xdelta3 -e -S none -f -s " + test_disc::quote(base.bin) + " " + test_disc::quote(made.bin) + " " + test_disc::quote(p));
        patch = read_whole(p);
    }
};

void BM_ImportPatch64MB(benchmark::State& state) {
    // Static, since the library may call this function several times while choosing an iteration
    // count.
    static ImportPair pair;
    state.counters["image_MB"] = static_cast<double>(std::filesystem::file_size(pair.base.bin)) / 1e6;
    state.counters["patch_KB"] = static_cast<double>(pair.patch.size()) / 1e3;
    for (auto _ : state) {
        auto map = map::import::import_patch(pair.base.bin, "Bench", pair.patch);
        if (!map || !map->audio || map->audio->soundtracks.empty()) state.SkipWithError(map ? "no soundtrack" : map.error().c_str());
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_ImportPatch64MB)->Unit(benchmark::kMillisecond);

void BM_CacheFileRead(benchmark::State& state) {
    namespace tp = client::track_picture;
    support::TempDir dir;
    client::set_data_dir_override(dir.path());
    constexpr map::MapHash hash = 0x1234;
    client::maps::TrackCatalogue catalogue;
    // Ties the id to the hash: the picture is kept by hash but requested by id.
    catalogue.append({dir.path() / "x.zkrmap", nullptr, hash, 0x80000001u});
    engine::Assets<engine::Image> images;
    {
        tp::TrackPictures pictures;
        std::vector<std::uint8_t> px(std::size_t{338} * 142 * 4, 77);
        tp::store::keep_picture(hash, true, engine::ScreenshotCaptured{338, 142, px}, pictures, images);
    }
    for (auto _ : state) {
        tp::TrackPictures pictures;  // a fresh run: the file is read
        auto picture = tp::store::cached_picture(pictures, 0x80000001u, images, catalogue);
        if (!picture) state.SkipWithError("no picture");
        benchmark::DoNotOptimize(picture);
        // Both holders let go before collect runs; this cleanup is inside the measured time.
        picture.reset();
        pictures.pictures.clear();
        images.collect();
    }
    // The override outlives this function unless cleared, while the folder is removed on return.
    client::set_data_dir_override(std::nullopt);
}
BENCHMARK(BM_CacheFileRead)->Unit(benchmark::kMicrosecond);

}  // namespace
