// The heads-up display: one frame of every HUD system with the UI's layout over an eight-kart
// race, the dial's rasterisation, and the pack's eight big digits.
#include <benchmark/benchmark.h>

#include "client/common/font.hpp"
#include "engine/ui/layout.hpp"
#include "render/place.hpp"
#include "render/speedometer.hpp"
#include "support/hud_world.hpp"

namespace {

// A font whose glyphs are solid 6 x 8 blocks, enough for every HUD text.
render::font::FontAtlas block_font(bool small) {
    render::font::FontAtlas a;
    for (std::uint32_t g = 0; g < 64; ++g) a.glyphs.push_back({0, 5, 6 * g, 6, 8});
    a.width = 6 * 64;
    a.height = 8;
    a.pixels.assign(std::size_t{a.width} * a.height * 4, 255);
    a.digit_width = 5;
    a.is_small = small;
    return a;
}

void BM_HudFrame(benchmark::State& state) {
    support::HudWorld h;
    client::font::FontAtlases atlases;
    atlases.big = block_font(false);
    atlases.small = block_font(true);
    h.app.world().insert_resource(std::move(atlases));
    h.app.add_plugin(client::font::FontPlugin{});
    h.app.add_systems(engine::Schedule::PostUpdate, [](engine::World& w, engine::Ctx& ctx) { engine::ui::layout_ui(w, ctx.last_run()); });
    auto& d = h.race().karts[0].driver;
    d.held_item_id = 3;
    d.num_held_items = 2;
    d.num_pomrus = 12;
    for (int i = 0; i < 10; ++i) h.frame();
    for (auto _ : state) {
        h.race().karts[static_cast<std::size_t>(state.iterations() % 8)].driver.driver_rank ^= 1;
        h.frame();
    }
}
BENCHMARK(BM_HudFrame)->Unit(benchmark::kMicrosecond);

void BM_DialImage(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(render::speedometer::dial_image());
}
BENCHMARK(BM_DialImage)->Unit(benchmark::kMillisecond);

// Eight digit-sized models of 60 triangles each, as a strip around a ring: 10 x 15 units, the
// size of a 40 x 60 pixel picture.
std::vector<loader::model::Lod> digit_models() {
    std::vector<loader::model::Lod> out;
    for (int m = 0; m < 8; ++m) {
        loader::model::Lod lod;
        lod.scale = {4096, 4096, 4096};
        loader::model::Frame f;
        for (int i = 0; i < 62; ++i) {
            const double a = i * 0.2 + m;
            f.vertices.push_back({static_cast<std::int32_t>(5 + 5 * std::cos(a) * (i % 2 ? 1.0 : 0.6)),
                                  static_cast<std::int32_t>(8 + 7.5 * std::sin(a) * (i % 2 ? 1.0 : 0.6)), 0});
            lod.commands.push_back(static_cast<std::uint32_t>((i % 3) << 9 | (i + 1) << 16));
        }
        lod.colours = {0x0000FF, 0x00FF00, 0xFF0000};
        lod.frame = f;
        out.push_back(std::move(lod));
    }
    return out;
}

void BM_BigDigits(benchmark::State& state) {
    const auto models = digit_models();
    for (auto _ : state) benchmark::DoNotOptimize(render::place::render_big_digits(models));
}
BENCHMARK(BM_BigDigits)->Unit(benchmark::kMillisecond);

}  // namespace
