/*
 * Pins the compact column encoding to hand-written bytes, then checks what its readers accept
 * beyond the writer's own form and what they refuse. `write` and `read` turn one variant of column
 * types into the matching typed call, so a single table can cover bytes, bits, integers, lengths
 * and strings. The readers are given the value count by the caller, because the columns do not
 * store it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "util/compact.hpp"

namespace {

using namespace util::compact;
using Bytes = std::vector<std::uint8_t>;

// One column's values of any kind the encoding knows.
using Values = std::variant<std::vector<std::uint8_t>, std::vector<std::int8_t>, std::vector<bool>, std::vector<std::uint16_t>,
                            std::vector<std::int16_t>, std::vector<std::uint32_t>, std::vector<std::int32_t>,
                            std::vector<std::uint64_t>, std::vector<std::string>>;
// Matters for 64-bit columns alone, which can be written as plain integers or as lengths; `write`
// and `read` ignore it for the other types.
enum class Kind { Plain, Lengths };

Bytes write(const Values& values, Kind kind) {
    Bytes out;
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
                write_byte_column(v, out);
            } else if constexpr (std::is_same_v<V, std::vector<std::int8_t>>) {
                // Signed bytes go in as their two's complement bit patterns, -1 as 0xFF.
                Bytes raw(v.begin(), v.end());
                write_byte_column(raw, out, true);
            } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
                // vector<bool> does not hold one addressable byte per value, so it is spread out
                // to bytes first.
                Bytes raw(v.begin(), v.end());
                write_bit_column(raw, out);
            } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
                write_string_column(v, out);
            } else if constexpr (std::is_same_v<V, std::vector<std::uint64_t>>) {
                if (kind == Kind::Lengths) write_length_column(v, out);
                else write_int_column<std::uint64_t>(v, out);
            } else {
                write_int_column<typename V::value_type>(v, out);
            }
        },
        values);
    return out;
}

// Reads the column back; the reader must use up exactly the written bytes.
Values read(const Values& like, Kind kind, const Bytes& bytes) {
    Cursor in(bytes);
    // The checks inside are EXPECT and not ASSERT, because ASSERT returns without a value and so
    // does not compile in a function that has to return one. `like` supplies just the column type
    // and the count.
    Values result = std::visit(
        [&](const auto& v) -> Values {
            using V = std::decay_t<decltype(v)>;
            const std::uint64_t n = v.size();
            Bytes raw;
            if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
                EXPECT_TRUE(read_byte_column(in, n, raw));
                return raw;
            } else if constexpr (std::is_same_v<V, std::vector<std::int8_t>>) {
                EXPECT_TRUE(read_byte_column(in, n, raw));
                return std::vector<std::int8_t>(raw.begin(), raw.end());
            } else if constexpr (std::is_same_v<V, std::vector<bool>>) {
                EXPECT_TRUE(read_bit_column(in, n, raw));
                return std::vector<bool>(raw.begin(), raw.end());
            } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
                std::vector<std::string> texts;
                EXPECT_TRUE(read_string_column(in, n, texts));
                return texts;
            } else {
                V out;
                if constexpr (std::is_same_v<V, std::vector<std::uint64_t>>) {
                    // The length reader also hands back the sum of the lengths, which this helper
                    // does not compare.
                    std::uint64_t total = 0;
                    if (kind == Kind::Lengths) {
                        EXPECT_TRUE(read_length_column(in, n, out, total));
                        return out;
                    }
                }
                EXPECT_TRUE(read_int_column(in, n, out));
                return out;
            }
        },
        like);
    EXPECT_TRUE(in.at_end());
    return result;
}

// Both ends are included. The counter is an int, so `to` = 255 ends the loop, where a byte counter
// would wrap to 0 and go on.
std::vector<std::uint8_t> range8(int from, int to) {
    std::vector<std::uint8_t> v;
    for (int i = from; i <= to; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
}

// Byte columns of one or two values carry no header here: 1, 2 is stored as 01 02. The longer ones
// start with a byte that names the packing. 0A packs eight values to a byte, low bit first, so 1,
// 0, 1, 1 gives 0D; 02 packs two, the first in the low nibble, so 0, 1 gives 10.
TEST(Compact, WorkedExamples) {
    struct Case {
        const char* name;
        Values values;
        // With Lengths, a byte column holds the small lengths, and FF in it marks a length of 255
        // or more that follows in a 64-bit column. So 254 is just FE, while 255 is FF 06 FF. 3,
        // 300, 1000 gives 00 03 FF FF, then 04 and the two large values in two bytes each. Strings
        // are their lengths followed by the joined text.
        Kind kind;
        // Wider integers have a header of their own, and values narrowed to one byte continue as a
        // byte column with its usual header. As u32, 1 to 7 is 04 for one-byte values, then 02 and
        // the nibbles. As u16, 1000 to 1005 is 01, the minimum E8 03, then 04 4E CF for the
        // differences. A single u16 has no header.
        Bytes bytes;
    };
    // Small digits share a byte in base 6 or base 3, the first digit lowest. 200 to 205 stores the
    // minimum C8, then the differences 0 to 5 as 0 + 1 * 6 + 2 * 36 = 78 (4E) and 3 + 4 * 6 + 5 *
    // 36 = 207 (CF). In base 3 five digits fit: 0, 1, 2, 0, 1 is 3 + 18 + 81 = 102 (66). The five
    // values 200 to 204 stay raw, where six take the minimum.
    const std::vector<Case> cases = {
        {"u8 bits", std::vector<std::uint8_t>{1, 0, 1, 1}, Kind::Plain, {0x0A, 0x0D}},
        {"u8 2-bit", std::vector<std::uint8_t>{3, 3, 3}, Kind::Plain, {0x06, 0x3F}},
        {"u8 raw", std::vector<std::uint8_t>{16, 17, 18}, Kind::Plain, {0x00, 0x10, 0x11, 0x12}},
        {"u8 with minimum", range8(200, 205), Kind::Plain, {0x03, 0xC8, 0x4E, 0xCF}},
        {"u8 five without minimum", range8(200, 204), Kind::Plain, {0x00, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC}},
        {"u8 two", std::vector<std::uint8_t>{1, 2}, Kind::Plain, {0x01, 0x02}},
        {"u8 0 to 9", range8(0, 9), Kind::Plain, {0x02, 0x10, 0x32, 0x54, 0x76, 0x98}},
        {"u8 base-3 minimum", std::vector<std::uint8_t>{200, 201, 202, 200, 201, 202, 200}, Kind::Plain, {0x07, 0xC8, 0x66, 0x02}},
        {"i8", std::vector<std::int8_t>{-1, 0, 1}, Kind::Plain, {0x00, 0xFF, 0x00, 0x01}},
        {"u16 one", std::vector<std::uint16_t>{1000}, Kind::Plain, {0xE8, 0x03}},
        {"u16 two", std::vector<std::uint16_t>{5, 300}, Kind::Plain, {0x00, 0x05, 0x00, 0x2C, 0x01}},
        {"u16 minimum", std::vector<std::uint16_t>{1000, 1001, 1002, 1003, 1004, 1005}, Kind::Plain, {0x01, 0xE8, 0x03, 0x04, 0x4E, 0xCF}},
        {"i16 minimum", std::vector<std::int16_t>{-3, -2, -1, 0, 1, 2}, Kind::Plain, {0x01, 0xFD, 0xFF, 0x04, 0x4E, 0xCF}},
        {"u32 one small", std::vector<std::uint32_t>{7}, Kind::Plain, {0x04, 0x07}},
        {"u32 one large", std::vector<std::uint32_t>{70000}, Kind::Plain, {0x00, 0x70, 0x11, 0x01, 0x00}},
        {"u32 1 to 7", std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7}, Kind::Plain, {0x04, 0x02, 0x21, 0x43, 0x65, 0x07}},
        {"u32 minimum", std::vector<std::uint32_t>{70000, 70001, 70002, 70003, 70004, 70005}, Kind::Plain,
         {0x03, 0x70, 0x11, 0x01, 0x00, 0x04, 0x4E, 0xCF}},
        {"i32 negative", std::vector<std::int32_t>{-5}, Kind::Plain, {0x00, 0xFB, 0xFF, 0xFF, 0xFF}},
        {"i32 minimum", std::vector<std::int32_t>{-100, -99, -98, -97, -96, -95}, Kind::Plain,
         {0x03, 0x9C, 0xFF, 0xFF, 0xFF, 0x04, 0x4E, 0xCF}},
        {"u64 one", std::vector<std::uint64_t>{300}, Kind::Plain, {0x04, 0x2C, 0x01}},
        {"u64 two", std::vector<std::uint64_t>{5, 6}, Kind::Plain, {0x06, 0x05, 0x06}},
        {"u64 raw bytes", std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60}, Kind::Plain, {0x06, 0x00, 0x0A, 0x14, 0x1E, 0x28, 0x32, 0x3C}},
        {"u64 full", std::vector<std::uint64_t>{0x0123456789ABCDEF}, Kind::Plain, {0x00, 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}},
        {"bool", std::vector<bool>{true, false, true}, Kind::Plain, {0x05}},
        {"lengths", std::vector<std::uint64_t>{2, 0, 5}, Kind::Lengths, {0x04, 0xB6}},
        {"long length", std::vector<std::uint64_t>{300}, Kind::Lengths, {0xFF, 0x04, 0x2C, 0x01}},
        {"length 255", std::vector<std::uint64_t>{255}, Kind::Lengths, {0xFF, 0x06, 0xFF}},
        {"length 254", std::vector<std::uint64_t>{254}, Kind::Lengths, {0xFE}},
        {"mixed lengths", std::vector<std::uint64_t>{3, 300, 1000}, Kind::Lengths, {0x00, 0x03, 0xFF, 0xFF, 0x04, 0x2C, 0x01, 0xE8, 0x03}},
        {"strings", std::vector<std::string>{"ab", ""}, Kind::Plain, {0x02, 0x00, 0x61, 0x62}},
        {"string", std::vector<std::string>{"abc"}, Kind::Plain, {0x03, 0x61, 0x62, 0x63}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Writer and reader are each held to the listed bytes, so a mistake they share cannot
        // cancel out as it could in a round trip. Variant equality compares the held type as well
        // as the values.
        EXPECT_EQ(write(c.values, c.kind), c.bytes);
        EXPECT_EQ(read(c.values, c.kind, c.bytes), c.values);
    }
}

TEST(Compact, ReadersTakeAnyValidHeader) {
    // The values 1000 to 1005 written plain (4-byte values) read as well as the canonical form.
    Bytes bytes = {0x00};
    // Low byte first, so 1000 becomes E8 03 00 00.
    for (std::uint32_t v = 1000; v <= 1005; ++v) for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    Cursor in(bytes);
    std::vector<std::uint32_t> out;
    ASSERT_TRUE(read_int_column(in, 6, out));
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1000, 1001, 1002, 1003, 1004, 1005}));
    // Out-of-range top digits are taken modulo the base: 0xFF in base 6 gives 3, 0, 1.
    Bytes base6 = {0x04, 0xFF};
    // 255 is 3 + 0 * 6 + 7 * 36, and the 7 is reduced to 1. Three proper base-6 digits reach 215
    // at most.
    Cursor in6(base6);
    Bytes digits;
    ASSERT_TRUE(read_byte_column(in6, 3, digits));
    EXPECT_EQ(digits, (Bytes{3, 0, 1}));
}

// Each case must make its reader return false: unknown packings, input that runs out, counts far
// beyond the input, bad UTF-8 and length sums past the limit.
TEST(Compact, Refusals) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<bool(Cursor&)> read;
    };
    // Targets for the lambdas, shared between cases; what a refused read leaves in them is not
    // checked.
    std::vector<std::uint8_t> b;
    std::vector<std::uint16_t> u16;
    std::vector<std::uint32_t> u32;
    std::vector<std::uint64_t> u64, lengths;
    std::vector<std::string> texts;
    std::uint64_t total = 0;
    // The counts near 2^64 aim at rounding up to whole bytes: (n + 7) / 8 with n = 2^64 - 1 wraps
    // to 6 / 8 = 0, which any input would satisfy. C3 A9 is one valid character, but lengths 1 and
    // 1 cut it in half, so checking the joined text alone would not be enough.
    const std::vector<Case> cases = {
        {"byte packing 11", {0x0B, 0, 0}, [&](Cursor& c) { return read_byte_column(c, 3, b); }},
        {"u16 packing 3", {0x03, 0, 0}, [&](Cursor& c) { return read_int_column(c, 2, u16); }},
        {"u32 packing 5", {0x05, 7}, [&](Cursor& c) { return read_int_column(c, 1, u32); }},
        {"u64 packing 7", {0x07, 7}, [&](Cursor& c) { return read_int_column(c, 1, u64); }},
        {"truncated byte column", {0x00, 1, 2}, [&](Cursor& c) { return read_byte_column(c, 3, b); }},
        {"truncated minimum", {0x03}, [&](Cursor& c) { return read_int_column(c, 1, u32); }},
        {"huge bit-packed count", {0x0A, 0}, [&](Cursor& c) { return read_byte_column(c, std::uint64_t{1} << 40, b); }},
        {"huge wide count", {0x00, 0, 0}, [&](Cursor& c) { return read_int_column(c, UINT64_MAX / 2, u32); }},
        {"bit-packed count near 2^64", {0x0A, 0}, [&](Cursor& c) { return read_byte_column(c, UINT64_MAX, b); }},
        {"bit column count near 2^64", {0}, [&](Cursor& c) { return read_bit_column(c, UINT64_MAX - 3, b); }},
        {"truncated text", {0x02, 0x68}, [&](Cursor& c) { return read_string_column(c, 1, texts); }},
        {"text not UTF-8", {0x01, 0xFF}, [&](Cursor& c) { return read_string_column(c, 1, texts); }},
        {"text starting inside a character", {0x01, 0x01, 0xC3, 0xA9}, [&](Cursor& c) { return read_string_column(c, 2, texts); }},
        {"length total past 2^51 - 2",
         {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00},
         [&](Cursor& c) { return read_length_column(c, 1, lengths, total); }},
        {"length total overflowing 64 bits",
         {0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         [&](Cursor& c) { return read_length_column(c, 2, lengths, total); }},
    };
    for (const auto& c : cases) {
        Cursor in(c.bytes);
        EXPECT_FALSE(c.read(in)) << c.name;
    }
    // The largest total still accepted.
    Bytes edge = {0xFF, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00};
    // FF sends the length to the 64-bit column, where header 00 means eight full bytes. They hold
    // 2^51 - 2, one less than in the refused case above.
    Cursor in(edge);
    ASSERT_TRUE(read_length_column(in, 1, lengths, total));
    EXPECT_EQ(total, MAX_LENGTH_TOTAL);
}

}  // namespace
