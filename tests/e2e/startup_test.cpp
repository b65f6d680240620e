// The real program on a temporary data folder and the synthetic disc: what start-up prints, the
// window it opens, how it ends, and what it leaves on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "client/data/disc.hpp"
#include "client/data/maps.hpp"
#include "support/e2e.hpp"
#include "support/support.hpp"
#include "test_disc/game_files.hpp"
#include "test_disc/test_disc.hpp"

#ifdef BRUMAK_EXE

namespace {

namespace fs = std::filesystem;
using support::e2e::Options;

constexpr const char* kTitle = "brumak: Skarn Gulch, Dusko";

Options options(const fs::path& data_home, const support::e2e::Display* display) {
    Options o = support::e2e::program_options(BRUMAK_EXE, data_home, std::nullopt, display);
    // These tests compare start-up's own lines on standard error; the running game's info lines
    // (a race set up before the close request arrives, or not) would race with them.
    o.env["BRUMAK_LOG"] = "warn";
    // No sound device on test machines.
    o.env["SDL_AUDIODRIVER"] = "dummy";
    return o;
}

std::string first_start_lines(const fs::path& disc) {
    return fmt::format(
        "making the files of the disc (this is done once)...\n"
        "  10%\n  20%\n  30%\n  40%\n  50%\n  60%\n  70%\n  80%\n  90%\n  100%\n"
        "Made 44 files in {0}\n"
        "Making the game's own tracks from the disc (this is done once)...\n"
        "Made 18 tracks in {0}/maps\n",
        disc.string());
}

struct Stamp {
    ino_t inode;
    struct timespec mtime;
    bool operator==(const Stamp& o) const {
        return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
    }
};

std::map<std::string, Stamp> stamps(const fs::path& dir) {
    std::map<std::string, Stamp> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;  // a folder's time moves when a leftover goes
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        out[e.path().string()] = {st.st_ino, st.st_mtim};
    }
    return out;
}

bool any_part_file(const fs::path& dir) {
    if (!fs::exists(dir)) return false;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".part") != std::string::npos) return true;
    return false;
}

class Startup : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new support::e2e::Display(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    static support::e2e::Display* display_;
};
support::e2e::Display* Startup::display_ = nullptr;

TEST_F(Startup, FirstStartThenASecondThatMakesNothing) {
    support::TempDir tmp;
    const fs::path data = tmp / "brumak";
    Options first = options(tmp.path(), display_);
    first.env["ZKR_BIN"] = test_disc::shared_default().bin.string();
    auto r = support::e2e::run(first);
    EXPECT_EQ(r.err, first_start_lines(data / "disc"));
    EXPECT_EQ(r.title, kTitle);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(data / "config.json"));

    // Temporaries of a writer that died long ago go; a fresh one may belong to a live writer.
    const fs::path old_part = data / "disc" / "racer" / "04.part-0123456789abcdef-3";
    const fs::path old_map = data / "disc" / "maps" / "__builtin__rime_crest.zkrmap.part";
    const fs::path fresh_part = data / "disc" / "MANIFEST.part-0123456789abcdef-4";
    for (const fs::path& p : {old_part, old_map, fresh_part}) support::write_file(p, std::string("x"));
    for (const fs::path& p : {old_part, old_map})
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(30));
    fs::remove(fresh_part);
    auto before = stamps(data);
    support::write_file(fresh_part, std::string("x"));
    for (const fs::path& p : {old_part, old_map}) {
        support::write_file(p, std::string("x"));
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(30));
    }
    before = stamps(data);
    before.erase(old_part.string());
    before.erase(old_map.string());

    // The disc is known now, so no dialog may ask for it: a stand-in dialog notes that it ran.
    const fs::path bin = tmp / "bin", dialog_ran = tmp / "dialog-ran";
    fs::create_directories(bin);
    {
        std::ofstream z(bin / "zenity");
        z << "#!/bin/sh\ntouch '" << dialog_ran.string() << "'\nexit 1\n";
    }
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    Options second_start = options(tmp.path(), display_);
    second_start.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    auto second = support::e2e::run(second_start);
    EXPECT_FALSE(fs::exists(dialog_ran));
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(second.title, kTitle);
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_FALSE(fs::exists(old_part));
    EXPECT_FALSE(fs::exists(old_map));
    EXPECT_TRUE(fs::exists(fresh_part));
    EXPECT_EQ(stamps(data), before);  // nothing rewritten
}

TEST_F(Startup, FirstStartFromTheChd) {
    support::TempDir tmp;
    const fs::path chd = test_disc::make_chd(test_disc::shared_default().cue, tmp / "disc.chd", "cdlz,cdzl,cdfl", 19584);
    Options o = options(tmp.path(), display_);
    o.env["ZKR_BIN"] = chd.string();
    auto r = support::e2e::run(o);
    EXPECT_EQ(r.err, first_start_lines(tmp / "brumak" / "disc"));
    EXPECT_EQ(r.title, kTitle);
    EXPECT_EQ(r.exit_code, 0);
}

TEST_F(Startup, ChosenInTheDialogIsSavedAsIso) {
    support::TempDir tmp;
    const fs::path bin = tmp / "bin";
    fs::create_directories(bin);
    {
        std::ofstream z(bin / "zenity");
        z << "#!/bin/sh\nprintf '%s\\n' '" << test_disc::shared_default().bin.string() << "'\n";
    }
    fs::permissions(bin / "zenity", fs::perms::owner_all);
    Options o = options(tmp.path(), display_);
    o.env["PATH"] = bin.string() + ":" + std::getenv("PATH");
    auto r = support::e2e::run(o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.title, kTitle);
    const auto config = support::read_file(tmp / "brumak" / "config.json");
    EXPECT_NE(std::string(config.begin(), config.end()).find(test_disc::shared_default().bin.string()), std::string::npos);
}

TEST_F(Startup, WithoutADisplayTheDialogCannotShowAndStartUpEnds) {
    support::TempDir tmp;
    auto r = support::e2e::run(options(tmp.path(), nullptr));
    const fs::path data = tmp / "brumak";
    EXPECT_EQ(r.err, fmt::format("No Zumbrel (USA) disc image. Set ZKR_BIN to its path, or \"iso\" in {}\n"
                                 "(it is read once, to make the files of the game in {})\n",
                                 (data / "config.json").string(), (data / "disc").string()));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.title);
    EXPECT_FALSE(fs::exists(data / "config.json"));
}

// An image that cannot be read, or a data folder that cannot be written, ends start-up with its
// path and exit code 1, without a crash, telling its fault once; a disc whose start-up pack lacks a
// model the first loads take ends in a panic, recorded with source lines.
TEST_F(Startup, BadImagesAndFoldersEndWithCode1AndAPackWithoutAModelInARecordedPanic) {
    support::TempDir tmp;
    const auto& made = test_disc::shared_default();
    // An image cut inside BIGFILE.BIG: the volume and the archive header are still there.
    const fs::path cut = tmp / "cut.bin";
    fs::copy_file(made.bin, cut);
    fs::resize_file(cut, fs::file_size(made.bin) / 2);
    const fs::path iso_text = "not an ISO 9660 image: an image of 2048-byte blocks (an .iso) cannot hold the game's XA "
                              "audio; use the raw .bin or a CHD";
    // Racer 0's pack, the start-up pack, without the fourth mask's model.
    test_disc::Content maskless = test_disc::default_content();
    auto ids = test_disc::racer_pack_model_ids();
    std::erase(ids, std::int16_t{64});
    maskless.bigfile.set(260, test_disc::racer_pack_file(ids));
    const fs::path maskless_disc = test_disc::make(maskless, tmp.path(), "maskless").bin;
    struct Case {
        const char* name;
        fs::path image;
        std::string expect_in_err;  // one of the lines
        std::optional<fs::path> a_file;  // under the data folder, where a folder should be
        std::string last_line;  // the line start-up ends with, when it ends with code 1
    };
    const std::vector<Case> cases{
        {"iso", made.iso, iso_text.string() + ". Set ZKR_BIN", std::nullopt,
         fmt::format("The disc image {} could not be read: ", made.iso.string())},
        {"cut", cut, "the image ends before it. Set ZKR_BIN", std::nullopt,
         fmt::format("The disc image {} could not be read: ", cut.string())},
        {"data_folder_is_a_file", made.bin, "Not a directory", fs::path("brumak"),
         "The folder {data}/disc could not be written: Not a directory ({data} is not a folder)\n"},
        {"maps_folder_is_a_file", made.bin, "is not a folder)\n", fs::path("brumak/disc/maps"),
         "The folder {data}/disc/maps could not be written: "},
        {"pack_without_a_mask", maskless_disc, "racer pack has the masks", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        support::TempDir home;
        const fs::path data = home / "brumak";
        if (c.a_file) support::write_file(home / *c.a_file, std::string("not a folder"));
        Options o = options(home.path(), nullptr);
        o.env["ZKR_BIN"] = c.image.string();
        auto r = support::e2e::run(o);
        EXPECT_EQ(r.exit_code, c.last_line.empty() ? 101 : 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.expect_in_err), std::string::npos) << c.name << "\n" << r.err;
        // The fault is told once, by start-up's last line alone.
        EXPECT_EQ(r.err.find("Could not make"), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_FALSE(any_part_file(data / "disc")) << c.name;
        if (!c.last_line.empty()) {
            std::string line = c.last_line;
            for (auto at = line.find("{data}"); at != std::string::npos; at = line.find("{data}", at + data.string().size()))
                line.replace(at, 6, data.string());
            EXPECT_NE(r.err.find(line), std::string::npos) << c.name << "\n" << r.err;
            EXPECT_EQ(r.err.find("panicked"), std::string::npos) << c.name << "\n" << r.err;
            EXPECT_FALSE(fs::exists(data / "crash.log") && fs::is_regular_file(data / "crash.log")) << c.name;
        } else {
            std::ifstream log(data / "crash.log");
            std::stringstream text;
            text << log.rdbuf();
            EXPECT_NE(text.str().find("racer pack has the masks"), std::string::npos) << c.name << "\n" << text.str();
            EXPECT_TRUE(std::regex_search(text.str(), std::regex("at [^\\n]*\\.cpp:[0-9]+"))) << c.name << "\n" << text.str();
        }
    }
}

}  // namespace

#endif
