// The brain bots inside the engine's drive tick: with the autopilot on, the drive plugin's fixed
// step asks the brain stage for the local kart's pad, and the brain drives the kart round the ring.
#include <gtest/gtest.h>

#include "client/drive/drive.hpp"
#include "client/drive/plugin.hpp"
#include "client/learned/stages.hpp"
#include "client/learned/brains.hpp"
#include "client/common/scene.hpp"
#include "math/fixed.hpp"
#include "support/bot_lanes.hpp"
#include "support/lev_level.hpp"

namespace {

struct Outcome {
    std::size_t bots = 0;
    std::uint64_t slot = 0;
    std::uint32_t frames = 0;
    std::int64_t moved = 0;  // level units from the grid, straight line
    float reward = 0.0f;
};

Outcome drive(bool autopilot) {
    engine::App app;
    app.add_plugin(client::drive::DrivePlugin{});
    app.add_plugin(client::learned::LearnedPlugin{});
    app.insert_resource(client::drive::Drive{});
    app.insert_resource(client::drive::RaceSession{});
    app.insert_resource(client::scene::LoadedLevel{
        support::parse_lev(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes), 0});
    auto& brains = app.world().resource_mut<client::learned::Brains>();
    EXPECT_TRUE(client::learned::load_policy(brains));
    brains.autopilot = autopilot;

    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{0};
    app.update();
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{100'000'000};  // three steps
    app.update();
    const auto& session = app.world().resource<client::drive::RaceSession>();
    EXPECT_TRUE(session.rollback);
    if (!session.rollback) return {};
    const math::Vec3 grid = session.rollback->race().karts[0].driver.pos_curr;  // still waiting for the go
    for (int i = 0; i < 149; ++i) app.update();

    Outcome run;
    const auto& b = app.world().resource<client::learned::Brains>();
    run.bots = b.bots.size();
    if (!b.bots.empty()) {
        run.slot = b.bots[0].slot;
        run.reward = b.bots[0].reward;
    }
    run.frames = session.rollback->frame();
    const math::Vec3 now = session.rollback->race().karts[0].driver.pos_curr;
    const std::int64_t dx = (now.x - grid.x) >> 8, dz = (now.z - grid.z) >> 8;
    run.moved = math::isqrt64(dx * dx + dz * dz);
    return run;
}

TEST(BrainDriveTick, TheAutopilotDrivesTheLocalKartThroughTheEngineTick) {
    const Outcome on = drive(true);
    EXPECT_EQ(on.frames, 450u);
    ASSERT_EQ(on.bots, 1u);
    EXPECT_EQ(on.slot, 0u);
    EXPECT_NE(on.reward, 0.0f);
    EXPECT_GT(on.moved, 1000);

    // Without it the tick reads the (absent) keyboard: the kart stays on the grid.
    const Outcome off = drive(false);
    EXPECT_EQ(off.frames, 450u);
    EXPECT_EQ(off.bots, 0u);
    EXPECT_LT(off.moved, 50);
}

}  // namespace
