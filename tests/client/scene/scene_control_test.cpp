/*
 * Tests which track and racer the scene shows next, in two layers. decide_scene gets plain inputs
 * and returns a decision, so a table covers its rules on keys, picks and the lobby. update_scene
 * works on a world: it gathers those inputs from resources, applies the decision and begins a
 * loading. The world tests call it once per simulated frame and change resources between calls, so
 * each step builds on the state the last one left.
 */
#include <gtest/gtest.h>

#include <vector>

#include "client/scene/control.hpp"
// Before the lobby's network headers, whose system headers define names the simulation uses.
#include "client/scene/race_setup.hpp"

#include "client/data/config.hpp"
#include "client/startup/first_loads.hpp"
#include "client/scene/loading.hpp"
#include "client/common/lobby.hpp"
#include "client/data/maps.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/time/time.hpp"
#include "engine/window/window.hpp"

namespace client::scene {
namespace {

// Each row gives the inputs of one frame and the decision expected from them. The order of
// precedence shows in the rows: a running lobby race beats picks and keys, and a track pick beats
// the return to the track before.
TEST(SceneControl, DecisionsOverKeysPicksAndTheLobby) {
    // Ids and list positions differ from position 18 on, where the ids jump from 17 to 100.
    // Stepping therefore has to move through the list and not add to the id.
    std::vector<TrackId> tracks;
    for (TrackId t = 0; t < 18; ++t) tracks.push_back(t);
    tracks.push_back(100);
    tracks.push_back(101);
    const std::vector<TrackId> single{0};

    // Where act is false the target is not compared, so those rows just hold 0 there. The other
    // results are compared in each row.
    struct Case {
        const char* name;
        ControlInputs in;
        bool act;
        TrackId target;
        std::uint32_t racer;
        bool racer_changed;
        std::optional<TrackId> before;
    };
    // Starts a row from a current track, a racer and the full track list; the other inputs keep
    // their defaults.
    auto in = [&](TrackId current, std::uint32_t racer) {
        ControlInputs c;
        c.current = current;
        c.racer = racer;
        c.tracks = tracks;
        return c;
    };
    // Takes the inputs by value and edits that copy, so a row states only what differs from the
    // plain case.
    auto with = [](ControlInputs c, auto&& edit) {
        edit(c);
        return c;
    };
    // Worked steps: 101 is at position 19 of 20, so one step on gives position 0, and one step
    // back from 0 gives 19, track 101. Track 555 is not in the list and counts as position 0, so a
    // step leads to track 1. Racer 17 wraps to 17 - 16 = 1 and still counts as a change, although
    // racer 1 was shown already.
    const Case cases[] = {
        {"nothing to do", in(3, 2), false, 0, 2, false, {}},
        {"next on the last custom track wraps to 0", with(in(101, 2), [](auto& c) { c.level_step = 1; }), true, 0, 2, false, {}},
        {"previous on track 0 goes to the last", with(in(0, 2), [](auto& c) { c.level_step = -1; }), true, 101, 2, false, {}},
        {"an unknown track counts as index 0", with(in(555, 2), [](auto& c) { c.level_step = 1; }), true, 1, 2, false, {}},
        {"a racer change on an unknown track goes to track 0", with(in(555, 2), [](auto& c) { c.picked_racer = 5; }), true, 0, 5, true, {}},
        {"one track: the key leads back to it", with(in(0, 2), [&](auto& c) { c.tracks = single; c.level_step = 1; }), true, 0, 2, false, {}},
        {"a racer past 15 wraps", with(in(0, 1), [](auto& c) { c.picked_racer = 17; }), true, 0, 1, true, {}},
        {"the same racer and track change nothing", with(in(4, 1), [](auto& c) { c.picked_racer = 1; c.picked_track = 4; }), false, 0, 1, false, {}},
        {"pick track and racer at once", with(in(4, 1), [](auto& c) { c.picked_racer = 3; c.picked_track = 7; }), true, 7, 3, true, {}},
        {"a lobby race switches and keeps the track before",
         with(in(4, 1), [](auto& c) { c.lobby_track = 9; c.have_map = true; c.connected = true; }), true, 9, 1, false, 4},
        {"the first track before survives later races",
         with(in(9, 1), [](auto& c) { c.lobby_track = 12; c.have_map = true; c.connected = true; c.before = 4; }), true, 12, 1, false, 4},
        {"without the map the lobby track waits",
         with(in(4, 1), [](auto& c) { c.lobby_track = 9; c.connected = true; }), false, 0, 1, false, 4},
        {"picks and keys in a lobby race are dropped",
         with(in(9, 1), [](auto& c) {
             // The scene is already on the race's track 9, so nothing is left to do: racer 3,
             // track 2 and the step are ignored, and track 4 stays stored for the return.
             c.lobby_track = 9; c.have_map = true; c.connected = true; c.before = 4;
             c.picked_racer = 3; c.picked_track = 2; c.level_step = 1;
         }), false, 0, 1, false, 4},
        {"after the race, still connected: racer picks apply, keys wait",
         with(in(9, 1), [](auto& c) { c.connected = true; c.before = 4; c.picked_racer = 3; c.level_step = 1; }), true, 9, 3, true, 4},
        {"after the race, a track pick clears the track before",
         with(in(9, 1), [](auto& c) { c.connected = true; c.before = 4; c.picked_track = 2; }), true, 2, 1, false, {}},
        {"the lobby left: back to the track before", with(in(9, 1), [](auto& c) { c.before = 4; }), true, 4, 1, false, {}},
        {"the lobby left, a track picked that frame wins",
         with(in(9, 1), [](auto& c) { c.before = 4; c.picked_track = 7; }), true, 7, 1, false, {}},
    };
    for (const Case& c : cases) {
        const ControlDecision d = decide_scene(c.in);
        EXPECT_EQ(d.act, c.act) << c.name;
        if (c.act) {
            EXPECT_EQ(d.target, c.target) << c.name;
        }
        EXPECT_EQ(d.racer, c.racer) << c.name;
        EXPECT_EQ(d.racer_changed, c.racer_changed) << c.name;
        // Compared even when nothing is loaded: in the row without the map, track 4 is already
        // remembered while the race's track still waits.
        EXPECT_EQ(d.before, c.before) << c.name;
    }
}

TEST(SceneControl, ARacerPickOnTheSameTrackRenamesTheWindowAndBeginsALoading) {
    engine::World world;
    // Starts at 16 ms so that the zero delta checked below can only come from update_scene.
    world.insert_resource(engine::VirtualTime{std::chrono::milliseconds(16)});
    world.insert_resource(engine::input::Keyboard{});
    config::Config config;
    config.character = 5;  // already saved: nothing is written
    world.insert_resource(config);
    // A racer pick and no track pick. With the current track at 0 the target stays 0, so the racer
    // alone causes the loading.
    world.insert_resource(Picked{5, std::nullopt});
    world.insert_resource(CurrentTrack{0});
    world.insert_resource(SceneChoice{1, false});
    world.insert_resource(engine::Window{});
    update_scene(world);
    EXPECT_EQ(world.resource<SceneChoice>().racer, 5u);
    // The pick is used up, or the next pass would apply it again.
    EXPECT_FALSE(world.resource<Picked>().racer);
    EXPECT_EQ(world.resource<engine::Window>().title, first_loads::window_title(maps::track_name(0), 5));
    EXPECT_TRUE(world.contains_resource<loading::Loading>());
    EXPECT_TRUE(world.resource<engine::VirtualTime>().paused);
    EXPECT_EQ(world.resource<engine::VirtualTime>().delta, engine::Duration{0});  // no fixed step this frame
    // While the loading lasts a pick waits.
    world.resource_mut<Picked>().racer = 7;
    update_scene(world);
    EXPECT_EQ(world.resource<Picked>().racer, 7u);
    EXPECT_EQ(world.resource<SceneChoice>().racer, 5u);
    world.remove_resource<loading::Loading>();
    // Replaces the waiting 7 with the racer already shown, so the next pass has a pick but no
    // change to make.
    world.resource_mut<Picked>().racer = 5;
    // Nothing pending: nothing changes.
    world.resource_mut<engine::Window>().title = "kept";
    update_scene(world);
    EXPECT_EQ(world.resource<engine::Window>().title, "kept");
    // The test never inserted this resource; update_scene puts it there itself, to carry the track
    // before a race from frame to frame.
    EXPECT_TRUE(world.contains_resource<LevelBeforeRace>());
    EXPECT_FALSE(world.contains_resource<loading::Loading>());
}

// Follows one request through three stages: a to_load that matches the race's track puts up one
// loading screen and is cleared, the rest of the pass is held back while the screen slides in, and
// then the pass goes on to the picks.
TEST(SceneControl, ALobbyRacePutsItsLoadingScreenUpFirstAndWaitsForTheFlag) {
    engine::World world;
    world.insert_resource(engine::VirtualTime{});
    world.insert_resource(engine::input::Keyboard{});
    world.insert_resource(config::Config{});
    world.insert_resource(Picked{});
    world.insert_resource(CurrentTrack{0});
    world.insert_resource(SceneChoice{1, true});
    lobby::Lobby lobby;
    lobby.race.emplace();
    lobby.race->track = 0;  // already shown: the pass changes nothing after the screen
    lobby.to_load = 3;      // another race's request is not taken
    world.insert_resource(std::move(lobby));
    // Queried afresh on each call because the pointers lead into the world's own components and
    // should not be kept across an update.
    const auto screens = [&] {
        std::vector<const loading::LoadingScreen*> out;
        for (auto [s] : engine::Query<const loading::LoadingScreen>(world)) out.push_back(&s);
        return out;
    };
    update_scene(world);
    EXPECT_TRUE(screens().empty());
    // The 3 does not match the race's track 0, so it is left in place and no screen appears.
    EXPECT_EQ(world.resource<lobby::Lobby>().to_load, 3u);

    world.resource_mut<lobby::Lobby>().to_load = 0;
    world.resource_mut<Picked>().racer = 2;  // dropped in a lobby race, but only once the pass gets that far
    update_scene(world);
    ASSERT_EQ(screens().size(), 1u);
    EXPECT_EQ(screens()[0]->wait_for_scene, 1u);
    EXPECT_FLOAT_EQ(screens()[0]->remaining, 2.0f);
    // Far outside the 500 at which the pass continues, so the next update is sure to be held.
    EXPECT_FLOAT_EQ(screens()[0]->offset, 6300.0f);
    EXPECT_FALSE(world.resource<lobby::Lobby>().to_load);
    // The pass stopped before it looked at the picks. That makes this value a probe for how far a
    // pass got.
    EXPECT_EQ(world.resource<Picked>().racer, 2u);
    EXPECT_FALSE(world.contains_resource<loading::Loading>());

    // Held while the flag slides in; once it is within 500 the pass goes on.
    update_scene(world);
    EXPECT_EQ(world.resource<Picked>().racer, 2u);
    // Exactly 500 already counts as near enough.
    for (auto [s] : engine::Query<engine::Mut<loading::LoadingScreen>>(world)) s->offset = 500.0f;
    update_scene(world);
    // The pass got through and dropped the pick, as a lobby race demands. No second screen
    // appears, since to_load was cleared with the first.
    EXPECT_FALSE(world.resource<Picked>().racer);
    EXPECT_EQ(screens().size(), 1u);
}

}  // namespace
}  // namespace client::scene
