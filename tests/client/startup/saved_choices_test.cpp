// What earlier runs left in the data folder never stops a start: a settings file that cannot be
// read as settings is kept aside (never over an earlier copy) before anything is saved, and a
// saved racer whose files do not load gives way to the default racer, at start-up as main runs it
// and when the racer is picked in the assembled app.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/common/command.hpp"
#include "client/common/racer_pack.hpp"
#include "client/common/scene.hpp"
#include "client/common/toast.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/startup/assembly.hpp"
#include "client/startup/crash.hpp"
#include "engine/dialog/file_dialog.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/platform.hpp"
#include "engine/time/time.hpp"
#include "start_fixture.hpp"
#include "support/lev_level.hpp"
#include "support/support.hpp"
#include "test_disc/game_files.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

using start_fixture::Environment;

// Start-up as main runs it up to the app; boxes go to standard error, so that the test sees
// whether one came, and the dialog chooses `chosen` (none: it is cancelled). The window's title
// goes to standard error last.
int start(const std::optional<fs::path>& chosen) {
    return client::crash::run_main([&] {
        engine::platform::set_message_box([](std::string_view title, std::string_view text) {
            std::fputs(fmt::format("box {}: {}\n", title, text).c_str(), stderr);
        });
        engine::platform::set_file_dialog([chosen](std::string_view, const std::vector<engine::platform::FileFilter>&) {
            using Answer = engine::platform::DialogAnswer;
            return chosen ? Answer{Answer::End::Chosen, *chosen} : Answer{Answer::End::Cancelled, {}};
        });
        client::config::Config config = client::config::Config::load();
        const client::assembly::Loads loads = client::assembly::start_up(config);
        std::fputs(fmt::format("title {}\n", loads.title).c_str(), stderr);
    });
}

std::string text_of(const fs::path& path) {
    const auto bytes = support::read_file(path);
    return {bytes.begin(), bytes.end()};
}

// A settings file an editor saved in Latin-1, and a later one with a syntax fault: each is moved
// aside at the start that finds it, before the dialog's choice is saved, and the second does not
// take the first one's place.
TEST(SavedChoices, ASettingsFileThatIsNotUtf8IsKeptAsideAndNoLaterOneReplacesIt) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir home;
    const fs::path data = home / "brumak";
    const fs::path config = data / "config.json";
    const std::string latin1 = "{\n  \"nickname\": \"Ren\xe9\",\n  \"character\": 3,\n  \"cups\": [{\"name\": \"Mine\", "
                               "\"tracks\": [\"0\", \"1\"], \"laps\": 2}]\n}";
    support::write_file(config, latin1);
    const fs::path image = test_disc::shared_default().bin;
    {
        Environment env(home.path(), std::nullopt);  // no image known: the dialog asks, and its choice is saved
        EXPECT_EXIT(std::exit(start(image)), testing::ExitedWithCode(0),
                    AllOf(HasSubstr(fmt::format("{}: stream did not contain valid UTF-8\n", config.string())),
                          HasSubstr(fmt::format("The defaults are used: what could not be read is in {}.broken\n",
                                                config.string())),
                          Not(HasSubstr("box ")), Not(HasSubstr("Could not"))));
    }
    EXPECT_EQ(text_of(data / "config.json.broken"), latin1);
    EXPECT_NE(text_of(config).find(fmt::format("\"iso\": \"{}\"", image.string())), std::string::npos) << text_of(config);

    const std::string second = "{\"vsync\": false,}";
    support::write_file(config, second);
    {
        Environment env(home.path(), std::nullopt);
        EXPECT_EXIT(std::exit(start(std::nullopt)), testing::ExitedWithCode(0),
                    HasSubstr(fmt::format("The defaults are used: what could not be read is in {}.broken.2\n",
                                          config.string())));
    }
    EXPECT_EQ(text_of(data / "config.json.broken"), latin1);
    EXPECT_EQ(text_of(data / "config.json.broken.2"), second);
}

constexpr std::uint32_t BROKEN_RACER = 5;  // Skarn

// The synthetic disc with racer 5's files wrong as data: their sectors are whole and every file
// parses, but its pack holds seven of the eight flame models a racer needs.
const fs::path& broken_racer_disc() {
    static const support::TempDir dir;
    static const fs::path bin = [] {
        test_disc::Content content = test_disc::default_content();
        std::vector<std::int16_t> ids = test_disc::racer_pack_model_ids();
        std::erase(ids, std::int16_t{51});
        content.bigfile.set(260 + BROKEN_RACER, test_disc::racer_pack_file(ids));
        return test_disc::make(content, dir.path(), "broken-racer").bin;
    }();
    return bin;
}

// A start whose saved racer does not load goes on with racer 0 and says so; the setting is kept,
// and the next start, from the same disc, does the same rather than crash.
TEST(SavedChoices, ASavedRacerWhoseModelsAreBrokenGivesWayToTheDefaultRacer) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir home;
    const fs::path config = home / "brumak" / "config.json";
    const std::string saved = "{\"character\": 5}";
    support::write_file(config, saved);
    Environment env(home.path(), broken_racer_disc());
    const std::string line =
        "The saved racer, Skarn, could not be loaded, so Dusko drives: racer pack has the turbo models: \"7 turbo models\"\n";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(std::exit(start(std::nullopt)), testing::ExitedWithCode(0),
                    AllOf(HasSubstr(line), HasSubstr("title brumak: Skarn Gulch, Dusko\n"), Not(HasSubstr("panicked")),
                          Not(HasSubstr("box "))));
        EXPECT_FALSE(fs::exists(home / "brumak" / "crash.log"));
        EXPECT_EQ(text_of(config), saved);
    }
}

// The assembled app, headless, with its racers read from `files`, on a small level; the settings
// file goes to `data`.
struct App {
    engine::App app;
    App(const loader::prepared::DiscFiles& files, const fs::path& data) {
        client::set_data_dir_override(data);
        client::hud::use_racer_pack_icons({}, {});
        client::assembly::Loads loads;
        loads.title = "brumak: Test, Dusko";
        loads.level = client::scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0};
        loads.racer_pack = client::assets::load_racer(0, files);
        loads.racer_body = loads.racer_pack->model;
        loads.files = files;
        client::assembly::assemble(app, client::config::Config{}, std::move(loads), true);
        engine::World& w = app.world();
        w.init_resource<engine::input::Keyboard>();
        w.init_resource<engine::input::Mouse>();
        w.resource_mut<engine::TimeUpdate>().manual = engine::Duration{33'333'333};
    }
    ~App() {
        client::hud::forget_racer_pack();
        client::set_data_dir_override(std::nullopt);
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;
};

// Picking the racer whose files are broken is refused in words and leaves the racer and the
// settings as they were; a racer that loads is taken and saved.
TEST(SavedChoices, PickingARacerWhoseModelsAreBrokenIsRefusedAndNotSaved) {
    support::TempDir tmp;
    const loader::prepared::DiscFiles files{tmp / "disc", broken_racer_disc()};
    App a(files, tmp / "data");
    engine::World& w = a.app.world();
    std::uint64_t cursor = 0;
    const auto pick = [&](std::uint32_t racer) {
        w.write(client::command::Action{client::command::Character{racer}});
        std::vector<std::string> toasts;
        for (int i = 0; i < 3; ++i) {
            a.app.update();
            for (const auto& t : w.read<client::toast::Toast>(cursor)) toasts.push_back(t.text);
        }
        return toasts;
    };
    for (int i = 0; i < 3; ++i) a.app.update();

    const auto refused = pick(BROKEN_RACER);
    EXPECT_THAT(refused, testing::Contains("Skarn could not be loaded:\nracer pack has the turbo models: \"7 turbo models\""));
    EXPECT_EQ(w.resource<client::scene::SceneChoice>().racer, 0u);
    EXPECT_FALSE(w.resource<client::config::Config>().character);
    EXPECT_FALSE(fs::exists(tmp / "data" / "config.json"));

    pick(3);
    EXPECT_EQ(w.resource<client::scene::SceneChoice>().racer, 3u);
    EXPECT_EQ(w.resource<client::config::Config>().character, 3u);
    EXPECT_NE(text_of(tmp / "data" / "config.json").find("\"character\": 3,"), std::string::npos);
}

}  // namespace
