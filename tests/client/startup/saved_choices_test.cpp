// What earlier runs left in the data folder never stops a start: a settings file that cannot be
// read as settings is kept aside (never over an earlier copy) before anything is saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/startup/assembly.hpp"
#include "client/startup/crash.hpp"
#include "engine/dialog/file_dialog.hpp"
#include "engine/platform.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// The data folder under `home` and ZKR_BIN for one test; both are put back afterwards.
class Environment {
public:
    Environment(const fs::path& home, const std::optional<fs::path>& image) {
        if (const char* v = std::getenv("XDG_DATA_HOME")) home_ = v;
        if (const char* v = std::getenv("ZKR_BIN")) bin_ = v;
        setenv("XDG_DATA_HOME", home.c_str(), 1);
        if (image) setenv("ZKR_BIN", image->c_str(), 1);
        else unsetenv("ZKR_BIN");
        client::set_data_dir_override(std::nullopt);
    }
    ~Environment() {
        if (home_) setenv("XDG_DATA_HOME", home_->c_str(), 1);
        else unsetenv("XDG_DATA_HOME");
        if (bin_) setenv("ZKR_BIN", bin_->c_str(), 1);
        else unsetenv("ZKR_BIN");
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    std::optional<std::string> home_, bin_;
};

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

}  // namespace
