// The drive plugin's places: nothing runs without `Drive`; with it, each fixed step runs the tick,
// the flash step and the bodies in that order, and the frame's chain follows in its order.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "client/drive/drive.hpp"
#include "client/drive/plugin.hpp"
#include "client/drive/tick.hpp"
#include "client/common/command.hpp"
#include "client/effects/flash.hpp"
#include "client/common/lobby.hpp"
#include "client/common/toast.hpp"
#include "client/menus/pause/menu.hpp"
#include "client/common/scene.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "util/log.hpp"

namespace {

using client::drive::FixedSlot;
using client::drive::UpdateSlot;
using engine::Ctx;
using engine::Schedule;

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

engine::App& app_with_slots(engine::App& app) {
    app.insert_resource(Trace{});
    app.add_plugin(client::drive::DrivePlugin{});
    // Registered out of order on purpose: the places order them.
    app.add_systems(Schedule::Update, engine::system(shields).in_set(client::drive::KART_GROUP));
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
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{100'000'000};
    app.update();
    app.update();
    EXPECT_TRUE(app.world().resource<Trace>().lines.empty());
    EXPECT_EQ(app.world().resource<client::flash::Flash>(), client::flash::Flash{});
}

TEST(DrivePlugin, TheTickWaitsForTheLevelAndItsSession) {
    engine::App app;
    app.add_plugin(client::drive::DrivePlugin{});
    app.insert_resource(client::drive::Drive{});
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{100'000'000};
    app.update();
    app.update();
    EXPECT_FALSE(app.world().contains_resource<client::drive::RaceSession>());
}

TEST(DrivePlugin, FixedStepsThenTheFrameChain) {
    engine::App app;
    app_with_slots(app);
    app.insert_resource(client::drive::Drive{});
    app.insert_resource(client::drive::RaceSession{});
    app.insert_resource(client::scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0});
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{0};
    app.update();
    app.world().resource_mut<Trace>().lines.clear();
    app.world().resource_mut<engine::TimeUpdate>().manual = engine::Duration{100'000'000};  // three steps
    app.update();
    const std::vector<std::string> want = {"tick",   "flash",  "bodies",        "tick",   "flash",   "bodies",
                                           "tick",   "flash",  "bodies",        "kart_entities", "follow", "shields",
                                           "reward"};
    EXPECT_EQ(app.world().resource<Trace>().lines, want);
    // The drive tick ran in its place: an offline race of one kart, three frames in.
    const auto& session = app.world().resource<client::drive::RaceSession>();
    ASSERT_TRUE(session.rollback);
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
    auto steps = [&](engine::Duration d) {
        app.world().resource_mut<engine::TimeUpdate>().manual = d;
        app.update();
    };
    const auto frame = [&] { return app.world().resource<client::drive::RaceSession>().rollback->frame(); };
    steps(engine::Duration{0});
    steps(engine::Duration{100'000'000});  // three steps
    ASSERT_EQ(frame(), 3u);
    app.world().resource_mut<client::pause::PauseMenu>().open = true;
    steps(engine::Duration{100'000'000});
    EXPECT_EQ(frame(), 3u);  // offline, an open menu holds the race
    auto& menu = app.world().resource_mut<client::pause::PauseMenu>();
    menu.open = false;
    menu.restart_requested = true;
    steps(engine::Duration{34'000'000});  // one step: a new race, one frame in
    EXPECT_EQ(frame(), 1u);
    EXPECT_FALSE(app.world().resource<client::pause::PauseMenu>().restart_requested);
}

// The toasts written since `from`, which moves past them.
std::vector<std::string> new_toasts(engine::App& app, std::uint64_t& from) {
    const auto& m = app.world().messages<client::toast::Toast>();
    std::vector<std::string> out;
    for (std::uint64_t id = std::max(from, m.oldest_id()); id < m.end_id(); ++id) out.push_back(m.at(id).text);
    from = m.end_id();
    return out;
}

// While the lobby holds a race, the drive's systems treat the race as online: the debug commands
// that would change it outside the step are refused, a stall stalls, and the marks are toasted.
TEST(DrivePlugin, ALobbyRaceIsOnlineForTheDebugCommandsAndTheSplitToasts) {
    std::ostringstream log;
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(log)}, [](std::string_view) { return spdlog::level::debug; });
    engine::App app;
    app.add_plugin(client::drive::DrivePlugin{});
    app.insert_resource(client::drive::Drive{});
    app.insert_resource(client::drive::RaceSession{});
    app.insert_resource(client::scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0});
    app.init_resource<client::lobby::Lobby>();
    const auto frame = [&](engine::Duration d) {
        app.world().resource_mut<engine::TimeUpdate>().manual = d;
        app.update();
    };
    frame(engine::Duration{0});
    frame(engine::Duration{34'000'000});
    auto& rb = *app.world().resource_mut<client::drive::RaceSession>().rollback;
    const std::uint32_t slot = *rb.local_slot();
    // The lobby's race is on a track not loaded here, so the tick leaves the race as it is; it
    // stands for a race the drive has already built (a fresh one still shows the race before).
    auto& lobby_race = app.world().resource_mut<client::lobby::Lobby>().race.emplace();
    lobby_race.track = 999;
    lobby_race.fresh = false;
    std::uint64_t seen = 0;
    new_toasts(app, seen);
    const auto command = [&](client::command::Action a) {
        app.world().messages<client::command::Action>().write(std::move(a));
        frame(engine::Duration{0});
        return new_toasts(app, seen);
    };
    const auto pomrus = [&] { return app.world().resource<client::drive::RaceSession>().rollback->race().karts[slot].driver.num_pomrus; };
    const std::int8_t before = pomrus();
    EXPECT_EQ(command(client::command::SetPomru{5}), std::vector<std::string>{"Not online"});
    EXPECT_EQ(command(client::command::Fx{client::command::FxKind::Finish, 0, 1.0f}), std::vector<std::string>{"Not online"});
    EXPECT_EQ(pomrus(), before);
    EXPECT_TRUE(command(client::command::Stall{std::chrono::milliseconds(1)}).empty());
    EXPECT_NE(log.str().find("(debug) stalling for 1ms"), std::string::npos) << log.str();

    app.world().resource_mut<client::drive::RaceSession>().rollback->race_mut().records.split_times[slot].push_back(83456);
    frame(engine::Duration{0});
    EXPECT_EQ(new_toasts(app, seen), std::vector<std::string>{"1:23.45"});

    // Offline again: the commands act, and a stall is refused.
    app.world().resource_mut<client::lobby::Lobby>().race.reset();
    EXPECT_EQ(command(client::command::SetPomru{5}), std::vector<std::string>{"(debug) pomru set to 5"});
    EXPECT_EQ(command(client::command::Stall{std::chrono::milliseconds(1)}), std::vector<std::string>{"Only online"});
    util::log::configure({std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr)}, [](std::string_view) { return spdlog::level::info; });
}

}  // namespace
