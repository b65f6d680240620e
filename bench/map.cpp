// Reading a map file: decompress, decode, and hash the record again (as the track catalogue does
// for every file at start-up), on a synthetic map of about 2 MB decoded: a level of 3,600 quads
// over 14,641 vertices, its DRAM payload, and 1 MB of VRAM texels.
// Goal: at most 20 ms for the whole read. Measured (RelWithDebInfo, shared 16-core build machine):
// BM_ReadMap 14.8 ms for 1.9 MB decoded from a 0.54 MB file; of it decoding 3.6 ms and encoding
// for the hash 6.1 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "map/map.hpp"
#include "support/dram_builder.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

constexpr int QUADS = 60;
constexpr int GRID = 2 * QUADS + 1;

support::LevSpec big_level() {
    support::LevSpec s;
    for (int row = 0; row < GRID; ++row) {
        for (int col = 0; col < GRID; ++col) {
            support::LevVertexSpec v;
            v.pos = {static_cast<std::int16_t>(col * 256 - 15000), static_cast<std::int16_t>((col * 7 + row * 13) % 97),
                     static_cast<std::int16_t>(row * 256 - 15000)};
            v.color_a = {static_cast<std::uint8_t>(col), static_cast<std::uint8_t>(row), 128, 0};
            v.color_b = v.color_a;
            s.vertices.push_back(v);
        }
    }
    for (int qz = 0; qz < QUADS; ++qz) {
        for (int qx = 0; qx < QUADS; ++qx) {
            auto idx = [&](int dc, int dr) { return static_cast<std::uint16_t>((2 * qz + dr) * GRID + 2 * qx + dc); };
            support::LevQuadSpec q;
            q.vertices = {idx(0, 0), idx(2, 0), idx(0, 2), idx(2, 2), idx(1, 0), idx(0, 1), idx(1, 1), idx(2, 1), idx(1, 2)};
            q.flags = 0x1000;
            q.draw_modes = static_cast<std::uint32_t>(qx * 977 + qz * 131);
            q.texture_ptrs = {static_cast<std::uint32_t>(0x1000 + 24 * qx), 0, 0, 0};
            q.min = {static_cast<std::int16_t>(qx * 512 - 15000), 0, static_cast<std::int16_t>(qz * 512 - 15000)};
            q.max = {static_cast<std::int16_t>(qx * 512 - 14488), 97, static_cast<std::int16_t>(qz * 512 - 14488)};
            q.terrain = static_cast<std::uint8_t>((qx + qz) % 21);
            q.id = static_cast<std::int16_t>(qz * QUADS + qx);
            q.checkpoint = static_cast<std::uint8_t>(qz % 8);
            q.normal_shift = 12;
            for (std::size_t k = 0; k < 10; ++k) q.normal_dividends[k] = static_cast<std::int16_t>(4000 + (qx * 3 + qz + static_cast<int>(k)) % 200);
            s.quads.push_back(q);
        }
    }
    support::LevBspSpec root;
    root.children = {static_cast<std::uint16_t>(0x4000 | 1), 0xFFFF, 0xFFFF, 0xFFFF};
    support::LevBspSpec leaf;
    leaf.leaf = true;
    leaf.quad_count = QUADS * QUADS;
    s.bsp = {root, leaf};
    for (int i = 0; i < 8; ++i) s.restarts.push_back({{static_cast<std::int16_t>(i * 100), 0, 0}, static_cast<std::uint16_t>(5000 - 600 * i), static_cast<std::uint8_t>((i + 1) % 8)});
    return s;
}

std::vector<std::uint8_t> big_map_file() {
    const auto payload = support::build_lev(big_level()).bytes;
    map::Map m;
    m.name = "__builtin__bench";
    m.level = support::parse_lev(payload);
    m.dram = *loader::dram::Dram::parse(support::dram_file(payload, {0, 4, 8}));
    // Texels like a texture page: smooth runs with some noise.
    std::vector<std::uint8_t> texels(2 * 1024 * 512);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < texels.size(); i += 2) {
        seed = seed * 1103515245u + 12345u;
        const std::uint16_t t = static_cast<std::uint16_t>(((i / 64) & 0x7FFF) ^ ((seed >> 16) & 0x7));
        texels[i] = static_cast<std::uint8_t>(t);
        texels[i + 1] = static_cast<std::uint8_t>(t >> 8);
    }
    m.vram_images.push_back(map::VramImage{0, 0, 1024, 512, texels});
    return *map::encode(m);
}

void BM_ReadMap(benchmark::State& state) {
    const auto file = big_map_file();
    for (auto _ : state) {
        auto m = map::read(file);
        auto h = map::hash(*m);
        benchmark::DoNotOptimize(h);
    }
    state.counters["decoded_bytes"] = static_cast<double>(map::encode_record(*map::read(file))->size());
    state.counters["file_bytes"] = static_cast<double>(file.size());
}
BENCHMARK(BM_ReadMap)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_DecodeOnly(benchmark::State& state) {
    const auto file = big_map_file();
    const auto m = *map::read(file);
    const auto record = *map::encode_record(m);
    for (auto _ : state) benchmark::DoNotOptimize(map::decode_record(record));
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_EncodeOnly(benchmark::State& state) {
    const auto m = *map::read(big_map_file());
    for (auto _ : state) benchmark::DoNotOptimize(map::encode_record(m));
}
BENCHMARK(BM_EncodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace
