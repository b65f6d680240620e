// The standings board of the assembled program drawn on the software renderer: names as long as
// a lobby gives them stay whole on one line, centred under their portraits.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "client/startup/assembly.hpp"
#include "client/data/config.hpp"
#include "client/common/racer_pack.hpp"
#include "client/hud/leaderboard.hpp"
#include "client/common/lobby.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/window/window.hpp"
#include "gpu_fixture.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace gpu_test {
namespace {

constexpr std::uint32_t W = 1280, H = 720;

class StandingsBoardGpuTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        client::hud::use_racer_pack_icons({}, {});
        client::assembly::Loads loads;
        loads.title = "brumak: Test, Racer";
        loads.level = client::scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0};
        loads.racer_body.lods.resize(1);
        client::assembly::assemble(app, client::config::Config{}, std::move(loads), true);
        World& w = app.world();
        w.init_resource<engine::input::Keyboard>();
        w.init_resource<engine::input::Mouse>();
        w.resource_mut<TimeUpdate>().manual = Duration{33'333'333};
        engine::Window window;
        window.physical_width = W;
        window.physical_height = H;
        w.insert_resource(window);
    }
    void TearDown() override {
        client::hud::forget_racer_pack();
        GpuTest::TearDown();
    }
    // Draws the frame's interface alone into an image of the window's size.
    void draw_interface() {
        World& w = app.world();
        const auto image = w.resource_mut<Assets<Image>>().add(Image::target(W, H));
        engine::render::FramePacket p = engine::render::extract(w);
        ASSERT_EQ(p.ui.size(), 1u);
        const Entity ui_camera = p.ui[0].camera;
        std::erase_if(p.cameras, [&](const engine::render::CameraView& c) { return c.entity != ui_camera; });
        ASSERT_EQ(p.cameras.size(), 1u);
        p.cameras[0].target = ImageTarget{image};
        p.cameras[0].clear = LinearRgba::black();
        p.draws.clear();
        p.lines.clear();
        renderer_->draw(p);
        pixels = renderer_->read_image(image.id());
        width = W;
        ASSERT_EQ(pixels.size(), std::size_t{W} * H * 4);
    }
    // A loaded lobby race of four racers with names of twelve characters, each with the round
    // trip given, shown for a few frames.
    void race_of_four(std::optional<std::chrono::nanoseconds> round_trip) {
        World& w = app.world();
        app.update();
        app.update();
        client::lobby::LobbyRace race;
        race.characters = {0, 1, 2, 3};
        race.names = {"Malvor Prime", "Keshwin_0042", "Zarkon Hasko", "Lissa-Vantor"};
        race.keys = race.names;
        race.loaded = true;
        race.loaded_characters = race.characters;
        auto& lobby = w.resource_mut<client::lobby::Lobby>();
        lobby.race = race;
        if (round_trip)
            for (const auto& key : race.keys) lobby.ping_smoothed[key] = *round_trip;
        for (int i = 0; i < 4; ++i) app.update();
    }
    engine::App app;
};

TEST_F(StandingsBoardGpuTest, NamesOfTwelveCharactersStayWholeUnderTheirPortraits) {
    race_of_four(std::nullopt);
    draw_interface();

    // Portrait k stands at left 40, top 171 + 81 k, 86 x 75; its name row ends 6 below it. Look for
    // the name's light pixels from the portrait's middle down to the next portrait.
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint32_t y0 = 171 + 81 * k + 38, y1 = 171 + 81 * (k + 1);
        std::uint32_t l = W, r = 0, t = H, b = 0;
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = 0; x < 300; ++x) {
                const auto c = at(x, y);
                if (c[0] < 160 || c[1] < 160) continue;
                l = std::min(l, x), r = std::max(r, x), t = std::min(t, y), b = std::max(b, y);
            }
        ASSERT_LE(l, r) << "no name under portrait " << k;
        // One line of the 16-pixel font: a name broken anywhere would take two lines or more.
        EXPECT_LE(b - t, 16u) << k;
        // Twelve characters of about ten pixels, wider than the portrait, centred on its middle (83).
        EXPECT_GT(r - l, 100u) << k;
        EXPECT_NEAR((l + r) / 2.0, 83.0, 6.0) << k;
    }
}

TEST_F(StandingsBoardGpuTest, ARoundTripStaysOneLineRightOfItsPortrait) {
    race_of_four(std::chrono::milliseconds(142));
    draw_interface();

    // The label stands right of portrait k (left 40 + 86), across its middle; the name row lies
    // below the portrait's lower part, so the label alone is light in the upper 60 rows there.
    for (std::uint32_t k = 0; k < 4; ++k) {
        const std::uint32_t y0 = 171 + 81 * k, y1 = y0 + 60;
        std::uint32_t l = W, r = 0, t = H, b = 0;
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = 126; x < 400; ++x) {
                const auto c = at(x, y);
                if (c[0] < 150 || c[1] < 150) continue;
                l = std::min(l, x), r = std::max(r, x), t = std::min(t, y), b = std::max(b, y);
            }
        ASSERT_LE(l, r) << "no round trip right of portrait " << k;
        // One line of the 12-pixel font, a few characters wide: broken, it would be a column.
        EXPECT_LE(b - t, 13u) << k;
        EXPECT_GT(r - l, 20u) << k;
    }
}

}  // namespace
}  // namespace gpu_test
