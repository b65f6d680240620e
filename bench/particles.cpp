// The particle core: ten thousand particles stepped once (the goal is 0.1 ms), the three sprite
// meshes of a thousand particles, one frame of confetti with its vertices.
#include <benchmark/benchmark.h>

#include <vector>

#include "render/confetti.hpp"
#include "render/particle_sprites.hpp"
#include "render/particles.hpp"

namespace {

namespace pt = render::particles;

// A mix of the drive tick's and the level's templates, long-lived so that none ends while timed.
std::vector<pt::ParticleEntry> mixed(std::size_t n) {
    const std::span<const pt::Command> kinds[] = {pt::templates::BURST, pt::templates::GROUND[1], pt::templates::MUD_CHUNK,
                                                  pt::templates::SHORT_TRAIL, pt::templates::FLAME_SPRITE};
    std::uint32_t s = 0x1D872B41u;
    std::vector<pt::ParticleEntry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        pt::Particle p = pt::Particle::from_commands(kinds[i % 5], s);
        p.flags = 0;
        p.lifetime = 60000;
        out.push_back(pt::ParticleEntry::spawn(p));
    }
    return out;
}

void BM_StepTenThousand(benchmark::State& state) {
    // Lifetimes of 60000 outlast every run the library makes, so the same list is stepped on.
    const auto n = static_cast<std::size_t>(state.range(0));
    auto list = mixed(n);
    for (auto _ : state) {
        pt::step_entries(list);
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
// Ten thousand is the goal's count; a thousand fit the core's own caches.
BENCHMARK(BM_StepTenThousand)->Arg(10000)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_SpriteMeshes(benchmark::State& state) {
    pt::Particles ps;
    ps.fire_width = ps.fire_height = 16;
    ps.shard_flag = 1;
    ps.shard_width = ps.shard_height = 8;
    ps.tyre_frames = {{0, 0, 1, 0.25f, 16, 16}, {0, 0.25f, 1, 0.5f, 16, 16}, {0, 0.5f, 1, 0.75f, 16, 16}, {0, 0.75f, 1, 1, 16, 16}};
    std::uint32_t s = 7;
    for (int i = 0; i < 400; ++i) ps.lists[0].push_back(pt::ParticleEntry::spawn(pt::Particle::from_commands(pt::templates::SPARK, s)));
    for (int i = 0; i < 400; ++i) ps.lists[1].push_back(pt::ParticleEntry::spawn(pt::spawn_templated({0, 0, 0}, 0x00400040u, 4, s)));
    for (int i = 0; i < 200; ++i) ps.lists[2].push_back(pt::ParticleEntry::spawn(pt::Particle::from_commands(pt::templates::SHARD, s)));
    render::mesh::MeshPart part;
    for (auto _ : state) {
        for (const auto set : {pt::SpriteSet::Fire, pt::SpriteSet::Tyre, pt::SpriteSet::Shard}) {
            pt::sprite_quads(ps, set, 0.4f, {1, 0, 0}, {0, 1, 0}, part);
            benchmark::DoNotOptimize(part.positions.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_SpriteMeshes)->Unit(benchmark::kMicrosecond);

void BM_ConfettiFrame(benchmark::State& state) {
    render::confetti::Confetti c;
    std::vector<std::array<float, 3>> pos;
    std::vector<std::array<float, 4>> col;
    for (auto _ : state) {
        render::confetti::make_confetti(c, render::confetti::ConfettiMode::On, false, {100, 200, 300}, 700);
        render::confetti::confetti_vertices(c, 0.5f, pos, col);
        benchmark::DoNotOptimize(pos.data());
    }
}
BENCHMARK(BM_ConfettiFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
