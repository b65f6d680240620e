// Dropped files: names judged before reading, refusals, toasts and jobs in the order dropped, the
// jobs' results, and a huge file refused without being read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/tracks/drop_map.hpp"
#include "client/common/toast.hpp"
#include "engine/engine.hpp"
#include "engine/window/window.hpp"
#include "support/support.hpp"
#include "track_fixture.hpp"

namespace {

namespace dm = client::drop_map;
using client::toast::Toast;

// Holds the message queues and resources that the two systems under test use. Leaving the image
// argument out means no disc image is known, which matters to patches but not to map files.
struct Dropping {
    engine::World world;
    engine::SystemId read, start;
    explicit Dropping(std::optional<std::filesystem::path> image = std::nullopt) {
        world.messages<engine::FileDropped>();
        world.messages<dm::Dropped>();
        world.messages<Toast>();
        world.insert_resource(dm::Importing{});
        world.insert_resource(dm::ImportImage{std::move(image)});
        read = world.register_system(&dm::read_dropped_files);
        start = world.register_system(&dm::start_imports);
    }
    // Reading runs before starting, so a file dropped before the frame has its job listed by the
    // end of that same frame.
    void frame() {
        world.run_system(read);
        world.run_system(start);
    }
    // Walks the queue by message id from the oldest to the end and copies each toast, so the order
    // is the order written and the queue stays as it was.
    std::vector<Toast> toasts() {
        std::vector<Toast> out;
        const auto& m = world.messages<Toast>();
        for (std::uint64_t id = m.oldest_id(); id < m.end_id(); ++id) out.push_back(m.at(id));
        return out;
    }
    // Blocks on each job in turn. Results therefore line up with the entries by index, whichever
    // job ends first.
    std::vector<dm::ImportResult> finish() {
        std::vector<dm::ImportResult> out;
        for (auto& e : world.resource_mut<dm::Importing>().entries) out.push_back(e.task.wait());
        return out;
    }
};


TEST(DropMap, NamesAreJudgedByTheirLowerCasedExtension) {
    struct Case {
        const char* name;
        dm::DropKind kind;
        const char* stem;
    };
    // The text after the last dot decides. "my.track.xdelta" keeps "my.track" as its stem,
    // "xdelta" has no dot and so no extension, and the trailing dot of "a.xdelta." leaves an
    // extension that matches nothing.
    const Case cases[] = {
        {"Track.XDELTA", dm::DropKind::Patch, "Track"},
        {"my.track.xdelta", dm::DropKind::Patch, "my.track"},
        {".xdelta", dm::DropKind::Patch, ""},
        {"xdelta", dm::DropKind::Refused, "xdelta"},
        {"a.zkrmap", dm::DropKind::MapFile, "a"},
        {"a.ZkrMap", dm::DropKind::MapFile, "a"},
        {"shot.png", dm::DropKind::Refused, "shot"},
        {"", dm::DropKind::Refused, ""},
        {"a.xdelta.", dm::DropKind::Refused, "a.xdelta"},
        {"a.xdelta\xc3\x89", dm::DropKind::Refused, "a"},  // only A to Z are lower-cased
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dm::judge(c.name), c.kind);
        EXPECT_EQ(dm::split_name(c.name).stem, c.stem);
    }
}

TEST(DropMap, ThreeFilesDroppedAtOnceGiveOneNoticeOneRefusalAndTwoJobsInOrder) {
    support::TempDir dir;
    const auto scratch = [&](const std::string& name) { return dir / name; };
    const auto patch = scratch("Track.XDELTA");
    const auto map_file = scratch("a.zkrmap");
    const auto picture = scratch("missing-picture.png");  // never read, so it need not exist
    // The content is no patch either, yet the error expected below is about the disc image, so the
    // missing image is what gets reported.
    std::ofstream(patch) << "not a patch";
    test::write_track(map_file, "dropped");
    Dropping d;  // no disc image known
    d.world.write(engine::FileDropped{patch});
    d.world.write(engine::FileDropped{map_file});
    d.world.write(engine::FileDropped{picture});
    d.frame();

    const auto toasts = d.toasts();
    // Three files give two toasts: the patch announces its import, the picture is refused, and the
    // map file starts its job without a notice.
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_EQ(toasts[0].text, "Importing Track.XDELTA...");
    EXPECT_EQ(toasts[0].duration_ms, 3000u);
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(toasts[0].color, (client::toast::Rgb{1.0f, 1.0f, 1.0f}));
    EXPECT_EQ(toasts[1].text, "missing-picture.png: drop an .xdelta patch or a .zkrmap");
    EXPECT_EQ(toasts[1].duration_ms, 5000u);
    EXPECT_EQ(toasts[1].color, (client::toast::Rgb{1.0f, 0.4f, 0.4f}));
    EXPECT_EQ(toasts[1].size, 28.0f);

    const auto& entries = d.world.resource<dm::Importing>().entries;
    // The refused picture leaves no entry, so the indices below count accepted files only.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "Track.XDELTA");
    EXPECT_EQ(entries[1].name, "a.zkrmap");
    auto results = d.finish();
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error(), "importing a patch needs the disc image (ZKR_BIN, or \"iso\" in the config)");
    ASSERT_TRUE(results[1]) << results[1].error();  // a map file needs no disc image
    EXPECT_EQ(results[1]->name, "dropped");
}

TEST(DropMap, JobResultsCarryTheReadersTexts) {
    support::TempDir dir;
    const auto scratch = [&](const std::string& name) { return dir / name; };
    // Three bytes are too few for a map file. The reader's own text must come back unchanged as
    // the job's error.
    auto bad_map = dm::run_import(dm::MapJob{{'Z', 'K', 'R'}});
    ASSERT_FALSE(bad_map);
    EXPECT_EQ(bad_map.error(), "not a .zkrmap file");
    const auto missing = scratch("no-such-image.bin");
    auto bad_patch = dm::run_import(dm::PatchJob{missing, "t", {0xd6, 0xc3, 0xc4, 0}});
    // Neither the image nor a complete patch exists, so only the failure is checked and its
    // wording is left open.
    EXPECT_FALSE(bad_patch);
}

TEST(DropMap, InvalidNamesGetReplacementCharacters) {
    support::TempDir dir;
    const auto scratch = [&](const std::string& name) { return dir / name; };
    // The byte ff can never occur in UTF-8. In the toast it becomes U+FFFD, written ef bf bd,
    // while the rest of the name stays readable. The file is never created, because the name alone
    // is enough to refuse it.
    const auto path = scratch("bad\xff.png");
    Dropping d;
    d.world.write(engine::FileDropped{path});
    d.frame();
    const auto toasts = d.toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "bad\xef\xbf\xbd.png: drop an .xdelta patch or a .zkrmap");
}

TEST(DropMap, FilesOverTheCapAreRefusedUnreadAndUnreadableFilesAreOnlyLogged) {
    support::TempDir dir;
    const auto scratch = [&](const std::string& name) { return dir / name; };
    // A sparse 300 MiB file: reading it would take the time and memory the cap exists to spare.
    const auto huge = scratch("huge.png");
    const auto huge_patch = scratch("huge.xdelta");
    for (const auto& p : {huge, huge_patch}) {
        std::ofstream(p).close();
        // 300 MiB is 314,572,800 bytes, above the cap of 256 MiB, or 268,435,456 bytes. Growing an
        // empty file sets its size without writing the content.
        std::filesystem::resize_file(p, std::uint64_t{300} << 20);
    }
    // Called directly because the text of this error shows up in no toast: in the frame below the
    // same file leaves only a log line.
    auto read = dm::read_dropped(huge_patch);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "larger than 256 MiB");

    Dropping d;
    d.world.write(engine::FileDropped{huge});
    d.world.write(engine::FileDropped{huge_patch});
    // This file was never created. Its name passes as a map file, so the failure comes from
    // reading it and not from judging the name.
    d.world.write(engine::FileDropped{scratch("gone.zkrmap")});
    d.frame();
    const auto toasts = d.toasts();
    ASSERT_EQ(toasts.size(), 1u);  // the refusal of the picture; the other two are log lines
    EXPECT_EQ(toasts[0].text, "huge.png: drop an .xdelta patch or a .zkrmap");
    EXPECT_TRUE(d.world.resource<dm::Importing>().entries.empty());
}

}  // namespace
