// The small formats of the disc: the BIGFILE header and the XA index.
#include <gtest/gtest.h>

#include "loader/bigfile.hpp"
#include "loader/xa.hpp"
#include "support/support.hpp"
#include "support/xa_builder.hpp"

namespace {

// Builds a header of exactly 16384 bytes that claims n entries, whether or not they fit: two
// words, then one pair of words for each entry.
std::vector<std::uint8_t> bigfile_header(std::uint32_t n) {
    support::ByteWriter w;
    w.u32(0xDEADBEEF);
    w.u32(n);
    // The size test ends the loop at 8 + 2047 * 8 = 16384 bytes, so a claim of 2048 or of
    // 0xFFFFFFFF still gives a header of the normal size, and only the count is wrong.
    for (std::uint32_t i = 0; i < n && w.size() < 16384; ++i) {
        w.u32(i * 3);
        w.u32(i + 1000);
    }
    w.pad_to(16384);
    return w.bytes;
}

TEST(Bigfile, HeaderEntryCounts) {
    auto empty = loader::bigfile::parse_header(bigfile_header(0), 30);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_EQ(empty->first_sector, 30u);

    auto full = loader::bigfile::parse_header(bigfile_header(2047), 0);
    ASSERT_TRUE(full.has_value()) << full.error();
    ASSERT_EQ(full->entries.size(), 2047u);
    EXPECT_EQ(full->entries[2046], (loader::bigfile::BigfileEntry{2046 * 3, 2046 + 1000}));

    EXPECT_EQ(loader::bigfile::parse_header(bigfile_header(2048), 0).error(),
              "BIGFILE header claims 2048 entries, which overflows the header");
    // In 32 bits, 8 + 0xFFFFFFFF * 8 wraps to 0, so a size check done that way would let this
    // count through.
    EXPECT_EQ(loader::bigfile::parse_header(bigfile_header(0xFFFFFFFF), 0).error(),
              "BIGFILE header claims 4294967295 entries, which overflows the header");
}

TEST(Xnf, RejectsMalformedIndexes) {
    support::XnfBuilder good;
    good.categories[0] = {{1, 2, 3}};
    const auto bytes = good.build();
    // Returns a copy of the good index with the little-endian word at byte offset at replaced.
    // Each case thus differs from a valid file in one field.
    auto with = [&](std::size_t at, std::uint32_t v) {
        auto b = bytes;
        for (std::size_t i = 0; i < 4; ++i) b.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
        return b;
    };
    // The expected texts also fix the order of the checks: eight bytes with a wrong magic are
    // refused for the magic, not for their length, while a correct magic alone is too short.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"3 bytes", {'X', 'I', 'N'}, "XNF too short"},
        {"bad magic", {'X', 'I', 'N', 'G', 102, 0, 0, 0}, "not a retail XNF"},
        {"magic only", {'X', 'I', 'N', 'F'}, "XNF too short"},
        {"11 bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 11), "XNF too short"},
        {"version 101", with(4, 101), "not a retail XNF"},
        {"4 categories", with(8, 4), "not a retail XNF"},
        {"header cut", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 40), "XNF too short"},
        {"first + count past total", with(16, 0), "XNF tracks out of range"},
        {"record past end", with(12, 5), "XNF too short"},
        {"huge first", with(56, 0xFFFFFFFF), "XNF tracks out of range"},
    };
    for (const auto& c : cases) {
        auto r = loader::xa::parse_xnf(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(Xnf, ReadsTracksThroughTheRecordBase) {
    support::XnfBuilder b;
    b.base = 3;
    // The sector count is signed in the file: -1 must come back as 0, while 0x7FFF below comes
    // back unchanged.
    b.categories[0] = {{1, 2, 300}, {0, 0, -1}};
    b.categories[1] = {};
    b.categories[2] = {{7, 9, 0}, {2, 1, 0x7FFF}};
    auto r = loader::xa::parse_xnf(b.build());
    ASSERT_TRUE(r.has_value()) << r.error();
    using T = loader::xa::Track;
    EXPECT_EQ(r->tracks[0], (std::vector<T>{{1, 2, 300}, {0, 0, 0}}));
    EXPECT_TRUE(r->tracks[1].empty());
    EXPECT_EQ(r->tracks[2], (std::vector<T>{{7, 9, 0}, {2, 1, 0x7FFF}}));
    EXPECT_EQ(r->kept, (std::array<std::uint32_t, 3>{100, 101, 102}));
    EXPECT_EQ(r->tracks[0][0].debug_text(), "Track { channel: 1, file: 2, sectors: 300 }");

    // F + N equal to the total is in range; one more is not, whatever the base.
    auto bytes = b.build();
    bytes[16] = 4;  // total 4 = 2 + 0 + 2
    EXPECT_TRUE(loader::xa::parse_xnf(bytes).has_value());
    // The last category starts at 2 and holds 2 tracks, so it ends at 4, one past this total.
    bytes[16] = 3;
    EXPECT_EQ(loader::xa::parse_xnf(bytes).error(), "XNF tracks out of range");
}

}  // namespace
