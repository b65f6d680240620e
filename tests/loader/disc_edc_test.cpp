// The error detection code of raw sectors: which sectors carry one, and reads of an image whose
// copy went wrong in one sector.
#include "loader/cd_sector.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "loader/disc_image.hpp"
#include "support/raw_image.hpp"
#include "support/support.hpp"

namespace {

using loader::disc::DiscImage;
using loader::disc::SectorReader;

// Nothing compares the vector's size with the span's fixed extent, so s must hold at least 2352
// bytes and must not be resized while the span is in use.
std::span<std::uint8_t, 2352> sector_of(std::vector<std::uint8_t>& s) { return std::span<std::uint8_t, 2352>(s.data(), 2352); }

TEST(SectorEdc, TheCdRomCrcWhereEachKindOfSectorKeepsIt) {
    // The catalogued check value of CRC-32/CD-ROM-EDC.
    constexpr std::string_view check = "123456789";
    EXPECT_EQ(loader::cd::edc({reinterpret_cast<const std::uint8_t*>(check.data()), check.size()}), 0x6EC2EDC4u);

    std::vector<std::uint8_t> data(2048);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // Mode 1 is built here; the two mode 2 forms by the test support's own writer.
    std::vector<std::uint8_t> mode1 = support::form1_sector(3, data);
    // Byte 15 of a raw sector is its mode. The EDC must be written again after this change: mode 1
    // keeps it at 2064 over bytes 0 to 2063, form 1 at 2072 over bytes 16 to 2071.
    mode1[15] = 1;
    loader::cd::write_edc(sector_of(mode1));
    // The EDC is stored low byte first. The cast keeps a top byte of 0x80 or more from making the
    // value negative.
    EXPECT_EQ(mode1[2064] | mode1[2065] << 8 | mode1[2066] << 16 | static_cast<std::uint32_t>(mode1[2067]) << 24,
              loader::cd::edc(std::span(mode1).first(2064)));
    std::vector<std::uint8_t> form2_without(2352);
    {
        form2_without = support::form2_sector(5, {}, data);
        // Form 2 may leave its EDC out, and zero in these four bytes says so.
        for (std::size_t i = 2348; i < 2352; ++i) form2_without[i] = 0;
    }
    std::vector<std::uint8_t> noise(2352);
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // With a valid mode byte, the missing sync pattern is what exempts this sector from the check.
    noise[15] = 2;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> sector;
        std::size_t damage_at;  // a byte the EDC covers, or one it does not
        bool told;              // whether the damage there is found
    };
    // In form 1, 24 + 2047 = 2071 is the last byte before the EDC, and 2200 lies in the parity
    // behind it. Byte 14 counts in mode 1 only, since the mode 2 ranges start at 16.
    const Case cases[] = {
        {"mode 1, user data", mode1, 16 + 100, true},
        {"mode 1, header", mode1, 14, true},
        {"form 1, user data", support::form1_sector(4, data), 24 + 2047, true},
        {"form 1, subheader", support::form1_sector(4, data), 17, true},
        {"form 1, parity only", support::form1_sector(4, data), 2200, false},
        {"form 2, user data", support::form2_sector(5, {}, data), 24 + 2300, true},
        {"form 2 without an EDC", form2_without, 24 + 10, false},
        {"no sync pattern", noise, 24 + 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> s = c.sector;
        EXPECT_TRUE(loader::cd::edc_holds(sector_of(s)));
        s[c.damage_at] ^= 0x10;
        // A sector without an EDC also holds, so true means that nothing contradicts the data, not
        // that it was verified.
        EXPECT_EQ(loader::cd::edc_holds(sector_of(s)), !c.told);
        if (!c.told) continue;
        loader::cd::write_edc(sector_of(s));
        EXPECT_TRUE(loader::cd::edc_holds(sector_of(s)));
    }
}

TEST(SectorEdc, ADamagedSectorFailsEveryReadOfItAndIsNamed) {
    support::TempDir dir;
    std::vector<std::uint8_t> blocks(12 * 2048);
    // The block number is added because i * 7 repeats every 256 bytes, which would make all twelve
    // blocks equal and hide a read of the wrong one.
    for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
    std::vector<std::uint8_t> raw = support::wrap_blocks(blocks);
    // User byte 100 of sector 7 changes while its stored EDC stays as it was.
    raw[7 * 2352 + 24 + 100] ^= 0xFF;
    support::write_file(dir / "img.bin", raw);
    auto image = DiscImage::open(dir / "img.bin");
    ASSERT_TRUE(image) << image.error();
    auto reader = SectorReader::over(image->share());
    ASSERT_TRUE(reader) << reader.error();
    const std::string told = loader::disc::damaged_text(7);
    EXPECT_EQ(told, "damaged at sector 7 (what it holds does not match its error check)");

    const auto read = [&](std::uint64_t pos, std::size_t n) -> util::Result<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> out(n);
        reader->pos = pos;
        TRY(reader->read_exact(out));
        return out;
    };
    // The sectors around it read, through the buffer and straight; any read that touches it fails.
    auto before = read(6 * 2048, 2048);
    ASSERT_TRUE(before) << before.error();
    EXPECT_EQ(*before, std::vector<std::uint8_t>(blocks.begin() + 6 * 2048, blocks.begin() + 7 * 2048));
    EXPECT_TRUE(read(8 * 2048, 4 * 2048));
    // Byte 2000 itself is intact, but the check covers the sector as a whole.
    EXPECT_EQ(read(7 * 2048 + 2000, 1).error(), told);
    // One byte from good sector 6 and one from sector 7: the request fails as a whole.
    EXPECT_EQ(read(6 * 2048 + 2047, 2).error(), told);
    EXPECT_EQ(read(7 * 2048, 1).error(), told);  // again: a failed sector is never served
    EXPECT_EQ(read(0, 12 * 2048).error(), told);
    std::vector<std::uint8_t> whole(raw.size());
    image->seek(0);
    EXPECT_EQ(image->read_exact(whole).error(), told);

    EXPECT_EQ(loader::disc::damaged_sector(told), 7u);
    // The sector number is found behind another message's prefix too, so callers may wrap the
    // text.
    EXPECT_EQ(loader::disc::damaged_sector("not an ISO 9660 image: " + loader::disc::damaged_text(16)), 16u);
    EXPECT_FALSE(loader::disc::damaged_sector("CHD hunk 3: hunk out of range"));
    EXPECT_FALSE(loader::disc::damaged_sector("damaged at sector x"));
}

}  // namespace
