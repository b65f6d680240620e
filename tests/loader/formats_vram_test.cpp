/*
 * Covers the path from a VRAM file to a coloured texel in three stages: parsing a file into
 * images, copying an image into the 1024x512 picture, and sampling a texel through its texture
 * page and colour table. Files are built in memory, either by the support builders or word by word
 * where the layout has to be broken. Failures are compared by their full message. The upload and
 * sampling tests start each picture from a new VRAM, so leftovers of an earlier case cannot hide
 * an error.
 */
#include <gtest/gtest.h>

#include <variant>

#include "loader/texture.hpp"
#include "loader/vram.hpp"
#include "support/support.hpp"
#include "support/vram_builder.hpp"

using loader::texture::sample_texel;
using loader::texture::Texel;
using loader::texture::TexelKind;
using loader::vram::VramImage;

namespace {

std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> ws) {
    support::ByteWriter w;
    for (auto v : ws) w.u32(v);
    return w.bytes;
}

// Image pixels are kept as little-endian bytes, so expected texels are written in the same form.
std::vector<std::uint8_t> le_texels(std::initializer_list<std::uint16_t> ts) {
    support::ByteWriter w;
    for (auto t : ts) w.u16(t);
    return w.bytes;
}

}  // namespace

TEST(FormatsVram, ParsesBothLayoutsAndRefusesBrokenFiles) {
    const support::VramRect a{.x = 3, .y = 4, .w = 2, .h = 1, .texels = {0x1234, 0xABCD}};
    const support::VramRect b{.x = 1000, .y = 500, .w = 1, .h = 2, .texels = {7, 8}};
    const support::VramRect empty{.x = 9, .y = 9, .w = 0, .h = 0, .texels = {}};
    const VramImage ia{3, 4, 2, 1, le_texels({0x1234, 0xABCD})};
    const VramImage ib{1000, 500, 1, 2, le_texels({7, 8})};

    auto single_negative = support::vram_single_file(a);
    // The width is a signed 16-bit field, so FF FF reads as -1 and must be refused before it is
    // used as a size.
    single_negative[16] = 0xFF;  // w = -1
    single_negative[17] = 0xFF;
    auto short_pixels = support::vram_single_file(a);
    short_pixels.pop_back();
    // Dropping the last four bytes removes the zero size word that ends the list.
    auto unterminated = support::vram_list_file(std::vector{a});
    unterminated.resize(unterminated.size() - 4);
    // The record's texels run to its header's size even when the entry's size word is smaller;
    // here the size word points the chain at a zero inside the record's unread bytes.
    support::ByteWriter small_size;
    small_size.u32(32);
    // The next entry lies at this entry's offset plus 4 plus its size: 4 + 4 + 4 = 12, which is
    // inside the twelve zero bytes that follow. The zero found there ends the list, but the image
    // is still read in full.
    small_size.u32(4);
    small_size.zeros(12);
    for (std::int16_t v : {3, 4, 2, 1}) small_size.i16(v);
    for (std::uint16_t t : {0x1234, 0xABCD}) small_size.u16(t);

    struct Row {
        const char* name;
        std::vector<std::uint8_t> file;
        // Holds the expected images when the file must parse and the error message when it must
        // not.
        std::variant<std::vector<VramImage>, std::string> want;
    };
    // A first word of 32 selects the list layout and another value a single image. The 19 bytes of
    // value 1 are therefore a single file, one byte short of its 20-byte header. An image of 0x0
    // is accepted and has no pixels.
    const std::vector<Row> rows = {
        {"three bytes", {32, 0, 0}, "VRAM file truncated"},
        {"list magic only", words({32}), "VRAM file truncated"},
        {"empty list", words({32, 0}), std::vector<VramImage>{}},
        {"single", support::vram_single_file(a), std::vector{ia}},
        {"single 0x0", support::vram_single_file(empty), std::vector{VramImage{9, 9, 0, 0, {}}}},
        {"list of two", support::vram_list_file(std::vector{a, b}), std::vector{ia, ib}},
        {"entry size below record", small_size.bytes, std::vector{ia}},
        {"list without end", unterminated, "VRAM file truncated"},
        {"list entry header short", words({32, 8, 0}), "VRAM header truncated"},
        {"single header short", std::vector<std::uint8_t>(19, 1), "VRAM header truncated"},
        {"negative width", single_negative, "negative VRAM rect -1x1"},
        {"pixels short", short_pixels, "VRAM pixel data truncated"},
    };
    for (const auto& row : rows) {
        auto got = loader::vram::parse_vram_file(row.file);
        if (auto* want = std::get_if<std::string>(&row.want)) {
            ASSERT_FALSE(got) << row.name;
            EXPECT_EQ(got.error(), *want) << row.name;
        } else {
            ASSERT_TRUE(got) << row.name << ": " << got.error();
            EXPECT_EQ(*got, std::get<std::vector<VramImage>>(row.want)) << row.name;
        }
    }
}

TEST(FormatsVram, OverlappingListEntriesCannotMultiplyTheFile) {
    // Each entry's size word points the chain into the texels of the entry before it, and every
    // record's texels run to the end of the file: honest files never overlap like this.
    constexpr std::uint32_t blocks = 8;
    // The magic word, eight entries of a size word and a 20-byte header, the terminator and 64
    // bytes of padding: 264 bytes.
    constexpr std::uint32_t n = 4 + 24 * blocks + 4 + 64;
    support::ByteWriter w;
    w.u32(32);
    for (std::uint32_t i = 0; i < blocks; ++i) {
        const std::uint32_t a = w.size();
        // Size 20 covers the header alone, so the next entry starts at a + 24, exactly where this
        // one's texels begin.
        w.u32(20);
        w.zeros(12);
        for (std::int16_t v : {0, 0, 1}) w.i16(v);
        // With width 1 the height is the number of texels up to the end of the file. The first
        // entry claims (264 - 28) / 2 = 118, the next 106, and the eight together 608 texels, or
        // 1216 bytes out of 264. Each image fits the file by itself, so only a check on the total
        // can refuse it.
        w.i16(static_cast<std::int16_t>((n - (a + 24)) / 2));
    }
    w.u32(0);
    w.pad_to(n);
    auto got = loader::vram::parse_vram_file(w.bytes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), fmt::format("implausible VRAM file: its images hold more texels than its {} bytes", n));
}

TEST(FormatsVram, UploadCopiesRowsOrRefusesRectanglesOutsideThePicture) {
    struct Row {
        std::int16_t x, y, w, h;
        const char* error;  // nullptr: uploads
    };
    // The right and bottom edges are tested on both sides of the limit: 1023 + 1 and 511 + 1 just
    // fit, while 1 + 1024 and 500 + 13 = 513 do not. An empty image uploads and changes nothing.
    const Row rows[] = {
        {0, 0, 1024, 1, nullptr},
        {1, 7, 1024, 1, "image 1024x1 at (1,7) is outside VRAM"},
        {-1, 0, 1, 1, "image 1x1 at (-1,0) is outside VRAM"},
        {0, -1, 1, 1, "image 1x1 at (0,-1) is outside VRAM"},
        {1023, 511, 1, 1, nullptr},
        {5, 500, 3, 13, "image 3x13 at (5,500) is outside VRAM"},
        {40, 30, 0, 0, nullptr},
        {40, 30, 3, 2, nullptr},
    };
    for (const auto& row : rows) {
        VramImage image{row.x, row.y, row.w, row.h, {}};
        for (std::int32_t i = 0; i < row.w * row.h; ++i) {
            // Texel i becomes 0x8000 plus the low byte of i + 1. The high bit keeps it different
            // from untouched texels even where the low byte wraps to 0 in the 1024-wide row.
            image.pixels.push_back(static_cast<std::uint8_t>(i + 1));
            image.pixels.push_back(0x80);
        }
        auto vram = loader::vram::new_vram();
        // A marker in the first texel, so the picture is not all zero and a stray write of zeros
        // there is noticed.
        vram.texels[0] = 0x5555;
        const auto before = vram;
        auto got = image.upload(vram);
        if (row.error) {
            ASSERT_FALSE(got) << row.error;
            EXPECT_EQ(got.error(), row.error);
            // A refused upload must leave the picture as it was, with no rows copied before the
            // error.
            EXPECT_EQ(vram, before) << row.error;
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        // Counting the differences reports a bad upload as one failure instead of one per texel.
        std::size_t changed = 0;
        for (std::int32_t y = 0; y < loader::vram::HEIGHT; ++y) {
            for (std::int32_t x = 0; x < loader::vram::WIDTH; ++x) {
                const std::int32_t i = x - row.x, j = y - row.y;
                const bool inside = i >= 0 && j >= 0 && i < row.w && j < row.h;
                // For the 3x2 image at (40,30), the texel at (41,31) has i = 1 and j = 1, so it
                // must be 0x8000 | (1 * 3 + 1 + 1) = 0x8005.
                const std::uint16_t want = inside ? static_cast<std::uint16_t>(0x8000 | ((j * row.w + i + 1) & 0xFF))
                                                  : before.at(x, y);
                if (vram.at(x, y) != want) ++changed;
            }
        }
        EXPECT_EQ(changed, 0u) << row.x << "," << row.y << " " << row.w << "x" << row.h;
    }
}

TEST(FormatsVram, SampleTexelThroughPagesAndCluts) {
    auto vram = loader::vram::new_vram();
    struct Put { std::int32_t x, y; std::uint16_t t; };
    auto put = [&](std::initializer_list<Put> puts) {
        // The picture is stored row by row, 1024 texels to a row.
        for (const Put& p : puts) vram.texels[p.y * 1024 + p.x] = p.t;
    };
    // 15-bit texels in row 0 of page 0; one in row 266 (page row 256, v = 10); one at x = 323.
    put({{0, 0, 0x7FFF}, {1, 0, 0x8000}, {2, 0, 0x0000}, {3, 0, 0x0010}, {0, 266, 0x1234}, {323, 0, 0x001F}});
    // 4-bit indices at page x 64: texel 65 of row 1 holds groups 0, A, 0, 0; CLUT at (16, 2).
    put({{65, 1, 0x00A0}, {16, 2, 0x7C00}, {16 + 0xA, 2, 0x03E0}});
    // 8-bit indices at page x 128: texel 130 of row 3 holds 0x11 (even u) and 0x22 (odd u); CLUT at (0, 4).
    put({{130, 3, 0x2211}, {0x11, 4, 0x0001}, {0x22, 4, 0x8421}});
    // 8-bit index 0x1F at page x 960 for a CLUT that starts at x 1008.
    put({{960, 0, 0x001F}});

    const Texel white{255, 255, 255, 255, TexelKind::Opaque};
    struct Row {
        std::uint16_t clut, tpage;
        std::uint8_t u, v;
        std::variant<Texel, std::string> want;
    };
    // The low four bits of tpage give the page's x in steps of 64, bit 4 adds 256 to y, and bits 7
    // and 8 choose 4-bit, 8-bit, 15-bit or the reserved mode. A clut holds x / 16 in its low six
    // bits and the row above them, so (2 << 6) | 1 is (16, 2). With 4-bit indices u = 5 reads
    // texel 64 + 5 / 4 = 65, second group, which is 0xA. Clut 63 starts at 1008, and index 0x1F
    // reaches 1039.
    const Row rows[] = {
        {0, 0x0100, 0, 0, white},
        {0, 0x0100, 1, 0, Texel{0, 0, 0, 255, TexelKind::SemiTransparent}},
        {0, 0x0100, 2, 0, Texel{}},
        {0, 0x0100, 3, 0, Texel{132, 0, 0, 255, TexelKind::Opaque}},
        {0, 0x0110, 0, 10, Texel{165, 140, 33, 255, TexelKind::Opaque}},
        {0, 0x0105, 3, 0, Texel{255, 0, 0, 255, TexelKind::Opaque}},
        {0, 0x010F, 64, 0, "VRAM read at (1024,0) is out of range"},
        {(2 << 6) | 1, 0x0001, 5, 1, Texel{0, 255, 0, 255, TexelKind::Opaque}},
        {(2 << 6) | 1, 0x0001, 4, 1, Texel{0, 0, 255, 255, TexelKind::Opaque}},
        {4 << 6, 0x0082, 4, 3, Texel{8, 0, 0, 255, TexelKind::Opaque}},
        {4 << 6, 0x0082, 5, 3, Texel{8, 8, 8, 255, TexelKind::SemiTransparent}},
        {0, 0x008F, 128, 0, "VRAM read at (1024,0) is out of range"},
        {63, 0x008F, 0, 0, "VRAM read at (1039,0) is out of range"},
        {0x8000, 0x0001, 0, 0, "VRAM read at (0,512) is out of range"},
        {0, 0x0180, 0, 0, "reserved texture colour mode"},
    };
    // Five-bit channels widen to eight by repeating their top bits: 0x10 becomes 128 + 4 = 132 and
    // 31 becomes 255. A texel of 0 is transparent, while 0x8000 is black with bit 15 set and
    // counts as semi-transparent.
    for (const auto& row : rows) {
        auto got = sample_texel(vram, row.clut, row.tpage, row.u, row.v);
        const auto where = fmt::format("clut {:#x} tpage {:#x} u {} v {}", row.clut, row.tpage, row.u, row.v);
        if (auto* want = std::get_if<std::string>(&row.want)) {
            ASSERT_FALSE(got) << where;
            EXPECT_EQ(got.error(), *want) << where;
        } else {
            ASSERT_TRUE(got) << where << ": " << got.error();
            EXPECT_EQ(*got, std::get<Texel>(row.want)) << where;
        }
    }
}
