/*
 * Runs the maker of the disc's files on temporary folders and checks what it prints, which files
 * it leaves and what the manifest records. Each run gets a folder and an optional image in a
 * DiscFiles. The tests mostly make a complete folder first, change one thing (a file, the manifest
 * or the image) and run again, so the order of their steps matters. The generated disc is shared
 * between tests, so the cut image is written as a copy.
 */
#include "client/data/disc.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/support.hpp"
#include "test_disc/game_files.hpp"
#include "test_disc/test_disc.hpp"
#include "util/fnv1a.hpp"

namespace {

namespace prepared = loader::prepared;
using prepared::PreparedFile;

// Keeps the printed text and drops the returned fault. A fault is not part of that text, so tests
// that need it call client::disc::prepare directly.
std::string prepare(const prepared::DiscFiles& files) {
    std::ostringstream err;
    client::disc::prepare(files, err);
    return err.str();
}

// The default disc's list: 5 fixed files, 32 racers and packs, 5 music + 1 extra + 2 game tracks.
constexpr std::size_t kFiles = 5 + 32 + 8;

std::size_t archive_entry_size(std::uint32_t racer) { return test_disc::racer_file(racer).size(); }

TEST(Prepare, FirstStartMakesEverythingThenNothing) {
    support::TempDir dir;
    const auto& made = test_disc::shared_default();
    prepared::DiscFiles files{dir / "disc", made.bin};

    const std::string dirname = files.dir.string();
    // ENG.XNF is made before the list is formed, so 44 files are counted.
    EXPECT_EQ(prepare(files), "making the files of the disc (this is done once)...\n"
                              "  10%\n  20%\n  30%\n  40%\n  50%\n  60%\n  70%\n  80%\n  90%\n  100%\n"
                              "Made 44 files in " + dirname + "\n");
    EXPECT_TRUE(std::holds_alternative<prepared::Complete>(prepared::check_manifest(files)));
    const auto manifest = support::read_file(files.dir / "MANIFEST");
    const std::string text(manifest.begin(), manifest.end());
    const auto archive = test_disc::default_content().bigfile.build();
    // Cutting at the first ENG.XNF leaves the three header lines and also shows that this file
    // heads the list. The hash covers only the first 16384 bytes of the archive.
    EXPECT_EQ(text.substr(0, text.find("ENG.XNF")),
              fmt::format("brumak prepared 2\nimage-size {}\nbigfile {:016x}\n", std::filesystem::file_size(made.bin),
                          util::fnv1a64(std::span(archive).first(16384))));
    // Three header lines and one line per file, 3 + 45 = 48; ENG.XNF has its line here although
    // the printed count leaves it out.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(3 + kFiles));
    // Each file with its size and the hash of what it holds.
    EXPECT_NE(text.find(fmt::format("\nxa/music/001 14016 {:016x}\n", util::fnv1a64(support::read_file(files.dir / "xa/music/001")))),
              std::string::npos);
    EXPECT_NE(text.find(fmt::format("\nracer/03 {} {:016x}\n", archive_entry_size(3), util::fnv1a64(test_disc::racer_file(3)))),
              std::string::npos)
        << text;

    EXPECT_EQ(prepare(files), "");

    // Without an image a complete folder needs nothing.
    EXPECT_EQ(prepare({files.dir, std::nullopt}), "");
}

TEST(Prepare, RemakesExactlyTheChangedFile) {
    support::TempDir dir;
    prepared::DiscFiles files{dir / "disc", test_disc::shared_default().bin};
    prepare(files);
    const auto before = support::read_file(files.dir / "racer/03");
    const auto manifest = support::read_file(files.dir / "MANIFEST");
    // One byte less than the size in the manifest is enough to mark this file, and no other, as
    // one to make again.
    std::filesystem::resize_file(files.dir / "racer/03", before.size() - 1);
    // Read before the second run: an equal time afterwards shows that the file was not rewritten,
    // which equal bytes alone could not show.
    const auto untouched = std::filesystem::last_write_time(files.dir / "racer/02");

    EXPECT_EQ(prepare(files), "making 1 more files of the disc...\n  100%\nMade 1 files in " + files.dir.string() + "\n");
    EXPECT_EQ(support::read_file(files.dir / "racer/03"), before);
    EXPECT_EQ(std::filesystem::last_write_time(files.dir / "racer/02"), untouched);
    EXPECT_EQ(support::read_file(files.dir / "MANIFEST"), manifest);
}

TEST(Prepare, StaleFolderIsEmptiedButKeepsMaps) {
    support::TempDir dir;
    prepared::DiscFiles files{dir / "disc", test_disc::shared_default().bin};
    prepare(files);
    auto text = support::read_file(files.dir / "MANIFEST");
    // "brumak prepared " takes indexes 0 to 15, so 16 is the layout digit. The rest of the
    // manifest stays as it was, which leaves the layout as the one reason to start again.
    text[16] = '3';  // "brumak prepared 3"
    support::write_file(files.dir / "MANIFEST", text);
    support::write_file(files.dir / "maps/track.zkrmap", std::string("keep"));
    // A name outside the disc's list: remaking the listed files would not touch it, so its absence
    // later shows that the folder was emptied.
    support::write_file(files.dir / "racer/stray", std::string("gone"));

    const std::string out = prepare(files);
    EXPECT_EQ(out.substr(0, out.find('\n')), "making the files of the disc again: the manifest is of another layout...");
    EXPECT_NE(out.find("Made 44 files in "), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(files.dir / "maps/track.zkrmap"));
    EXPECT_FALSE(std::filesystem::exists(files.dir / "racer/stray"));
    EXPECT_TRUE(std::holds_alternative<prepared::Complete>(prepared::check_manifest(files)));
}

TEST(Prepare, FailuresAreReportedAndLeaveNoManifest) {
    support::TempDir dir;
    // No image and nothing prepared: even ENG.XNF cannot be made. The fault is start-up's to tell.
    prepared::DiscFiles none{dir / "disc", std::nullopt};
    std::ostringstream err;
    // The fault comes back as a value while the stream gets only the opening line, so start-up can
    // report it once.
    EXPECT_EQ(client::disc::prepare(none, err),
              client::disc::MakeFault(client::disc::NoImageFault{"ENG.XNF is not in " + none.dir.string() +
                                                                 ", and there is no disc image to make it from"}));
    EXPECT_EQ(err.str(), "making the files of the disc (this is done once)...\n");
    EXPECT_FALSE(std::filesystem::exists(none.dir / "MANIFEST"));

    // Every file present but no MANIFEST: nothing is opened, the hash is 0.
    prepared::DiscFiles files{dir / "full", test_disc::shared_default().bin};
    // Fills the folder completely, so that the next run lacks nothing but the manifest.
    prepare(files);
    std::filesystem::remove(files.dir / "MANIFEST");
    // Not used until a file is missing; the run in between has no image at all.
    prepared::DiscFiles bad{files.dir, dir / "no-such-image.bin"};
    const std::string out = prepare({files.dir, std::nullopt});
    EXPECT_EQ(out, "making the files of the disc (this is done once)...\nMade 0 files in " + files.dir.string() + "\n");
    const auto m = support::read_file(files.dir / "MANIFEST");
    // The first two lines take 18 and 13 characters with their newlines, and "bigfile " with 16
    // digits takes 24: 18 + 13 + 24 = 55.
    EXPECT_EQ(std::string(m.begin(), m.begin() + 55), "brumak prepared 2\nimage-size 0\nbigfile 0000000000000000");

    // A missing file with an image that does not open: the image is named, and at fault, and told
    // by start-up alone.
    std::filesystem::remove(files.dir / "pack/07");
    err.str("");
    const auto fault = client::disc::prepare(bad, err);
    // The manifest written just above is accepted, so only pack/07 counts as missing. No
    // percentage and no "Made" line follow, because the run stops at the image.
    EXPECT_EQ(err.str(), "making 1 more files of the disc...\n");
    ASSERT_TRUE(fault);
    EXPECT_EQ(*fault, client::disc::MakeFault(client::disc::ImageFault{*bad.image, "No such file or directory"}));
}

TEST(Prepare, RawAndChdImagesGiveTheSameFiles) {
    support::TempDir dir;
    const auto& made = test_disc::shared_default();
    // Built from the same cue sheet as the raw image, so any difference between the folders comes
    // from reading the image.
    const auto chd = test_disc::make_chd(made.cue, dir / "disc.chd", "cdlz,cdzl,cdfl", 19584);
    prepared::DiscFiles from_raw{dir / "raw", made.bin};
    prepared::DiscFiles from_chd{dir / "chd", chd};
    prepare(from_raw);
    EXPECT_EQ(prepare(from_chd).substr(0, 50), "making the files of the disc (this is done once)..");

    std::size_t compared = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(from_raw.dir)) {
        if (!e.is_regular_file()) continue;
        const auto rel = std::filesystem::relative(e.path(), from_raw.dir);
        auto a = support::read_file(e.path());
        auto b = support::read_file(from_chd.dir / rel);
        if (rel == "MANIFEST") {
            // Only the image's own size differs: line 2.
            auto line2 = [](std::vector<std::uint8_t>& m) {
                // Erases from after the first newline up to the second, which stays. The other
                // lines keep their places and are still compared, hashes included.
                auto first = std::find(m.begin(), m.end(), '\n') + 1;
                m.erase(first, std::find(first, m.end(), '\n'));
            };
            line2(a);
            line2(b);
        }
        EXPECT_EQ(a, b) << rel;
        ++compared;
    }
    // 45 files and the manifest make 46; without this count an empty folder would pass the loop
    // unnoticed.
    EXPECT_EQ(compared, kFiles + 1);
}

// The files are made on several workers at once; a cut image still fails at the first file of the
// list it lost, as one file after another would, with every file before that one made.
TEST(Prepare, ACutImageNamesTheFirstFileItLost) {
    support::TempDir dir;
    const auto& made = test_disc::shared_default();
    prepared::DiscFiles whole{dir / "whole", made.bin};
    prepare(whole);
    auto bytes = support::read_file(made.bin);
    // Dividing by 2352 first gives whole sectors, so the cut falls between two of them: 10 sectors
    // become 10 * 3 / 4 = 7, or 16464 bytes.
    bytes.resize(bytes.size() / 2352 * 3 / 4 * 2352);
    support::write_file(dir / "cut.bin", bytes);

    // The oracle: the list read through the cut image in order.
    auto disc = loader::disc::Disc::open(dir / "cut.bin");
    ASSERT_TRUE(disc) << disc.error();
    // The track table comes from the whole folder, so the list to walk does not depend on the cut
    // image.
    const auto tracks = prepared::read_xnf(whole)->tracks;
    std::vector<PreparedFile> before;
    std::optional<PreparedFile> lost;
    for (const auto& f : prepared::all_files(tracks)) {
        if (prepared::extract(*disc, f, tracks)) {
            before.push_back(f);
        } else {
            lost = f;
            break;
        }
    }
    // Has to stop the test here, since the name of the lost file is read below.
    ASSERT_TRUE(lost) << "the cut must lose a file";

    prepared::DiscFiles cut{dir / "cut", dir / "cut.bin"};
    std::ostringstream err;
    const auto fault = client::disc::prepare(cut, err);
    // An empty optional never equals a fault, so a run that wrongly succeeds fails here as well.
    EXPECT_EQ(fault, client::disc::MakeFault(client::disc::ImageFault{*cut.image, lost->name() + ": the image ends before it"}))
        << err.str();
    EXPECT_FALSE(std::filesystem::exists(cut.dir / "MANIFEST"));
    // Only files ahead of the lost one are compared; nothing is asserted about later ones, which
    // another worker may have made already.
    for (const auto& f : before) EXPECT_EQ(support::read_file(prepared::path(cut.dir, f)), support::read_file(prepared::path(whole.dir, f))) << f.name();
}

}  // namespace
