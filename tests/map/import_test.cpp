// A patch of the disc image read as a disc: through xdelta3's patch of the synthetic disc, the
// patched image's file system and files; and the stock-table search.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <functional>
#include <vector>

#include "loader/disc_image.hpp"
#include "map/import.hpp"
#include "map/stock_table.hpp"
#include "support/dram_builder.hpp"
#include "support/lev_builder.hpp"
#include "support/support.hpp"
#include "support/vram_builder.hpp"
#include "test_disc/test_disc.hpp"

namespace {

using map::audio::find_stock_table;
using map::audio::STOCK_REVERB;
using map::audio::TablePlace;

// Reads a whole file as bytes; one that cannot be opened gives an empty vector.
std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(StockTable, WidthsAndPlaces) {
    // Builds a buffer holding the stock reverb table at the given offset, each entry as a
    // little-endian value of the given width. The rest is 0xEE, which no table entry matches.
    const auto at_width = [](std::uint8_t width, std::size_t offset, std::size_t total) {
        std::vector<std::uint8_t> b(total, 0xEE);
        for (std::size_t i = 0; i < STOCK_REVERB.size(); ++i)
            for (std::uint8_t k = 0; k < width; ++k) b[offset + i * width + k] = k == 0 ? STOCK_REVERB[i] : 0;
        return b;
    };
    EXPECT_EQ(find_stock_table(at_width(1, 7, 100), STOCK_REVERB), (TablePlace{7, 1}));
    EXPECT_EQ(find_stock_table(at_width(2, 3, 100), STOCK_REVERB), (TablePlace{3, 2}));
    // Thirty 4-byte entries fill the 120 bytes exactly, so the search must also try a table that
    // ends at the buffer's end.
    EXPECT_EQ(find_stock_table(at_width(4, 0, 120), STOCK_REVERB), (TablePlace{0, 4}));
    EXPECT_EQ(find_stock_table(std::vector<std::uint8_t>(500, 1), STOCK_REVERB), std::nullopt);
    // With 29 bytes the buffer is shorter than the 30-entry table, and the search must report
    // nothing without reading past the end.
    EXPECT_EQ(find_stock_table(std::vector<std::uint8_t>(29, 2), STOCK_REVERB), std::nullopt);
    // Narrower first: a 16-bit copy later in the buffer loses to a byte copy.
    auto both = at_width(2, 0, 200);
    // The 16-bit table takes bytes 0 to 59 and the byte-wide one 100 to 129. Width is decided
    // before position, so the result is 100 with width 1.
    for (std::size_t i = 0; i < 30; ++i) both[100 + i] = STOCK_REVERB[i];
    EXPECT_EQ(find_stock_table(both, STOCK_REVERB), (TablePlace{100, 1}));
}

TEST(PatchedIso, ReadsThePatchedDiscsFiles) {
    support::TempDir dir;
    test_disc::Content plain = test_disc::default_content();
    // 5000 bytes run over three 2048-byte sectors, so reading the file back crosses sector borders
    // of the patched image.
    plain.files["README.TXT"] = std::vector<std::uint8_t>(5000, 'a');
    test_disc::Content changed = plain;
    changed.files["README.TXT"] = std::vector<std::uint8_t>(5000, 'b');
    const auto a = test_disc::make(plain, dir.path(), "a");
    const auto b = test_disc::make(changed, dir.path(), "b");
    const auto patch = dir.path() / "p.xdelta";
    test_disc::run("xdelta3 -e -S none -f -s " + test_disc::quote(a.bin) + " " + test_disc::quote(b.bin) + " " +
                   test_disc::quote(patch));

    auto fs = map::import::open_patched_iso(a.bin, bytes_of(patch));
    ASSERT_TRUE(fs) << fs.error();
    const auto entry = fs->find("README.TXT").value();
    ASSERT_TRUE(entry);
    auto image = map::import::open_patched_image(a.bin, bytes_of(patch)).value();
    std::vector<std::uint8_t> text(entry->size);
    // The opened image is addressed by user data, 2048 bytes a sector, although the .bin on disk
    // stores raw sectors of 2352.
    image.pos = std::uint64_t{entry->sector} * 2048;
    ASSERT_TRUE(image.read_exact(text));
    // All 5000 bytes must come from the changed disc; any left from the base would be an 'a'.
    EXPECT_EQ(std::count(text.begin(), text.end(), 'b'), 5000);

    // A patch that is no patch, and an image without a file system.
    EXPECT_EQ(map::import::open_patched_iso(a.bin, {1, 2, 3, 4, 5}).error(), "not a VCDIFF patch (xdelta3's)");
    // Forty raw sectors of zeros form an image that can be opened but has no volume descriptor.
    std::vector<std::uint8_t> blank(40 * 2352, 0);
    const auto blank_path = dir.path() / "blank.bin";
    // The stream is a temporary, so the file is closed at the end of this statement, before
    // xdelta3 reads it.
    std::ofstream(blank_path, std::ios::binary).write(reinterpret_cast<const char*>(blank.data()), static_cast<std::streamsize>(blank.size()));
    // Patching the blank image to itself gives a valid patch, so the failure below comes from the
    // file system and not from the patch.
    test_disc::run("xdelta3 -e -S none -f -s " + test_disc::quote(blank_path) + " " + test_disc::quote(blank_path) + " " +
                   test_disc::quote(patch));
    const auto none = map::import::open_patched_iso(blank_path, bytes_of(patch));
    ASSERT_FALSE(none);
    // rfind from position 0 tests for a prefix; the detail after it is left open.
    EXPECT_EQ(none.error().rfind("not an ISO 9660 image: ", 0), 0u) << none.error();
}

// The base disc of the import tests: the synthetic disc with a boot executable whose reverb
// table stands as 32-bit values, made once; each case patches a changed copy of it with xdelta3.
struct Base {
    // Declared first so that it is destroyed last, after the members that describe files inside
    // it.
    support::TempDir dir;
    test_disc::Content content = test_disc::default_content();
    test_disc::Made made;

    Base() {
        std::vector<std::uint8_t> exe(4000, 0x77);
        for (std::size_t i = 0; i < STOCK_REVERB.size(); ++i) {
            for (std::size_t k = 0; k < 4; ++k) exe[1000 + 4 * i + k] = k == 0 ? STOCK_REVERB[i] : 0;
        }
        // The content must be complete before the disc is made, as the image is written once from
        // it.
        content.files["QWRT_731.08"] = exe;
        made = test_disc::make(content, dir.path(), "base");
    }
};

// Makes the disc on the first call and shares it between the tests, which copy its content to
// change it.
const Base& base() {
    static const Base b;
    return b;
}

// Writes a disc from the changed content and returns xdelta3's patch from the base image to it.
// The name goes into the shared directory, so each case needs its own or it overwrites another's
// files.
std::vector<std::uint8_t> patch_to(const test_disc::Content& changed, const std::string& name) {
    const Base& b = base();
    const auto made = test_disc::make(changed, b.dir.path(), name);
    const auto patch = b.dir.path() / (name + ".xdelta");
    test_disc::run("xdelta3 -e -S none -f -s " + test_disc::quote(b.made.bin) + " " + test_disc::quote(made.bin) + " " +
                   test_disc::quote(patch));
    return bytes_of(patch);
}

// Builds a drivable level file with the mark written into its header. Different marks give files
// that differ in content but not in size, so a test can tell which level was imported.
std::vector<std::uint8_t> level_file(std::uint32_t mark) {
    support::LevSpec lev = support::drivable_lev_spec();
    lev.header_pokes.push_back({260, mark, 4});
    return support::dram_file_without_map(support::build_lev(lev).bytes);
}

std::vector<std::uint8_t> vram_file(std::uint16_t mark) {
    support::VramRect rect{512, 0, 16, 4, std::vector<std::uint16_t>(64)};
    // With mark 77 the texels run from 0x8000 | 4928 to 0x8000 | 4991. Marks below 512 leave the
    // top bit untouched and share no texel value, so each mark gives its own textures.
    for (std::size_t i = 0; i < rect.texels.size(); ++i) rect.texels[i] = static_cast<std::uint16_t>(0x8000 | (mark * 64 + i));
    return support::vram_list_file(std::span(&rect, 1));
}

// Takes the map by value, so the caller's copy keeps its audio. A map built straight from level
// and texture files is compared without it.
map::Map without_audio(map::Map m) {
    m.audio.reset();
    return m;
}

TEST(ImportPatch, OneLevelOverTheImageAndItsChdCopy) {
    test_disc::Content c = base().content;
    // Entry 25 is track 3's level file and entry 24 its textures.
    c.bigfile.set(8 * 3 + 1, level_file(77));
    c.bigfile.set(8 * 3, vram_file(77));
    const auto patch = patch_to(c, "one");

    const auto map = map::import::import_patch(base().made.bin, "Mine", patch);
    ASSERT_TRUE(map) << map.error();
    // Built from the two files directly, this shows that the import took both from the patched
    // disc and changed neither.
    const auto expected = map::Map::from_disc_files("Mine", level_file(77), vram_file(77)).value();
    EXPECT_EQ(without_audio(*map), expected);
    ASSERT_TRUE(map->audio);  // the disc's audio is untouched: the track sounds like track 3
    EXPECT_EQ(map->audio->over_track, 3u);
    EXPECT_TRUE(map->audio->soundtracks.empty());
    EXPECT_FALSE(map->audio->reverb);
    const auto h = map::hash(*map).value();

    // The patch was made against the raw image; laid over its CHD copy it makes the same track.
    const auto chd = test_disc::make_chd(base().made.cue, base().dir.path() / "base.chd", "cdlz,cdzl,cdfl", 19584);
    // The CHD must be presented to the patch as the same bytes as the raw image, or the patch
    // would not fit.
    const auto over_chd = map::import::import_patch(chd, "Mine", patch);
    ASSERT_TRUE(over_chd) << over_chd.error();
    EXPECT_EQ(map::hash(*over_chd).value(), h);

    // An image that is gone is named, so that the failure does not read as the patch's.
    const auto gone = base().dir.path() / "gone.bin";
    const auto without_image = map::import::import_patch(gone, "Mine", patch);
    ASSERT_FALSE(without_image);
    EXPECT_EQ(without_image.error(), gone.string() + ": No such file or directory");
}

TEST(ImportPatch, SameLevelInTwoSlotsIsTheLowerId) {
    test_disc::Content c = base().content;
    c.bigfile.set(8 * 2 + 1, level_file(55));
    c.bigfile.set(8 * 2, vram_file(2));
    // Slots 2 and 20 hold the same level but different textures, so the expected map, with
    // textures 2, shows which slot was chosen.
    c.bigfile.set(8 * 20 + 1, level_file(55));  // a level id past the game's 18 tracks
    c.bigfile.set(8 * 20, vram_file(20));
    const auto map = map::import::import_patch(base().made.bin, "Twice", patch_to(c, "twice"));
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(without_audio(*map), map::Map::from_disc_files("Twice", level_file(55), vram_file(2)).value());
}

TEST(ImportPatch, RefusedPatchesSayWhatTheyChange) {
    const auto& entries = base().content.bigfile.entries;
    const std::string no_level = "the patch changes no track's level file; it changes ";
    struct Case {
        const char* name;
        std::function<void(test_disc::Content&)> change;
        std::string error;
    };
    const std::size_t lev_size = level_file(0).size();
    // Cutting the archive to 270 entries removes 270 to 275, which the message lists with a new
    // size of None.
    std::string removed = no_level + "6 entries of BIGFILE.BIG (index: old -> new size): ";
    for (std::uint32_t i = 270; i < 276; ++i)
        removed += fmt::format("{}#{}: Some({}) -> None", i == 270 ? "" : ", ", i, entries[i].size());
    std::string thirty = no_level + "30 entries of BIGFILE.BIG (index: old -> new size): ";
    std::vector<std::uint32_t> thirty_ids;
    // Sixteen entries, 242 to 257, and fourteen, 260 to 273, make thirty changed ones.
    for (std::uint32_t i = 242; i < 258; ++i) thirty_ids.push_back(i);
    for (std::uint32_t i = 260; i < 274; ++i) thirty_ids.push_back(i);
    // The message counts all thirty but lists the first 24, so a patch that changes much does not
    // give an endless text.
    for (std::size_t k = 0; k < 24; ++k) {
        const std::uint32_t i = thirty_ids[k];
        thirty += fmt::format("{}#{}: Some({}) -> Some({})", k == 0 ? "" : ", ", i, entries[i].size(), entries[i].size() + 1);
    }
    // A change outside the archive is reported as 0 entries. In "two", track 5's new file is 5000
    // bytes of 9, no real level, and the refusal still speaks of differing files: they are
    // compared before either is parsed.
    const std::vector<Case> cases = {
        {"readme", [](test_disc::Content& c) { c.files["README.TXT"] = {1, 2, 3}; },
         no_level + "0 entries of BIGFILE.BIG (index: old -> new size): "},
        {"two", [](test_disc::Content& c) {
             c.bigfile.set(8 * 2 + 1, level_file(55));
             c.bigfile.set(8 * 5 + 1, std::vector<std::uint8_t>(5000, 9));
         },
         fmt::format("the patch changes the level files of several tracks, which differ: track 2: {} -> {} bytes; track 5: {} -> 5000 bytes",
                     entries[8 * 2 + 1].size(), lev_size, entries[8 * 5 + 1].size())},
        {"thirty", [&](test_disc::Content& c) {
             // One byte added to each entry gives the new sizes of old + 1 in the expected text.
             for (const std::uint32_t i : thirty_ids) c.bigfile.entries[i].push_back(0x5A);
         },
         thirty},
        {"removed", [](test_disc::Content& c) { c.bigfile.entries.resize(270); }, removed},
    };
    for (const Case& k : cases) {
        test_disc::Content c = base().content;
        k.change(c);
        const auto map = map::import::import_patch(base().made.bin, "X", patch_to(c, k.name));
        ASSERT_FALSE(map) << k.name;
        EXPECT_EQ(map.error(), k.error) << k.name;
    }
}

TEST(ImportPatch, ReverbOverrideOnlyForOneChangedSlot) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, std::uint32_t>> slots;  // slot, new 32-bit value
        bool drop_executable;
        std::optional<std::uint8_t> expected;
    };
    // One changed slot gives its value, whichever slot it is, and 300 becomes 255 because it does
    // not fit a byte. Two changed slots leave it open which is meant, so there is no override, and
    // a disc without the executable has none either, without an error.
    const std::vector<Case> cases = {
        {"rv_none", {}, false, std::nullopt},
        {"rv_one", {{7, 3}}, false, std::uint8_t{3}},
        {"rv_big", {{29, 300}}, false, std::uint8_t{255}},
        {"rv_two", {{0, 1}, {1, 2}}, false, std::nullopt},
        {"rv_gone", {}, true, std::nullopt},
    };
    for (const Case& k : cases) {
        test_disc::Content c = base().content;
        auto& exe = c.files["QWRT_731.08"];
        // Writes the value over all four bytes, lowest first: 300 becomes 0x2C, 0x01, 0, 0.
        for (const auto& [slot, value] : k.slots)
            for (std::size_t b = 0; b < 4; ++b) exe[1000 + 4 * slot + b] = static_cast<std::uint8_t>(value >> (8 * b));
        // This comes after the slots are written, as it ends the life of the bytes that exe refers
        // to.
        if (k.drop_executable) c.files.erase("QWRT_731.08");
        c.files["README.TXT"] = {1};  // every case changes something
        const auto got = map::import::reverb_override(base().made.bin, patch_to(c, k.name));
        ASSERT_TRUE(got) << k.name << ": " << got.error();
        EXPECT_EQ(*got, k.expected) << k.name;
    }
}

TEST(ImportPatch, HiddenLevelFoundOnlyWhenLargerThanAHeader) {
    support::LevSpec desc = support::drivable_lev_spec();
    auto payload = support::build_lev(desc).bytes;
    const auto small = support::dram_file_without_map(payload);
    // The small file must not exceed 16384 bytes, or the second half of the test would check
    // nothing.
    ASSERT_LE(small.size(), 16384u);
    // Zeros after the level data bring the file over the limit while the level still parses.
    payload.resize(20000, 0);
    const auto large = support::dram_file_without_map(payload);

    test_disc::Content c = base().content;
    c.bigfile.set(300, large);
    // The textures stand two entries after the level here, so they must be found by search and not
    // by a fixed distance.
    c.bigfile.set(302, vram_file(9));
    const auto map = map::import::import_patch(base().made.bin, "Hidden", patch_to(c, "hidden"));
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->audio->over_track, 0u);  // a hidden level stands for track 0
    EXPECT_EQ(without_audio(*map), map::Map::from_disc_files("Hidden", large, vram_file(9)).value());

    c = base().content;
    c.bigfile.set(300, small);
    c.bigfile.set(301, vram_file(9));
    const auto refused = map::import::import_patch(base().made.bin, "Hidden", patch_to(c, "hidden_small"));
    ASSERT_FALSE(refused);
    // The base archive has 276 entries, 0 to 275. Setting entry 301 extends it to 302, so 302 -
    // 276 = 26 entries count as changed, the empty ones between included.
    EXPECT_EQ(refused.error().rfind("the patch changes no track's level file; it changes 26 entries", 0), 0u) << refused.error();
}

TEST(ImportPatch, EntryReadsStateTheirLimits) {
    auto reader = loader::disc::SectorReader::over(loader::disc::DiscImage::open(base().made.bin).value()).value();
    // Entry 0 is readable, entry 1 is one byte over 32 MiB (33554433), and entry 2 starts far
    // beyond the end of the disc. Index 3 lies past the table. The size is checked before reading,
    // so entry 1 gets its own message and not a read error.
    const std::vector<loader::bigfile::BigfileEntry> table = {{0, 16}, {0, (32u << 20) + 1}, {1u << 30, 16}};
    EXPECT_EQ(map::import::read_bigfile_entry(table, 0, reader, 0).value().size(), 16u);
    EXPECT_EQ(map::import::read_bigfile_entry(table, 0, reader, 1).error(), "BIGFILE entry 1 is 33554433 bytes, too large for a track file");
    EXPECT_EQ(map::import::read_bigfile_entry(table, 0, reader, 2).error(), "failed to fill whole buffer");
    EXPECT_EQ(map::import::read_bigfile_entry(table, 0, reader, 3).error(), "no BIGFILE entry 3");
}

}  // namespace
