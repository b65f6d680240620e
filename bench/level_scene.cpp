// Building the level scene's CPU data: the level mesh with its atlas for the largest fixture track
// (a 64 x 64 grid of quad blocks, every sub-face textured over 64 atlas keys, some animated), the
// atlas page fill alone, one model's parts, and one fixed step of the level animations.
// Goals: level mesh + atlas at most 25 ms on one core; page fill at least 200 M texels/s;
// model_parts at most 1 ms per model; one animation step at most 0.2 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "loader/dram.hpp"
#include "loader/model.hpp"
#include "render/level_anim.hpp"
#include "render/level_mesh.hpp"
#include "render/model_mesh.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_level.hpp"
#include "support/scene_fixture.hpp"

namespace {

struct Track {
    loader::level::Level level;
    loader::dram::Dram dram;
    loader::vram::Vram vram;
};

// 32 layouts of semi-transparency mode 0 (each two keys: opaque and half-blended texels), one
// animated texture of four frames on every eighth quad's first sub-face, every 16th vertex
// swaying and pulsing, and the first four leaves under water.
Track make_track() {
    support::GridLevOptions o;
    o.quads = 64;
    support::LevSpec desc = support::grid_lev_spec(o);
    support::TextureArea area;
    std::vector<std::uint32_t> layouts;
    for (std::uint32_t k = 0; k < 32; ++k) {
        const auto clut = static_cast<std::uint16_t>(((480 + k / 4) << 6) | (k % 4));
        const auto p = support::column_placement(k % 2 ? support::TPAGE_4BIT : support::TPAGE_8BIT, k % 4, clut);
        layouts.push_back(area.layout({p, p, p}));
    }
    const std::uint32_t animated = area.animated(0, 2, {layouts[0], layouts[1], layouts[2], layouts[3]});
    for (std::size_t i = 0; i < desc.quads.size(); ++i) {
        auto& q = desc.quads[i];
        for (std::size_t s = 0; s < 4; ++s) q.texture_ptrs[s] = layouts[(i + s) % layouts.size()];
        if (i % 8 == 0) q.texture_ptrs[0] = animated + 1;
        q.draw_modes = static_cast<std::uint32_t>(i * 977) & 0x7FFFFF00u & ~0x18C63000u;  // face modes 0 and 1 only
    }
    for (std::size_t v = 0; v < desc.vertices.size(); ++v) {
        desc.vertices[v].color_a = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 128, 0};
        if (v % 16 == 0) {
            const auto& p = desc.vertices[v].pos;
            desc.scenery.push_back({static_cast<std::uint32_t>(v),
                                    static_cast<std::uint16_t>(p.x) | (std::uint32_t{static_cast<std::uint16_t>(p.y)} << 16),
                                    static_cast<std::uint16_t>(p.z) | ((0xC000u | static_cast<std::uint32_t>(v & 0xFFF)) << 16), 0x00806040u});
        }
    }
    support::LevWaterSpec water;
    std::size_t leaves = 0;
    for (auto& n : desc.bsp) {
        if (!n.leaf || leaves == 4) continue;
        ++leaves;
        n.flags |= 2;
        for (std::uint32_t q = n.first_quad; q < n.first_quad + n.quad_count; ++q) {
            std::array<std::uint16_t, 28> keys{};
            for (std::size_t k = 0; k < 28; ++k) keys[k] = static_cast<std::uint16_t>(k * 2339 + q);
            water.vertices.push_back({desc.quads[q].vertices[0], keys});
        }
    }
    water.env_map = {0, 0, 0, 0x78, 63, 0, static_cast<std::uint8_t>(support::TPAGE_15BIT), 1, 0, 63, 63, 63};
    desc.water = water;
    desc.texture_area = area.w.bytes;

    Track t;
    t.dram.payload = support::build_lev(desc).bytes;
    t.dram.pointer_slots = area.slots;
    t.dram.has_pointer_map = true;
    t.dram.build_slot_set();
    t.level = support::parse_lev(t.dram.payload);
    t.vram.texels = support::scene_vram_texels();
    return t;
}

const Track& track() {
    static const Track t = make_track();
    return t;
}

void BM_LevelMesh(benchmark::State& state) {
    const Track& t = track();
    std::size_t vertices = 0, pages = 0;
    for (auto _ : state) {
        auto mesh = render::mesh::level::level_mesh(t.level, t.dram, t.vram, {0, true, false});
        vertices = 0;
        for (const auto& p : mesh.parts) vertices += p.positions.size();
        pages = (mesh.atlas.width / 256) * (mesh.atlas.height / 256);
        benchmark::DoNotOptimize(mesh);
    }
    state.counters["vertices"] = static_cast<double>(vertices);
    state.counters["atlas_pages"] = static_cast<double>(pages);
}
BENCHMARK(BM_LevelMesh)->Unit(benchmark::kMillisecond);

void BM_AtlasPageFill(benchmark::State& state) {
    const Track& t = track();
    const std::uint16_t tpage = static_cast<std::uint16_t>(state.range(0));
    std::vector<std::uint8_t> page(render::mesh::atlas::PAGE_BYTES);
    for (auto _ : state) {
        render::mesh::atlas::fill_page(t.vram, {support::SCENE_CLUT, tpage, 1, 0}, page.data());
        benchmark::DoNotOptimize(page.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 65536);
}
BENCHMARK(BM_AtlasPageFill)->Arg(support::TPAGE_4BIT)->Arg(support::TPAGE_8BIT)->Arg(support::TPAGE_15BIT);

// A model of 1,000 triangles in strips over 4 textures of different semi-transparency modes.
void BM_ModelParts(benchmark::State& state) {
    const Track& t = track();
    loader::model::Lod m;
    m.scale = {4096, 4096, 4096};
    for (std::uint32_t c = 0; c < 64; ++c) m.colours.push_back(c * 0x030507u);
    for (std::uint16_t k = 0; k < 4; ++k) {
        const auto p = support::column_placement(support::with_semi_mode(support::TPAGE_4BIT, k), k);
        loader::texture::TexturePlacement tp;
        for (std::size_t i = 0; i < 4; ++i) tp.uv[i] = {p.uv[i][0], p.uv[i][1]};
        tp.clut = p.clut;
        tp.tpage = p.tpage;
        m.textures.push_back(tp);
    }
    std::vector<loader::model::Vertex> frame;
    for (std::int32_t i = 0; i < 1002; ++i) frame.push_back({i * 3, (i * 7) % 100, (i % 2) * 50});
    for (std::uint32_t i = 0; i < 1002; ++i) {
        const std::uint32_t texture = (i / 100) % 5;  // 0 untextured, 1-4 textured
        m.commands.push_back(texture | ((i % 64) << 9) | (((i % 250) + 1) << 16) | (i % 250 == 0 ? 1u << 31 : 0));
    }
    std::size_t triangles = 0;
    for (auto _ : state) {
        auto mesh = render::mesh::level::model_parts(m, frame, t.vram, render::mesh::level::UNIT_SCALE);
        triangles = 0;
        for (const auto& p : mesh.parts) triangles += p.indices.size() / 3;
        benchmark::DoNotOptimize(mesh);
    }
    state.counters["triangles"] = static_cast<double>(triangles);
}
BENCHMARK(BM_ModelParts)->Unit(benchmark::kMicrosecond);

// One fixed step of the texture, vertex and water animations; the upload is every changed
// attribute of every changed part, counted in bytes.
void BM_LevelAnimationStep(benchmark::State& state) {
    const Track& t = track();
    const auto mesh = render::mesh::level::level_mesh(t.level, t.dram, t.vram, {0, true, false});
    auto tex = render::animation::texture_anims(mesh);
    auto vert = render::animation::vertex_anims(t.level, mesh);
    auto water = render::animation::water_anims(t.level, mesh);
    std::uint32_t tick = 0;
    double bytes = 0;
    for (auto _ : state) {
        render::animation::step(tex, tick);
        render::animation::step(vert, tick);
        render::animation::step(water, tick);
        ++tick;
        std::size_t b = 0;
        for (const auto& p : tex.parts) b += p.uvs_changed.count() * 8;
        for (const auto& p : vert.parts) b += p.positions_changed.count() * 12 + p.colors_changed.count() * 16;
        for (const auto& p : water.parts) b += p.colors_changed.count() * 16 + p.uvs_changed.count() * 8;
        bytes += static_cast<double>(b);
    }
    state.counters["upload_bytes_per_step"] = bytes / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LevelAnimationStep)->Unit(benchmark::kMicrosecond);

}  // namespace
