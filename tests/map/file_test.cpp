/*
 * Checks the .zkrmap file format from both sides: a map is encoded to a 12-byte header and a zstd
 * body, and read back to an equal map with the same hash. Bodies made by the zstd tool or joined
 * from several frames must read the same, which ties a map's identity to its record and not to its
 * compression. Damaged headers, bodies and audio must each be refused with an exact message. The
 * audio limits are checked on reading, so those tests encode oversized maps first and expect the
 * reader to refuse them.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "map/map.hpp"
#include "map_fixture.hpp"
#include "support/lev_builder.hpp"
#include "support/song_pack_builder.hpp"
#include "support/support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds the 12 bytes before the body: a six-letter mark, two zero bytes and the version as a
// little-endian 32-bit number, so version 9 ends in 9, 0, 0, 0.
Bytes header(std::uint32_t version) {
    Bytes b = {'Z', 'K', 'R', 'M', 'A', 'P', 0, 0};
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
    return b;
}

// Reports a failed encoding as a test failure and goes on with an empty file, so the caller's own
// check fails too instead of the program stopping.
Bytes file_of(const map::Map& m) {
    auto bytes = map::encode(m);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes.value_or(Bytes{});
}

TEST(MapFile, WriteAndReadBack) {
    support::TempDir dir;
    const map::Map m = test::fixture_map("full", support::build_lev(test::full_lev_spec()).bytes, true);
    const auto path = dir / "full.zkrmap";
    ASSERT_TRUE(map::write_file(m, path));
    // The temporary .part file must be gone once the write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir / "full.zkrmap.part"));
    Bytes bytes = support::read_file(path);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), header(9));
    // One frame without a declared content size.
    EXPECT_EQ(ZSTD_getFrameContentSize(bytes.data() + 12, bytes.size() - 12), ZSTD_CONTENTSIZE_UNKNOWN);
    // The first frame's length equals all that follows the header, so nothing stands behind it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(bytes.data() + 12, bytes.size() - 12), bytes.size() - 12);
    auto back = map::read(bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
    EXPECT_EQ(*map::hash(*back), *map::hash(m));
    EXPECT_TRUE(map::is_current_file(path));
}

TEST(MapFile, ZstdToolAgrees) {
    support::TempDir dir;
    const map::Map m = test::fixture_map("drivable", support::drivable_lev());
    Bytes file = file_of(m);
    // The header is cut off because the zstd tool expects the frame at the start of its input.
    support::write_file(dir / "body.zst", Bytes(file.begin() + 12, file.end()));
    ASSERT_EQ(std::system(("zstd -q -d -f " + (dir / "body.zst").string() + " -o " + (dir / "body").string()).c_str()), 0);
    // Unpacked by another program, the body is exactly the encoded record, with no framing of its
    // own.
    EXPECT_EQ(support::read_file(dir / "body"), *map::encode_record(m));
    // Compressed again at another level (declaring its size this time), the map reads the same.
    ASSERT_EQ(std::system(("zstd -q -3 -f " + (dir / "body").string() + " -o " + (dir / "other.zst").string()).c_str()), 0);
    Bytes other = header(9);
    Bytes body = support::read_file(dir / "other.zst");
    other.insert(other.end(), body.begin(), body.end());
    // The two files must differ, or the equal hashes below would prove nothing about compression.
    EXPECT_NE(other, file);
    auto back = map::read(other);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*map::hash(*back), *map::hash(m));
}

// A body of several frames, with and without declared sizes, unpacks whole across the steps in
// which the output grows.
TEST(MapFile, ABodyOfSeveralFramesUnpacksWhole) {
    // The map needs a record above 0x80000 bytes, so that unpacking cannot finish in a small first
    // buffer.
    map::Map m = test::fixture_map("big", support::minimal_lev());
    map::Soundtrack track{0, Bytes(8, 0), {}};
    std::uint32_t x = 1;
    for (std::uint16_t k = 0; k < 2; ++k) {
        Bytes data(0x40000);
        // A linear congruential generator gives the samples; its top byte is used because the low
        // bits repeat quickly. Data this irregular hardly compresses, so the frames stay large as
        // well.
        for (auto& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        track.samples.push_back(map::Sample{k, std::move(data)});
    }
    m.audio = map::TrackAudio{0, std::nullopt, {track}};
    const Bytes record = *map::encode_record(m);
    ASSERT_GT(record.size(), std::size_t{0x80000});
    for (const bool all_declared : {true, false}) {
        Bytes file = header(9);
        // Rounding up by one makes three parts cover the whole record: 600000 bytes give parts of
        // 200001, 200001 and 199998.
        const std::size_t part = record.size() / 3 + 1;
        for (std::size_t at = 0, k = 0; at < record.size(); at += part, ++k) {
            const std::size_t n = std::min(part, record.size() - at);
            ZSTD_CCtx* cctx = ZSTD_createCCtx();
            // In the second pass just the middle frame, k == 1, declares its size, so the reader
            // meets a known size between two unknown ones and cannot rely on the first frame for
            // the total.
            ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, all_declared || k == 1 ? 1 : 0);
            // ZSTD_compressBound gives room for the worst case, so a compression error here is not
            // for want of space.
            Bytes frame(ZSTD_compressBound(n));
            const std::size_t size = ZSTD_compress2(cctx, frame.data(), frame.size(), record.data() + at, n);
            ZSTD_freeCCtx(cctx);
            ASSERT_FALSE(ZSTD_isError(size));
            file.insert(file.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(size));
        }
        auto back = map::read(file);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, m) << all_declared;
    }
}

TEST(MapFile, ReadMessages) {
    const Bytes good = file_of(test::fixture_map("x", support::minimal_lev()));
    // A frame header declaring 0x10000001 bytes, then an empty last raw block.
    Bytes oversized = header(9);
    // The declared size is 268435457, one byte more than the 268435456 the reader allows. The
    // frame holds no data, so the refusal must come from the declared size.
    for (std::uint8_t b : {0x28, 0xB5, 0x2F, 0xFD, 0x80, 0x00, 0x01, 0x00, 0x00, 0x10, 0x01, 0x00, 0x00}) oversized.push_back(b);
    Bytes garbage = header(9);
    garbage.insert(garbage.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    Bytes cut(good.begin(), good.end() - 3);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes bad_padding = good;
    // Byte 7 is the last zero of the eight-byte mark, which the reader compares as well.
    bad_padding[7] = 1;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string message;
    };
    // The header is checked in steps: fewer than 8 bytes or a wrong mark is no .zkrmap file, 8 to
    // 11 bytes lack a full version, and the version is compared before the body is touched. A bare
    // header passes all of these and unpacks to nothing, so it fails as damaged track data.
    const std::vector<Case> cases = {
        {"seven bytes", Bytes(good.begin(), good.begin() + 7), "not a .zkrmap file"},
        {"padding", bad_padding, "not a .zkrmap file"},
        {"eight bytes", Bytes(good.begin(), good.begin() + 8), "the .zkrmap file ends in its header"},
        {"eleven bytes", Bytes(good.begin(), good.begin() + 11), "the .zkrmap file ends in its header"},
        {"version 8", header(8), "the track file is version 8, this build reads version 9"},
        {"version 10", header(10), "the track file is version 10, this build reads version 9"},
        {"header only", header(9), "reading the track: the track data is damaged"},
        {"declared too large", oversized, "unpacking the track: Destination buffer is too small: 268435457 bytes needed, 268435456 given"},
        {"not zstd", garbage, "unpacking the track: Unknown frame descriptor"},
        {"cut short", cut, "unpacking the track: Src size is incorrect"},
        {"a byte after the frame", trailing, "unpacking the track: Unknown frame descriptor"},
    };
    for (const auto& c : cases) {
        auto r = map::read(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.message) << c.name;
    }
}

TEST(MapFile, TrackAudioLimits) {
    using map::Sample;
    using map::Soundtrack;
    // A song pack of only its 8-byte head (no instruments, drums or songs) parses.
    auto soundtrack = [](std::size_t pack_size, std::vector<std::size_t> samples) {
        // Sizes below 8 are raised to 8, so a case that asks for 0 still gets a pack that parses
        // and is judged on its samples.
        Soundtrack s{0, Bytes(std::max<std::size_t>(pack_size, 8), 0), {}};
        for (std::size_t n : samples) s.samples.push_back(Sample{0, Bytes(n, 0)});
        return s;
    };
    struct Case {
        const char* name;
        map::TrackAudio audio;
        std::string message;  // empty: accepted
    };
    // The limits hold for each soundtrack by itself. The accepted "limits" case has one with
    // 0x80000 bytes of samples and another with 64 samples, 67 in all. A sample's size must be a
    // multiple of 16, so 24 is refused and 0 passes. The song packs are checked before the
    // samples, also across soundtracks.
    const std::vector<Case> cases = {
        {"nothing", {0, {}, {}}, ""},
        {"limits", {0, 4, {soundtrack(0x5800, {0x40000, 0x40000, 0}), soundtrack(0, std::vector<std::size_t>(64, 16))}}, ""},
        {"16 soundtracks", {0, {}, std::vector<Soundtrack>(16, soundtrack(0, {}))}, ""},
        {"17 soundtracks", {0, {}, std::vector<Soundtrack>(17, soundtrack(0, {}))}, "the track has too many soundtracks"},
        {"song pack cut short", {0, {}, {soundtrack(0, {}), Soundtrack{0, Bytes(7, 0), {}}}}, "the track's song pack: a song pack ends early"},
        {"song pack checked before samples",
         {0, {}, {Soundtrack{0, Bytes{0, 0, 0, 0, 1, 0, 0, 0}, {}}, soundtrack(0, {24})}},
         "the track's song pack: a song pack ends early"},
        {"song pack", {0, {}, {soundtrack(0x5801, {})}}, "the track's song pack is too big"},
        {"65 samples", {0, {}, {soundtrack(0, std::vector<std::size_t>(65, 16))}}, "the track's samples are too many or too big"},
        {"big sample", {0, {}, {soundtrack(0, {0x40010})}}, "the track's samples are too many or too big"},
        {"24-byte sample", {0, {}, {soundtrack(0, {24})}}, "the track's samples are too many or too big"},
        {"total", {0, {}, {soundtrack(0, {0x40000, 0x40000, 16})}}, "the track's samples are too many or too big"},
        {"reverb 5", {0, 5, {}}, "the track's reverb is not one of the game's"},
        // What a lobby host could send to freeze everyone's sound.
        {"song pack that can stall the sequencer", {0, {}, {Soundtrack{5, support::stalling_song_pack(), {}}}},
         "the track's song pack 5, sequence 0 track 0: a wait number at byte 70 is longer than 5 bytes"},
        {"song pack of thousands of sequences on one header", {0, {}, {Soundtrack{5, support::shared_header_song_pack(11000, 255), {}}}},
         "the track's song pack: a song pack lists more tracks than its 22528 bytes can hold"},
    };
    for (const auto& c : cases) {
        map::Map m;
        m.audio = c.audio;
        // Encoding must succeed even for audio over the limits, since file_of fails the test
        // otherwise; the refusal is the reader's.
        auto r = map::read(file_of(m));
        if (c.message.empty()) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), c.message) << c.name;
        }
    }
}

TEST(MapFile, CurrentFileLooksAtTheHeaderOnly) {
    support::TempDir dir;
    Bytes damaged = header(9);
    // One stray byte is no zstd frame, yet the file counts as current because its body is not
    // unpacked.
    damaged.push_back(0x42);
    support::write_file(dir / "damaged.zkrmap", damaged);
    support::write_file(dir / "old.zkrmap", header(8));
    Bytes current = header(9);
    // Eleven bytes stop inside the version, so the file is not current, and neither is a missing
    // one.
    support::write_file(dir / "short.zkrmap", Bytes(current.begin(), current.begin() + 11));
    EXPECT_TRUE(map::is_current_file(dir / "damaged.zkrmap"));
    EXPECT_FALSE(map::is_current_file(dir / "old.zkrmap"));
    EXPECT_FALSE(map::is_current_file(dir / "short.zkrmap"));
    EXPECT_FALSE(map::is_current_file(dir / "missing.zkrmap"));
}

TEST(MapFile, CustomTrackId) {
    // The id is the hash's upper half XORed with its lower half, with the top bit set: 1 ^ 2 = 3
    // gives 0x80000003. The top bit keeps custom ids apart from small track numbers.
    EXPECT_EQ(map::custom_track_id(0x0000000100000002ull), 0x80000003u);
    // The XOR has already set the top bit here, and setting it again changes nothing.
    EXPECT_EQ(map::custom_track_id(0x8000000000000000ull), 0x80000000u);
    EXPECT_EQ(map::custom_track_id(0x12345678ABCDEF01ull), (0x12345678u ^ 0xABCDEF01u) | 0x80000000u);
}

}  // namespace
