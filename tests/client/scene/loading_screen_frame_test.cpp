// The loading screen of the developer command in the app as the program assembles it, a window of
// 1280 x 720 standing by: the frame it hands the renderer draws the flag's material over the whole
// window, on a camera of that frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "client/common/command.hpp"
#include "client/common/racer_pack.hpp"
#include "client/data/config.hpp"
#include "client/scene/loading.hpp"
#include "client/startup/assembly.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/ui/draw.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "window_app.hpp"

namespace {

using namespace client;

TEST(LoadingScreenFrame, TheCommandsScreenDrawsItsFlagOverTheWindow) {
    engine::App app;
    test::assemble_on_a_window(app);
    engine::World& w = app.world();
    for (int i = 0; i < 200 && (i < 5 || w.contains_resource<loading::Loading>()); ++i) app.update();
    ASSERT_FALSE(w.contains_resource<loading::Loading>());

    w.write(command::Action{command::LoadingScreen{std::chrono::seconds(5)}});
    for (int i = 0; i < 3; ++i) app.update();
    std::optional<std::uint64_t> material;
    for (auto [screen, node] : engine::Query<const loading::LoadingScreen, const engine::ui::MaterialNode>(w)) {
        EXPECT_EQ(node.material, screen.material);
        material = node.material.id();
    }
    ASSERT_TRUE(material);
    ASSERT_NE(*material, 0u);

    const engine::render::FramePacket p = engine::render::extract(w);
    std::size_t drawn = 0;
    for (const engine::render::UiPass& pass : p.ui) {
        const bool on_a_camera = std::any_of(p.cameras.begin(), p.cameras.end(),
                                             [&](const engine::render::CameraView& c) { return c.entity == pass.camera; });
        for (const engine::render::UiBatch& b : pass.batches) {
            if (b.material != *material) continue;
            ++drawn;
            EXPECT_TRUE(on_a_camera || pass.camera.is_null());
            glm::vec2 lo{1e9f}, hi{-1e9f};
            for (std::uint32_t k = b.first_index; k < b.first_index + b.index_count; ++k) {
                lo = glm::min(lo, pass.vertices.at(pass.indices.at(k)).position);
                hi = glm::max(hi, pass.vertices.at(pass.indices.at(k)).position);
            }
            EXPECT_NEAR(lo.x, 0.0f, 0.01f);
            EXPECT_NEAR(lo.y, 0.0f, 0.01f);
            EXPECT_NEAR(hi.x, 1280.0f, 0.01f);
            EXPECT_NEAR(hi.y, 720.0f, 0.01f);
        }
    }
    EXPECT_EQ(drawn, 1u);
    hud::forget_racer_pack();
}

// At three frames a second the leaving flag goes by the game clock that a race's countdown, and
// with it the start lights, follows: the debug command's screen of no time is gone within three
// seconds of that clock (two at full speed), and not after ten.
TEST(LoadingScreenFrame, AtAFewFramesASecondTheFlagLeavesByTheGameClock) {
    engine::App app;
    test::assemble_on_a_window(app);
    engine::World& w = app.world();
    for (int i = 0; i < 200 && (i < 5 || w.contains_resource<loading::Loading>()); ++i) app.update();
    ASSERT_FALSE(w.contains_resource<loading::Loading>());
    w.resource_mut<engine::TimeUpdate>().manual = std::chrono::milliseconds(300);
    app.update();

    w.write(command::Action{command::LoadingScreen{std::chrono::seconds(0)}});
    const auto screens = [&] { return engine::Query<engine::Entity, engine::With<loading::LoadingScreen>>(w).count(); };
    app.update();
    ASSERT_EQ(screens(), 1u);
    const engine::Duration shown_at = w.resource<engine::VirtualTime>().elapsed;
    int frames = 0;
    for (; frames < 200 && screens() > 0; ++frames) app.update();
    EXPECT_EQ(screens(), 0u);
    const double game_s = std::chrono::duration<double>(w.resource<engine::VirtualTime>().elapsed - shown_at).count();
    EXPECT_GT(game_s, 0.5);
    EXPECT_LT(game_s, 3.0) << "the flag took " << frames << " frames to leave";
    hud::forget_racer_pack();
}

}  // namespace
