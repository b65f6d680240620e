// Collision search on a synthetic level of 1,936 quads (a 44 x 44 bumpy grid at 512 units) under
// a balanced BSP tree: ground probes by segment search and a kart-sized moving-sphere pass.
// Goal: a segment search within 2 us. Measured (Release, shared 16-core build machine):
// BM_SearchSegment 0.72 us (high detail, one quad per probe), BM_MovingSpherePass 1.7 us
// (about 13 triangles per pass).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "coll/search.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

constexpr int QUADS = 44;
constexpr int ORIGIN = -QUADS * 512 / 2;

std::int16_t height(int col, int row) { return static_cast<std::int16_t>(((col * 7 + row * 13) % 9) * 6 - 24); }

const loader::level::Level& level() {
    static const loader::level::Level built = [] {
        support::GridLevOptions o;
        o.quads = QUADS;
        o.height = height;
        o.normal_shift = 18;
        return support::parse_lev(support::build_lev(support::grid_lev_spec(o)).bytes);
    }();
    return built;
}

// Deterministic points spread over the level.
std::vector<coll::SVec3> points() {
    std::vector<coll::SVec3> out;
    std::uint32_t s = 12345;
    const int span = QUADS * 512 - 1024;
    for (int i = 0; i < 1024; ++i) {
        s = s * 1664525u + 1013904223u;
        const int x = ORIGIN + 512 + static_cast<int>((s >> 8) % static_cast<std::uint32_t>(span));
        s = s * 1664525u + 1013904223u;
        const int z = ORIGIN + 512 + static_cast<int>((s >> 8) % static_cast<std::uint32_t>(span));
        out.push_back({static_cast<std::int16_t>(x), 0, static_cast<std::int16_t>(z)});
    }
    return out;
}

// A collision record that searches the high-detail triangles of ground quads.
coll::Collision ground_search() {
    coll::Collision c;
    c.sps.quad_block_coll.search_flags = coll::SEARCH_HIGH_DETAIL;
    c.sps.quad_block_coll.quad_flags_wanted = 0x1000;
    return c;
}

void BM_SearchSegment(benchmark::State& state) {
    const auto& lev = level();
    const auto pts = points();
    coll::Collision c = ground_search();
    std::size_t i = 0;
    std::int64_t hits = 0;
    for (auto _ : state) {
        const coll::SVec3 p = pts[i++ & 1023];
        coll::search_segment(c, lev, {p.x, -256, p.z}, {p.x, 256, p.z}, 0);
        hits += c.sps.did_touch_quadblock;
        benchmark::DoNotOptimize(c.sps.hit);
    }
    state.counters["hit_rate"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchSegment);

// A kart sphere (radius 64) sliding 48 units sideways just above the ground: every quad of
// every leaf its swept box reaches is tested with the moving-sphere test.
void BM_MovingSpherePass(benchmark::State& state) {
    const auto& lev = level();
    const auto pts = points();
    coll::Collision c = ground_search();
    std::size_t i = 0;
    std::int64_t tested = 0;
    for (auto _ : state) {
        const coll::SVec3 p = pts[i++ & 1023];
        const coll::SVec3 from{p.x, 40, p.z};
        const coll::SVec3 to{static_cast<std::int16_t>(p.x - 48), 40, p.z};
        auto& s = c.sps;
        s.input1.pos = from;
        s.input1.hit_radius = 64;
        s.input1.hit_radius_squared = 64 * 64;
        s.quad_block_coll.pos = to;
        s.quad_block_coll.hit_pos = from;
        s.hit_fraction = 4096;
        s.num_triangles_tested = 0;
        s.bbox = {{static_cast<std::int16_t>(to.x - 64), -24, static_cast<std::int16_t>(p.z - 64)},
                  {static_cast<std::int16_t>(from.x + 64), 104, static_cast<std::int16_t>(p.z + 64)}};
        coll::QueryStack stack;
        coll::push_children(stack, lev, 0, s.bbox);
        while (!stack.empty()) {
            const auto e = stack.pop();
            if (e.kind == coll::QueryStack::Branch) {
                coll::push_children(stack, lev, e.node, s.bbox);
                continue;
            }
            const auto& leaf = std::get<loader::level::BspLeaf>(lev.bsp[e.node].kind);
            for (std::uint64_t q = leaf.quads.first; q < leaf.quads.end; ++q) {
                coll::test_quad_block(c, lev, static_cast<std::uint32_t>(q), true);
            }
        }
        tested += s.num_triangles_tested;
        benchmark::DoNotOptimize(s.hit);
    }
    state.counters["triangle_tests"] = benchmark::Counter(static_cast<double>(tested), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MovingSpherePass);

}  // namespace
