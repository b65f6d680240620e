// The track picture cache: files read once a run whatever their state, pictures kept opaque in
// memory and on disk, and a folder that cannot be written.
#include <gtest/gtest.h>

#include <fstream>

#include "client/data/data_dir.hpp"
#include "client/common/track_picture/store.hpp"
#include "support/support.hpp"
#include "util/file.hpp"
#include "track_fixture.hpp"

namespace {

namespace tp = client::track_picture;
namespace store = client::track_picture::store;

// Begins with a zero digit, so the file name test below also shows that the hexadecimal name is
// padded to 16 digits.
constexpr map::MapHash HASH = 0x0123456789abcdefULL;
constexpr map::TrackId ID = 0x80001234u;

// One run of the game as the store sees it: a data folder of its own, a catalogue that leads from
// ID to HASH, and an empty memory of pictures. A second TrackPictures over the same folder plays
// the next run.
struct Cache {
    support::TempDir dir;
    client::maps::TrackCatalogue catalogue;
    engine::Assets<engine::Image> images;
    tp::TrackPictures pictures;
    Cache() {
        // The override is global, so two of these must not be alive at once, and the destructor
        // takes it back before the member dir is destroyed.
        client::set_data_dir_override(dir.path());
        auto m = std::make_shared<const map::Map>(test::track_map("pictured"));
        catalogue.append({dir.path() / "pictured.zkrmap", m, HASH, ID});
    }
    ~Cache() { client::set_data_dir_override(std::nullopt); }
    void write(std::span<const std::uint8_t> bytes) {
        std::filesystem::create_directories(store::cache_path(HASH).parent_path());
        // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
        // before the next look(). An existing file is cut to the new length.
        std::ofstream(store::cache_path(HASH), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::optional<tp::TrackPicture> look() { return store::cached_picture(pictures, ID, images, catalogue); }
    const engine::Image& image(const tp::TrackPicture& p) { return *images.get(p.image); }
};

std::vector<std::uint8_t> pixels(std::uint32_t w, std::uint32_t h, std::uint8_t alpha = 255) {
    std::vector<std::uint8_t> out(std::size_t{w} * h * 4);
    // Colour bytes are i * 7 modulo 256, byte 37 for instance 259 - 256 = 3, so shifted or swapped
    // pixels are noticed. Each fourth byte is alpha.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i % 4 == 3 ? alpha : static_cast<std::uint8_t>(i * 7);
    return out;
}

TEST(TrackPictureStore, CacheFilesAreReadOnceWhateverTheirState) {
    // A 20-byte header and 3 * 2 * 4 = 24 bytes of pixels, 44 in all; the broken files below are
    // derived from it.
    const auto good = store::cache_file_bytes(HASH, 3, 2, false, pixels(3, 2));
    auto longer = good;
    longer.push_back(0);
    const std::vector<std::uint8_t> shorter(good.begin(), good.end() - 1);
    auto staged2 = good;
    // Byte 16 is the staged flag, and 2 still reads as true.
    staged2[16] = 2;
    auto other_name = good;
    other_name[0] ^= 0xFF;  // the hash field is not the file's name
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool found;
        bool staged;
    };
    // 19 bytes is one short of the header. For the huge sides, width * height * 4 is about 2^66
    // and does not fit in 64 bits, so a wrapped product must not pass for the file's length.
    const std::vector<Case> cases = {
        {"19 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 19), false, false},
        {"one byte more", longer, false, false},
        {"one byte less", shorter, false, false},
        {"staged 2", staged2, true, true},
        {"hash field differs", other_name, true, false},
        {"huge sides", store::cache_file_bytes(HASH, 0xFFFFFFFFu, 0xFFFFFFFFu, false, {}), false, false},
        // Sizes that agree with the length but that no texture can have.
        {"no width", store::cache_file_bytes(HASH, 0, 7, false, {}), false, false},
        {"no height", store::cache_file_bytes(HASH, 7, 0, false, {}), false, false},
        {"a side too long", store::cache_file_bytes(HASH, store::MAX_SIDE + 1, 1, false, pixels(store::MAX_SIDE + 1, 1)), false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new folder and an empty memory for each case, or the first answer would be remembered
        // for the others.
        Cache c;
        c.write(k.bytes);
        const auto first = c.look();
        ASSERT_EQ(first.has_value(), k.found);
        if (first) {
            EXPECT_EQ(first->staged, k.staged);
            EXPECT_EQ(first->size, (std::array<float, 2>{3, 2}));
            EXPECT_EQ(first->rect, (tp::Rect{0, 0, 3, 2}));
            EXPECT_EQ(c.image(*first).pixels, pixels(3, 2));
        }
        // Read once a run: a good file written now is not noticed, a removed one not missed.
        c.write(good);
        if (k.found) std::filesystem::remove(store::cache_path(HASH));
        // The answer is the first one in both directions: still absent with a good file on disk,
        // still present with the file gone.
        EXPECT_EQ(c.look().has_value(), k.found);
        // An absence takes an entry too, which is what stops the second read.
        EXPECT_EQ(c.pictures.pictures.size(), 1u);
    }
    // Exactly MAX_SIDE is still accepted, for either side; the table holds the first length that
    // is refused.
    EXPECT_TRUE(store::parse_cache_file(store::cache_file_bytes(HASH, 1, store::MAX_SIDE, false, pixels(1, store::MAX_SIDE))));
    EXPECT_TRUE(store::parse_cache_file(store::cache_file_bytes(HASH, store::MAX_SIDE, 1, false, pixels(store::MAX_SIDE, 1))));
}

TEST(TrackPictureStore, UnknownTracksAndCapturesWithoutPixelsLeaveNoTrace) {
    Cache c;
    // An id that is not in the catalogue has no hash to look under, so not even an absence is
    // recorded.
    EXPECT_FALSE(store::cached_picture(c.pictures, 0x80009999u, c.images, c.catalogue));
    EXPECT_TRUE(c.pictures.pictures.empty());
    store::keep_picture(HASH, true, engine::ScreenshotCaptured{338, 142, std::nullopt}, c.pictures, c.images);
    EXPECT_TRUE(c.pictures.pictures.empty());
    EXPECT_FALSE(std::filesystem::exists(store::cache_path(HASH)));
}

TEST(TrackPictureStore, KeptPicturesAreOpaqueReplaceAnAbsenceAndAreReadBackNextRun) {
    Cache c;
    EXPECT_FALSE(c.look());  // recorded absent
    // Captured with alpha 7, which has to become 255 both in memory and in the file; the colours
    // stay as they are.
    store::keep_picture(HASH, true, engine::ScreenshotCaptured{338, 142, pixels(338, 142, 7)}, c.pictures, c.images);
    // 20 + 338 * 142 * 4 = 192004.
    EXPECT_EQ(std::filesystem::file_size(store::cache_path(HASH)), 192004u);
    EXPECT_EQ(store::cache_path(HASH).filename(), "0123456789abcdef.rgba");
    const auto kept = c.look();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->staged);
    EXPECT_EQ(c.image(*kept).pixels, pixels(338, 142, 255));

    // With an empty memory the picture can only come from the file written above.
    tp::TrackPictures next_run;
    const auto read = store::cached_picture(next_run, ID, c.images, c.catalogue);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->staged);
    EXPECT_EQ(c.image(*read).pixels, pixels(338, 142, 255));
    const auto file = store::parse_cache_file(util::read_file(store::cache_path(HASH)).value()).value();
    EXPECT_EQ(file.hash, HASH);

    // A race-scene capture replaces the staged picture, file and all.
    store::keep_picture(HASH, false, engine::ScreenshotCaptured{2, 1, pixels(2, 1)}, c.pictures, c.images);
    EXPECT_FALSE(c.look()->staged);
    // 20 + 2 * 1 * 4 = 28: the file was replaced whole, with no tail of the longer one left, which
    // would make its length wrong.
    EXPECT_EQ(std::filesystem::file_size(store::cache_path(HASH)), 28u);
}

TEST(TrackPictureStore, AFolderThatCannotBeWrittenStillShowsThePicture) {
    Cache c;
    // The data folder is a file: no cache folder can be made under it.
    const auto blocked = c.dir.path() / "blocked";
    std::ofstream(blocked) << "x";
    client::set_data_dir_override(blocked);
    store::keep_picture(HASH, true, engine::ScreenshotCaptured{2, 2, pixels(2, 2, 0)}, c.pictures, c.images);
    // The override still points at the blocked path, so this picture comes from memory, and it was
    // made opaque without a file.
    const auto shown = c.look();
    ASSERT_TRUE(shown);
    EXPECT_EQ(c.image(*shown).pixels, pixels(2, 2, 255));
}

}  // namespace
