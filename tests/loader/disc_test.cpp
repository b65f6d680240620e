// Bigfile and Disc over the synthetic disc, with isoinfo as the independent judge of where files lie.
#include "loader/disc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "loader/disc_image.hpp"
#include "support/raw_image.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

namespace fs = std::filesystem;
using loader::disc::Bigfile;
using loader::disc::Disc;

// Both numbers are decimal in the isoinfo listing: the sector counts 2048-byte logical blocks from
// the start of the volume, and the size is in bytes, so they compare directly with what the
// loader's directory records give.
struct IsoFile {
    std::uint32_t sector;
    std::uint32_t size;
};

// path from the root (without ";1") -> extent, as isoinfo lists it
std::map<std::string, IsoFile> isoinfo_listing(const std::filesystem::path& iso) {
    // popen hands the command to a shell, hence the quoted path. The checks here are EXPECT rather
    // than ASSERT because a gtest ASSERT returns without a value, which a function returning a map
    // cannot do.
    std::FILE* p = popen(("isoinfo -l -i " + test_disc::quote(iso)).c_str(), "r");
    EXPECT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The exit status is checked so that a missing or failing isoinfo shows up as itself, not just
    // as a listing with too few files.
    EXPECT_EQ(pclose(p), 0);
    std::map<std::string, IsoFile> files;
    std::istringstream lines(out);
    std::string line, folder;
    const std::regex heading("^Directory listing of /(.*)$");
    // The leading dash admits plain files and skips folders, whose mode starts with d. Group 1 is
    // the size, group 2 the first number in the brackets, which is the sector, and group 3 the
    // name up to any version suffix.
    const std::regex file("^-\\S+\\s+\\d+\\s+\\d+\\s+\\d+\\s+(\\d+)\\s.*\\[\\s*(\\d+)\\s+\\d+\\]\\s+([^;\\s]+)(;1)?\\s*$");
    std::smatch m;
    while (std::getline(lines, line)) {
        // A heading applies to the file lines after it until the next one. The captured folder
        // keeps its trailing slash and is empty for the root, so joining it to a name gives
        // XA/ENG.XNF or plain BIGFILE.BIG.
        if (std::regex_match(line, m, heading)) folder = m[1];
        else if (std::regex_match(line, m, file)) {
            // The groups are swapped on purpose: isoinfo prints the size before the sector, while
            // IsoFile holds the sector first.
            files[folder + m[3].str()] = {static_cast<std::uint32_t>(std::stoul(m[2])), static_cast<std::uint32_t>(std::stoul(m[1]))};
        }
    }
    return files;
}

TEST(Disc, FindsEveryFileWhereIsoinfoSaysItIs) {
    const auto& made = test_disc::shared_default();
    const auto listing = isoinfo_listing(made.iso);
    // Without a lower bound an empty listing would let the loop below pass having compared
    // nothing.
    ASSERT_GE(listing.size(), 6u);
    auto disc = Disc::open(made.bin);
    ASSERT_TRUE(disc.has_value()) << disc.error();
    for (const auto& [path, want] : listing) {
        // find has two layers of result: the outer one fails when the lookup itself goes wrong,
        // the inner one is empty when the path is not there. They are asserted apart so a failure
        // tells which it was.
        auto got = disc->fs.find(path);
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_TRUE(got->has_value()) << path;
        EXPECT_EQ((*got)->sector, want.sector) << path;
        EXPECT_EQ((*got)->size, want.size) << path;
    }
    EXPECT_EQ(disc->bigfile.start_sector, listing.at("BIGFILE.BIG").sector);
}

TEST(Disc, ReadsArchiveEntriesAndFiles) {
    const auto& made = test_disc::shared_default();
    const auto content = test_disc::default_content();
    auto disc = Disc::open(made.bin);
    ASSERT_TRUE(disc.has_value()) << disc.error();
    ASSERT_EQ(disc->bigfile.entries.size(), content.bigfile.entries.size());
    for (std::uint32_t i = 0; i < content.bigfile.entries.size(); ++i) {
        auto bytes = disc->read_entry(i);
        ASSERT_TRUE(bytes.has_value()) << i << ": " << bytes.error();
        EXPECT_EQ(*bytes, content.bigfile.entries[i]) << i;
    }
    // The entry count is the first index out of range, so this pins the bound exactly: with 5
    // entries, 4 reads and 5 is refused by number.
    EXPECT_EQ(disc->read_entry(static_cast<std::uint32_t>(content.bigfile.entries.size())).error(),
              fmt::format("no BIGFILE entry {}", content.bigfile.entries.size()));
    for (const auto& [path, bytes] : content.files) EXPECT_EQ(*disc->read_file(path), bytes) << path;
    EXPECT_EQ(disc->read_file("SOUNDS/NOPE.HWL").error(), "SOUNDS/NOPE.HWL not on the disc");
    // Here a plain file stands where a folder is needed, and in the next check a middle folder is
    // missing. Both have to end in the same message with the full path, as for a missing file.
    EXPECT_EQ(disc->read_file("BIGFILE.BIG/X").error(), "BIGFILE.BIG/X not on the disc");
    EXPECT_EQ(disc->read_file("XA/MISSING/S00.XA").error(), "XA/MISSING/S00.XA not on the disc");
}

// Which image a player has to mend: one that does not read as a disc image, or one that reads
// but holds another disc's files.
TEST(Disc, CheckTellsAnUnreadableImageFromOneOfOtherFiles) {
    using loader::disc::ImageKind;
    support::TempDir dir;
    const auto& made = test_disc::shared_default();
    // Builds an image that differs from the default content by one change. The callback must take
    // the content by reference for its edit to count, and each image needs its own name because
    // they share one folder.
    const auto other = [&](const char* name, auto change) {
        test_disc::Content c = test_disc::default_content();
        change(c);
        return test_disc::make(c, dir.path(), name).bin;
    };
    const fs::path no_archive = other("no_archive", [](test_disc::Content& c) { c.write_bigfile = false; });
    // The builder's own archive is switched off so that this plain file can take its name. It is
    // found in the root directory, but every header word reads 0xFFFFFFFF, so the failure comes
    // from parsing the header and not from the lookup.
    const fs::path bad_header = other("bad_header", [](test_disc::Content& c) {
        c.write_bigfile = false;
        c.files["BIGFILE.BIG"] = std::vector<std::uint8_t>(16384, 0xFF);
    });
    const fs::path no_xnf = other("no_xnf", [](test_disc::Content& c) { c.files.erase("XA/ENG.XNF"); });
    // 1000 bytes is less than one raw sector of 2352, so the volume descriptor at sector 16 cannot
    // be there.
    support::write_file(dir / "short.bin", std::vector<std::uint8_t>(1000, 0));
    struct Case {
        fs::path image;
        ImageKind kind;
        std::string why;
    };
    for (const Case& c : {Case{made.bin, ImageKind::game_files, ""},
                          Case{dir / "none.bin", ImageKind::unreadable, "No such file or directory"},
                          Case{dir / "short.bin", ImageKind::unreadable, "not an ISO 9660 image"},
                          Case{made.iso, ImageKind::unreadable, "an image of 2048-byte blocks"},
                          Case{no_archive, ImageKind::other_files, "BIGFILE.BIG not in the root directory"},
                          Case{bad_header, ImageKind::other_files, "BIGFILE header claims"},
                          Case{no_xnf, ImageKind::other_files, "XA/ENG.XNF not on the disc"}}) {
        const auto check = loader::disc::check_image(c.image);
        EXPECT_EQ(check.kind, c.kind) << c.image << ": " << check.why;
        EXPECT_NE(check.why.find(c.why), std::string::npos) << c.image << ": " << check.why;
        // A search for an empty text succeeds in any string, so the check above proves nothing for
        // a case that expects no reason. This one requires a reason exactly when the case names
        // one.
        EXPECT_EQ(check.why.empty(), c.why.empty()) << c.image;
    }
}

// The archive, the file system and the raw sectors read one opened image; reads through them in
// turn, each moving the shared hunk cache, still give every view its own bytes.
TEST(Disc, ViewsOfOneChdImageReadInTurn) {
    support::TempDir dir;
    const auto& made = test_disc::shared_default();
    const auto content = test_disc::default_content();
    // A CD frame in a CHD takes 2448 bytes, 2352 of sector and 96 of subcode, so each hunk holds
    // just two sectors. Such small hunks make reads from different places change hunk often.
    const auto chd = test_disc::make_chd(made.cue, dir / "disc.chd", "cdzl", 2448 * 2);
    const auto bin = support::read_file(made.bin);
    auto disc = Disc::open(chd);
    ASSERT_TRUE(disc.has_value()) << disc.error();
    ASSERT_TRUE(disc->raw.is_chd());
    std::vector<std::uint8_t> sector(2352);
    std::uint64_t raw_at = 0;
    for (std::uint32_t i = 0; i < content.bigfile.entries.size(); ++i) {
        EXPECT_EQ(*disc->read_entry(i), content.bigfile.entries[i]) << i;
        for (const auto& [path, bytes] : content.files) EXPECT_EQ(*disc->read_file(path), bytes) << path;
        disc->raw.seek(raw_at);
        ASSERT_TRUE(disc->raw.read_exact(sector).has_value());
        EXPECT_TRUE(std::equal(sector.begin(), sector.end(), bin.begin() + static_cast<std::ptrdiff_t>(raw_at))) << raw_at;
        // Moves on seven sectors and wraps so that a whole sector still fits, then rounds down to
        // a sector start. With a 20-sector image the modulus is 19 sectors: 0, 7, 14, then 21
        // becomes 2. Seven is odd, so until it wraps the reads alternate between the two halves of
        // a hunk.
        raw_at = (raw_at + 7 * 2352) % (bin.size() - 2352) / 2352 * 2352;
    }
}

TEST(Disc, RefusesImagesWithoutTheGame) {
    support::TempDir dir;
    const auto& made = test_disc::shared_default();
    support::write_file(dir / "seven.bin", std::vector<std::uint8_t>(7, 0));
    test_disc::Content no_bigfile;
    no_bigfile.write_bigfile = false;
    no_bigfile.files["OTHER.BIN"] = {1, 2, 3};
    auto other = test_disc::make(no_bigfile, dir.path(), "other");

    const struct {
        const char* name;
        std::filesystem::path path;
        const char* error;  // a prefix
    } cases[] = {
        {"seven bytes", dir / "seven.bin", "not an ISO 9660 image: "},
        {"bare 2048-byte blocks", made.iso,
         "not an ISO 9660 image: an image of 2048-byte blocks (an .iso) cannot hold the game's XA audio; use the raw "
         ".bin or a CHD"},
        {"no archive", other.bin, "BIGFILE.BIG not in the root directory"},
        {"missing file", dir / "absent.bin", "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = Bigfile::open(c.path);
        ASSERT_FALSE(r.has_value()) << c.name;
        // rfind with position 0 tries only the start of the text, which makes this a prefix test.
        // The rest of a message may vary.
        EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    }
}

TEST(Disc, IdentifiersWithoutVersionAreFound) {
    support::TempDir dir;
    test_disc::Content c;
    c.bigfile.set(0, {9, 8, 7});
    c.files["SOUNDS/KART.HWL"] = {1, 2, 3, 4};
    // The -N option makes genisoimage leave out the ;1 version suffix.
    c.genisoimage_options = "-N -relaxed-filenames";
    auto made = test_disc::make(c, dir.path());
    auto disc = Disc::open(made.bin);
    ASSERT_TRUE(disc.has_value()) << disc.error();
    // Checks the premise first: were the suffix still there, the reads below would pass without
    // touching the case under test.
    EXPECT_EQ(disc->fs.root().front().identifier.find(';'), std::string::npos);
    EXPECT_EQ(*disc->read_file("SOUNDS/KART.HWL"), (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(*disc->read_entry(0), (std::vector<std::uint8_t>{9, 8, 7}));
}

TEST(Disc, EntryPastTheEndOfTheImageFails) {
    support::TempDir dir;
    test_disc::Content c;
    c.bigfile.set(0, std::vector<std::uint8_t>(100, 1));
    c.bigfile.set(1, std::vector<std::uint8_t>(100, 2));
    auto made = test_disc::make(c, dir.path());
    auto disc = Disc::open(made.bin);
    ASSERT_TRUE(disc.has_value()) << disc.error();
    const std::uint64_t len = disc->bigfile.reader.len;

    // Point entry 1 at the last sector of the image and make it run one byte past the end.
    auto raw = support::read_file(made.bin);
    const std::uint64_t header = std::uint64_t{disc->bigfile.start_sector} * 2048;
    // Entry positions are counted in sectors from the start of the archive, not of the disc. With
    // 200 sectors and the archive at 24, this is 200 - 1 - 24 = 175, and 24 + 175 = 199 is the
    // last sector.
    const std::uint32_t last = static_cast<std::uint32_t>(len / 2048 - 1 - disc->bigfile.start_sector);
    auto put = [&](std::uint64_t logical, std::uint32_t v) {
        // Writes the value low byte first, so 2049 becomes 01 08 00 00. Each byte is mapped on its
        // own because logical neighbours are not always neighbours in the raw image: sector
        // headers and check bytes lie between the data areas.
        for (int i = 0; i < 4; ++i) raw[loader::disc::raw_position(logical + i)] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    put(header + 16, last);
    put(header + 20, 2049);
    // Has to follow the edits and precede the write, since a raw sector carries check codes
    // computed over its data.
    support::mend_sectors(raw);
    support::write_file(made.bin, raw);
    auto changed = Disc::open(made.bin);
    // Opening still succeeds with the bad entry in the header; the failure belongs to the read of
    // that entry.
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(changed->read_entry(1).error(), "failed to fill whole buffer");
    // The same entry one byte shorter ends exactly at the end of the image and must read in full,
    // which fixes the limit from both sides.
    put(header + 20, 2048);
    support::mend_sectors(raw);
    support::write_file(made.bin, raw);
    changed = Disc::open(made.bin);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->read_entry(1)->size(), 2048u);
    // Largest values for both fields. Added in 32 bits, the sector would wrap round to the one
    // just before the archive, which exists; the read must fail as running past the end instead.
    put(header + 16, 0xFFFFFFFF);
    put(header + 20, 0xFFFFFFFF);
    support::mend_sectors(raw);
    support::write_file(made.bin, raw);
    changed = Disc::open(made.bin);
    EXPECT_EQ(changed->read_entry(1).error(), "failed to fill whole buffer");
}

}  // namespace

namespace {

TEST(Disc, DamagedVolumesAreRefused) {
    support::TempDir dir;
    test_disc::Content c;
    c.bigfile.set(0, {1});
    auto made = test_disc::make(c, dir.path());
    const auto raw = support::read_file(made.bin);
    // The untouched image opens, so each refusal below is due to its edit.
    ASSERT_TRUE(Bigfile::open(made.bin).has_value());

    // Changes to logical bytes of the volume descriptor at sector 16.
    auto changed = [&](std::vector<std::pair<std::uint64_t, std::uint8_t>> edits) {
        // Each case starts from a fresh copy, so edits do not add up across cases.
        auto bytes = raw;
        for (auto [at, v] : edits) bytes[loader::disc::raw_position(16 * 2048 + at)] = v;
        support::mend_sectors(bytes);
        return bytes;
    };
    // Offset 1 is the first letter of the CD001 mark. Offset 128 holds the block size, low byte
    // first, so 00 02 is 512. The root directory record starts at 156: its byte 13 is the top byte
    // of the folder's size, which 0x7F lifts to about 2 GiB, and byte 25 holds the flags, where 0
    // clears the directory bit. The cut image keeps sectors 0 to 16, so the descriptor reads but
    // the root lies beyond the end.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"no descriptor", changed({{1, 'X'}}), "not an ISO 9660 image: no volume descriptor at sector 16"},
        {"512-byte blocks", changed({{128, 0x00}, {129, 0x02}}), "not an ISO 9660 image: logical blocks of 512 bytes, not 2048"},
        {"root past the end", changed({{156 + 13, 0x7F}}), "not an ISO 9660 image: directory at sector "},
        {"root not a folder", changed({{156 + 25, 0}}), "not an ISO 9660 image: the root directory record is not a directory"},
        {"cut before the root", std::vector<std::uint8_t>(raw.begin(), raw.begin() + 17 * 2352),
         "not an ISO 9660 image: directory at sector "},
    };
    for (const auto& k : cases) {
        support::write_file(dir / "bad.bin", k.bytes);
        auto r = Bigfile::open(dir / "bad.bin");
        ASSERT_FALSE(r.has_value()) << k.name;
        EXPECT_EQ(r.error().rfind(k.error, 0), 0u) << k.name << ": " << r.error();
    }
}

}  // namespace
