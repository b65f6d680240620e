// Texel sampling (called once per texel by every atlas and mesh builder) and the model triangle
// machine (called once per frame of every model mesh).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "loader/model.hpp"
#include "loader/texture.hpp"
#include "loader/vram.hpp"

namespace {

loader::vram::Vram noise_vram() {
    auto vram = loader::vram::new_vram();
    std::uint32_t x = 0x12345678;
    for (auto& t : vram.texels) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        t = static_cast<std::uint16_t>(x);
    }
    return vram;
}

// Every texel of the picture once: 256 x 256 texels of each page that a colour mode reaches,
// with the CLUT in a fixed spot for the indexed modes.
void BM_SampleTexelSweep(benchmark::State& state) {
    const auto vram = noise_vram();
    const std::uint16_t mode = static_cast<std::uint16_t>(state.range(0));
    const std::uint16_t page_step = mode == 2 ? 4 : mode == 1 ? 2 : 1;
    const std::uint16_t clut = 5 << 6 | 3;
    for (auto _ : state) {
        std::uint32_t sum = 0;
        for (std::uint16_t row = 0; row < 2; ++row) {
            for (std::uint16_t page = 0; page < 16; page += page_step) {
                const std::uint16_t tpage = static_cast<std::uint16_t>(mode << 7 | row << 4 | page);
                for (std::uint32_t v = 0; v < 256; ++v) {
                    for (std::uint32_t u = 0; u < 256; ++u) {
                        auto t = loader::texture::sample_texel(vram, clut, tpage, static_cast<std::uint8_t>(u),
                                                               static_cast<std::uint8_t>(v));
                        sum += t ? t->r : 0u;
                    }
                }
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    const std::int64_t per_sweep = 2 * (16 / page_step) * 256 * 256;
    state.SetItemsProcessed(state.iterations() * per_sweep);
}
BENCHMARK(BM_SampleTexelSweep)->Arg(0)->Arg(1)->Arg(2)->ArgName("mode");

// Strips of eight vertices with a colour command before each, every third strip a fan.
void BM_Triangles(benchmark::State& state) {
    std::vector<std::uint32_t> commands;
    std::vector<loader::model::Vertex> vertices;
    std::vector<std::uint32_t> colours(64, 0x336699);
    const auto words = static_cast<std::size_t>(state.range(0));
    for (std::uint32_t strip = 0; commands.size() < words; ++strip) {
        commands.push_back((strip % 64) << 9 | (strip % 60) << 2);
        for (std::uint32_t k = 0; k < 8; ++k) {
            std::uint32_t w = (1 + (strip * 8 + k) % 255) << 16 | (k % 64) << 9 | (strip % 20);
            if (k == 0) w |= 1u << 31;
            if (k >= 3 && strip % 3 == 0) w |= 1u << 30;
            if (k == 7 && strip % 4 == 0) w |= 1u << 26;
            commands.push_back(w);
        }
    }
    for (std::int32_t i = 0; i < 8192; ++i) vertices.push_back({i, -i, 2 * i});
    for (auto _ : state) {
        auto tris = loader::model::triangles(commands, colours, vertices);
        benchmark::DoNotOptimize(tris.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(commands.size()));
}
BENCHMARK(BM_Triangles)->Arg(1024)->Arg(8192)->ArgName("words");

}  // namespace
