// The pause menu and the loading screen per frame: the menu unchanged, a page rebuilt, and the
// letters with the flag's uniform.
#include <benchmark/benchmark.h>

#include "client/data/config.hpp"
#include "client/common/font.hpp"
#include "client/scene/loading.hpp"
#include "client/menus/pause/plugin.hpp"
#include "client/menus/public_lobbies.hpp"
#include "engine/window/window.hpp"

namespace {

using namespace client;

// Times the pause menu's draw system and the loading screen's letter animation by running single
// systems on a hand-filled world, with no app or schedule around them. MenuWorld inserts the
// resources, registers the draw system and runs it twice, so the timed loops start from a menu
// that has already been through its first runs. One menu benchmark then leaves the world alone,
// and the other replaces a resource before each run.
struct MenuWorld {
    engine::World world;
    engine::SystemId draw;
    explicit MenuWorld(pause::Page page) {
        world.init_resource<engine::Assets<engine::Image>>();
        world.insert_resource(config::Config{});
        world.insert_resource(font::TextScale{2, 3});
        pause::PauseMenu menu;
        menu.open = true;
        menu.page = page;
        if (page == pause::Page::About) menu.about = pause::about_accordion();
        world.insert_resource(std::move(menu));
        world.insert_resource(public_lobbies::PublicLobbies{});
        draw = world.register_system(&pause::run_menu);
        world.run_system(draw);
        world.run_system(draw);
    }
};

// The Controls page (17 rows with values) kept as it is.
void BM_RunMenuUnchanged(benchmark::State& state) {
    // The page travels as the benchmark's integer argument and is cast back here.
    MenuWorld m(static_cast<pause::Page>(state.range(0)));
    for (auto _ : state) m.world.run_system(m.draw);
}
BENCHMARK(BM_RunMenuUnchanged)->Arg(int(pause::Page::Controls))->Arg(int(pause::Page::About))->Unit(benchmark::kMicrosecond);

// The whole Controls page replaced: every frame a new text scale.
void BM_PageRebuild(benchmark::State& state) {
    MenuWorld m(pause::Page::Controls);
    bool flip = false;
    for (auto _ : state) {
        flip = !flip;
        // The constructor drew at {2, 3} and flip is true on the first pass, giving {3, 4}, so
        // each run sees a scale that differs from the one before.
        m.world.insert_resource(flip ? font::TextScale{3, 4} : font::TextScale{2, 3});
        m.world.run_system(m.draw);
    }
}
BENCHMARK(BM_PageRebuild)->Unit(benchmark::kMicrosecond);

void BM_AnimateLetters(benchmark::State& state) {
    engine::World world;
    // Set once and not advanced in the loop, so each run animates the same moment.
    world.insert_resource(engine::RealTime{std::chrono::milliseconds(16), {}, 0});
    world.insert_resource(font::TextScale{2, 3});
    engine::Window window;
    window.physical_width = 1280;
    window.physical_height = 720;
    world.insert_resource(window);
    font::FontAtlases atlases;
    for (int g = 0; g < 128; ++g) atlases.big.glyphs.push_back({0, 6, 0, 8, 16});
    atlases.big.width = 8;
    atlases.big.height = 16;
    // Four bytes a pixel: 8 * 16 * 4 = 512 bytes, matching the width and height above.
    atlases.big.pixels.assign(8 * 16 * 4, 255);
    // Copied once big is complete, and before the atlases are moved into the world.
    atlases.small = atlases.big;
    world.insert_resource(std::move(atlases));
    loading::show_loading_screen(world, 0, 1e9f, 0.0f);
    const auto animate = world.register_system(&loading::animate_letters);
    for (auto _ : state) world.run_system(animate);
}
BENCHMARK(BM_AnimateLetters)->Unit(benchmark::kMicrosecond);

}  // namespace
