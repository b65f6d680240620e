// A patch of the disc image read as a disc: through xdelta3's patch of the synthetic disc, the
// patched image's file system and files; and the stock-table search.
#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "loader/disc_image.hpp"
#include "map/import.hpp"
#include "map/stock_table.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

using map::audio::find_stock_table;
using map::audio::STOCK_REVERB;
using map::audio::TablePlace;

std::vector<std::uint8_t> bytes_of(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(StockTable, WidthsAndPlaces) {
    const auto at_width = [](std::uint8_t width, std::size_t offset, std::size_t total) {
        std::vector<std::uint8_t> b(total, 0xEE);
        for (std::size_t i = 0; i < STOCK_REVERB.size(); ++i)
            for (std::uint8_t k = 0; k < width; ++k) b[offset + i * width + k] = k == 0 ? STOCK_REVERB[i] : 0;
        return b;
    };
    EXPECT_EQ(find_stock_table(at_width(1, 7, 100), STOCK_REVERB), (TablePlace{7, 1}));
    EXPECT_EQ(find_stock_table(at_width(2, 3, 100), STOCK_REVERB), (TablePlace{3, 2}));
    EXPECT_EQ(find_stock_table(at_width(4, 0, 120), STOCK_REVERB), (TablePlace{0, 4}));
    EXPECT_EQ(find_stock_table(std::vector<std::uint8_t>(500, 1), STOCK_REVERB), std::nullopt);
    EXPECT_EQ(find_stock_table(std::vector<std::uint8_t>(29, 2), STOCK_REVERB), std::nullopt);
    // Narrower first: a 16-bit copy later in the buffer loses to a byte copy.
    auto both = at_width(2, 0, 200);
    for (std::size_t i = 0; i < 30; ++i) both[100 + i] = STOCK_REVERB[i];
    EXPECT_EQ(find_stock_table(both, STOCK_REVERB), (TablePlace{100, 1}));
}

TEST(PatchedIso, ReadsThePatchedDiscsFiles) {
    support::TempDir dir;
    test_disc::Content plain = test_disc::default_content();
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
    image.pos = std::uint64_t{entry->sector} * 2048;
    ASSERT_TRUE(image.read_exact(text));
    EXPECT_EQ(std::count(text.begin(), text.end(), 'b'), 5000);

    // A patch that is no patch, and an image without a file system.
    EXPECT_EQ(map::import::open_patched_iso(a.bin, {1, 2, 3, 4, 5}).error(), "not a VCDIFF patch (xdelta3's)");
    std::vector<std::uint8_t> blank(40 * 2352, 0);
    const auto blank_path = dir.path() / "blank.bin";
    std::ofstream(blank_path, std::ios::binary).write(reinterpret_cast<const char*>(blank.data()), static_cast<std::streamsize>(blank.size()));
    test_disc::run("xdelta3 -e -S none -f -s " + test_disc::quote(blank_path) + " " + test_disc::quote(blank_path) + " " +
                   test_disc::quote(patch));
    const auto none = map::import::open_patched_iso(blank_path, bytes_of(patch));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().rfind("not an ISO 9660 image: ", 0), 0u) << none.error();
}

}  // namespace
