// The drive plugin's places: nothing runs without `Drive`; with it, each fixed step runs the tick,
// the flash step and the bodies in that order, and the frame's chain follows in its order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/drive/drive.hpp"
#include "client/drive/plugin.hpp"
#include "client/drive/tick.hpp"
#include "client/flash.hpp"
#include "client/pause/menu.hpp"
#include "client/scene/resources.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using client::drive::FixedSlot;
using client::drive::UpdateSlot;
using engine::Ctx;
using engine::Schedule;

// The log shared by the systems below. Each adds its own name when it runs, so the order of the
// lines is the order of execution.
struct Trace {
    std::vector<std::string> lines;
};

void tick(Ctx& c) { c.res_mut<Trace>().lines.push_back("tick"); }
void flash(Ctx& c) { c.res_mut<Trace>().lines.push_back("flash"); }
void bodies(Ctx& c) { c.res_mut<Trace>().lines.push_back("bodies"); }
void kart_entities(Ctx& c) { c.res_mut<Trace>().lines.push_back("kart_entities"); }
void follow(Ctx& c) { c.res_mut<Trace>().lines.push_back("follow"); }
void reward(Ctx& c) { c.res_mut<Trace>().lines.push_back("reward"); }
void shields(Ctx& c) { c.res_mut<Trace>().lines.push_back("shields"); }

// Inserts the log before any system can ask for it, then the plugin that defines the places, then
// one logging system for each place under test. It hands back the same app it was given.
engine::App& app_with_slots(engine::App& app) {
    app.insert_resource(Trace{});
    app.add_plugin(client::drive::DrivePlugin{});
    // Registered out of order on purpose: the places order them.
    app.add_systems(Schedule::Update, engine::system(shields).in_set(client::drive::KART_GROUP));
    // Within each schedule the systems are added in the reverse of the order expected later, so a
    // run in order of registration would fail the test.
    app.add_systems(Schedule::Update, engine::system(reward).in_set(client::drive::slot(UpdateSlot::Reward)));
    app.add_systems(Schedule::Update, engine::system(follow).in_set(client::drive::slot(UpdateSlot::Follow)));
    app.add_systems(Schedule::Update, engine::system(kart_entities).in_set(client::drive::slot(UpdateSlot::KartEntities)));
    app.add_systems(Schedule::FixedUpdate, engine::system(bodies).in_set(client::drive::slot(FixedSlot::Bodies)));
    app.add_systems(Schedule::FixedUpdate, engine::system(flash).in_set(client::drive::slot(FixedSlot::Flash)));
    app.add_systems(Schedule::FixedUpdate, engine::system(tick).in_set(client::drive::slot(FixedSlot::Tick)));
    return app;
}

TEST(DrivePlugin, NothingRunsWithoutDrive) {
    engine::App app;
    app_with_slots(app);
    // 100 ms an update is time enough for fixed steps, so an empty log means they were held back
    // by the missing Drive and not by a lack of time.
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{100'000'000};
    app.update();
    app.update();
    EXPECT_TRUE(app.world().resource<Trace>().lines.empty());
    // The plugin brings the flash resource along even without Drive, and it must still have its
    // default value.
    EXPECT_EQ(app.world().resource<client::flash::Flash>(), client::flash::Flash{});
}

TEST(DrivePlugin, TheTickWaitsForTheLevelAndItsSession) {
    engine::App app;
    app.add_plugin(client::drive::DrivePlugin{});
    app.insert_resource(client::drive::Drive{});
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{100'000'000};
    app.update();
    app.update();
    // Drive is present but neither a level nor a session is. The tick has to stay out without
    // failing, and must not create a session of its own.
    EXPECT_FALSE(app.world().contains_resource<client::drive::RaceSession>());
}

TEST(DrivePlugin, FixedStepsThenTheFrameChain) {
    engine::App app;
    app_with_slots(app);
    app.insert_resource(client::drive::Drive{});
    app.insert_resource(client::drive::RaceSession{});
    app.insert_resource(client::scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0});
    // A first update with no time gets the start-up work done without a fixed step. The frame's
    // systems may already log during it, which is why the log is cleared before the measured
    // update.
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{0};
    app.update();
    app.world().resource_mut<Trace>().lines.clear();
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{100'000'000};  // three steps
    app.update();
    // The fixed steps all come first, each running its three places in full, and the frame's chain
    // then runs once. The shields system belongs to the kart group and lands between follow and
    // reward.
    const std::vector<std::string> want = {"tick",   "flash",  "bodies",        "tick",   "flash",   "bodies",
                                           "tick",   "flash",  "bodies",        "kart_entities", "follow", "shields",
                                           "reward"};
    EXPECT_EQ(app.world().resource<Trace>().lines, want);
    // The drive tick ran in its place: an offline race of one kart, three frames in.
    const auto& session = app.world().resource<client::drive::RaceSession>();
    // Stops the test here if no race was built, since the next lines reach through the pointer.
    ASSERT_TRUE(session.rollback);
    // One frame for each of the three fixed steps, so the real tick ran as often as the logging
    // one beside it.
    EXPECT_EQ(session.rollback->frame(), 3u);
    EXPECT_EQ(session.rollback->race().karts.size(), 1u);
}

TEST(DrivePlugin, PauseMenuHoldsAndRestartsTheOfflineRace) {
    engine::App app;
    app.add_plugin(client::drive::DrivePlugin{});
    app.insert_resource(client::drive::Drive{});
    app.insert_resource(client::drive::RaceSession{});
    app.insert_resource(client::pause::PauseMenu{});
    app.insert_resource(client::scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0});
    // Sets how much time the next update sees and runs it; the value stays in force until the next
    // call.
    auto steps = [&](engine::Duration d) {
        app.world().resource_mut<engine::TimeUpdate>().manual = d;
        app.update();
    };
    // Valid only after a tick has built the race, so the first call has to come after the update
    // with three steps.
    const auto frame = [&] { return app.world().resource<client::drive::RaceSession>().rollback->frame(); };
    steps(engine::Duration{0});
    steps(engine::Duration{100'000'000});  // three steps
    ASSERT_EQ(frame(), 3u);
    app.world().resource_mut<client::pause::PauseMenu>().open = true;
    steps(engine::Duration{100'000'000});
    // Time went on for another three steps, yet the frame number must stay at 3.
    EXPECT_EQ(frame(), 3u);  // offline, an open menu holds the race
    auto& menu = app.world().resource_mut<client::pause::PauseMenu>();
    // The menu has to be closed as well as asking for the restart, or it would go on holding the
    // race.
    menu.open = false;
    menu.restart_requested = true;
    // 34 ms holds one step where 100 ms held three. Carrying on with the old race would give frame
    // 4, so 1 shows that a new one was built and stepped in the same tick.
    steps(engine::Duration{34'000'000});  // one step: a new race, one frame in
    EXPECT_EQ(frame(), 1u);
    // The request is used up by the restart; left standing, it would start the race afresh on each
    // step.
    EXPECT_FALSE(app.world().resource<client::pause::PauseMenu>().restart_requested);
}

}  // namespace
