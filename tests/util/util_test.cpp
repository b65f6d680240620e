/*
 * Checks the util helpers against fixed inputs: hashing, bounded byte reads, errors returned as
 * values, panics, UTF-8 and decimal text. Bad input is expected back as a value, an error or an
 * ill-formed mark, while a panic is expected as a thrown Panic. Where there are many inputs, a
 * table holds them and one loop prints the failing text. The tests share no data, but an installed
 * panic hook outlives the test that sets it, so that test puts the old one back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "util/bytes.hpp"
#include "util/decimal.hpp"
#include "util/fnv1a.hpp"
#include "util/panic.hpp"
#include "util/result.hpp"
#include "util/thread.hpp"
#include "util/unicode.hpp"

using namespace util;

TEST(Fnv1a, KnownValues) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(ByteReader, ReadsLittleEndianAndStopsAtTheEnd) {
    const std::uint8_t data[] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF};
    ByteReader r(data);
    EXPECT_EQ(*r.u32(), 0x04030201u);
    // The u32 took bytes 0 to 3, so this read starts at byte 4, and FF FF read as signed is -1.
    EXPECT_EQ(*r.i16(), -1);
    EXPECT_FALSE(r.u8().has_value());
    // The failed u8 must leave the position alone: 4 + 2 = 6, the end of the data.
    EXPECT_EQ(r.pos(), 6u);
    // Sizes near 2^64 must not wrap into a small, in-bounds range.
    EXPECT_FALSE(read_le<std::uint32_t>(data, UINT64_MAX - 1).has_value());
    ByteReader r2(data, 4);
    // The reader starts at byte 4 of 6. An end computed as 4 + UINT64_MAX would wrap to 3, which
    // looks in bounds, so the length has to be compared with the two bytes left.
    EXPECT_FALSE(r2.bytes(UINT64_MAX).has_value());
    EXPECT_FALSE(r2.skip(3).has_value());
    // This succeeds only if the refused skip(3) before it did not move the reader.
    EXPECT_TRUE(r2.skip(2).has_value());
    // The product is 2^66, which is 0 modulo 2^64, so the overflow has to be noticed and not just
    // the result looked at.
    EXPECT_FALSE(mul_size(1ull << 33, 1ull << 33, "table").has_value());
    EXPECT_EQ(*mul_size(1ull << 20, 1ull << 20, "table"), 1ull << 40);
}

static Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail("not a digit: {}", c);
    return c - '0';
}
// TRY gives the value, or returns the error from sum2 at once. C++ does not fix which operand of +
// runs first, so with two bad digits either error could come out; the test passes one bad digit to
// keep the text certain.
static Result<int> sum2(char a, char b) { return TRY(parse_digit(a)) + TRY(parse_digit(b)); }

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(*sum2('3', '4'), 7);
    EXPECT_EQ(sum2('x', '4').error(), "not a digit: x");
}

TEST(Panic, DescriptionNamesTheSourceAndMessage) {
    try {
        panic("boom");
    } catch (const Panic& p) {
        EXPECT_NE(p.info().description().find("panicked at "), std::string::npos);
        // The location is that of the panic call, so this text has to follow the file's name if it
        // is renamed.
        EXPECT_NE(p.info().description().find("util_test.cpp:"), std::string::npos);
        EXPECT_TRUE(p.info().description().ends_with(":\nboom"));
        // Leaving here keeps FAIL below for the case where panic did not throw a Panic.
        return;
    }
    FAIL() << "no panic";
}

TEST(Panic, HookRunsBeforeUnwindingAndWorkerPanicsReachTheJoiner) {
    std::vector<std::string> seen;
    // The hook below captures seen by reference, so the old hook must be back before seen goes out
    // of scope. EXPECT_THROW lets the test go on after a failure, and the restore comes before the
    // ASSERT that could leave early.
    PanicHook previous = take_hook();
    set_hook([&](const PanicInfo& info) { seen.push_back(info.message); });
    Thread worker("worker-1", [] {
        EXPECT_EQ(thread_name(), "worker-1");
        panic("in worker");
    });
    EXPECT_THROW(worker.join(), Panic);
    set_hook(previous);
    // Exactly one entry: passing the panic on from join must not run the hook a second time. The
    // worker has ended by now, so seen is read without a lock.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "in worker");
}

TEST(Unicode, ValidatesUtf8) {
    struct Row { std::string text; bool ok; };
    const Row rows[] = {
        {"plain", true}, {"\xC3\xA9", true}, {"\xF0\x9F\x8F\x8E", true},
        {"\xC3", false}, {"\xC0\xAF", false} /* overlong */, {"\xED\xA0\x80", false} /* surrogate */,
        {"\xF4\x90\x80\x80", false} /* past U+10FFFF */, {"\x80", false},
    };
    for (const auto& r : rows) EXPECT_EQ(valid_utf8(r.text), r.ok) << r.text;
    // One-, two- and four-byte sequences go through code points and back unchanged.
    EXPECT_EQ(encode_utf8(*decode_utf8("a\xC3\xA9\xF0\x9F\x8F\x8E")), "a\xC3\xA9\xF0\x9F\x8F\x8E");
}

TEST(Unicode, LossyReadingReplacesEachMaximalIllFormedPart) {
    auto lossy = [](std::string_view s) {
        return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    const std::string fffd = "\xEF\xBF\xBD";
    struct Row { std::string in, out; };
    // A part is the longest run that could still begin a valid sequence. E1 80 could, so it
    // becomes one mark and the z after it is kept; ED cannot be followed by A0, so ED, A0 and 80
    // count one by one. The literal "a\xFF" "b" is split because b is a hex digit and would join
    // the escape.
    const Row rows[] = {
        {"abc", "abc"},
        {"a\xC3\xA9\xF0\x9F\x8F\x8E", "a\xC3\xA9\xF0\x9F\x8F\x8E"},
        {"a\xFF" "b", "a" + fffd + "b"},
        {"\xF0\x9F\x8F", fffd},               // a truncated sequence is one replacement
        {"\xE1\x80z", fffd + "z"},
        {"\xC0\xAF", fffd + fffd},              // overlong: each byte on its own
        {"\xED\xA0\x80", fffd + fffd + fffd},  // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    };
    for (const auto& r : rows) EXPECT_EQ(lossy(r.in), r.out) << r.in;
}

TEST(Unicode, Properties) {
    EXPECT_TRUE(is_white_space(U'\u00A0'));
    EXPECT_TRUE(is_white_space(U'\u3000'));
    EXPECT_FALSE(is_white_space(U'\u200B'));  // zero width space is not White_Space
    EXPECT_TRUE(is_alphanumeric(U'\u0416'));  // Cyrillic letter
    EXPECT_TRUE(is_alphanumeric(U'\u0663'));  // Arabic-Indic digit three
    EXPECT_TRUE(is_numeric(U'\u00BD'));       // vulgar fraction one half is No
    EXPECT_FALSE(is_alphanumeric(U'_'));
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
    // One code point can become two here, so this overload returns a string and not a single
    // character.
    EXPECT_EQ(to_lower(U'\u0130'), U"i\u0307");  // full mapping of dotted capital I
}

TEST(Decimal, ReadsTheWholeTextAsTheNearestValue) {
    struct Case {
        const char* text;
        std::optional<double> as_double;
        std::optional<float> as_float;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const float inf_f = std::numeric_limits<float>::infinity();
    // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one,
    // 16777216. Some exponents do not fit a 64-bit integer, yet must still give an infinity or a
    // zero and not a refusal.
    const Case cases[] = {
        {"0", 0.0, 0.0f},
        {"-2.5e2", -250.0, -250.0f},
        {"+7", 7.0, 7.0f},
        {"1.", 1.0, 1.0f},
        {".5", 0.5, 0.5f},
        {"0.1", 0.1, 0.1f},  // each type's own nearest value, not the other's rounded again
        {"16777217", 16777217.0, 16777216.0f},
        // Out of the type's range: an infinity above it, a zero below, of the number's sign; the
        // least values that are not zero stay.
        {"1e39", 1e39, inf_f},
        {"-1e400", -inf, -inf_f},
        {"1e99999999999999999999", inf, inf_f},
        {"123456789e-99999999999", 0.0, 0.0f},
        {"0.0000001e-400", 0.0, 0.0f},
        {"4e-324", 4.9406564584124654e-324, 0.0f},
        {"1e-45", 1e-45, 1.40129846e-45f},
        // Not a number as a whole.
        {"", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {".", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {"--1", std::nullopt, std::nullopt},
        {"1e", std::nullopt, std::nullopt},
        {"1e+", std::nullopt, std::nullopt},
        {"1.2.3", std::nullopt, std::nullopt},
        {"1 ", std::nullopt, std::nullopt},
        {"inf", std::nullopt, std::nullopt},
        {"-nan", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_decimal<double>(c.text), c.as_double) << c.text;
        EXPECT_EQ(read_decimal<float>(c.text), c.as_float) << c.text;
    }
    // Zeros keep their sign.
    EXPECT_TRUE(std::signbit(*read_decimal<double>("-0")));
    // The table cannot show this, since -0.0 == 0.0 holds; only the sign bit tells them apart,
    // also when the zero comes from underflow.
    EXPECT_TRUE(std::signbit(*read_decimal<float>("-1e-999")));
    EXPECT_FALSE(std::signbit(*read_decimal<float>("1e-999")));
}
