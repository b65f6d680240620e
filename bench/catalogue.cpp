// The track catalogue and what loading a race reads through it:
// - a warm start's looks at the game's 18 map files (locating the disc and the map step ask, the
//   catalogue takes the decoded maps), on small maps as the synthetic disc makes them and on maps
//   of a 1,936-quad level; goal at most 100 ms;
// - loading a level with 50 VRAM rectangles and the shared VRAM file; goal at most 10 ms;
// - reading an amendments text of 300 entries; goal at most 1 ms.
// Measured (Release, shared 16-core build machine): small maps 3.8 ms, 1,936-quad maps 30.3 ms
// (wall clock; the reads run on 18 threads), load_level 0.33 ms, 300 entries 0.135 ms.
#include <benchmark/benchmark.h>

#include <sstream>

#include "client/data/assets.hpp"
#include "client/data/maps.hpp"
#include "loader/nav_amend.hpp"
#include "map/builtin.hpp"
#include "support/dram_builder.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/support.hpp"
#include "support/vram_builder.hpp"

namespace {

namespace fs = std::filesystem;
namespace builtin = map::builtin;

map::Map make_map(const std::string& name, const std::vector<std::uint8_t>& lev, std::vector<map::VramImage> images) {
    map::Map m;
    m.name = name;
    m.level = support::parse_lev(lev);
    m.dram = *loader::dram::Dram::parse(support::dram_file(lev, {}));
    m.vram_images = std::move(images);
    return m;
}

map::VramImage rect(std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h) {
    return {x, y, w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(2 * w * h), 0x5A)};
}

void write_maps(const fs::path& dir, const std::vector<std::uint8_t>& lev) {
    for (const auto& row : builtin::BUILTIN_TRACKS) {
        const auto m = make_map(builtin::map_name(row), lev, {rect(static_cast<std::int16_t>(512 + 16 * row.id), 0, 16, 256)});
        support::write_file(builtin::map_path(dir, row), *map::encode(m));
    }
}

void warm_start(benchmark::State& state, const std::vector<std::uint8_t>& lev) {
    support::TempDir dir;
    write_maps(dir / "maps", lev);
    for (auto _ : state) {
        // A fresh process: nothing decoded yet.
        builtin::forget_decoded();
        benchmark::DoNotOptimize(builtin::missing(dir / "maps"));
        benchmark::DoNotOptimize(builtin::missing(dir / "maps"));
        client::maps::TrackCatalogue cat;
        std::ostringstream err;
        cat.scan(dir / "maps", dir / "custom", err);
        if (cat.entries().size() != 18) state.SkipWithError("not 18 maps");
    }
}

void BM_WarmStartSmallMaps(benchmark::State& state) { warm_start(state, support::minimal_lev()); }
BENCHMARK(BM_WarmStartSmallMaps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WarmStartGridMaps(benchmark::State& state) {
    support::GridLevOptions o;
    o.quads = 44;
    warm_start(state, support::build_lev(support::grid_lev_spec(o)).bytes);
}
BENCHMARK(BM_WarmStartGridMaps)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadLevel(benchmark::State& state) {
    support::TempDir dir;
    std::vector<map::VramImage> images;
    for (int i = 0; i < 50; ++i) images.push_back(rect(static_cast<std::int16_t>(64 * (i % 10)), static_cast<std::int16_t>(64 * (i / 10)), 64, 64));
    support::GridLevOptions o;
    client::maps::TrackCatalogue cat;
    cat.append({"t.zkrmap",
                std::make_shared<const map::Map>(make_map("__builtin__skarn_gulch", support::build_lev(support::grid_lev_spec(o)).bytes, images)),
                1, 0});
    std::vector<support::VramRect> shared;
    for (int i = 0; i < 8; ++i) shared.push_back({static_cast<std::int16_t>(640 + 32 * i), 0, 32, 256, std::vector<std::uint16_t>(32 * 256, 7)});
    const loader::prepared::DiscFiles files{dir / "disc", std::nullopt};
    support::write_file(files.dir / "shared.vrm", support::vram_list_file(shared));
    const loader::nav_amend::NavAmendments none;
    for (auto _ : state) benchmark::DoNotOptimize(client::assets::load_level(0, cat, files, none));
}
BENCHMARK(BM_LoadLevel)->Unit(benchmark::kMillisecond);

void BM_ParseAmendments300(benchmark::State& state) {
    loader::nav_amend::NavAmendments t;
    for (std::uint64_t i = 0; i < 300; ++i) {
        const auto c = static_cast<std::int16_t>(i * 37);
        t.set_position({i % 3, i, static_cast<std::uint32_t>(i % 4) * 3, {c, -16000, static_cast<std::int16_t>(-c)},
                        {static_cast<std::int16_t>(c + 5), -16000, static_cast<std::int16_t>(-c - 7)}});
    }
    const std::string text = loader::nav_amend::write(t);
    for (auto _ : state) benchmark::DoNotOptimize(loader::nav_amend::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAmendments300)->Unit(benchmark::kMicrosecond);

}  // namespace
