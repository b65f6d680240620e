// Start-up as main runs it on a data folder of its own, with an image or prepared files damaged:
// a sector of the image that its EDC shows damaged, a prepared file changed after it was made (with
// the image at hand and without), one that does not parse with the MANIFEST removed, a MANIFEST of
// an earlier version, a maps folder that refuses a map, and a track left out because its level does
// not parse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/common/command.hpp"
#include "client/common/command_parse.hpp"
#include "client/common/scene.hpp"
#include "client/common/toast.hpp"
#include "client/data/maps.hpp"
#include "client/scene/loading.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/time/time.hpp"
#include "loader/disc.hpp"
#include "loader/prepared.hpp"
#include "map/builtin.hpp"
#include "start_fixture.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace fs = std::filesystem;
using start_fixture::count_of;
using start_fixture::Environment;
using start_fixture::files_below;
using start_fixture::start;
using loader::prepared::PreparedFile;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// The disc folder a first start from the good image makes.
const std::map<std::string, std::vector<std::uint8_t>>& good_disc_folder() {
    static const auto made = [] {
        support::TempDir home;
        Environment env(home.path(), test_disc::shared_default().bin.string());
        EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0), HasSubstr("Made 18 tracks in "));
        return files_below(home / "brumak" / "disc");
    }();
    return made;
}

// A copy of the synthetic disc with 100 bytes changed in its middle: its EDC shows the damage.
TEST(StartWithDamagedFiles, ADamagedSectorEndsTheFirstStartAndTheGoodImageRepairsAll) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir tmp;
    const auto& made = test_disc::shared_default();
    auto bytes = support::read_file(made.bin);
    const std::size_t middle = bytes.size() / 2;
    for (std::size_t i = middle; i < middle + 100; ++i) bytes[i] ^= 0x5A;
    const fs::path damaged = tmp / "damaged.bin";
    support::write_file(damaged, bytes);
    const std::uint64_t sector = middle / 2352;

    support::TempDir home;
    const fs::path data = home / "brumak";
    {
        Environment env(home.path(), damaged.string());
        const std::string told = fmt::format("The disc image {} is damaged at sector {}: ", damaged.string(), sector);
        EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(1),
                    AllOf(HasSubstr(told), HasSubstr("Copy the disc again"), Not(HasSubstr("box ")), Not(HasSubstr("panicked")),
                          Not(HasSubstr("Could not make")),
                          testing::Truly([&](const std::string& err) { return count_of(err, "damaged at sector") == 1; })));
        EXPECT_FALSE(fs::exists(data / "crash.log"));
        // Nothing made from the damaged image is kept.
        EXPECT_EQ(files_below(data / "disc").size(), 0u);
    }
    // The same folder with the good image: every file as a first start from it makes them.
    Environment env(home.path(), made.bin.string());
    EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0), AllOf(HasSubstr("Made 18 tracks in "), Not(HasSubstr("damaged"))));
    EXPECT_EQ(files_below(data / "disc"), good_disc_folder());
}

// racer 0's pack with 100 bytes changed after the first start made it, its size the same.
TEST(StartWithDamagedFiles, APreparedFileChangedAfterItWasMadeIsMadeAgainOrTheImageAskedFor) {
    testing::FLAGS_gtest_death_test_style = "fast";
    const auto& made = test_disc::shared_default();
    const auto& good = good_disc_folder();
    const std::string name = loader::prepared::PreparedFile::pack(0).name();
    for (const bool with_image : {true, false}) {
        SCOPED_TRACE(with_image ? "with the image" : "without an image");
        support::TempDir home;
        const fs::path disc = home / "brumak" / "disc";
        for (const auto& [path, bytes] : good) support::write_file(disc / path, bytes);
        auto changed = good.at(name);
        for (std::size_t i = 100; i < 200; ++i) changed[i] ^= 0xA5;
        support::write_file(disc / name, changed);
        const std::string told = fmt::format("{}: {}", (disc / name).string(), loader::prepared::kChangedText);

        Environment env(home.path(), with_image ? std::optional(made.bin.string()) : std::nullopt);
        if (with_image) {
            // Named, set aside and made again from the image, and the start goes on.
            EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0),
                        AllOf(HasSubstr(told + "; set aside as pack/00.broken, it is made again\n"),
                              HasSubstr("making 1 more files of the disc...\n"), Not(HasSubstr("panicked")), Not(HasSubstr("dialog"))));
            EXPECT_EQ(support::read_file(disc / name), good.at(name));
            EXPECT_EQ(support::read_file(disc / (name + ".broken")), changed);
            EXPECT_EQ(support::read_file(disc / "MANIFEST"), good.at("MANIFEST"));
        } else {
            // The player is asked for the image, with the file named and why: before the dialog,
            // on standard error and in a box.
            const std::string why = fmt::format("{} is damaged: {}; it is made again from the disc image", (disc / name).string(),
                                                loader::prepared::kChangedText);
            EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(1),
                        AllOf(HasSubstr(why + "\nbox brumak: " + why + "\ndialog\nNo Zumbrel (USA) disc image. Set ZKR_BIN"),
                              Not(HasSubstr("panicked"))));
            EXPECT_EQ(support::read_file(disc / name), changed);
            EXPECT_FALSE(fs::exists(home / "brumak" / "crash.log"));
        }
    }
}

// racer 0's pack damaged so that it does not parse, and the MANIFEST that would have told so
// removed (a player who hoped to make the files again that way): the start with the image takes
// the pack only if it parses, where it recorded the damaged pack's hash and crashed every start.
TEST(StartWithDamagedFiles, AFileNoManifestVouchesForIsTakenOnlyWhenItParses) {
    testing::FLAGS_gtest_death_test_style = "fast";
    const auto& good = good_disc_folder();
    const PreparedFile pack = PreparedFile::pack(0);
    support::TempDir home;
    const fs::path disc = home / "brumak" / "disc";
    for (const auto& [path, bytes] : good) {
        if (path != "MANIFEST") support::write_file(disc / path, bytes);
    }
    auto changed = good.at(pack.name());
    for (std::size_t i = 20; i < 120; ++i) changed[i] ^= 0x5A;
    ASSERT_FALSE(loader::prepared::verify(pack, changed));
    support::write_file(disc / pack.name(), changed);

    Environment env(home.path(), test_disc::shared_default().bin.string());
    EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0),
                AllOf(HasSubstr(fmt::format("{}: it does not parse: ", (disc / pack.name()).string())),
                      HasSubstr("; set aside as pack/00.broken, it is made again\n"), HasSubstr("Made 1 files in "),
                      Not(HasSubstr("panicked"))));
    EXPECT_EQ(support::read_file(disc / pack.name()), good.at(pack.name()));
    EXPECT_EQ(support::read_file(disc / (pack.name() + ".broken")), changed);
    EXPECT_EQ(support::read_file(disc / "MANIFEST"), good.at("MANIFEST"));
    EXPECT_FALSE(fs::exists(home / "brumak" / "crash.log"));
}

// racer 3's pack changed while the game runs, then racer 3 picked: with the image it is set aside
// and made again and the racer taken; without one the pick is refused in words naming the file,
// where reading it crashed.
TEST(StartWithDamagedFiles, APackChangedWhileTheGameRunsIsMadeAgainOrItsRacerRefused) {
    testing::FLAGS_gtest_death_test_style = "fast";
    const auto& good = good_disc_folder();
    const PreparedFile pack = PreparedFile::pack(3);
    for (const bool with_image : {true, false}) {
        SCOPED_TRACE(with_image ? "with the image" : "without an image");
        support::TempDir home;
        const fs::path disc = home / "brumak" / "disc";
        for (const auto& [path, bytes] : good) support::write_file(disc / path, bytes);
        auto changed = good.at(pack.name());
        for (std::size_t i = 100; i < 200; ++i) changed[i] ^= 0xA5;
        const auto steps = [&](client::config::Config& config, client::assembly::Loads& loads) {
            engine::App app;
            engine::World& w = start_fixture::assemble_by_hand(app, config, loads);
            for (int i = 0; i < 3; ++i) app.update();
            support::write_file(disc / pack.name(), changed);
            std::uint64_t cursor = 0;
            w.write(client::command::Action{client::command::Character{3}});
            for (int i = 0; i < 3; ++i) {
                app.update();
                for (const auto& t : w.read<client::toast::Toast>(cursor)) std::fputs(fmt::format("toast {}\n", t.text).c_str(), stderr);
            }
            std::fputs(fmt::format("racer {}\n", w.resource<client::scene::SceneChoice>().racer).c_str(), stderr);
        };
        Environment env(home.path(), with_image ? std::optional(test_disc::shared_default().bin.string()) : std::nullopt);
        if (with_image) {
            EXPECT_EXIT(std::exit(start(steps)), testing::ExitedWithCode(0), AllOf(HasSubstr("racer 3\n"), Not(HasSubstr("panicked"))));
            EXPECT_EQ(support::read_file(disc / pack.name()), good.at(pack.name()));
            EXPECT_EQ(support::read_file(disc / (pack.name() + ".broken")), changed);
        } else {
            const std::string why = fmt::format("toast Lissa could not be loaded:\npack/03: {} is damaged: {}, and there is no disc image "
                                                "to make it again from\n",
                                                (disc / pack.name()).string(), loader::prepared::kChangedText);
            EXPECT_EXIT(std::exit(start(steps)), testing::ExitedWithCode(0),
                        AllOf(HasSubstr(why), HasSubstr("racer 0\n"), Not(HasSubstr("panicked"))));
            EXPECT_EQ(support::read_file(disc / pack.name()), changed);
        }
        EXPECT_FALSE(fs::exists(home / "brumak" / "crash.log"));
    }
}

// A folder made by an earlier version, whose MANIFEST records sizes alone, starts without the
// image: its files are checked by what they hold, and the MANIFEST gets their hashes.
TEST(StartWithDamagedFiles, AnEarlierVersionsManifestIsCheckedAndWrittenAgain) {
    testing::FLAGS_gtest_death_test_style = "fast";
    const auto& good = good_disc_folder();
    support::TempDir home;
    const fs::path disc = home / "brumak" / "disc";
    for (const auto& [path, bytes] : good) support::write_file(disc / path, bytes);
    auto manifest = *loader::prepared::parse_manifest(std::string(good.at("MANIFEST").begin(), good.at("MANIFEST").end()));
    manifest.layout = 1;
    support::write_file(disc / "MANIFEST", loader::prepared::manifest_text(manifest));

    Environment env(home.path(), std::nullopt);
    EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(0), AllOf(Not(HasSubstr("dialog")), Not(HasSubstr("disc"))));
    EXPECT_EQ(support::read_file(disc / "MANIFEST"), good.at("MANIFEST"));
}

// A maps folder that refuses a map after track 0's was made (something stands in the way of the
// third track's file): start-up ends with the folder's message, where the game used to start
// without the track and crash at the switch onto it.
TEST(StartWithDamagedFiles, AMapsFolderThatRefusesAMapEndsStartUp) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir home;
    const fs::path maps = home / "brumak" / "disc" / "maps";
    const fs::path part = map::builtin::map_path(maps, map::builtin::BUILTIN_TRACKS[2]).string() + ".part";
    fs::create_directories(part);
    Environment env(home.path(), test_disc::shared_default().bin.string());
    EXPECT_EXIT(std::exit(start()), testing::ExitedWithCode(1),
                AllOf(HasSubstr(fmt::format("The folder {} could not be written: could not write {}: Is a directory\n", maps.string(),
                                            part.string())),
                      Not(HasSubstr("Could not make the game's own tracks")), Not(HasSubstr("panicked")), Not(HasSubstr("box "))));
    EXPECT_FALSE(fs::exists(home / "brumak" / "crash.log"));
    // Track 0 and the others were made: only the refused one is missing.
    const auto missing = map::builtin::missing(maps);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].id, 2u);
}

// A track whose level does not parse leaves the others to race on, and is left out: in the
// assembled app the level keys step past it, a switch typed onto it is refused in words, and the
// list of tracks says it is left out.
TEST(StartWithDamagedFiles, ATrackLeftOutIsSkippedAndRefusedInWords) {
    testing::FLAGS_gtest_death_test_style = "fast";
    support::TempDir tmp;
    const fs::path image = start_fixture::image_with_a_broken_level(tmp.path());
    support::TempDir home;
    Environment env(home.path(), image.string());
    const auto steps = [](client::config::Config& config, client::assembly::Loads& loads) {
        engine::App app;
        engine::World& w = start_fixture::assemble_by_hand(app, config, loads);
        const auto settle = [&] {
            for (int i = 0; i < 300 && w.contains_resource<client::loading::Loading>(); ++i) app.update();
        };
        app.update();
        settle();
        for (int step = 0; step < 2; ++step) {
            auto& keys = w.resource_mut<engine::input::Keyboard>();
            keys.press(engine::KeyCode::BracketRight);
            app.update();
            keys.release(engine::KeyCode::BracketRight);
            keys.clear_just();
            settle();
            std::fputs(fmt::format("on track {}\n", w.resource<client::scene::CurrentTrack>().id).c_str(), stderr);
        }
        const auto typed = client::command::parse("track rime_crest");
        std::fputs(fmt::format("typed: {}\n", typed ? "taken" : typed.error()).c_str(), stderr);
        w.write(client::command::Action{client::command::ListTracks{}});
        app.update();
    };
    EXPECT_EXIT(std::exit(start(steps)), testing::ExitedWithCode(0),
                AllOf(HasSubstr("Could not make the game's own tracks: DRAM file truncated\n"), HasSubstr("on track 1\non track 3\n"),
                      HasSubstr("typed: Rime Crest is left out: its map could not be made from the disc image\n"),
                      // The list says so too, where it showed the track as any other.
                      HasSubstr("  2 Rime Crest (rime_crest) is left out: its map could not be made from the disc image\n"),
                      HasSubstr("  3 "),
                      Not(HasSubstr("panicked"))));
}

}  // namespace
