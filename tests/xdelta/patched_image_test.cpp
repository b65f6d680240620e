// The VCDIFF reader against xdelta3's own patches and decoder, and against hand-made patches for
// what xdelta3 never writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "loader/disc_image.hpp"
#include "support/support.hpp"
#include "support/vcdiff_builder.hpp"
#include "xdelta/patched_image.hpp"

namespace {

namespace fs = std::filesystem;
using support::VcdiffWindow;
using xdelta::PatchedImage;

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty, so a missing file shows up later as a wrong size or
// a refused patch.
std::vector<std::uint8_t> read_whole(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A source image of `sectors` raw sectors of pseudo-random bytes (with some repetition, so that
// the encoder finds copies inside the target too).
std::vector<std::uint8_t> random_image(std::uint32_t sectors, std::uint32_t seed) {
    // The generator's output is fixed by the seed, so calling this twice with the same arguments
    // gives the same image. The tests rely on it to edit a copy of the source they wrote.
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> img(std::size_t{sectors} * loader::disc::kRawSectorBytes);
    // The image is made of 700-byte runs. Every fifth run (0, 5, 10, ...) is filled with the low
    // byte of its own number, and the four between are random.
    for (std::size_t i = 0; i < img.size(); ++i) img[i] = (i / 700) % 5 == 0 ? static_cast<std::uint8_t>(i / 700) : static_cast<std::uint8_t>(rng());
    return img;
}

// Edits, inserts and deletions; the result is cut to whole sectors.
std::vector<std::uint8_t> edited(std::vector<std::uint8_t> img, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (int k = 0; k < 40; ++k) {
        // Leaves at least 5000 bytes after the position, enough for the 300 overwritten or the up
        // to 2000 erased below. The image must stay longer than 5000 bytes, or the unsigned
        // subtraction wraps.
        const std::size_t at = rng() % (img.size() - 5000);
        switch (k % 3) {
            case 0:
                for (std::size_t i = 0; i < 300; ++i) img[at + i] = static_cast<std::uint8_t>(rng());
                break;
            case 1: {
                std::vector<std::uint8_t> ins(1 + rng() % 3000);
                for (auto& b : ins) b = static_cast<std::uint8_t>(rng());
                img.insert(img.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
                break;
            }
            default:
                img.erase(img.begin() + static_cast<std::ptrdiff_t>(at), img.begin() + static_cast<std::ptrdiff_t>(at + 1 + rng() % 2000));
        }
    }
    // The size is rounded down to whole sectors and then 1000 bytes are added, so the target ends
    // in a partial sector. The resize cuts the tail or fills it with zeros, depending on whether
    // more or less than 1000 bytes were left over. logical() drops this partial sector through its
    // integer division.
    img.resize(img.size() / loader::disc::kRawSectorBytes * loader::disc::kRawSectorBytes + 1000);
    return img;
}

// Builds the expected view byte by byte from a fully decoded raw image, without any of the window
// handling under test. It does share raw_position with the loader, so a mistake in that mapping
// would not show here.
std::vector<std::uint8_t> logical(const std::vector<std::uint8_t>& raw) {
    const std::uint64_t size = raw.size() / loader::disc::kRawSectorBytes * loader::disc::kLogicalSectorBytes;
    std::vector<std::uint8_t> out(size);
    for (std::uint64_t p = 0; p < size; ++p) out[p] = raw[loader::disc::raw_position(p)];
    return out;
}

// Failures come at two times. Opening reports a bad source, header, window indicator or length;
// faults in a window's instructions or checksum come only from the read that decodes it. Tests
// therefore look for the error either here or on read_exact.
util::Result<PatchedImage> open_over(const fs::path& source, std::vector<std::uint8_t> patch) {
    auto image = loader::disc::DiscImage::open(source);
    if (!image) return std::unexpected(image.error());
    return PatchedImage::make(std::move(*image), std::move(patch));
}

// The options are pasted as they are into the encoder's command line.
struct XdeltaCase {
    const char* options;
};

class XdeltaOracle : public ::testing::TestWithParam<XdeltaCase> {};

TEST_P(XdeltaOracle, ReadsEqualXdeltasOwnDecoding) {
    support::TempDir dir;
    const fs::path src = dir.path() / "src.bin", tgt = dir.path() / "tgt.bin", patch = dir.path() / "p.xdelta",
                   dec = dir.path() / "dec.bin";
    // Source and target start from the same seed, so they differ just by the edits and the encoder
    // finds long copies.
    write_file(src, random_image(300, 1));
    write_file(tgt, edited(random_image(300, 1), 2));
    // Secondary compression is switched off because the reader refuses patches that use it. The
    // command needs xdelta3 on the path; without it the ASSERT on the exit status fails.
    const std::string enc = std::string("xdelta3 -e -S none -f ") + GetParam().options + " -s " + src.string() + " " +
                            tgt.string() + " " + patch.string();
    ASSERT_EQ(std::system(enc.c_str()), 0) << enc;
    const std::string decode = "xdelta3 -d -f -s " + src.string() + " " + patch.string() + " " + dec.string();
    ASSERT_EQ(std::system(decode.c_str()), 0);
    const std::vector<std::uint8_t> want = logical(read_whole(dec));

    auto image = open_over(src, read_whole(patch));
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->logical_size(), want.size());
    std::vector<std::uint8_t> got(want.size());
    ASSERT_TRUE(image->read_exact(got));
    EXPECT_TRUE(got == want);
    // read_exact moved pos to the end, and a read there gives 0 bytes and no error.
    EXPECT_EQ(image->read(got).value(), 0u);  // at the end

    // Across a sector's end, and at random places and lengths.
    std::vector<std::uint8_t> piece(20);
    // 20 bytes from 2040 take 8 from the first 2048-byte logical sector and 12 from the second,
    // which do not lie side by side in the raw image.
    image->pos = 2040;
    ASSERT_TRUE(image->read_exact(piece));
    EXPECT_TRUE(std::equal(piece.begin(), piece.end(), want.begin() + 2040));
    std::mt19937 rng(3);
    for (int k = 0; k < 200; ++k) {
        const std::size_t at = rng() % want.size();
        // Lengths run from 1 to 9000 and are cut to what is left, so read_exact is not asked to go
        // past the end. As at is below the size, at least one byte remains.
        std::vector<std::uint8_t> buf(std::min<std::size_t>(1 + rng() % 9000, want.size() - at));
        image->pos = at;
        ASSERT_TRUE(image->read_exact(buf));
        ASSERT_TRUE(std::equal(buf.begin(), buf.end(), want.begin() + static_cast<std::ptrdiff_t>(at))) << at;
    }
}

// The options vary the patch's layout: -n leaves out the window checksums, and -W 16384 splits the
// target into many small windows, so that reads cross from one to the next.
INSTANTIATE_TEST_SUITE_P(Options, XdeltaOracle,
                         ::testing::Values(XdeltaCase{""}, XdeltaCase{"-n"}, XdeltaCase{"-A"}, XdeltaCase{"-W 16384"},
                                           XdeltaCase{"-0"}, XdeltaCase{"-9"}));

TEST(XdeltaRefusals, SecondaryCompressionChecksumAndCutPatch) {
    support::TempDir dir;
    const fs::path src = dir.path() / "src.bin", tgt = dir.path() / "tgt.bin", p = dir.path() / "p";
    write_file(src, random_image(60, 4));
    write_file(tgt, edited(random_image(60, 4), 5));
    const std::string djw = "xdelta3 -e -S djw -f -s " + src.string() + " " + tgt.string() + " " + p.string();
    ASSERT_EQ(std::system(djw.c_str()), 0);
    EXPECT_EQ(open_over(src, read_whole(p)).error(),
              "the patch uses secondary compression (xdelta3 -S): make it with -S none");

    const std::string plain = "xdelta3 -e -S none -f -s " + src.string() + " " + tgt.string() + " " + p.string();
    ASSERT_EQ(std::system(plain.c_str()), 0);
    std::vector<std::uint8_t> patch = read_whole(p);

    // A cut patch.
    std::vector<std::uint8_t> cut(patch.begin(), patch.end() - 10);
    // The cut is found on opening, because the window lengths are followed through the whole patch
    // before anything is decoded.
    EXPECT_EQ(open_over(src, cut).error(), "patch ends inside a window");

    // A changed checksum: find the first window's Adler-32 through the header.
    std::size_t at = 5;
    // Three magic bytes, a version byte and the header indicator make 5. With bit 0x04 set,
    // application data follows as a length and that many bytes. read_varint moves at past the
    // length first, since the right side of += is evaluated before the left, and then the length
    // itself is added.
    if (patch[4] & 0x04) at += static_cast<std::size_t>(xdelta::read_varint(patch, at).value());
    const std::uint8_t indicator = patch[at++];
    // Without bit 0x04 the window carries no checksum, and the byte changed below would belong to
    // something else.
    ASSERT_TRUE(indicator & 0x04);
    // Bit 0x01 means a source segment, whose size and position come before the other lengths.
    if (indicator & 0x01) {
        (void)xdelta::read_varint(patch, at);
        (void)xdelta::read_varint(patch, at);
    }
    (void)xdelta::read_varint(patch, at);  // delta encoding length
    (void)xdelta::read_varint(patch, at);  // target length
    ++at;                                  // delta indicator
    // The lengths of the data, instruction and address sections; the checksum's four bytes come
    // straight after them.
    for (int k = 0; k < 3; ++k) (void)xdelta::read_varint(patch, at);
    patch[at] ^= 0x01;
    auto image = open_over(src, patch);
    // Opening still succeeds, as the checksum is compared when the window is decoded. Reading just
    // 100 bytes is enough, because the whole window is decoded for it.
    ASSERT_TRUE(image);
    std::vector<std::uint8_t> buf(100);
    EXPECT_EQ(image->read_exact(buf).error(), "window 0 does not match its checksum");
}

TEST(ReadVarint, Table) {
    struct Row {
        std::vector<std::uint8_t> bytes;
        std::optional<std::uint64_t> value;
        const char* error;
    };
    // Each byte gives 7 bits, highest first, and its top bit says that another follows. Nine full
    // bytes make 63 ones. With ten bytes the first is shifted by 63, so a 1 there gives 2^63,
    // while a 3 would need 65 bits and is refused. Leading zero groups are allowed: 80 80 80 05 is
    // 5.
    const std::vector<Row> rows = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 0x7FFFFFFFFFFFFFFFull, ""},
        {{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0x8000000000000000ull, ""},
        {{0x83, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt, "number in the patch is too large"},
        {{0x80, 0x80, 0x80, 0x05}, 5, ""},
        {{0x85}, std::nullopt, "patch ends inside a number"},
    };
    for (const Row& r : rows) {
        std::size_t at = 0;
        const auto v = xdelta::read_varint(r.bytes, at);
        if (r.value) {
            ASSERT_TRUE(v) << v.error();
            EXPECT_EQ(*v, *r.value);
            // A good number leaves at just behind its last byte; where at stands after an error is
            // not checked.
            EXPECT_EQ(at, r.bytes.size());
        } else {
            EXPECT_EQ(v.error(), r.error);
        }
    }
}

// Hand-made patches over a small source image.
class HandMade : public ::testing::Test {
protected:
    support::TempDir dir;
    // Built from dir, so it has to stay declared after it: members are initialised in the order of
    // declaration.
    fs::path src = dir.path() / "src.bin";
    void SetUp() override { write_file(src, std::vector<std::uint8_t>(2 * 2352, 0x11)); }

    util::Result<PatchedImage> open(std::uint8_t header, std::vector<VcdiffWindow> windows,
                                    std::vector<std::uint8_t> app = {}) {
        return open_over(src, support::vcdiff_patch(header, app, windows));
    }
    // The raw bytes of the patched image, read through its windows (all windows must be whole
    // sectors for the logical view to show them, so tests read one window at a time by raw size).
    static VcdiffWindow add_window(std::vector<std::uint8_t> bytes) {
        VcdiffWindow w;
        // The length is taken before bytes is moved away; the size written into the instructions
        // further down comes from w.data for the same reason.
        w.target_length = bytes.size();
        w.data = std::move(bytes);
        w.inst = {1};  // ADD, size in the instructions
        support::put_varint(w.inst, w.data.size());
        return w;
    }
};

TEST_F(HandMade, HeaderCases) {
    // Three right bytes without the version byte are not yet recognised as a patch. With the
    // fourth the format is accepted and the complaint is about the header; the next case announces
    // 9 bytes of application data and has one.
    EXPECT_EQ(open_over(src, {0xD6, 0xC3, 0xC4}).error(), "not a VCDIFF patch (xdelta3's)");
    EXPECT_EQ(open_over(src, {0xD6, 0xC3, 0xC4, 0x00}).error(), "patch ends in its header");
    EXPECT_EQ(open_over(src, {0xD6, 0xC3, 0xC4, 0x00, 0x04, 0x09, 0x01}).error(), "patch ends in its header");
    EXPECT_EQ(open(0x02, {}).error(), "the patch has a code table of its own");
    // The two application bytes must be stepped over exactly, or the window would be read from the
    // wrong place.
    auto skipped = open(0x04, {add_window(std::vector<std::uint8_t>(2352, 7))}, {0xAA, 0xBB});
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(skipped->window_count(), 1u);
    EXPECT_TRUE(open(0x08, {}));
    // A patch without windows is valid and gives an empty image, not an error.
    auto empty = open(0x00, {});
    ASSERT_TRUE(empty);
    std::vector<std::uint8_t> buf(16);
    EXPECT_EQ(empty->logical_size(), 0u);
    EXPECT_EQ(empty->read(buf).value(), 0u);
}

TEST_F(HandMade, WindowIndicators) {
    VcdiffWindow w = add_window(std::vector<std::uint8_t>(2352, 3));
    // 0x01 for a source segment and 0x04 for a checksum. The segment is announced but no
    // instruction copies from it, so this checks that its two fields are read and that output
    // still starts at zero.
    w.indicator = 0x05;
    w.source_size = 10;
    w.source_position = 0;
    std::vector<std::uint8_t> bytes(2352, 3);
    // Adler-32 worked out here, so that the reader is not checked against its own sum: a starts at
    // 1 and adds up the bytes, b adds up each a, both modulo 65521, and b goes in the upper half.
    w.adler = [&] {
        std::uint32_t a = 1, b = 0;
        for (auto x : bytes) {
            a = (a + x) % 65521;
            b = (b + a) % 65521;
        }
        return (b << 16) | a;
    }();
    auto ok = open(0, {w});
    ASSERT_TRUE(ok) << ok.error();
    std::vector<std::uint8_t> out(2048);
    ASSERT_TRUE(ok->read_exact(out));
    EXPECT_EQ(out[0], 3);
    w.indicator = 0x08;
    EXPECT_EQ(open(0, {w}).error(), "window indicator 0x8 is not known");
    w.indicator = 0x02;
    EXPECT_EQ(open(0, {w}).error(), "the patch copies from its own output (VCD_TARGET)");
}

TEST_F(HandMade, CopiesAndTheirFaults) {
    std::vector<std::uint8_t> out(2048);
    VcdiffWindow before;
    before.target_length = 2352;
    // Code 35 is a COPY in mode 1 with its size, 4, in the next byte. Mode 1 counts back from the
    // current position; nothing is written yet and there is no source, so 1 back from 0 lies
    // before the window.
    before.inst = {static_cast<std::uint8_t>(19 + 16 * 1), 4};
    before.addr = {1};
    auto bad = open(0, {before});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->read_exact(out).error(), "a copy reaches before the window");

    VcdiffWindow past;
    past.target_length = 2352;
    past.inst = {19, 4};  // COPY mode 0 (self), size 4
    past.addr = {0};      // address 0 with no source segment: the output, not yet written
    auto bad2 = open(0, {past});
    EXPECT_EQ(bad2->read_exact(out).error(), "a copy reaches past the window");

    VcdiffWindow source;
    source.indicator = 0x01;
    source.source_size = 100;
    source.source_position = 0;
    source.target_length = 2352;
    // Copies 101 bytes from address 0 of a 100-byte segment. One byte too many is refused,
    // although the source file itself goes on.
    source.inst = {19, 101};
    source.addr = {0};
    auto bad3 = open(0, {source});
    EXPECT_EQ(bad3->read_exact(out).error(), "a copy runs past the source segment");
}

TEST_F(HandMade, RepeatedByteFromTheWindowItself) {
    // 24 zeros (the sector's header), one byte added, then a copy of 10 from that byte's address
    // (mode 0, no source segment: the window's own output) repeats it; logical bytes 0..10 are it.
    VcdiffWindow v;
    // One byte for each instruction that takes data, in order: the first RUN's value, the added
    // byte, the last RUN's value. The COPY takes its address from addr instead.
    v.data = {0x00, 0x5A, 0x00};
    v.inst = {0};  // RUN 24 zeros
    support::put_varint(v.inst, 24);
    // Code 2 holds the size 1 itself, so no size byte follows, unlike the RUN and COPY here.
    v.inst.push_back(2);  // ADD 1 (0x5A)
    v.inst.push_back(19);  // COPY mode 0 size 10 from output address 24
    v.inst.push_back(10);
    // When the copy starts, just the byte at 24 exists. It has to go forward byte by byte, so that
    // each byte written becomes the source of the next; a block copy would read output not yet
    // made.
    v.addr = {24};
    v.inst.push_back(0);
    // 24 + 1 + 10 = 35 bytes are made so far, and this RUN fills the rest of the 2352.
    support::put_varint(v.inst, 2352 - 35);
    v.target_length = 2352;
    auto image2 = open(0, {v});
    ASSERT_TRUE(image2) << image2.error();
    std::vector<std::uint8_t> out(12);
    ASSERT_TRUE(image2->read_exact(out));
    // Raw bytes 24 to 34 are logical bytes 0 to 10: the added one and its ten copies. Logical byte
    // 11 is raw byte 35, the first of the closing RUN.
    EXPECT_EQ(std::count(out.begin(), out.begin() + 11, 0x5A), 11);
    EXPECT_EQ(out[11], 0);
}

TEST_F(HandMade, HostileLengthsFailFast) {
    VcdiffWindow huge;
    // 2^40 bytes is refused on opening, from the stated length alone, before room is made for it.
    huge.target_length = std::uint64_t{1} << 40;
    EXPECT_EQ(open(0, {huge}).error(), "window 0 says 1099511627776 bytes, more than the 16 MiB xdelta3 makes");

    VcdiffWindow run;
    run.target_length = 2352;
    run.data = {1};
    run.inst = {0};
    // A few bytes of patch ask for a RUN of 2^60. The sizes must be checked against the target
    // length before output is written, or the read would run out of memory or time.
    support::put_varint(run.inst, std::uint64_t{1} << 60);
    auto image = open(0, {run});
    ASSERT_TRUE(image);
    std::vector<std::uint8_t> out(16);
    EXPECT_EQ(image->read_exact(out).error(), "a window made 1152921504606846976 bytes, not the 2352 it says");

    VcdiffWindow short_window = add_window(std::vector<std::uint8_t>(100, 1));
    // Only the stated length is raised; the instructions still make 100 bytes. Too little output
    // must be an error as well, not a window filled up with something.
    short_window.target_length = 2352;
    auto image2 = open(0, {short_window});
    EXPECT_EQ(image2->read_exact(out).error(), "a window made 100 bytes, not the 2352 it says");
}

TEST_F(HandMade, OnlyThreeWindowsStayDecoded) {
    std::vector<VcdiffWindow> windows;
    // Each window is exactly one raw sector filled with its own number, so logical sector k comes
    // from window k alone and its first byte tells which window was read.
    for (int k = 0; k < 4; ++k) windows.push_back(add_window(std::vector<std::uint8_t>(2352, static_cast<std::uint8_t>(k))));
    auto image = open(0, windows);
    ASSERT_TRUE(image);
    std::vector<std::uint8_t> sector(2048);
    for (int k = 0; k < 4; ++k) {
        // Reading moves pos on, so it is set before each read.
        image->pos = std::uint64_t(k) * 2048;
        ASSERT_TRUE(image->read_exact(sector));
        EXPECT_EQ(sector[0], k);
    }
    EXPECT_EQ(image->decodes(), 4u);
    // After four windows in order, 1, 2 and 3 are kept. Window 3 is asked for before window 0,
    // because decoding 0 again changes what the cache holds.
    image->pos = 3 * 2048;
    ASSERT_TRUE(image->read_exact(sector));
    EXPECT_EQ(image->decodes(), 4u);  // still cached
    image->pos = 0;
    ASSERT_TRUE(image->read_exact(sector));
    EXPECT_EQ(image->decodes(), 5u);  // the first left the cache
}

}  // namespace
