/*
 * Makes the game's own track maps from a test disc image and checks the files, the printed
 * messages and the returned faults. make_builtin_maps works on whatever builtin::missing finds: a
 * first run writes 18 maps, a second has nothing to do, and damaged or deleted files are made
 * again. Each test has its own temporary directory, and its runs build on the files that earlier
 * runs left there. The later tests cover the worker threads behind the export and the table from
 * level ids to disc entries.
 */
#include "client/data/maps.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include <fmt/format.h>

#include "client/data/assets.hpp"
#include "loader/disc.hpp"
#include "loader/nav_amend.hpp"
#include "map/builtin.hpp"
#include "render/level_mesh.hpp"
#include "support/support.hpp"
#include "util/panic.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace prepared = loader::prepared;
namespace builtin = map::builtin;

// Returns just the printed text; the fault that make_builtin_maps returns is dropped, so tests
// that need it call the function directly.
std::string make(const prepared::DiscFiles& files) {
    std::ostringstream err;
    client::maps::make_builtin_maps(files, err);
    return err.str();
}

TEST(BuiltinMaps, FirstStartMakesAllThenNone) {
    support::TempDir dir;
    prepared::DiscFiles files{dir / "disc", test_disc::shared_default().bin};
    const auto maps = files.dir / "maps";
    EXPECT_EQ(make(files), "Making the game's own tracks from the disc (this is done once)...\nMade 18 tracks in " +
                               maps.string() + "\n");
    for (const auto& track : builtin::BUILTIN_TRACKS) {
        const auto path = builtin::map_path(maps, track);
        auto m = map::read(support::read_file(path));
        ASSERT_TRUE(m) << track.slug << ": " << m.error();
        EXPECT_EQ(m->name, "__builtin__" + std::string(track.slug));
        EXPECT_EQ(m->level.header.h260, static_cast<std::int32_t>(track.id));
        EXPECT_EQ(m->level.quad_blocks.size(), 16u);
        ASSERT_EQ(m->vram_images.size(), 2u);
        // The first image moves 16 to the right per track, so track 3 has it at 512 + 48 = 560 and
        // a mix-up between tracks would show. The second is at 768 for every track.
        EXPECT_EQ(m->vram_images[0].x, 512 + 16 * static_cast<int>(track.id));
        EXPECT_EQ(m->vram_images[1].x, 768);
        EXPECT_FALSE(m->audio);
    }
    EXPECT_TRUE(builtin::missing(maps).empty());
    // Nothing is missing now, so not even the opening line is printed.
    EXPECT_EQ(make(files), "");
    // Without an image, current maps need nothing either.
    EXPECT_EQ(make({files.dir, std::nullopt}), "");
}

// Every track of the disc is drawn: its ground quads are textured (untextured ones are invisible
// blocks), and the texture survives the shared rectangles that are uploaded over the track's.
TEST(BuiltinMaps, TracksHaveVisibleTexturedGround) {
    support::TempDir dir;
    prepared::DiscFiles files{dir / "disc", test_disc::shared_default().bin};
    make(files);
    client::maps::TrackCatalogue cat;
    std::ostringstream err;
    // The custom directory is not created here; the scan must accept that without a message.
    cat.scan(files.dir / "maps", dir / "custom", err);
    EXPECT_EQ(err.str(), "");
    for (const auto& track : builtin::BUILTIN_TRACKS) {
        SCOPED_TRACE(track.slug);
        const auto loaded = client::assets::load_level(track.id, cat, files, loader::nav_amend::builtin());
        const auto mesh = render::mesh::level::level_mesh(loaded.level, loaded.dram, loaded.vram, {});
        std::size_t indices = 0;
        for (const auto& part : mesh.parts) indices += part.indices.size();
        EXPECT_GT(indices, 0u);
        // Page 0 is the atlas's white page; page 1 is the ground's, a grey checker of 4 x 4 cells.
        ASSERT_GE(mesh.atlas.width, 2 * render::mesh::atlas::PAGE_SIZE);
        // Reads one RGBA texel, with u and v counted from the corner of page 1. A row is as wide
        // as the whole atlas, not one page, hence the stride of mesh.atlas.width.
        const auto texel = [&](std::uint32_t u, std::uint32_t v) {
            const std::size_t at = 4 * (std::size_t{v} * mesh.atlas.width + render::mesh::atlas::page_x(1) + u);
            return std::array<std::uint8_t, 4>{mesh.atlas.rgba[at], mesh.atlas.rgba[at + 1], mesh.atlas.rgba[at + 2],
                                               mesh.atlas.rgba[at + 3]};
        };
        const std::array<std::uint8_t, 4> light{165, 165, 165, 255}, dark{99, 99, 99, 255};
        for (std::uint32_t v = 0; v < 16; ++v) {
            for (std::uint32_t u = 0; u < 16; ++u) {
                // A cell is light when its column and row add up to an even number: (5, 2) is in
                // cell (1, 0) and dark, (4, 4) is in cell (1, 1) and light.
                EXPECT_EQ(texel(u, v), (u / 4 + v / 4) % 2 == 0 ? light : dark) << u << ", " << v;
            }
        }
    }
}

TEST(BuiltinMaps, RemakesMissingOldAndUnreadableFiles) {
    support::TempDir dir;
    prepared::DiscFiles files{dir / "disc", test_disc::shared_default().bin};
    const auto maps = files.dir / "maps";
    make(files);
    const auto& tracks = builtin::BUILTIN_TRACKS;
    // Tracks 2, 5 and 9 are each spoiled in a different way: deleted, marked with another version,
    // and cut short. The last one still has a good header, so a check of the header alone would
    // miss it.
    std::filesystem::remove(builtin::map_path(maps, tracks[2]));
    auto old = support::read_file(builtin::map_path(maps, tracks[5]));
    old[8] = 8;  // version 8
    support::write_file(builtin::map_path(maps, tracks[5]), old);
    auto damaged = support::read_file(builtin::map_path(maps, tracks[9]));
    damaged.resize(damaged.size() - 10);  // current header, body cut short
    support::write_file(builtin::map_path(maps, tracks[9]), damaged);
    // A leftover partial file, which must be gone by the end of the test.
    support::write_file(maps / "__builtin__rime_crest.zkrmap.part", std::string("stale"));

    const auto missing = builtin::missing(maps);
    ASSERT_EQ(missing.size(), 3u);
    EXPECT_EQ(missing[0].id, 2u);
    EXPECT_EQ(missing[1].id, 5u);
    EXPECT_EQ(missing[2].id, 9u);
    // next_missing moves row forward, so the same variable has to be passed each time. From 0 the
    // calls give 2, 5, 9 and then nothing.
    std::size_t row = 0;
    for (std::uint32_t id : {2u, 5u, 9u}) EXPECT_EQ(builtin::next_missing(maps, row)->id, id);
    EXPECT_FALSE(builtin::next_missing(maps, row));
    // Without an image nothing is made, which is why the next run still has three tracks to make.
    EXPECT_EQ(make({files.dir, std::nullopt}),
              "The game's own tracks are missing, and there is no disc image to make them from\n");
    EXPECT_EQ(make(files), "Making the game's own tracks from the disc (this is done once)...\nMade 3 tracks in " +
                               maps.string() + "\n");
    EXPECT_TRUE(builtin::missing(maps).empty());
    EXPECT_FALSE(std::filesystem::exists(maps / "__builtin__rime_crest.zkrmap.part"));
}

TEST(BuiltinMaps, FailuresAreReported) {
    support::TempDir dir;
    // The third track's level is damaged: its worker's error is reported, and the other workers'
    // files stay written.
    auto content = test_disc::default_content();
    // Entry 8 * 2 + 1 = 17 is the level of track 2. Three bytes are too few for it to be read as a
    // level.
    content.bigfile.set(8 * 2 + 1, {1, 2, 3});
    const auto made = test_disc::make(content, dir.path(), "broken");
    prepared::DiscFiles files{dir / "disc", made.bin};
    EXPECT_EQ(make(files), "Making the game's own tracks from the disc (this is done once)...\n"
                           "Could not make the game's own tracks: DRAM file truncated\n");
    const auto missing = builtin::missing(files.dir / "maps");
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].id, 2u);
    // The image reads, but its level does not: start-up leaves it to the tracks that were made
    // (the error told here is no fault to end with) unless the broken one is track 0, which start-up
    // tells once, as its fault.
    std::ostringstream err;
    // The 17 good maps exist by now, so this run tries track 2 alone and fails again. The error is
    // printed and no fault is returned.
    EXPECT_EQ(client::maps::make_builtin_maps(files, err), std::nullopt);
    // Entry 1 is the level of track 0. Entry 17 is still damaged in this content, so two tracks
    // fail here, and the fault told is the one from track 0.
    content.bigfile.set(1, {1, 2, 3});
    const auto track_0 = test_disc::make(content, dir.path(), "broken0");
    prepared::DiscFiles without_0{dir / "disc0", track_0.bin};
    EXPECT_EQ(client::maps::make_builtin_maps(without_0, err),
              client::disc::MakeFault(client::disc::ImageFault{track_0.bin, "DRAM file truncated", true}));
    // err has gathered both runs. The second adds just its opening line, because its error is
    // returned as a fault instead of printed.
    EXPECT_EQ(err.str(), "Making the game's own tracks from the disc (this is done once)...\n"
                         "Could not make the game's own tracks: DRAM file truncated\n"
                         "Making the game's own tracks from the disc (this is done once)...\n");
}

// An image that cannot be opened, or that ends before a track's entries: the image is named, and
// at fault.
TEST(BuiltinMaps, AnImageThatCannotBeReadIsNamed) {
    support::TempDir dir;
    // Cut where the last track's level begins.
    const auto& made = test_disc::shared_default();
    auto disc = loader::disc::Disc::open(made.bin);
    ASSERT_TRUE(disc) << disc.error();
    const auto& last = disc->bigfile.entries.at(builtin::lev_entry(builtin::BUILTIN_TRACKS.back().id));
    auto bytes = support::read_file(made.bin);
    // The entry's offset is counted in sectors from the start of the big file, so the sum times
    // the raw sector size is the byte where the level begins. Keeping exactly that many bytes
    // leaves the earlier data whole and none of this level.
    bytes.resize(static_cast<std::size_t>((std::uint64_t{disc->bigfile.start_sector} + last.offset) * loader::disc::kRawSectorBytes));
    support::write_file(dir / "cut.bin", bytes);
    struct Case {
        std::filesystem::path image;
        std::string why;
    };
    for (const Case& c : {Case{dir / "none.bin", "No such file or directory"},
                          Case{dir / "cut.bin", std::string(builtin::BUILTIN_TRACKS.back().name) + ": the image ends before it"}}) {
        // Each image gets a directory named after its stem, "none" or "cut", so neither case sees
        // maps made by the other.
        prepared::DiscFiles files{dir / c.image.stem(), c.image};
        std::ostringstream err;
        const auto fault = client::maps::make_builtin_maps(files, err);
        // Start-up tells the fault, once.
        EXPECT_EQ(err.str(), "Making the game's own tracks from the disc (this is done once)...\n");
        ASSERT_TRUE(fault) << c.image;
        const auto* image = std::get_if<client::disc::ImageFault>(&*fault);
        ASSERT_TRUE(image) << c.image;
        EXPECT_EQ(image->image, c.image);
        EXPECT_FALSE(image->other_files);
        // Only the ending is compared, which leaves the start of the message open.
        EXPECT_TRUE(image->why.ends_with(c.why)) << image->why;
    }
}

TEST(BuiltinMaps, WorkersJoinedInOrderUntilTheFirstError) {
    using Outcome = util::Result<std::filesystem::path>;
    struct Case {
        const char* name;
        std::vector<std::string> jobs;  // "ok", "panic", or an error text
        std::string outcome;            // "made {n}", an error text, or the joining thread's panic
    };
    // Results are taken in job order, not in order of finishing, so "first" wins over "second". A
    // panic met while joining gives "a map thread panicked". Once an error has ended the joining,
    // a panic in a later worker still replaces that error, with the text "a scoped thread
    // panicked".
    const std::vector<Case> cases = {
        {"all made", {"ok", "ok", "ok"}, "made 3"},
        {"first error in job order", {"ok", "first", "second", "ok"}, "first"},
        {"a joined worker panics", {"ok", "panic", "later"}, "panic: a map thread panicked"},
        {"a worker after the error panics", {"first", "ok", "panic"}, "panic: a scoped thread panicked"},
        {"the error comes first", {"first", "panic"}, "panic: a scoped thread panicked"},
    };
    // The workers' panics are expected, so the hook is silenced until the loop is done.
    const util::PanicHook hook = util::take_hook();
    util::set_hook([](const util::PanicInfo&) {});
    for (const auto& c : cases) {
        std::vector<builtin::Job> jobs;
        // The slug carries the instruction for the fake worker; the other fields are not used by
        // it.
        for (const auto& j : c.jobs) jobs.push_back(builtin::Job{j, {}, {}, {}});
        // Atomic because the workers count themselves from several threads.
        std::atomic<std::size_t> ran = 0;
        auto run = [&ran](const builtin::Job& job) -> Outcome {
            ++ran;
            if (job.slug == "panic") util::panic("worker");
            if (job.slug == "ok") return std::filesystem::path(job.slug);
            return util::fail_text(job.slug);
        };
        std::string outcome;
        try {
            auto r = client::maps::run_exports(std::move(jobs), run);
            outcome = r ? fmt::format("made {}", *r) : r.error();
        } catch (const util::Panic& p) {
            outcome = "panic: " + p.info().message;
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
        // No worker outlives the call.
        EXPECT_EQ(ran.load(), c.jobs.size()) << c.name;
    }
    util::set_hook(hook);
}

TEST(BuiltinMaps, LevelEntries) {
    // The listed ids up to 25 follow 8 * id + 1, so 17 gives 137. Ids 30 and 38 fit 516 + 3 * (id
    // - 30), and 42 to 44 go up by two. The rest jump, as from 607 for 64 to 321 for 65, so no
    // single formula covers the table.
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> cases = {
        {0, 1}, {5, 41}, {17, 137}, {24, 193}, {25, 201}, {30, 516}, {38, 540}, {39, 216}, {40, 246},
        {41, 514}, {42, 543}, {43, 545}, {44, 547}, {63, 604}, {64, 607}, {65, 321}};
    for (auto [id, entry] : cases) EXPECT_EQ(builtin::lev_entry(id), entry) << id;
}

}  // namespace
