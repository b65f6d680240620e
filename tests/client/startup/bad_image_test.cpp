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

#include "map/builtin.hpp"
#include "start_fixture.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace fs = std::filesystem;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

using start_fixture::Environment;
using start_fixture::start;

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

    // Nothing but the first line of this shape: the cue sheet, an empty file.
    const fs::path empty = tmp / "empty.bin";
    support::write_file(empty, std::string());

    const std::string advice = ". Set ZKR_BIN to the path of a raw .bin or a CHD image of the disc, or \"iso\" in {}\n";
    const auto unreadable = [&](const fs::path& image, std::string why) {
        return std::vector<std::string>{fmt::format("The disc image {} could not be read: ", image.string()), why, advice};
    };
    struct Case {
        const char* name;
        std::optional<std::string> zkr_bin;   // nothing: unset
        std::optional<fs::path> iso;          // the setting
        std::optional<fs::path> a_file;       // under the data home, where a folder should be
        int exit_code;
        std::vector<std::string> in_err;      // "{}" stands for the settings file's path
        std::vector<std::string> not_in_err;
        std::string once = {};                // the fault's own words, told exactly once
    };
    // A fault is told once, by start-up's last line: neither the step that met it nor a later one
    // tells it again.
    const std::vector<std::string> told_once = {"Could not make", "making the game's own tracks"};
    const std::vector<Case> cases{
        {"missing", missing.string(), {}, {}, 1, unreadable(missing, "No such file or directory"), told_once, "No such file"},
        {"folder", folder.string(), {}, {}, 1, unreadable(folder, "Is a directory"), told_once, "Is a directory"},
        {"noise", noise.string(), {}, {}, 1, unreadable(noise, "not an ISO 9660 image"), told_once, "not an ISO 9660 image"},
        {"iso", made.iso.string(), {}, {}, 1, unreadable(made.iso, "an image of 2048-byte blocks"), told_once, "2048-byte blocks"},
        {"cut", cut.string(), {}, {}, 1, unreadable(cut, "the image ends before it"), told_once, "the image ends before it"},
        {"empty", empty.string(), {}, {}, 1, {fmt::format("The disc image {} is empty", empty.string()), advice},
         {"not an ISO 9660 image", "Could not make"}, "is empty"},
        {"cue_sheet", made.cue.string(), {}, {}, 1,
         {fmt::format("The disc image {} is a cue sheet, not a disc image: the image it lists is {}. Set ZKR_BIN to that path, "
                      "or \"iso\" in {{}}\n",
                      made.cue.string(), made.bin.string())},
         {"not an ISO 9660 image", "Could not make"}, "cue sheet"},
        // An empty ZKR_BIN is one that was cleared: the setting, else the dialog (cancelled here).
        {"empty_zkr_bin", "", {}, {}, 1,
         {"dialog\n", "No Zumbrel (USA) disc image. Set ZKR_BIN to its path, or \"iso\" in {}\n"}, {"could not"}},
        {"empty_zkr_bin_with_iso", "", made.bin, {}, 0, {"Made 18 tracks in "}, {"dialog", "could not"}},
        // "iso" naming a file that is not there is told, with its path and why, before the dialog;
        // after a cancel the player is not told to set "iso" as if it were unset.
        {"iso_names_a_missing_file", std::nullopt, missing, {}, 1,
         {fmt::format("The setting \"iso\" in {{}} names {}, which is not a disc image of the game: No such file or directory\n"
                      "box brumak: The setting \"iso\"",
                      missing.string()),
          "\ndialog\nNo Zumbrel (USA) disc image. Set ZKR_BIN to its path, or change \"iso\", which names one that cannot be "
          "used, in {}\n"},
         {"could not be read"}},
        {"other_disc", other_disc.string(), {}, {}, 1,
         {fmt::format("The disc image {} is not a disc this program can use: BIGFILE.BIG not in the root directory",
                      other_disc.string()),
          advice},
         {"could not be read", "Could not make"}, "BIGFILE.BIG not in the root directory"},
        {"track_0_does_not_parse", broken_disc.string(), {}, {}, 1,
         {fmt::format("The disc image {} is not a disc this program can use: DRAM file truncated", broken_disc.string()), advice},
         told_once, "DRAM file truncated"},
        {"data_folder_is_a_file", made.bin.string(), {}, fs::path("brumak"), 1,
         {"The folder {data}/disc could not be written: Not a directory ({data} is not a folder)\n"}, {"The disc image", "Could not make"},
         "could not be written"},
        {"maps_folder_is_a_file", made.bin.string(), {}, fs::path("brumak/disc/maps"), 1,
         {"The folder {data}/disc/maps could not be written: ", "({data}/disc/maps is not a folder)\n"}, {"The disc image", "Could not make"},
         "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        support::TempDir home;
        Environment env(home.path(), c.zkr_bin);
        const fs::path data = home / "brumak";
        const fs::path config = data / "config.json";
        if (c.iso) support::write_file(config, fmt::format("{{\"iso\": \"{}\"}}\n", c.iso->string()));
        if (c.a_file) support::write_file(home / *c.a_file, std::string("not a folder"));
        std::vector<testing::Matcher<const std::string&>> expected{Not(HasSubstr("panicked"))};
        // No box for anything ZKR_BIN names: only a dialog comes after one.
        if (c.zkr_bin && !c.zkr_bin->empty()) expected.push_back(Not(HasSubstr("box ")));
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
        if (!c.once.empty()) {
            expected.push_back(testing::Truly([&](const std::string& err) { return start_fixture::count_of(err, c.once) == 1; }));
        }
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
    const fs::path disc = start_fixture::image_with_a_broken_level(tmp.path());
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

// A complete folder and ZKR_BIN naming what is no image of the game, of another size than the
// image the files were made from: the start says what it names, and the files stay, where they
// were all removed to be made again from it, and the player who had no image left had no game.
TEST(StartWithABadImage, AFileOfAnotherSizeThatIsNoImageLeavesTheFilesMade) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir tmp;
    const auto& made = test_disc::shared_default();
    const fs::path empty = tmp / "empty.bin";
    support::write_file(empty, std::string());
    support::TempDir home;
    {
        Environment env(home.path(), made.bin.string());
        EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0), HasSubstr("Made 18 tracks in "));
    }
    const auto files = start_fixture::files_below(home / "brumak" / "disc");
    for (const auto& [image, told] : {std::pair{made.cue, std::string("is a cue sheet, not a disc image")},
                                      std::pair{empty, std::string("is empty")},
                                      std::pair{made.iso, std::string("an image of 2048-byte blocks")}}) {
        SCOPED_TRACE(image.string());
        Environment env(home.path(), image.string());
        EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(1),
                    AllOf(HasSubstr(fmt::format("The disc image {} ", image.string())), HasSubstr(told), Not(HasSubstr("panicked"))));
        const auto left = start_fixture::files_below(home / "brumak" / "disc");
        EXPECT_TRUE(left == files) << left.size() << " of " << files.size() << " files left as they were made";
    }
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
