// Every screen as a player sees it: the program as start-up assembles it, on the synthetic disc, in
// a real window on a virtual display, played with keys and console commands through the platform's
// queue. One run visits the pause menu's pages, the licence list read through, the console
// offering a track, the loading screen the debug command shows, a held weapon, a lobby's roster,
// the loading screen of its race's start, the start lights, the race's HUD and standings board,
// the wrong-way sign, the debug display at its longest and the speedometer, and the finish of the
// five-lap race with its placing and finish toasts, with the debug display off and at its longest
// again; the window's pixels are read back through X after each and
// written as PNG files under build/tests/e2e/screens/, so a person can look at every screen at once.
// BRUMAK_E2E_SCREENS_TRACE=1 logs the script's steps and every text read.
//
// The checks look at the pictures the way a player would, from where each element is placed at
// this window's size and not from what the program says it drew: the pause panel's border holds
// its rows' text within its padding, the About page's title lines run their full width, the
// loading screen's grey flag covers the window, the track panel frames the track's picture, and
// every element of the roster and the race's HUD shows ink unlike what surrounds it in its place.
// The texts are read (screen_text.hpp): each is drawn in the program's own glyphs and must be
// found in the window glyph by glyph, the labels as this file writes them, the figures as the race
// had them; no two texts' glyphs may meet, nor two on one line stand less than a space apart.
// The world is read only to know when to press the next key or take the next picture, and what
// figures and names a picture must show. On the race screen every text the world drew is also read
// where its layout put it, and no two may meet (screens_texts.cpp).
//
// The script of the run is screens_script.cpp; the checks of the menus, the console and the loading
// screens are screens_menus.cpp, those of the lobby and the race screens_race.cpp and
// screens_texts.cpp, and what they look with screens_pictures.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "client/common/font.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/drive/plugin.hpp"
#include "client/hud/names.hpp"
#include "client/lobby/systems.hpp"
#include "client/scene/loading.hpp"
#include "client/startup/assembly.hpp"
#include "engine/ui/layout.hpp"
#include "screens.hpp"
#include "test_disc/test_disc.hpp"

#ifndef BRUMAK_SCREENS_DIR
#define BRUMAK_SCREENS_DIR "screens"
#endif

namespace {

using namespace screens;

TEST(E2eScreens, Child) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    client::set_data_dir_override(fs::path(std::getenv(data_var)));
    client::config::Config config = client::config::Config::load();
    client::assembly::Loads loads = client::assembly::start_up(config);
    config.vsync = false;

    engine::App app;
    client::assembly::assemble(app, std::move(config), std::move(loads));
    Script s;
    s.steps = script();
    app.insert_resource(std::move(s));
    app.add_systems(engine::Schedule::Last, &run_script);
    app.add_systems(engine::Schedule::PostUpdate,
                    engine::system(pin_names).after(client::names::show_names).before(engine::ui::UiSystems::Prepare));
    // Right before the debug texts are written, and right after: the race steps on what it had.
    using client::drive::UpdateSlot;
    app.add_systems(engine::Schedule::Update, engine::system(show_longest)
                                                  .after(client::drive::slot(UpdateSlot::FlashOverlay))
                                                  .before(client::drive::slot(UpdateSlot::DebugHud)));
    // The cap of the game's step, after the lobby's pacing sets its own and before the loading
    // screen's leaving reads it.
    app.add_systems(engine::Schedule::Update,
                    engine::system(cap_clock).after(client::lobby::pace_clock).before(client::loading::animate_letters));
    app.add_systems(engine::Schedule::Update, engine::system(put_back)
                                                  .after(client::drive::slot(UpdateSlot::Reserves))
                                                  .before(client::drive::slot(UpdateSlot::Reward)));
    EXPECT_EQ(app.run(), 0);

    const Script& done = app.world().resource<Script>();
    for (const auto& f : done.failures) ADD_FAILURE() << f;
    const fs::path dir = BRUMAK_SCREENS_DIR;
    fs::create_directories(dir);
    for (const auto& [name, p] : done.shots) write_png(dir / (name + ".png"), p);

    const auto shot = [&](const std::string& name) -> const Picture* {
        auto it = done.shots.find(name);
        if (it == done.shots.end()) {
            ADD_FAILURE() << "no picture " << name;
            return nullptr;
        }
        return &it->second;
    };
    const Picture* race = shot("race-offline");
    const Picture* race_b = shot("race-offline-b");
    if (race && race_b) {
        const Mask still = moving(*race, *race_b);
        if (const Picture* p = shot("pause-main")) check_panel("pause-main", *race, still, *p, 6, true);
        if (const Picture* p = shot("pause-options")) check_panel("pause-options", *race, still, *p, 5, false);
        if (const Picture* p = shot("pause-controls")) check_panel("pause-controls", *race, still, *p, 8, false);
        if (const Picture* p = shot("pause-about")) check_about(*race, still, *p);
        if (const Picture* p = shot("pause-public-lobbies")) check_panel("pause-public-lobbies", *race, still, *p, 2, true);
    }
    if (const Picture* p = shot("console-track-panel")) check_track_panel(*p);
    const Picture* again = shot("race-offline-again");
    if (again) check_loading("loading-debug", *again, done.shots);
    const Picture* roster = shot("lobby-roster");
    if (again && roster) check_roster(*again, *roster);
    if (roster) check_loading("loading-lobby", *roster, done.shots);
    const Picture* lights = shot("race-start-lights");
    const Picture* hud = shot("race-hud");
    if (lights && hud) check_lights(*lights, *hud, done.lights_countdown);
    if (lights) check_names(*lights, done.tags_shot);
    if (const Picture* before = shot("race-weapon"))
        if (const Picture* p = shot("race-tracker"); p && done.tracker_shot) check_tracker(*before, *p, *done.tracker_shot);
    if (hud) {
        std::vector<const Picture*> all{hud};
        for (const char* more : {"race-hud-2", "race-hud-3"})
            if (const Picture* q = shot(more)) all.push_back(q);
        check_hud(*hud, all);
    }
    if (const Picture* p = shot("race-weapon"))
        expect_ink(*p, "the held weapon", {static_cast<int>(p->width) / 2 - 43, 24, static_cast<int>(p->width) / 2 + 43, 110}, 86u * 86 / 6);
    check_wrong_way(done.shots);

    // What the texts say.
    const auto& atlases = app.world().resource<client::font::FontAtlases>();
    const Glyphs glyphs{atlases.big, atlases.small};
    if (const Picture* p = shot("pause-main"))
        read_panel("pause-main", *p, glyphs, "Paused", {"Resume", "Restart", "Public lobbies", "Options", "About", "Quit"});
    if (const Picture* p = shot("pause-options"))
        read_panel("pause-options", *p, glyphs, "Options", {"FX", "Music", "Voice", "Controls", "Back"});
    if (const Picture* p = shot("pause-controls"))
        read_panel("pause-controls", *p, glyphs, "Controls", {"Gas", "Brake", "Left", "Right", "Hop", "Hop 2", "Item", "Aim up"});
    if (const Picture* p = shot("pause-public-lobbies"))
        read_panel("pause-public-lobbies", *p, glyphs, "Public lobbies", {"Could not reach the realm", "Try again", "Back"});
    EXPECT_GE(done.about.size(), 3u) << "the licence list was not read through";
    for (const auto& [name, state] : done.about)
        if (const Picture* p = shot(name)) read_about(name, *p, glyphs, state);
    if (const Picture* p = shot("race-debug")) {
        EXPECT_TRUE(done.reserves_shot) << "no reserves seen";
        if (done.reserves_shot) read_debug(*p, *done.reserves_shot);
    }
    if (const Picture* p = shot("race-finish")) {
        ASSERT_TRUE(done.finish);
        EXPECT_EQ(done.finish->laps.size(), 5u);
        EXPECT_GE(done.finish->toasts.size(), 3u) << "fewer than three finish toasts at the placing";
        read_finish(*p, glyphs, *done.finish);
    }
    // Every text of the race screen, in the race and at the finish, with the debug display off and
    // at its longest, the standings board at rest: of the race's three pictures, the first that
    // shows it so.
    std::vector<std::string> every{"race-debug", "race-finish", "race-finish-debug"};
    for (const char* name : {"race-hud", "race-hud-2", "race-hud-3"})
        if (done.board_rest_at.contains(name) && done.board_rest_at.at(name)) {
            every.insert(every.begin(), name);
            break;
        }
    EXPECT_EQ(every.size(), 4u) << "no picture of the race's HUD with its standings board at rest";
    for (const std::string& name : every)
        if (const Picture* p = shot(name)) {
            const auto at = done.texts_at.find(name);
            ASSERT_NE(at, done.texts_at.end()) << name;
            EXPECT_TRUE(done.board_rest_at.at(name)) << name << ": the standings board moved";
            read_every_text(name, *p, glyphs, at->second);
        }
}

TEST(E2eScreens, EveryScreenAsAPlayerSeesIt) {
    if (std::getenv(child_flag) != nullptr) GTEST_SKIP();
    const auto dir = fs::temp_directory_path() / fmt::format("brumak-e2e-screens-{}", ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EQ(support::e2e::run_program_child("E2eScreens.Child", child_flag, data_var, dir, test_disc::shared_default().bin), 0);
    fs::remove_all(dir);
}

}  // namespace
