/*
 * Checks plain image files at two levels: raw reads at file offsets, and the reader that joins the
 * 2048 user bytes of each 2352-byte sector into one logical stream. The tests write an image to a
 * temporary folder, open it and compare sizes, bytes or error texts. Image and reader each keep a
 * position, set through seek or pos before a read. The numbered images have no sync pattern, so
 * their sectors need no EDC to be readable. The last test covers what open refuses and how it
 * tells a CHD from a raw image.
 */
#include "loader/disc_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "support/support.hpp"

namespace {

using loader::disc::DiscImage;
using loader::disc::SectorReader;

// Every raw byte carries a value derived from its offset, so any misplaced read shows.
std::vector<std::uint8_t> numbered(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // The second term tells apart offsets that are 256 bytes apart: offset 0 gives 0, offset 256
    // gives 13.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8) * 13);
    return v;
}

// The reader takes over the image. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value, so p must name a file that opens.
SectorReader reader_over(const std::filesystem::path& p) {
    auto image = DiscImage::open(p);
    EXPECT_TRUE(image.has_value()) << image.error();
    auto reader = SectorReader::over(std::move(*image));
    EXPECT_TRUE(reader.has_value()) << reader.error();
    return std::move(*reader);
}

TEST(DiscImage, LogicalSizeIgnoresPartialSector) {
    support::TempDir dir;
    const struct {
        std::size_t raw;
        std::uint64_t logical;
    } cases[] = {{2352 * 100 + 1000, 204800}, {2352 * 10 + 100, 20480}, {7, 0}, {0, 0}, {2352, 2048}};
    // Only whole sectors count: 2352 * 100 + 1000 bytes give 100 * 2048 = 204800. An empty file
    // still opens, with length 0.
    for (const auto& c : cases) {
        support::write_file(dir / "img.bin", std::vector<std::uint8_t>(c.raw, 0));
        EXPECT_EQ(reader_over(dir / "img.bin").len, c.logical) << c.raw;
    }
}

TEST(DiscImage, LogicalReadsStitchUserDataOfConsecutiveSectors) {
    support::TempDir dir;
    const auto raw = numbered(2352 * 12 + 500);
    support::write_file(dir / "img.bin", raw);
    auto reader = reader_over(dir / "img.bin");
    ASSERT_EQ(reader.len, 12u * 2048);

    auto expect_logical = [&](std::uint64_t pos, std::size_t n) {
        std::vector<std::uint8_t> got(n);
        reader.pos = pos;
        auto r = reader.read_exact(got);
        ASSERT_TRUE(r.has_value()) << r.error();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t p = pos + i;
            // Logical byte 5000 is byte 904 of sector 2, so it lies at 2 * 2352 + 24 + 904 = 5632
            // in the file.
            ASSERT_EQ(got[i], raw[p / 2048 * 2352 + 24 + p % 2048]) << "pos " << pos << " byte " << i;
        }
        EXPECT_EQ(reader.pos, pos + n);
    };
    expect_logical(2040, 16);      // 8 bytes from raw 2064.., 8 from raw 2376..
    expect_logical(0, 12 * 2048);  // whole disc in one request (bypasses the file buffer)
    expect_logical(5000, 1);
    expect_logical(2047, 2);
    expect_logical(3 * 2048, 2048 * 5 + 3);
    expect_logical(11 * 2048 + 2047, 1);  // the very last byte
    EXPECT_EQ(loader::disc::raw_position(2047), 2071u);
    EXPECT_EQ(loader::disc::raw_position(2048), 2376u);
    EXPECT_EQ(loader::disc::raw_position(5000), 5632u);
}

TEST(DiscImage, ReadsStopAtTheLogicalEnd) {
    support::TempDir dir;
    support::write_file(dir / "img.bin", numbered(2352 * 2 + 100));
    auto reader = reader_over(dir / "img.bin");
    std::vector<std::uint8_t> buf(100);

    // Asking for 100 bytes with 10 left is no error for read, which returns the count it got.
    // read_exact is the one that fails on a shortfall.
    reader.pos = reader.len - 10;
    auto short_read = reader.read(buf);
    ASSERT_TRUE(short_read.has_value());
    EXPECT_EQ(*short_read, 10u);
    EXPECT_EQ(reader.pos, reader.len);

    auto at_end = reader.read(buf);
    ASSERT_TRUE(at_end.has_value());
    EXPECT_EQ(*at_end, 0u);

    std::vector<std::uint8_t> one(1);
    EXPECT_EQ(reader.read_exact(one).error(), "failed to fill whole buffer");
    // A position past the end must also give 0 bytes; an unsigned len - pos would wrap to a huge
    // remainder here.
    reader.pos = reader.len + 5000;
    EXPECT_EQ(*reader.read(buf), 0u);
}

TEST(DiscImage, RawReadsAndOpenErrors) {
    support::TempDir dir;
    const auto raw = numbered(3000);
    support::write_file(dir / "img.bin", raw);
    auto image = DiscImage::open(dir / "img.bin");
    ASSERT_TRUE(image.has_value());
    EXPECT_FALSE(image->is_chd());
    std::vector<std::uint8_t> buf(100);
    // Only 50 of the 3000 bytes remain from here, so the exact read of 100 must fail.
    image->seek(2950);
    EXPECT_EQ(image->read_exact(buf).error(), "failed to fill whole buffer");
    image->seek(10);
    ASSERT_TRUE(image->read_exact(buf).has_value());
    EXPECT_EQ(buf[0], raw[10]);
    EXPECT_EQ(buf[99], raw[109]);

    EXPECT_EQ(DiscImage::open(dir / "absent.bin").error(), "No such file or directory");
    EXPECT_EQ(DiscImage::open(dir.path()).error(), "Is a directory");

    // The tag alone makes a CHD: a header the CHD reader refuses is not read as raw sectors.
    std::vector<std::uint8_t> fake(4096, 0);
    const std::string_view tag = "MComprHD";
    std::copy(tag.begin(), tag.end(), fake.begin());
    support::write_file(dir / "fake.chd", fake);
    auto chd = DiscImage::open(dir / "fake.chd");
    ASSERT_FALSE(chd.has_value());
    // rfind with position 0 tests for a prefix, leaving the CHD reader's own reason after it open.
    EXPECT_EQ(chd.error().rfind("not a CHD: ", 0), 0u) << chd.error();

    // Seven bytes cannot hold the tag: a raw image with no sectors.
    support::write_file(dir / "seven.bin", std::vector<std::uint8_t>{'M', 'C', 'o', 'm', 'p', 'r', 'H'});
    auto seven = DiscImage::open(dir / "seven.bin");
    ASSERT_TRUE(seven.has_value());
    EXPECT_FALSE(seven->is_chd());
}

}  // namespace
