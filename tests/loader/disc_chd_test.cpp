// The CHD reader against chdman: every codec chdman writes for CDs, at several hunk sizes, must
// give back exactly the sectors that `chdman extractcd` gives back.
#include <gtest/gtest.h>

#include "loader/disc_image.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

using loader::disc::DiscImage;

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
    const struct {
        const char* codecs;
        std::uint32_t frames_per_hunk;
    } cases[] = {
        {"cdzl", 8}, {"cdlz", 8}, {"cdfl", 8}, {"cdzl", 32}, {"cdlz", 32}, {"cdfl", 32}, {"cdlz,cdzl,cdfl", 8},
        {"cdzl", 1}, {"cdfl", 5}, {"none", 8}, {"zlib", 8}, {"lzma", 4}, {"flac", 8}, {"zlib,lzma,flac", 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {} frames per hunk", c.codecs, c.frames_per_hunk));
        const auto chd = test_disc::make_chd(made.cue, dir / "disc.chd", c.codecs, 2448 * c.frames_per_hunk);
        test_disc::extract_chd(chd, dir / "extracted.bin");
        const auto extracted = support::read_file(dir / "extracted.bin");
        ASSERT_EQ(extracted, original);

        auto image = DiscImage::open(chd);
        ASSERT_TRUE(image.has_value()) << image.error();
        ASSERT_TRUE(image->is_chd());
        EXPECT_EQ(image->hunk_bytes(), 2448 * c.frames_per_hunk);
        const auto ours = read_all(*image);
        // The last hunk is padded with empty frames past the track.
        ASSERT_GE(ours.size(), extracted.size());
        EXPECT_LT(ours.size() - extracted.size(), std::size_t{2352} * c.frames_per_hunk);
        EXPECT_TRUE(std::equal(extracted.begin(), extracted.end(), ours.begin()));
        EXPECT_TRUE(std::all_of(ours.begin() + static_cast<std::ptrdiff_t>(extracted.size()), ours.end(), [](auto b) { return b == 0; }));
    }
}

}  // namespace
