// Which image start-up uses: the environment, the setting, the state of the prepared files and the
// dialog loop, each replaced by a stand-in that records what was asked of it.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "client/data/maps.hpp"
#include "client/startup/locate.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"
#include "util/panic.hpp"

namespace {

namespace fs = std::filesystem;
using engine::platform::DialogAnswer;
using client::disc::Found;

// A data folder whose prepared files and maps are complete, made once from the synthetic disc.
const fs::path& complete_data() {
    // Shared by the `Locate` cases, which must copy it and never change it: a map removed here
    // would be missing for every later case too.
    static support::TempDir dir;
    // The lambda runs on the first call only, when this static is initialised. `dir` is declared
    // before it, so the folder exists by the time the files are written into it.
    static const bool made = [] {
        const loader::prepared::DiscFiles files{dir / "disc", test_disc::shared_default().bin};
        std::ostringstream sink;
        client::disc::prepare(files, sink);
        client::maps::make_builtin_maps(files, sink);
        return true;
    }();
    (void)made;
    return dir.path();
}

// `Empty` leaves the data folder uncreated, `Complete` is a copy of `complete_data()`, and
// `MapMissing` is that copy with one built-in map taken out.
enum class Folder { Empty, Complete, MapMissing };

// The rows fill this by position, so a field added or moved shifts every row; `told` stands last
// with a default so that most rows can leave it out. `found` has three outcomes: nothing when the
// user cancelled, a `Found` without an image when none is needed, and a `Found` with a path.
struct Case {
    const char* name;
    Folder folder;
    // Nothing means the variable is unset, "" that it is set but empty. Both must lead to the same
    // decision.
    std::optional<std::string> zkr_bin;
    std::optional<std::string> iso;          // the setting before
    std::vector<DialogAnswer> answers;       // what the dialog gives, in turn
    // Expected
    std::optional<Found> found;              // nothing: cancelled
    // Compared whole and in order, so an extra test of an image or an extra box fails the case
    // just as a missing one does.
    std::vector<std::string> events;         // "dialog", "box:TEXT", "test:PATH"
    std::optional<std::string> iso_after;
    std::optional<std::string> saved_iso;    // "iso" in the written config.json; nothing: no file
    // The lines told before the dialog: what the image is needed for, why "iso" is passed over.
    // "{root}" stands for the data folder.
    std::vector<std::string> told = {};
};

// What a map missing, and "iso" naming something else, are told as.
const std::string kMapMissing =
    "The map of Tumba's Ziggurat ({root}/disc/maps/__builtin__tumba_ziggurat.zkrmap) is missing; it is made from the disc image";
// The part after the last "game: " is the reason given by the image test in `Decides`; the two
// texts must change together.
const std::string kDeadIso =
    "The setting \"iso\" in {root}/config.json names /img/gone.bin, which is not a disc image of the game: not an ISO 9660 image: bad";

DialogAnswer chosen(const char* p) { return {DialogAnswer::End::Chosen, p}; }
const DialogAnswer cancelled{DialogAnswer::End::Cancelled, {}};
// Kept apart from `cancelled` because the dialog itself did not work, yet the last row expects the
// same outcome for both.
const DialogAnswer failed{DialogAnswer::End::Failed, {}};

// The box shown after a rejected choice: the path and the reason from the image test, a blank
// line, then the plain verdict.
const char* kNotIso = "/img/notes.txt: not an ISO 9660 image: bad\n\nThat is not a ZKR (USA) disc image.";

class Locate : public ::testing::TestWithParam<Case> {};

// Each case sets up its folder, runs `find_image` once with recording seams, then checks the
// result, the order of events, the setting in memory, the written file and the text told.
TEST_P(Locate, Decides) {
    const Case& c = GetParam();
    support::TempDir tmp;
    // Only named here, not created, so in the `Empty` cases the search starts with no data folder
    // at all.
    const fs::path root = tmp / "brumak";
    // A copy, as the next step may remove a map and the search may write config.json. Without
    // `recursive` the subfolders with the prepared files would be left behind.
    if (c.folder != Folder::Empty) fs::copy(complete_data(), root, fs::copy_options::recursive);
    // Track 5 is the one `kMapMissing` names, so the index and that text belong together.
    if (c.folder == Folder::MapMissing) fs::remove(map::builtin::map_path(root / "disc" / "maps", map::builtin::BUILTIN_TRACKS[5]));
    // The override is global to the process and is put back at the end of the test. The checks in
    // this body are EXPECTs, which do not return early, so that last line is reached even when one
    // fails.
    client::set_data_dir_override(root);

    std::vector<std::string> events;
    std::size_t next_answer = 0;
    client::disc::LocateSeams seams{
        [&](const char* name) -> std::optional<std::string> {
            // Any other variable reads as unset, so a lookup under a different name would make the
            // `ZKR_BIN` cases fail.
            return std::string(name) == "ZKR_BIN" ? c.zkr_bin : std::nullopt;
        },
        [&](std::string_view title, const std::vector<engine::platform::FileFilter>& filters) {
            EXPECT_EQ(title, "Select your Zumbrel (USA) disc image");
            EXPECT_EQ(filters.size(), 1u);
            EXPECT_EQ(filters[0].name, "Disc image");
            // Not "iso": an image of bare 2048-byte blocks is refused.
            EXPECT_EQ(filters[0].extensions, (std::vector<std::string>{"bin", "chd"}));
            events.push_back("dialog");
            // Once the answers run out the dialog is cancelled, so a loop that asks too often
            // still ends, and its extra "dialog" event fails the case.
            return next_answer < c.answers.size() ? c.answers[next_answer++] : cancelled;
        },
        [&](std::string_view title, std::string_view text) {
            EXPECT_EQ(title, "brumak");
            events.push_back("box:" + std::string(text));
        },
        [&](const fs::path& p) -> util::Result<void> {
            events.push_back("test:" + p.string());
            // The path alone decides, and no file is opened: /img/good.bin and /img/good.chd pass,
            // while /img/gone.bin and /img/notes.txt are refused with one fixed reason.
            if (p.string().starts_with("/img/good")) return {};
            return util::fail("not an ISO 9660 image: bad");
        },
    };
    client::config::Config config;
    if (c.iso) config.iso = fs::path(*c.iso);
    std::ostringstream err;
    const auto found = client::disc::find_image(config, seams, err);

    const auto rooted = [&](std::string text) {
        // The temporary folder is not known when the table is written, hence the placeholder; 6 is
        // the length of "{root}". The search resumes at the start of the inserted path, so the
        // loop ends only because that path does not itself contain "{root}".
        for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}", at)) text.replace(at, 6, root.string());
        return text;
    };
    std::vector<std::string> want_events;
    for (const std::string& e : c.events) want_events.push_back(rooted(e));
    std::string told;
    // Every told line ends in a newline, and their order counts: the missing map comes before the
    // dead "iso".
    for (const std::string& line : c.told) told += rooted(line) + "\n";
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(events, want_events);
    // The setting in memory, which changes only when a choice from the dialog is accepted. A dead
    // "iso" stays as it was after a cancel.
    EXPECT_EQ(config.iso, c.iso_after ? std::optional<fs::path>(*c.iso_after) : std::nullopt);
    const fs::path config_file = root / "config.json";
    if (c.saved_iso) {
        const auto bytes = support::read_file(config_file);
        // Looks for the text as written, with one space after the colon, rather than parsing the
        // file.
        EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("\"iso\": \"" + *c.saved_iso + "\""), std::string::npos);
    } else {
        // The setting was given in memory only, so a file here would mean that something was saved
        // without an accepted choice.
        EXPECT_FALSE(fs::exists(config_file));
    }
    if (found) {
        EXPECT_EQ(err.str(), told);
    } else {
        // Told to set "iso" only when it is not set to something else already.
        const bool dead_iso = c.iso && !c.iso->starts_with("/img/good");
        // Only a cancel gets this closing advice. For `dead_iso_cancelled` it follows the
        // `kDeadIso` line and says to change "iso"; for `cancelled`, where none was set, it offers
        // "iso" as a second way beside ZKR_BIN.
        EXPECT_EQ(err.str(), told + "No Zumbrel (USA) disc image. Set ZKR_BIN to its path, or " +
                                 (dead_iso ? "change \"iso\", which names one that cannot be used," : "\"iso\"") + " in " +
                                 (root / "config.json").string() + "\n(it is read once, to make the files of the game in " +
                                 (root / "disc").string() + ")\n");
    }
    client::set_data_dir_override(std::nullopt);
}

// The last argument names each test after its row, so names must be unique and hold only letters,
// digits and underscores. As an example, `box_only_before_a_second_dialog` asks, tests notes.txt,
// shows the box, asks again, tests good.bin, and only then sets and saves "iso".
INSTANTIATE_TEST_SUITE_P(
    Cases, Locate,
    ::testing::Values(
        Case{"empty_zkr_bin_counts_as_unset", Folder::Empty, "", "/img/good.bin", {}, Found{fs::path("/img/good.bin")},
             {"test:/img/good.bin"}, "/img/good.bin", {}},
        Case{"empty_zkr_bin_nothing_needed", Folder::Complete, "", {}, {}, Found{std::nullopt}, {}, {}, {}},
        Case{"missing_zkr_bin_untested", Folder::Empty, "/nowhere.bin", {}, {}, Found{fs::path("/nowhere.bin")}, {}, {}, {}},
        Case{"zkr_bin_beats_iso", Folder::Complete, "/img/other.bin", "/img/good.bin", {},
             Found{fs::path("/img/other.bin")}, {}, "/img/good.bin", {}},
        Case{"iso_that_opens", Folder::Empty, {}, "/img/good.bin", {}, Found{fs::path("/img/good.bin")},
             {"test:/img/good.bin"}, "/img/good.bin", {}},
        Case{"dead_iso_all_complete", Folder::Complete, {}, "/img/gone.bin", {}, Found{std::nullopt},
             {"test:/img/gone.bin"}, "/img/gone.bin", {}},
        Case{"nothing_needed_without_iso", Folder::Complete, {}, {}, {}, Found{std::nullopt}, {}, {}, {}},
        // What the image is needed for, and why "iso" will not do, come before the dialog.
        Case{"dead_iso_map_missing_asks_at_once", Folder::MapMissing, {}, "/img/gone.bin", {chosen("/img/good.chd")},
             Found{fs::path("/img/good.chd")},
             {"test:/img/gone.bin", "box:" + kMapMissing + "\n\n" + kDeadIso, "dialog", "test:/img/good.chd"}, "/img/good.chd",
             "/img/good.chd", {kMapMissing, kDeadIso}},
        // A first start needs no word on what is missing; a bad "iso" does.
        Case{"dead_iso_cancelled", Folder::Empty, {}, "/img/gone.bin", {cancelled}, {},
             {"test:/img/gone.bin", "box:" + kDeadIso, "dialog"}, "/img/gone.bin", {}, {kDeadIso}},
        Case{"box_only_before_a_second_dialog", Folder::Empty, {}, {}, {chosen("/img/notes.txt"), chosen("/img/good.bin")},
             Found{fs::path("/img/good.bin")},
             {"dialog", "test:/img/notes.txt", std::string("box:") + kNotIso, "dialog", "test:/img/good.bin"},
             "/img/good.bin", "/img/good.bin"},
        Case{"rejected_then_cancelled_saves_nothing", Folder::Empty, {}, {}, {chosen("/img/notes.txt"), cancelled}, {},
             {"dialog", "test:/img/notes.txt", std::string("box:") + kNotIso, "dialog"}, {}, {}},
        Case{"cancelled", Folder::MapMissing, {}, {}, {cancelled}, {}, {"box:" + kMapMissing, "dialog"}, {}, {}, {kMapMissing}},
        Case{"dialog_not_shown_is_a_cancel", Folder::Empty, {}, {}, {failed}, {}, {"dialog"}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LocateSave, AFailedSaveIsOneLineAndTheChoiceStands) {
    support::TempDir tmp;
    const fs::path root = tmp / "brumak";
    fs::create_directories(root / "config.json");  // a folder where the file should be
    client::set_data_dir_override(root);
    client::disc::LocateSeams seams{
        [](const char*) -> std::optional<std::string> { return std::nullopt; },
        [](std::string_view, const std::vector<engine::platform::FileFilter>&) { return chosen("/img/good.bin"); },
        [](std::string_view, std::string_view) { ADD_FAILURE() << "no box"; },
        [](const fs::path&) -> util::Result<void> { return {}; },
    };
    client::config::Config config;
    std::ostringstream err;
    const auto found = client::disc::find_image(config, seams, err);
    // Put back before the ASSERT below, which returns from the test on failure and would leave the
    // override to later tests.
    client::set_data_dir_override(std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->image, fs::path("/img/good.bin"));
    const std::string text = err.str();
    // Only the start is fixed, since the reason after the colon comes from the failed write.
    EXPECT_TRUE(text.starts_with("Could not save " + (root / "config.json").string() + ": ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(LocatedCell, PanicsBeforeSetAndOnASecondSet) {
    client::disc::LocatedCell cell;
    EXPECT_THROW((void)cell.get(), util::Panic);
    // Setting "no image" counts as setting: `get` works from here on, and the second `set` below
    // panics although no image was stored.
    cell.set(std::nullopt);
    // Without an image the folder is still handed out.
    EXPECT_EQ(cell.get().image, std::nullopt);
    EXPECT_EQ(cell.get().dir, client::disc::prepared_dir());
    EXPECT_THROW(cell.set(fs::path("/img/good.bin")), util::Panic);
}

// Two shapes count as ours: a name followed by ".part-", 16 lower-case hex digits, "-" and a
// decimal number; or a name followed by ".zkrmap.part". Each false row breaks one part of a shape,
// so that a user's own file such as notes.part is not taken for one.
TEST(Leftovers, NamesOfOurTemporaries) {
    struct Name {
        const char* name;
        bool ours;
    };
    for (const Name& n : std::initializer_list<Name>{
             {"racer/00.part-0123456789abcdef-0", true},
             {"MANIFEST.part-fedcba9876543210-12", true},
             {"__builtin__skarn_gulch.zkrmap.part", true},
             {"MANIFEST", false},
             {".part-0123456789abcdef-0", false},           // no name before it
             {"x.part-0123456789ABCDEF-0", false},          // we write lower-case digits
             {"x.part-0123456789abcde-0", false},           // 15 digits
             {"x.part-0123456789abcdef-", false},
             {"x.part-0123456789abcdef-1a", false},
             {"notes.part", false},
             {".zkrmap.part", false},
             {"track.zkrmap", false}}) {
        EXPECT_EQ(client::disc::is_leftover_name(n.name), n.ours) << n.name;
    }
}

TEST(Leftovers, OnlyOldTemporariesGo) {
    support::TempDir tmp;
    const fs::path dir = tmp / "disc";
    fs::create_directories(dir / "maps");
    fs::create_directories(dir / "racer");
    // Read once and used both for the planted ages and for the sweep, so the ages are not blurred
    // by the time the test takes.
    const auto now = fs::file_time_type::clock::now();
    struct Planted {
        fs::path path;
        std::chrono::minutes age;
        bool stays;
    };
    // A file goes only if its name is ours and it is old enough. The rows at 11 and 9 minutes hold
    // the age limit between them; the two at 600 minutes stay because of their names alone.
    const std::vector<Planted> planted{
        {dir / "racer" / "03.part-0123456789abcdef-4", std::chrono::minutes(11), false},
        {dir / "maps" / "__builtin__rime_crest.zkrmap.part", std::chrono::minutes(60), false},
        {dir / "MANIFEST.part-0123456789abcdef-9", std::chrono::minutes(9), true},  // a live writer's
        {dir / "racer" / "03", std::chrono::minutes(600), true},
        {dir / "notes.part", std::chrono::minutes(600), true},
    };
    for (const Planted& p : planted) {
        support::write_file(p.path, std::string("x"));
        // Must follow the write, which would set the time to the present again.
        fs::last_write_time(p.path, now - p.age);
    }
    // The count is of files removed: one in racer and one in maps, so the sweep reaches into the
    // subfolders.
    EXPECT_EQ(client::disc::sweep_leftovers(dir, now), 2u);
    for (const Planted& p : planted) EXPECT_EQ(fs::exists(p.path), p.stays) << p.path;
    // A folder that is not there is no failure.
    EXPECT_EQ(client::disc::sweep_leftovers(tmp / "nowhere", now), 0u);
}

}  // namespace
