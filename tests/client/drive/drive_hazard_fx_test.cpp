// The screen flash step, the spider threads' fade and the rain streaks' pattern.
#include <gtest/gtest.h>

#include <vector>

#include "client/drive/flash_step.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/hazard_lines.hpp"
#include "client/drive/plugin.hpp"
#include "client/effects/fx.hpp"
#include "engine/render/camera.hpp"
#include "engine/transform/transform.hpp"

namespace {

using client::drive::flash_step;
using client::flash::Flash;

TEST(FlashStep, FullFlashFadesInThirtyOneSteps) {
    Flash f;
    std::optional<std::uint32_t> seen;
    flash_step(f, seen, 1, true);
    EXPECT_EQ(f, (Flash{4095, 4095}));
    std::vector<std::uint16_t> values;
    for (std::uint32_t frame = 2; frame < 40; ++frame) {
        flash_step(f, seen, frame, false);
        values.push_back(f.current);
    }
    EXPECT_EQ(values[0], 3959);
    EXPECT_EQ(values[29], 15);  // 4095, then 30 steps of 136 down to 15, and the 31st to 0
    EXPECT_EQ(values[30], 0);
    EXPECT_EQ(values[31], 0);
    EXPECT_EQ(f.previous, 0);
}

TEST(FlashStep, TwoInARowNoStepAndRestart) {
    Flash f;
    std::optional<std::uint32_t> seen;
    flash_step(f, seen, 5, true);
    flash_step(f, seen, 6, true);
    EXPECT_EQ(f, (Flash{4095, 4095}));
    flash_step(f, seen, 7, false);
    EXPECT_EQ(f, (Flash{4095, 3959}));
    // The race did not step: nothing changes, even with a flash pending.
    flash_step(f, seen, 7, true);
    EXPECT_EQ(f, (Flash{4095, 3959}));
    // No race session: nothing changes and the last frame stays.
    flash_step(f, seen, std::nullopt, false);
    EXPECT_EQ(seen, 7u);
    // A new race (the counter went back) clears the flash before the step.
    flash_step(f, seen, 1, false);
    EXPECT_EQ(f, (Flash{0, 0}));
}

TEST(FlashStep, ShieldPopAndFlashList) {
    race::Race r;
    r.karts.resize(2);
    struct Case {
        std::optional<std::int32_t> pop;
        bool attack;
        bool want;
    };
    for (const Case c : {Case{1, true, true}, Case{2, true, false}, Case{1, false, false}, Case{std::nullopt, true, false}}) {
        vehicle::Shield s;
        s.pop_frame = c.pop;
        s.crash_attack = c.attack;
        r.karts[1].driver.shield = s;
        EXPECT_EQ(client::drive::flashed(r, 1), c.want);
    }
    r.karts[1].driver.shield.reset();
    r.weapon_tick.flashes = {1};
    EXPECT_TRUE(client::drive::flashed(r, 1));
    EXPECT_FALSE(client::drive::flashed(r, 0));
    EXPECT_ANY_THROW(client::drive::flashed(r, 2));
}

TEST(SpiderThread, FadesWithDepthAndTheBestCameraDecides) {
    EXPECT_NEAR(client::drive::thread_alpha(2560.0f), 63.0f / 255.0f, 1e-6f);
    EXPECT_NEAR(client::drive::thread_alpha(3584.0f), 31.5f / 255.0f, 1e-6f);
    EXPECT_EQ(client::drive::thread_alpha(4608.0f), 0.0f);
    EXPECT_EQ(client::drive::thread_alpha(0.5f), 0.0f);

    instance::Spider s;
    s.base_y = 0;
    s.pos = {0, 1216, 0};
    // A camera looking along -z from z = depth units in front of the spider's top.
    auto camera = [](float depth) {
        return client::drive::CameraAxis{{0.0f, 12.16f + 0.96f, depth * 0.01f}, {0.0f, 0.0f, 2.0f}};
    };
    const std::vector<client::drive::CameraAxis> near{camera(2560.0f)};
    const auto line = client::drive::spider_thread(s, near);
    ASSERT_TRUE(line);
    EXPECT_NEAR(line->alpha, 63.0f / 255.0f, 1e-4f);
    EXPECT_NEAR(line->anchor.y, 13.44f, 1e-4f);  // 128 above a fully raised spider
    EXPECT_NEAR(line->top.y, 13.12f, 1e-4f);
    EXPECT_FALSE(client::drive::spider_thread(s, std::vector{camera(5000.0f)}));
    EXPECT_FALSE(client::drive::spider_thread(s, std::vector{camera(-100.0f)}));  // behind
    const auto two = client::drive::spider_thread(s, std::vector{camera(5000.0f), camera(1000.0f)});
    ASSERT_TRUE(two);
    EXPECT_NEAR(two->alpha, 63.0f / 255.0f, 1e-6f);
}

TEST(RainStreaks, PatternByAgeAndFrames) {
    using client::drive::Streak;
    EXPECT_TRUE(client::drive::rain_streaks(0, 0).empty());
    EXPECT_TRUE(client::drive::rain_streaks(0, -4).empty());
    const auto one = client::drive::rain_streaks(0, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], (Streak{21, 50, -142, -182}));
    const auto pts = client::drive::streak_points(one[0], {0, 0, 0});
    EXPECT_NEAR(pts[0].x, 0.105f, 1e-6f);
    EXPECT_NEAR(pts[0].y, -1.42f, 1e-6f);
    EXPECT_NEAR(pts[0].z, 0.25f, 1e-6f);
    EXPECT_NEAR(pts[1].y, -1.82f, 1e-6f);

    const auto young = client::drive::rain_streaks(0, 30);
    ASSERT_EQ(young.size(), 26u);
    EXPECT_EQ(young[1], (Streak{-110, -90, -38, -78}));
    EXPECT_EQ(young[2], (Streak{-111, -54, -374, -414}));
    const auto older = client::drive::rain_streaks(1, 30);
    ASSERT_EQ(older.size(), 30u);
    EXPECT_EQ(older[0], (Streak{21, 50, -182, -222}));
    EXPECT_EQ(older[1], (Streak{-110, -90, -78, -118}));
    EXPECT_EQ(older[2], (Streak{-111, -54, -414, -454}));
    // Another cloud shows the same pattern where it is.
    const auto moved = client::drive::streak_points(one[0], {1000, 200, -300});
    EXPECT_NEAR(moved[0].x - pts[0].x, 10.0f, 1e-4f);
    EXPECT_NEAR(moved[0].y - pts[0].y, 2.0f, 1e-4f);
}

// The drive plugin draws the race's threads and streaks into the default line group each frame:
// the streaks only while the effects panel's rain is on, nothing while the group is off.
TEST(HazardLines, DrawnByTheDrivePluginIntoTheDefaultGroup) {
    race::Race r;
    r.records = vehicle::LapRecords(1, 3);
    instance::Spider spider{};
    spider.base_y = 0;
    spider.pos = {0, 0, 1000};  // 1000 in front of a camera looking along +z
    r.instances.spiders = {spider};
    race::KartSim k;
    vehicle::Cloud cloud{};
    cloud.rain_frames = 30;  // 26 streaks at age 0
    k.driver.cloud = cloud;
    r.karts.push_back(k);

    struct Case {
        bool rain, lines_on;
        std::size_t segments;
    } cases[] = {{true, true, 27}, {false, true, 1}, {true, false, 0}};
    for (const Case& c : cases) {
        engine::App app;
        app.add_plugin(client::drive::DrivePlugin{});
        app.insert_resource(client::drive::Drive{});
        client::drive::RaceSession session;
        session.rollback.emplace(r, 1, 0u, false);
        app.insert_resource(std::move(session));
        client::fx::Effects fx;
        fx.rain = c.rain;
        app.insert_resource(fx);
        engine::Lines lines;
        lines.default_group().config.enabled = c.lines_on;
        app.insert_resource(std::move(lines));
        engine::GlobalTransform eye;
        eye.matrix[2] = glm::vec4(0.0f, 0.0f, -1.0f, 0.0f);  // looking along +z
        app.world().spawn(engine::Camera{}, eye);
        app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{0};
        app.update();
        EXPECT_EQ(app.world().resource_mut<engine::Lines>().default_group().segments.size(), c.segments)
            << c.rain << c.lines_on;
    }
}

}  // namespace
