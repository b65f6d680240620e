// Start-up as main runs it (the crash hook's entry, then steps 2 to 7) on a fresh data folder,
// with ZKR_BIN naming something that is not a readable disc image of the game, or a data folder
// that cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/startup/assembly.hpp"
#include "client/startup/crash.hpp"
#include "engine/dialog/file_dialog.hpp"
#include "engine/platform.hpp"
#include "map/builtin.hpp"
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
    Environment(const fs::path& home, const std::optional<std::string>& image) {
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

// Start-up up to the app, boxes and dialogs told on standard error so that the test sees whether
// one came; the dialog is cancelled.
int start() {
    return client::crash::run_main([] {
        engine::platform::set_message_box([](std::string_view title, std::string_view text) {
            std::fputs(fmt::format("box {}: {}\n", title, text).c_str(), stderr);
        });
        engine::platform::set_file_dialog([](std::string_view, const std::vector<engine::platform::FileFilter>&) {
            std::fputs("dialog\n", stderr);
            return engine::platform::DialogAnswer{engine::platform::DialogAnswer::End::Cancelled, {}};
        });
        client::config::Config config = client::config::Config::load();
        client::assembly::start_up(config);
    });
}

TEST(StartWithABadImage, EndsWithCode1AndNamesTheImageOrFolderWithoutABox) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir tmp;
    const auto& made = test_disc::shared_default();
    const fs::path missing = tmp / "no-such-disc.bin";
    const fs::path folder = tmp / "a-folder.bin";
    fs::create_directories(folder);
    const fs::path noise = tmp / "noise.bin";
    {
        std::mt19937 random(66);
        std::vector<std::uint8_t> bytes(5u << 20);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        support::write_file(noise, bytes);
    }
    // Cut inside BIGFILE.BIG: the volume and the archive header are still there, so the image
    // opens and fails only while its files are read.
    const fs::path cut = tmp / "cut.bin";
    fs::copy_file(made.bin, cut);
    fs::resize_file(cut, fs::file_size(made.bin) / 2);
    // A disc image that reads, of some other disc.
    test_disc::Content other;
    other.write_bigfile = false;
    other.files["README.TXT"] = std::vector<std::uint8_t>(3000, 'x');
    other.files["DATA/PART1.DAT"] = std::vector<std::uint8_t>(5000, 7);
    const fs::path other_disc = test_disc::make(other, tmp.path(), "other").bin;
    // The game's layout, but track 0's level does not parse (another version, or a damaged copy).
    test_disc::Content broken = test_disc::default_content();
    broken.bigfile.set(map::builtin::lev_entry(0), {1, 2, 3});
    const fs::path broken_disc = test_disc::make(broken, tmp.path(), "broken").bin;

    const std::string advice = ". Set ZKR_BIN to the path of a raw .bin or a CHD image of the disc, or \"iso\" in {}\n";
    const auto unreadable = [&](const fs::path& image, std::string why) {
        return std::vector<std::string>{fmt::format("Could not make the files of the disc: {}: ", image.string()),
                                        fmt::format("The disc image {} could not be read: ", image.string()) , why,
                                        advice};
    };
    struct Case {
        const char* name;
        std::optional<std::string> zkr_bin;   // nothing: unset
        std::optional<fs::path> iso;          // the setting
        std::optional<fs::path> a_file;       // under the data home, where a folder should be
        int exit_code;
        std::vector<std::string> in_err;      // "{}" stands for the settings file's path
        std::vector<std::string> not_in_err;
    };
    const std::vector<Case> cases{
        {"missing", missing.string(), {}, {}, 1, unreadable(missing, "No such file or directory"), {}},
        {"folder", folder.string(), {}, {}, 1, unreadable(folder, "Is a directory"), {}},
        {"noise", noise.string(), {}, {}, 1, unreadable(noise, "not an ISO 9660 image"), {}},
        {"iso", made.iso.string(), {}, {}, 1, unreadable(made.iso, "an image of 2048-byte blocks"), {}},
        {"cut", cut.string(), {}, {}, 1, unreadable(cut, "the image ends before it"), {}},
        // An empty ZKR_BIN is one that was cleared: the setting, else the dialog (cancelled here).
        {"empty_zkr_bin", "", {}, {}, 1,
         {"dialog\n", "No Zumbrel (USA) disc image. Set ZKR_BIN to its path, or \"iso\" in {}\n"}, {"could not"}},
        {"empty_zkr_bin_with_iso", "", made.bin, {}, 0, {"Made 18 tracks in "}, {"dialog", "could not"}},
        {"other_disc", other_disc.string(), {}, {}, 1,
         {fmt::format("Could not make the files of the disc: {}: BIGFILE.BIG not in the root directory\n", other_disc.string()),
          fmt::format("The disc image {} is not a disc this program can use: BIGFILE.BIG not in the root directory",
                      other_disc.string()),
          advice},
         {"could not be read"}},
        {"track_0_does_not_parse", broken_disc.string(), {}, {}, 1,
         {"Could not make the game's own tracks: DRAM file truncated\n",
          fmt::format("The disc image {} is not a disc this program can use: DRAM file truncated", broken_disc.string()),
          advice},
         {}},
        {"data_folder_is_a_file", made.bin.string(), {}, fs::path("brumak"), 1,
         {"Could not make the files of the disc: ", "The folder {data}/disc could not be written: Not a directory ({data} is not a folder)\n"},
         {"The disc image"}},
        {"maps_folder_is_a_file", made.bin.string(), {}, fs::path("brumak/disc/maps"), 1,
         {"Could not make the game's own tracks: could not create ", "The folder {data}/disc/maps could not be written: ", "({data}/disc/maps is not a folder)\n"},
         {"The disc image"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir home;
        Environment env(home.path(), c.zkr_bin);
        const fs::path data = home / "brumak";
        const fs::path config = data / "config.json";
        if (c.iso) support::write_file(config, fmt::format("{{\"iso\": \"{}\"}}\n", c.iso->string()));
        if (c.a_file) support::write_file(home / *c.a_file, std::string("not a folder"));
        std::vector<testing::Matcher<const std::string&>> expected{Not(HasSubstr("box ")), Not(HasSubstr("panicked"))};
        for (const std::string& line : c.in_err) {
            std::string text = line;
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"{data}", data.string()},
                                           std::pair<std::string, std::string>{"{}", config.string()}}) {
                for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                    text.replace(at, from.size(), to);
            }
            expected.push_back(HasSubstr(text));
        }
        for (const std::string& text : c.not_in_err) expected.push_back(Not(HasSubstr(text)));
        EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(c.exit_code), testing::AllOfArray(expected));
        if (!c.a_file || *c.a_file != "brumak") {
            EXPECT_FALSE(fs::exists(data / "crash.log"));
        }
        if (!c.iso && !c.a_file) {
            EXPECT_FALSE(fs::exists(config));
        }
    }
}

// A track whose level does not parse is left out and start-up goes on, unless it is track 0.
TEST(StartWithABadImage, ABrokenLevelOfAnotherTrackLeavesTheRest) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir tmp;
    test_disc::Content broken = test_disc::default_content();
    broken.bigfile.set(map::builtin::lev_entry(2), {1, 2, 3});
    const fs::path disc = test_disc::make(broken, tmp.path(), "broken").bin;
    support::TempDir home;
    Environment env(home.path(), disc.string());
    EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0),
                AllOf(HasSubstr("Could not make the game's own tracks: DRAM file truncated\n"), Not(HasSubstr("The disc image"))));
}

// A disc whose XA index does not parse ends the first start; the player then names the right
// disc, and the next start makes the files from it: the other disc's index is not kept.
TEST(StartWithABadImage, TheRightDiscAfterAWrongOneMakesTheFiles) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir tmp;
    test_disc::Content wrong = test_disc::default_content();
    wrong.files["XA/ENG.XNF"] = {1, 2, 3};
    const fs::path wrong_disc = test_disc::make(wrong, tmp.path(), "wrong").bin;
    support::TempDir home;
    {
        Environment env(home.path(), wrong_disc.string());
        EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(1),
                    HasSubstr(fmt::format("The disc image {} is not a disc this program can use: ", wrong_disc.string())));
    }
    Environment env(home.path(), test_disc::shared_default().bin.string());
    EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0),
                AllOf(HasSubstr("Made "), Not(HasSubstr("Could not make")), Not(HasSubstr("The disc image"))));
}

// Once the files and maps are made, the image is not read again: a bad ZKR_BIN goes unnoticed.
TEST(StartWithABadImage, CompleteFilesNeedNoImage) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir home;
    {
        Environment env(home.path(), test_disc::shared_default().bin.string());
        EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0), HasSubstr("Made 18 tracks in "));
    }
    Environment env(home.path(), (home / "no-such-disc.bin").string());
    EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0), Not(HasSubstr("disc")));
}

}  // namespace
