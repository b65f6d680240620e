/*
 * Drives an app with hand-set frame durations and checks the frame rate and frame time figures
 * that result, including the smoothed values, the bounded history and the frame count.
 */
#include <gtest/gtest.h>

#include "engine/diagnostics/frame_time.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FrameTimeDiagnostics, HistoryIsBoundedAndTheSmoothedValueFollowsSlowly) {
    engine::App app;
    engine::FrameTimeDiagnosticsPlugin plugin;
    plugin.max_history = 4;
    plugin.smoothing_factor = 0.5;
    app.add_plugin(plugin);
    auto frame = [&](engine::Duration d) {
        app.world().resource_mut<engine::TimeUpdate>().manual = d;
        app.update();
    };
    frame(0ms);  // no duration: no measurement
    const auto& diag = app.world().resource<engine::FrameTimeDiagnostics>();
    EXPECT_FALSE(diag.fps.smoothed());
    for (int i = 0; i < 5; ++i) frame(20ms);
    EXPECT_DOUBLE_EQ(*diag.fps.smoothed(), 50.0);
    EXPECT_DOUBLE_EQ(*diag.frame_time_ms.value(), 20.0);
    frame(40ms);
    EXPECT_DOUBLE_EQ(*diag.frame_time_ms.smoothed(), 30.0);  // halfway from 20 to 40
    // 40 ms is 25 fps, and halfway from 50 to 25 is 37.5.
    EXPECT_DOUBLE_EQ(*diag.fps.smoothed(), 37.5);
    frame(40ms);
    EXPECT_DOUBLE_EQ(*diag.frame_time_ms.smoothed(), 35.0);
    // Seven frames were measured but four values are kept; their mean is 150 / 4 = 37.5. The frame
    // count still includes the 0 ms frame.
    EXPECT_EQ(diag.fps.history(), (std::deque<double>{50, 50, 25, 25}));
    EXPECT_DOUBLE_EQ(*diag.fps.average(), 37.5);
    EXPECT_EQ(diag.frames, 8u);
}

}  // namespace
