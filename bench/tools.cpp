// Developer tools: the bot-path display of three long paths, the mesh statistics' tally over many
// mesh entities, and one collision probe.
//
// Bot-path display, Release, one machine within the same minutes (medians of 3; 295,577 segments):
//   before (every frame built anew):          5.12-5.16 ms a frame
//   after  (unchanged paths' segments kept):  2.14-2.42 ms a frame; a frame after an edit 4.7-5.0 ms
// What is left is copying ~19 MB of kept segments into the frame's group; avoiding that copy needs
// line groups that keep segments across frames.
#include <benchmark/benchmark.h>

#include <cmath>

#include "client/tools/mesh_stats.hpp"
#include "client/tools/nav.hpp"
#include "client/tools/probe.hpp"
#include "engine/render/plugin.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

// Three closed paths of 1,000 frames around the origin, every flag marker somewhere.
loader::level::NavPaths long_paths() {
    loader::level::NavPaths paths{};
    for (std::size_t p = 0; p < 3; ++p) {
        for (std::size_t i = 0; i < 1000; ++i) {
            const float a = static_cast<float>(i) * 6.2831855f / 1000.0f;
            loader::level::NavFrame f{};
            const float r = 10000.0f + 500.0f * static_cast<float>(p);
            f.pos = {static_cast<std::int16_t>(r * std::cos(a)), static_cast<std::int16_t>(p * 50),
                     static_cast<std::int16_t>(r * std::sin(a))};
            static constexpr std::uint16_t FLAGS[] = {0, 0x0001, 0x0100, 0x0200, 0x0400, 0x0800, 0x1000, 0};
            f.flags = FLAGS[i % 8];
            f.special_bits = i % 50 == 0 ? 0x12 : 0;
            paths[p].frames.push_back(f);
        }
    }
    return paths;
}

// A frame of the display as the systems run it: the paths are unchanged since the last frame.
void BM_NavDisplayThreeLongPaths(benchmark::State& state) {
    const auto paths = long_paths();
    engine::LineGroup lines;
    client::nav::PathCache cache;
    std::size_t segments = 0;
    for (auto _ : state) {
        lines.segments.clear();
        std::string text = client::nav::viewer_text(paths, {}, {10.0f, 2.0f, 0.0f}, {}, &lines, &cache);
        benchmark::DoNotOptimize(text);
        segments = lines.segments.size();
    }
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_NavDisplayThreeLongPaths)->Unit(benchmark::kMicrosecond);

// A frame after an edit, or the first: every segment is built anew.
void BM_NavDisplayThreeLongPathsRebuilt(benchmark::State& state) {
    const auto paths = long_paths();
    engine::LineGroup lines;
    for (auto _ : state) {
        lines.segments.clear();
        std::string text = client::nav::viewer_text(paths, {}, {10.0f, 2.0f, 0.0f}, {}, &lines);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_NavDisplayThreeLongPathsRebuilt)->Unit(benchmark::kMicrosecond);

// 5,000 mesh entities of a handful of kinds, 100 mesh events a frame.
struct Marker {};
struct Other {};

void BM_MeshStatsTally(benchmark::State& state) {
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    engine::World& w = app.world();
    auto& meshes = w.resource_mut<engine::Assets<engine::Mesh>>();
    std::vector<engine::Handle<engine::Mesh>> handles;
    for (std::size_t i = 0; i < 5000; ++i) {
        engine::Mesh m;
        m.positions.assign(24, glm::vec3(0.0f));
        handles.push_back(meshes.add(std::move(m)));
        if (i % 2 == 0) w.spawn(engine::Mesh3d{handles.back()}, Marker{});
        else w.spawn(engine::Mesh3d{handles.back()}, Other{});
    }
    w.insert_resource(client::mesh_stats::MeshStats{});
    for (auto _ : state) {
        state.PauseTiming();
        auto& stats = w.resource_mut<client::mesh_stats::MeshStats>();
        stats.events.clear();
        stats.kinds.clear();
        for (std::size_t i = 0; i < 100; ++i) {
            stats.events.push_back({handles[i * 50].id(), client::mesh_stats::MeshChange::Modified, 96});
        }
        state.ResumeTiming();
        client::mesh_stats::tally_entities(w);
    }
}
BENCHMARK(BM_MeshStatsTally)->Unit(benchmark::kMicrosecond);

void BM_UpdateProbe(benchmark::State& state) {
    const loader::level::Level level = support::parse_lev(support::build_lev(support::drivable_lev_spec()).bytes);
    client::probe::ProbeState probe;
    engine::LineGroup lines;
    for (auto _ : state) {
        lines.segments.clear();
        std::string text = client::probe::run_probe(probe, level, {1.0f, 5.0f, 1.0f}, {0.0f, 0.0f, -1.0f}, &lines);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_UpdateProbe)->Unit(benchmark::kMicrosecond);

}  // namespace
