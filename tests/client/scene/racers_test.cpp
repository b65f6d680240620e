// The lobby race's karts: spawned once the race's track is loaded and no loading screen is up, each
// character read once, this machine's own kart left to the drive tick, the bots dropped on a track
// without bot paths, and every lobby kart gone after the race.
#include <gtest/gtest.h>

#include <map>

#include "client/drive/drive.hpp"
#include "client/common/pose.hpp"
#include "client/scene/loading.hpp"
#include "client/common/lobby.hpp"
#include "client/scene/racers.hpp"
#include "client/common/scene.hpp"
#include "client/common/toast.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/racer_model.hpp"
#include "support/scene_fixture.hpp"
#include "support/scene_level.hpp"

namespace {

using namespace client;

// A world in which load_racers has what it needs, so each test spoils one condition and runs the
// system by hand. Three players take slots 0 to 2 and two bots follow as slots 3 and 4. The
// registered system captures this object's address, so a LobbyWorld must stay where it was built.
struct LobbyWorld {
    engine::App app;
    // Counts the reads per character. A character that was never asked for has no entry, which is
    // why the tests can check for an empty map.
    std::map<std::uint8_t, int> reads;
    engine::SystemId system;

    LobbyWorld() {
        app.add_plugin(engine::RenderPlugin{});
        engine::World& w = app.world();
        loader::level::Level level = support::parse_lev(support::drivable_lev());
        level.nav_paths[1].frames.resize(2);  // one path the bots can follow
        // The 7 has to equal race.track below, or the karts are held back.
        w.insert_resource(scene::LoadedLevel{std::move(level), 7});
        w.insert_resource(scene::LevelVram{{}, support::scene_vram()});
        w.insert_resource(scene::KartIcons{});
        w.insert_resource(scene::FlameModels{});
        w.insert_resource(scene::Masks{});
        w.insert_resource(scene::Shields{});
        lobby::Lobby lobby;
        lobby::LobbyRace race;
        // Character 3 is there twice and 9 is both a player's and a bot's, so five karts need just
        // three reads: 3, 5 and 9.
        race.characters = {3, 9, 3};
        race.retail.characters = {5, 9};
        race.own_slot = 1;
        race.track = 7;
        lobby.race = std::move(race);
        w.insert_resource(std::move(lobby));
        system = w.register_system([this](engine::World& world, engine::Ctx& ctx) {
            // Called for a character's assets; it counts the call and returns a small built model
            // instead of reading game data.
            assets::load_racers(world, ctx, [this](std::uint8_t c) {
                reads[c] += 1;
                assets::RacerAssets a;
                support::RacerModelOptions options;
                a.model = support::racer_model(options);
                return a;
            });
        });
    }
    engine::World& world() { return app.world(); }
    lobby::LobbyRace& race() { return *world().resource_mut<lobby::Lobby>().race; }
    void run() { world().run_system(system); }
    // The Without filter leaves out a kart that also has drive::Kart, the mark of the locally
    // driven one. Sorting keeps the comparisons free of the query's order.
    std::vector<std::uint64_t> lobby_karts() {
        std::vector<std::uint64_t> out;
        for (auto [slot] : engine::Query<const kart::KartSlot, engine::Without<drive::Kart>>(world())) out.push_back(slot.value);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Walks the message ids without a cursor, so a second call returns the same toasts again as
    // long as the world still holds them.
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        const auto& m = world().messages<toast::Toast>();
        for (std::uint64_t id = m.oldest_id(); id < m.end_id(); ++id) out.push_back(m.at(id).text);
        return out;
    }
};

TEST(LoadRacers, EachCharacterReadOnceAndTheOwnKartLeftOut) {
    LobbyWorld w;
    w.run();
    EXPECT_EQ(w.reads, (std::map<std::uint8_t, int>{{3, 1}, {5, 1}, {9, 1}}));
    // Slot 1 is own_slot and gets no lobby kart; 3 and 4 are the bots, counted on after the three
    // players.
    EXPECT_EQ(w.lobby_karts(), (std::vector<std::uint64_t>{0, 2, 3, 4}));
    const lobby::LobbyRace& race = w.race();
    EXPECT_TRUE(race.loaded);
    // The own kart is not spawned here, but its entry is still filled, so player_entries can be
    // indexed by slot.
    ASSERT_EQ(race.player_entries.size(), 3u);
    ASSERT_EQ(race.bot_entries.size(), 2u);
    EXPECT_EQ(race.player_entries[1].character, 9);
    EXPECT_EQ(race.bot_entries[0].character, 5);
    EXPECT_TRUE(w.toasts().empty());

    // Only once per race.
    w.run();
    // The first run set race.loaded, so the second neither reads nor spawns.
    EXPECT_EQ(w.reads[3], 1);
    EXPECT_EQ(w.lobby_karts().size(), 4u);

    // The race ends: its karts go, the locally driven one stays.
    w.world().spawn(kart::KartSlot{1}, drive::Kart{});
    w.world().resource_mut<lobby::Lobby>().race.reset();
    w.run();
    EXPECT_TRUE(w.lobby_karts().empty());
    EXPECT_EQ(engine::Query<const kart::KartSlot>(w.world()).count(), 1u);
}

TEST(LoadRacers, WatchingSpawnsEveryKart) {
    LobbyWorld w;
    // The players end at slot 2, so 3 matches no player and nobody is left out. The bot in slot 3
    // is spawned as well: own_slot does not hold back a bot.
    w.race().own_slot = 3;
    w.run();
    EXPECT_EQ(w.lobby_karts(), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST(LoadRacers, BotsSitOutATrackWithoutBotPaths) {
    LobbyWorld w;
    auto& level = w.world().resource_mut<scene::LoadedLevel>().level;
    // One frame per path is too few for the bots, while the two frames of the fixture's path are
    // enough.
    for (auto& p : level.nav_paths) p.frames.resize(1);
    w.run();
    EXPECT_EQ(w.lobby_karts(), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_TRUE(w.race().retail.characters.empty());
    EXPECT_TRUE(w.race().bot_entries.empty());
    EXPECT_EQ(w.toasts(), (std::vector<std::string>{assets::NO_BOT_PATHS}));
    // Character 5 belongs to a bot alone, so the bots must be dropped before the reads. count() is
    // used because operator[] would add an entry.
    EXPECT_EQ(w.reads.count(5), 0u);

    // Without bots there is nothing to say.
    LobbyWorld players;
    players.race().retail.characters.clear();
    for (auto& p : players.world().resource_mut<scene::LoadedLevel>().level.nav_paths) p.frames.clear();
    players.run();
    EXPECT_TRUE(players.toasts().empty());
}

TEST(LoadRacers, NothingWhileLoadingOrBeforeTheTrackIsLoaded) {
    LobbyWorld w;
    w.world().insert_resource(loading::Loading{});
    w.run();
    EXPECT_TRUE(w.reads.empty());
    w.world().remove_resource<loading::Loading>();
    // The loaded level is still 7, so the race waits for its own track.
    w.race().track = 8;
    w.run();
    EXPECT_TRUE(w.reads.empty());
    EXPECT_FALSE(w.race().loaded);
    // A missing kart resource holds the karts back too.
    w.race().track = 7;
    // A pass that is held back leaves loaded false, so a later run tries again once the resource
    // is there.
    w.world().remove_resource<scene::Masks>();
    w.run();
    EXPECT_FALSE(w.race().loaded);
    w.world().insert_resource(scene::Masks{});
    w.run();
    EXPECT_TRUE(w.race().loaded);
    EXPECT_EQ(w.lobby_karts().size(), 4u);
}

}  // namespace
