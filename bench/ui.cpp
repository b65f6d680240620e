// The interface layer: layout and draw list of a 500-node tree, shaping a console page, tinting a
// bitmap-font atlas, the flag's uniform, and the flag's pass on the GPU.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "client/scene/loading.hpp"
#include "engine/engine.hpp"
#include "engine/gpu/device.hpp"
#include "engine/gpu/renderer.hpp"
#include "engine/render/plugin.hpp"
#include "engine/text/shape.hpp"
#include "engine/ui/draw.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"
#include "render/font.hpp"

namespace {

using namespace engine::ui;

// A menu-like tree: a root column of 25 rows, each a row of 19 cells with a background and a border.
struct Tree {
    engine::World world;
    // The leaf that the layout benchmark edits; it stays null until the first cell is spawned and
    // is never reassigned after that.
    engine::Entity first_cell;
    Tree() {
        engine::Window win;
        win.physical_width = 1280;
        win.physical_height = 720;
        world.insert_resource(win);
        world.init_resource<engine::Assets<engine::Image>>();
        Node root;
        root.position_type = PositionType::Absolute;
        root.width = percent(100);
        root.flex_direction = FlexDirection::Column;
        root.row_gap = px(2);
        root.padding = UiRect::all(px(8));
        engine::Entity r = world.spawn(root);
        // One root, 25 rows and 25 x 19 = 475 cells make 501 nodes in all.
        for (int i = 0; i < 25; ++i) {
            Node row;
            row.column_gap = px(4);
            row.justify_content = JustifyContent::Center;
            engine::Entity re = world.spawn(row, engine::ChildOf{r});
            for (int j = 0; j < 19; ++j) {
                Node cell;
                cell.flex_grow = 1;
                cell.height = px(20);
                cell.min_width = px(10);
                cell.border = UiRect::all(px(1));
                engine::Entity c = world.spawn(cell, engine::ChildOf{re}, BackgroundColor{{0.1f, 0.1f, 0.1f, 0.8f}},
                                               BorderColor{{1, 1, 1, 1}});
                if (first_cell.is_null()) first_cell = c;
            }
        }
        // Lays the tree out once during construction, so the timed loops start from a finished
        // layout and the draw-list benchmark has one to read.
        layout_ui(world, 0);
    }
};

void BM_UiLayoutAndDrawList500(benchmark::State& state) {
    Tree t;
    for (auto _ : state) {
        // The tick is taken before the edit below, so that the edit counts as a change since it
        // when layout_ui compares.
        const std::uint64_t since = t.world.next_tick();
        // The height follows the tick's remainder: a tick of 7 gives 20 + 7 % 3 = 21 px. It stays
        // between 20 and 22 px, so the tree keeps nearly the same shape throughout the run.
        t.world.get<Node>(t.first_cell)->height = px(20 + static_cast<float>(since % 3));
        benchmark::DoNotOptimize(layout_ui(t.world, since));
        benchmark::DoNotOptimize(build_ui_passes(t.world));
    }
    state.counters["nodes"] = static_cast<double>(t.world.storage<Node>().size());
}
BENCHMARK(BM_UiLayoutAndDrawList500)->Unit(benchmark::kMicrosecond);

void BM_UiLayoutUnchanged500(benchmark::State& state) {
    Tree t;
    // No node is written between iterations, so this times a layout call that has no edits to pick
    // up.
    for (auto _ : state) benchmark::DoNotOptimize(layout_ui(t.world, t.world.next_tick()));
}
BENCHMARK(BM_UiLayoutUnchanged500)->Unit(benchmark::kMicrosecond);

void BM_UiDrawList500(benchmark::State& state) {
    Tree t;
    // Reuses the layout made by the constructor, which leaves only the building of the passes in
    // the timing.
    for (auto _ : state) benchmark::DoNotOptimize(build_ui_passes(t.world));
}
BENCHMARK(BM_UiDrawList500)->Unit(benchmark::kMicrosecond);

void BM_ShapeConsolePage(benchmark::State& state) {
    engine::text::Fonts fonts;
    std::vector<std::string> lines;
    for (int i = 0; i < 25; ++i) {
        std::string l;
        while (l.size() < 100) l += "player" + std::to_string(i) + ": lap 3/3 best 1:02.45 ";
        // One repeat for a single-digit player is 30 characters, so four repeats give 120 and the
        // cut leaves exactly 100. The player number keeps the 25 lines distinct.
        lines.push_back(l.substr(0, 100));
    }
    for (auto _ : state) {
        // Each line is shaped and placed on its own, so one iteration covers 25 separate texts.
        // The fonts live outside the loop and are shared by all iterations.
        for (const auto& l : lines) {
            engine::text::TextSpan span{l, {engine::text::FontHandle::default_font(), 18}};
            auto shaped = engine::text::shape(fonts, std::span(&span, 1), 1.0f);
            benchmark::DoNotOptimize(engine::text::place(shaped, {480.0f}));
        }
    }
}
BENCHMARK(BM_ShapeConsolePage)->Unit(benchmark::kMicrosecond);

void BM_TintedAtlas(benchmark::State& state) {
    // A big-font atlas: 64 cells of 16 x 16.
    render::font::FontAtlas atlas;
    // The cells lie side by side: the last one starts at 16 x 63 = 1008 and ends at 1024, the
    // atlas width set below.
    for (std::uint32_t g = 0; g < 64; ++g) atlas.glyphs.push_back({1, 15, 16 * g, 16, 16});
    atlas.width = 1024;
    atlas.height = 16;
    // Four bytes a pixel, 65,536 in all, every one set to 200.
    atlas.pixels.assign(std::size_t{1024} * 16 * 4, 200);
    for (auto _ : state) benchmark::DoNotOptimize(render::font::tint_atlas(atlas, {255, 200, 48}, {224, 48, 16}));
}
BENCHMARK(BM_TintedAtlas)->Unit(benchmark::kMicrosecond);

void BM_FlagUniform(benchmark::State& state) {
    auto screen = client::loading::LoadingScreen::spawned(6300);
    for (auto _ : state) {
        benchmark::DoNotOptimize(client::loading::flag_uniform(screen, 16.6f, 1280, 720, 2, 3));
        // Puts the offset back to its starting value once it has run out, so that a long run keeps
        // measuring a flag still under way.
        if (screen.offset <= 0) screen.offset = 6300;
    }
}
BENCHMARK(BM_FlagUniform)->Unit(benchmark::kMicrosecond);

// The flag over a 1280 x 720 image target, drawn and read back; the same with no flag for the
// cost of the frame and the read-back alone.
void flag_pass(benchmark::State& state, bool with_flag) {
    auto device = engine::gpu::Device::create({});
    // Without a usable device the benchmark is reported as skipped with the device's own message,
    // and the function returns before its timing loop.
    if (!device) {
        state.SkipWithError(device.error().c_str());
        return;
    }
    auto renderer = std::make_unique<engine::gpu::Renderer>(**device);
    engine::World world;
    world.init_resource<engine::Assets<engine::Mesh>>();
    world.init_resource<engine::Assets<engine::Image>>();
    world.init_resource<engine::Assets<engine::Material>>();
    world.init_resource<engine::Assets<engine::UiMaterial>>();
    auto target = world.resource<engine::Assets<engine::Image>>().add(engine::Image::target(1280, 720));
    engine::Camera cam;
    // The camera draws into the image instead of a window, so the pass needs no window and its
    // result can be read back.
    cam.target = engine::ImageTarget{target};
    cam.projection = engine::Orthographic{};
    world.spawn(cam, engine::DefaultUiCamera{});
    auto screen = client::loading::LoadingScreen::spawned(0);
    // Computed once outside the loop, so every iteration draws the same flag and the uniform's own
    // cost stays out of the timing.
    auto u = client::loading::flag_uniform(screen, 0, 1280, 720, 2, 3);
    auto mat = world.resource<engine::Assets<engine::UiMaterial>>().add(client::loading::FlagMaterial{*u}.material());
    Node n;
    n.position_type = PositionType::Absolute;
    n.width = percent(100);
    n.height = percent(100);
    // Only this spawn differs between the two benchmarks; the material is created either way, so
    // subtracting the empty pass leaves the cost of drawing the flag.
    if (with_flag) world.spawn(n, MaterialNode{mat});
    layout_ui(world, 0);
    for (auto _ : state) {
        renderer->draw(engine::render::extract(world));
        // The pixels can only be returned once the frame is finished, so the timing includes the
        // drawing itself and not just its submission.
        benchmark::DoNotOptimize(renderer->read_image(target.id()));
    }
    // Locals are destroyed in reverse order, so without this the renderer would outlive the world
    // and the asset handles declared after it.
    renderer.reset();
}
void BM_FlagPass1280x720(benchmark::State& state) { flag_pass(state, true); }
void BM_EmptyPass1280x720(benchmark::State& state) { flag_pass(state, false); }
BENCHMARK(BM_FlagPass1280x720)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_EmptyPass1280x720)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
