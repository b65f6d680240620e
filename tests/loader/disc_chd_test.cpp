// The CHD reader against chdman: every codec chdman writes for CDs, at several hunk sizes, must
// give back exactly the sectors that `chdman extractcd` gives back.
#include <gtest/gtest.h>

#include "loader/chd.hpp"
#include "loader/disc_image.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

using loader::disc::DiscImage;

// Reads the whole raw image in one call, from offset 0 whatever was read before. The image must
// have opened, since raw_size is dereferenced unchecked.
std::vector<std::uint8_t> read_all(DiscImage& image) {
    const std::uint64_t size = *image.raw_size();
    std::vector<std::uint8_t> out(size);
    image.seek(0);
    auto r = image.read_exact(out);
    EXPECT_TRUE(r.has_value()) << r.error();
    return out;
}

TEST(Chd, EveryCodecAndHunkSizeMatchesChdman) {
    const auto& made = test_disc::shared_default();
    const auto original = support::read_file(made.bin);
    support::TempDir dir;
    // A comma-separated list lets chdman choose a codec for each hunk. Hunks of 1 and 5 frames
    // cover sizes that are not multiples of the track's 4-frame padding.
    const struct {
        const char* codecs;
        std::uint32_t frames_per_hunk;
    } cases[] = {
        {"cdzl", 8}, {"cdlz", 8}, {"cdfl", 8}, {"cdzl", 32}, {"cdlz", 32}, {"cdfl", 32}, {"cdlz,cdzl,cdfl", 8},
        {"cdzl", 1}, {"cdfl", 5}, {"none", 8}, {"zlib", 8}, {"lzma", 4}, {"flac", 8}, {"zlib,lzma,flac", 16},
        {"huff", 8}, {"huff", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {} frames per hunk", c.codecs, c.frames_per_hunk));
        // A frame is 2352 sector bytes plus 96 of subcode, 2448 in all, so 8 frames make hunks of
        // 19584 bytes.
        const auto chd = test_disc::make_chd(made.cue, dir / "disc.chd", c.codecs, 2448 * c.frames_per_hunk);
        test_disc::extract_chd(chd, dir / "extracted.bin");
        const auto extracted = support::read_file(dir / "extracted.bin");
        // Settles first that chdman itself returned the source disc; otherwise a mismatch below
        // could not be blamed on the reader.
        ASSERT_EQ(extracted, original);

        auto image = DiscImage::open(chd);
        ASSERT_TRUE(image.has_value()) << image.error();
        ASSERT_TRUE(image->is_chd());
        EXPECT_EQ(image->hunk_bytes(), 2448 * c.frames_per_hunk);
        const auto ours = read_all(*image);
        // chdman pads the track to a whole number of 4 frames, and the last hunk with empty frames.
        ASSERT_GE(ours.size(), extracted.size());
        // The padding is at most 3 frames for the track and one less than a hunk for the last
        // hunk. With 8 frames per hunk that is 3 + 7 = 10, under the limit of 11.
        EXPECT_LT(ours.size() - extracted.size(), std::size_t{2352} * (c.frames_per_hunk + 3));
        EXPECT_TRUE(std::equal(extracted.begin(), extracted.end(), ours.begin()));
        EXPECT_TRUE(std::all_of(ours.begin() + static_cast<std::ptrdiff_t>(extracted.size()), ours.end(), [](auto b) { return b == 0; }));
    }
}

}  // namespace

#include <zlib.h>
#include <zstd.h>

#include "loader/chd.hpp"
#include "support/chd_builder.hpp"

namespace {

// 2352 sector bytes followed by 96 subcode bytes.
constexpr std::uint32_t kFrame = 2448;

// `count` frames: sector bytes from a seed, subcode bytes all 0xEE (so a leak into sector data shows).
std::vector<std::uint8_t> frames(std::uint32_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> out(std::size_t{count} * kFrame, 0xEE);
    std::uint32_t x = seed;
    for (std::uint32_t f = 0; f < count; ++f) {
        for (std::size_t i = 0; i < 2352; ++i) {
            // A linear congruential step, so a seed gives the same bytes on every run. The low
            // bits of such a generator repeat quickly, which is why the byte is taken from bit 20
            // up. The state carries on from frame to frame, so the sectors differ from each other.
            x = x * 1103515245u + 12345u;
            out[std::size_t{f} * kFrame + i] = static_cast<std::uint8_t>(x >> 20);
        }
    }
    return out;
}

// The raw image a hunk list stands for: sectors without their subcode.
std::vector<std::uint8_t> sectors_of(const std::vector<std::uint8_t>& hunk_frames) {
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < hunk_frames.size(); at += kFrame) out.insert(out.end(), hunk_frames.begin() + at, hunk_frames.begin() + at + 2352);
    return out;
}

// Window bits of -15 ask zlib for a bare deflate stream, without its header and checksum. The
// buffer has deflateBound's size, so a single Z_FINISH call can complete the stream; total_out
// must be read before deflateEnd.
std::vector<std::uint8_t> deflate_raw(const std::vector<std::uint8_t>& in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::vector<std::uint8_t> out(deflateBound(&z, in.size()));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::vector<std::uint8_t> zstd(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out(ZSTD_compressBound(in.size()));
    // The arguments are evaluated before the resize, so the compressor sees the full bound and the
    // vector then shrinks to the size it returns.
    out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 19));
    return out;
}

// A cdzs hunk: no frame flagged, the sector parts and the subcode parts as two zstd frames.
std::vector<std::uint8_t> cdzs_hunk(const std::vector<std::uint8_t>& hunk) {
    std::vector<std::uint8_t> base, sub;
    for (std::size_t at = 0; at < hunk.size(); at += kFrame) {
        base.insert(base.end(), hunk.begin() + at, hunk.begin() + at + 2352);
        sub.insert(sub.end(), hunk.begin() + at + 2352, hunk.begin() + at + kFrame);
    }
    const auto b = zstd(base), s = zstd(sub);
    // One flag bit per frame, rounded up to whole bytes: 8 frames take 1 byte, 9 would take 2.
    // After it come the length of the sector part, two bytes with the high one first, then both
    // parts; the subcode part has no length of its own. The damage cases further down rely on
    // these offsets.
    std::vector<std::uint8_t> out((hunk.size() / kFrame + 7) / 8, 0);
    out.push_back(static_cast<std::uint8_t>(b.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// Keeps the directory together with the image read from it. Members are destroyed in reverse
// order, so the image goes before the directory; swapping them would reverse that.
struct Opened {
    support::TempDir dir;
    util::Result<DiscImage> image = util::fail("unopened");
};

// Does not check that the image opened, because some callers expect a refusal. The caller has to
// test image before using it.
std::unique_ptr<Opened> open_bytes(const std::vector<std::uint8_t>& bytes) {
    auto o = std::make_unique<Opened>();
    support::write_file(o->dir / "x.chd", bytes);
    o->image = DiscImage::open(o->dir / "x.chd");
    return o;
}

TEST(Chd, ZstdCodecAndCopiedHunks) {
    const auto h0 = frames(8, 1), h1 = frames(8, 2);
    support::ChdV5 chd;
    // A codec that no hunk uses does not matter, even one we cannot decode. (chdman's own avhu
    // files, where every hunk ends up stored as is, are no fixture: it writes broken ones now and then.)
    chd.codecs = {"cdzs", "avhu", "", ""};
    // Each entry gives a type, data, a CRC and, for copies, the hunk to copy. Type 0 is codec slot
    // 0, 4 is stored as is, 5 is a copy. Hunk 3 copies hunk 2, itself a copy of hunk 0, so the
    // reader has to follow a chain; the image reads h0, h1, h0, h0.
    chd.hunks = {{0, cdzs_hunk(h0), support::crc16_ccitt(h0)}, {4, h1, support::crc16_ccitt(h1)}, {5, {}, 0, 0}, {5, {}, 0, 2}};
    auto o = open_bytes(chd.build());
    ASSERT_TRUE(o->image.has_value()) << o->image.error();
    auto want = sectors_of(h0);
    for (const std::vector<std::uint8_t>* h : {&h1, &h0, &h0}) {
        auto s = sectors_of(*h);
        want.insert(want.end(), s.begin(), s.end());
    }
    EXPECT_EQ(read_all(*o->image), want);
}

TEST(Chd, OlderHeaderVersions) {
    const auto h0 = frames(4, 3), h1 = frames(4, 4);
    const std::uint32_t hb = 4 * kFrame;
    // These older maps carry a CRC-32 of the decoded hunk, where version 5 has a 16-bit CRC.
    auto crc = [](const std::vector<std::uint8_t>& v) { return static_cast<std::uint32_t>(crc32(0, v.data(), static_cast<uInt>(v.size()))); };
    std::vector<std::uint8_t> mini(hb);
    // Repeats the eight bytes of the constant, high byte first: i = 0 shifts by 56 and gives 01, i
    // = 7 shifts by 0 and gives 08, i = 8 starts over.
    for (std::size_t i = 0; i < hb; ++i) mini[i] = static_cast<std::uint8_t>(0x0102030405060708ull >> (8 * (7 - i % 8)));
    for (std::uint32_t version : {3u, 4u}) {
        SCOPED_TRACE(version);
        support::ChdOld chd;
        chd.version = version;
        chd.hunk_bytes = hb;
        // In these versions type 1 is compressed, 2 stored, 3 an eight-byte pattern that fills the
        // hunk, and 4 a copy. The third field holds the pattern or the number of the hunk copied,
        // so hunk 3 yields h1 again.
        chd.hunks = {{1, deflate_raw(h0), 0, crc(h0)}, {2, h1, 0, crc(h1)}, {3, {}, 0x0102030405060708ull, crc(mini)}, {4, {}, 1, 0, true}};
        auto o = open_bytes(chd.build());
        ASSERT_TRUE(o->image.has_value()) << o->image.error();
        auto want = sectors_of(h0);
        for (const std::vector<std::uint8_t>* h : std::initializer_list<const std::vector<std::uint8_t>*>{&h1, &mini, &h1}) {
            auto s = sectors_of(*h);
            want.insert(want.end(), s.begin(), s.end());
        }
        EXPECT_EQ(read_all(*o->image), want);
    }
    support::ChdOld v2;
    v2.version = 2;
    v2.hunk_bytes = hb;
    // Both entries have type 0, so the stored hunk can be told from the compressed one only by its
    // length, which equals the hunk size.
    v2.hunks = {{0, deflate_raw(h1)}, {0, h0}};
    auto o = open_bytes(v2.build());
    ASSERT_TRUE(o->image.has_value()) << o->image.error();
    auto want = sectors_of(h1);
    auto s0 = sectors_of(h0);
    want.insert(want.end(), s0.begin(), s0.end());
    EXPECT_EQ(read_all(*o->image), want);

    // Version 1 counts hunks in 512-byte sectors: 153 of them are 32 frames.
    support::ChdOld v1;
    v1.version = 1;
    v1.hunk_bytes = 153 * 512;
    const auto big = frames(32, 5);
    v1.hunks = {{0, deflate_raw(big)}};
    o = open_bytes(v1.build());
    ASSERT_TRUE(o->image.has_value()) << o->image.error();
    EXPECT_EQ(read_all(*o->image), sectors_of(big));
}

TEST(Chd, RefusesBadHeadersMapsAndHunks) {
    const auto h0 = frames(8, 6);
    // A valid file with one compressed and one stored hunk. Most cases below change one thing in
    // it, so the error they get belongs to that change.
    auto good = [&] {
        support::ChdV5 chd;
        chd.codecs = {"cdzs", "", "", ""};
        chd.hunks = {{0, cdzs_hunk(h0), support::crc16_ccitt(h0)}, {4, h0, support::crc16_ccitt(h0)}};
        return chd;
    };
    auto bytes_with = [&](auto change) {
        auto chd = good();
        change(chd);
        return chd.build();
    };
    // Changes a byte after the file is built. The header's numbers are big-endian, so byte 11 is
    // the low byte of its length and byte 15 that of its version.
    auto patched = [&](std::size_t at, std::uint8_t v) {
        auto b = good().build();
        b[at] = v;
        return b;
    };
    // Sixteen codes of two bits cannot all exist: the map's code must be refused, not filled in.
    auto oversubscribed_code = [&] {
        auto b = good().build();
        std::uint64_t map_at = 0;
        for (int i = 0; i < 8; ++i) map_at = map_at << 8 | b[40 + i];
        // Bytes 40 to 47 of the header hold the map's offset, high byte first. The map's fixed
        // head takes 16 bytes and the code lengths follow in nibbles, so eight bytes of 0x22 set
        // sixteen lengths of 2, where two bits allow only four codes.
        std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(map_at + 16), 8, 0x22);
        return b;
    };
    auto map_flip = [&] {
        auto b = good().build();
        // The map is the last thing in the file, so its final byte is the one flipped here.
        b.back() ^= 0x01;
        return b;
    };
    support::ChdOld parent_v3;
    parent_v3.flags = 1;
    parent_v3.hunks = {{2, h0}};
    // Hunks of 16384 bytes hold eight whole units of 2048, so the general unit check passes and
    // the refusal has to come from the CD check: 16384 is not a multiple of 2448.
    support::ChdV5 cd16k;
    cd16k.hunk_bytes = 16384;
    cd16k.unit_bytes = 2048;
    cd16k.uncompressed = true;
    cd16k.hunks = {{4, {}}, {4, {}}};
    // The hunk count is the logical size divided by the hunk size, rounded up: 2^50 / 19584 gives
    // 57490804067. The limit is 2^19 hunks. A count of exactly 524288 gets past it and fails
    // later, when the map's bits run out, while 524289 is refused at once.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;
    } open_cases[] = {
        {"version 6", patched(15, 6), "not a CHD: unknown header version 6"},
        {"length of another version", patched(11, 108), "not a CHD: a version 5 header of 108 bytes"},
        {"parent checksum", bytes_with([](auto& c) { c.parent = true; }), "not a CHD: parent required"},
        {"parent flag", parent_v3.build(), "not a CHD: parent required"},
        {"map bit flipped", map_flip(), "not a CHD: the hunk map fails its CRC"},
        {"oversubscribed map code", oversubscribed_code(), "not a CHD: invalid Huffman code lengths"},
        {"unit not dividing hunk", bytes_with([](auto& c) { c.unit_bytes = 5000; }), "not a CHD: hunks of 19584 bytes do not hold whole units of 5000"},
        {"truncated map", [&] { auto b = good().build(); b.resize(b.size() - 3); return b; }(), "not a CHD: the hunk map runs past the end of the file"},
        {"hunk count beyond any CD", bytes_with([](auto& c) { c.logical = std::uint64_t{1} << 50; }), "not a CHD: implausible hunk count 57490804067"},
        {"map of two hunks for half a million", bytes_with([](auto& c) { c.logical = (std::uint64_t{1} << 19) * c.hunk_bytes; }), "not a CHD: the hunk map's bits run past its end"},
        {"single-frame hunks beyond the longest CD", bytes_with([](auto& c) {
             c.hunk_bytes = 2448;
             c.logical = ((std::uint64_t{1} << 19) + 1) * 2448;
         }), "not a CHD: implausible hunk count 524289"},
        {"hunks of 16384 bytes", cd16k.build(), "not a CHD of a CD: its hunks are 16384 bytes, not whole sectors of 2448"},
    };
    for (const auto& c : open_cases) {
        auto o = open_bytes(c.bytes);
        ASSERT_FALSE(o->image.has_value()) << c.name;
        EXPECT_EQ(o->image.error(), c.error) << c.name;
    }

    // A Huffman-coded hunk whose code gives every byte 8 bits, and then ten bytes of a hunk's 19,584.
    auto huffman_cut_short = [&] {
        auto chd = good();
        chd.codecs = {"huff", "", "", ""};
        // Type 0 means codec slot 0, which now names huff. The CRC is never compared, since
        // decoding stops first.
        chd.hunks[0] = {0, {0x3C, 0x1F, 0x7F, 0x60, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, support::crc16_ccitt(h0)};
        return chd.build();
    };
    // These files open, because their headers and maps are sound, and fail only when the hunk is
    // read. In the cdzs data, byte 1 is the high byte of the sector part's length, so 0xFF claims
    // at least 65280 bytes for a 19584-byte hunk; byte 10 lies inside the compressed sectors.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string error;
    } read_cases[] = {
        {"copy of a later hunk", bytes_with([](auto& c) { c.hunks[0] = {5, {}, 0, 1}; }), "CHD hunk 0: hunk 0 copies hunk 1, which does not come before it"},
        {"copy of itself", bytes_with([](auto& c) { c.hunks[1] = {5, {}, 0, 1}; }), "CHD hunk 1: hunk 1 copies hunk 1, which does not come before it"},
        {"unknown codec", bytes_with([](auto& c) { c.codecs[0] = "abcd"; }), "CHD hunk 0: unsupported codec abcd"},
        {"wrong CRC", bytes_with([](auto& c) { c.hunks[1].crc16 ^= 1; }), "CHD hunk 1: hunk data fails its CRC"},
        {"damaged data", bytes_with([](auto& c) { c.hunks[0].data[10] ^= 0xFF; }), "CHD hunk 0: "},
        {"sectors longer than the hunk", bytes_with([](auto& c) { c.hunks[0].data[1] = 0xFF; }), "CHD hunk 0: compressed sectors run past the hunk"},
        {"Huffman data cut short", huffman_cut_short(), "CHD hunk 0: Huffman data runs past the hunk"},
    };
    for (const auto& c : read_cases) {
        auto o = open_bytes(c.bytes);
        ASSERT_TRUE(o->image.has_value()) << c.name << ": " << o->image.error();
        // Reading the full image reaches hunk 1 too, where some of the faults are.
        std::vector<std::uint8_t> all(*o->image->raw_size());
        auto r = o->image->read_exact(all);
        ASSERT_FALSE(r.has_value()) << c.name;
        // Compares only the beginning, since the damaged data case leaves the decoder's own
        // wording open.
        EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.name << ": " << r.error();
    }
}

TEST(Chd, SectorsMapOntoFramesOfHunks) {
    // 8 hunks of 8 frames, only hunk 1 stored: 64 sectors, 131072 bytes of user data.
    support::ChdV5 chd;
    chd.uncompressed = true;
    chd.hunks.resize(8);
    const auto h1 = frames(8, 9);
    chd.hunks[1].data = h1;
    auto o = open_bytes(chd.build());
    ASSERT_TRUE(o->image.has_value()) << o->image.error();
    DiscImage& image = *o->image;
    EXPECT_EQ(*image.raw_size(), 150528u);

    // 3000 bytes from raw 2300: 52 bytes of sector 0, all of sector 1, 596 of sector 2; no subcode.
    std::vector<std::uint8_t> got(3000);
    image.seek(8 * 2352 + 2300);
    ASSERT_TRUE(image.read_exact(got).has_value());
    const auto s = sectors_of(h1);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), s.begin() + 2300));
    EXPECT_EQ(image.hunks_decoded(), 1u);
    // The last sector of hunk 1, which is still held from the read before.
    image.seek(8 * 2352 + 7 * 2352);
    ASSERT_TRUE(image.read_exact(std::span(got).first(100)).has_value());
    EXPECT_EQ(image.hunks_decoded(), 1u);  // same hunk: decoded once
    image.seek(0);
    ASSERT_TRUE(image.read_exact(std::span(got).first(100)).has_value());
    EXPECT_EQ(got[0], 0);
    // Hunk 0 has no stored data and reads as zeros, but it still counts as a decoded hunk.
    EXPECT_EQ(image.hunks_decoded(), 2u);

    // The image is moved into the reader here, so the reference above must not be used afterwards.
    auto reader = loader::disc::SectorReader::over(std::move(image));
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->len, 131072u);
    // Eight bytes before the end of logical sector 8, so the read crosses into sector 9. User data
    // starts 24 bytes into a raw sector, which puts the halves at 24 + 2040 = 2064 and 2352 + 24 =
    // 2376 from the start of hunk 1.
    reader->pos = 8 * 2048 + 2040;
    std::vector<std::uint8_t> logical(16);
    ASSERT_TRUE(reader->read_exact(logical).has_value());
    EXPECT_TRUE(std::equal(logical.begin(), logical.begin() + 8, s.begin() + 2064));
    EXPECT_TRUE(std::equal(logical.begin() + 8, logical.end(), s.begin() + 2376));
}

}  // namespace

// The map decoder on its own gives the CRC that open() checks, and keeps open()'s limits.
TEST(Chd, HunkMapDecodesOnItsOwn) {
    const auto h0 = frames(8, 6);
    support::ChdV5 chd;
    chd.codecs = {"cdzs", "", "", ""};
    chd.hunks = {{0, cdzs_hunk(h0), support::crc16_ccitt(h0)}, {4, h0, support::crc16_ccitt(h0)}, {5, {}, 0, 0}};
    const auto b = chd.build();
    std::uint64_t map_at = 0;
    for (int i = 0; i < 8; ++i) map_at = map_at << 8 | b[40 + static_cast<std::size_t>(i)];
    const std::span<const std::uint8_t> map(b.data() + map_at, b.size() - map_at);
    // Three hunks, their hunk and unit sizes, and which of the four codec slots are filled.
    loader::chd::MapLayout layout{3, chd.hunk_bytes, chd.unit_bytes, {true, false, false, false}};
    auto crc = loader::chd::decode_v5_map(map, layout);
    ASSERT_TRUE(crc.has_value()) << crc.error();
    // Bytes 10 and 11 of the map's head store the expected CRC. The decoder only returns what it
    // computed, and comparing the two is left to the caller.
    EXPECT_EQ(*crc, map[10] << 8 | map[11]);

    // The messages lack the "not a CHD: " that open() puts in front. An empty slot matters only
    // when a hunk names it, as hunk 0 does here; a length of 15 cuts into the 16-byte head, and
    // one byte less than the map cuts into its bits.
    const struct {
        const char* name;
        loader::chd::MapLayout layout;
        std::size_t bytes;
        std::string error;
    } refused[] = {
        {"codec slot empty", {3, chd.hunk_bytes, chd.unit_bytes, {}}, map.size(), "hunk 0 names the empty codec slot 0"},
        {"hunk count beyond any CD", {(1u << 19) + 1, chd.hunk_bytes, chd.unit_bytes, {true}}, map.size(), "implausible hunk count 524289"},
        {"unit not dividing hunk", {3, chd.hunk_bytes, 5000, {true}}, map.size(), "hunks of 19584 bytes do not hold whole units of 5000"},
        {"bits cut short", layout, map.size() - 1, "the hunk map runs past the end of the file"},
        {"head cut short", layout, 15, "the hunk map runs past the end of the file"},
        {"bits for fewer hunks", {1u << 19, chd.hunk_bytes, chd.unit_bytes, {true}}, map.size(), "the hunk map's bits run past its end"},
    };
    for (const auto& c : refused) {
        auto got = loader::chd::decode_v5_map(map.first(c.bytes), c.layout);
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.error) << c.name;
    }
}
