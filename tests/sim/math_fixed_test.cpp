/*
 * Pins the integer maths down to exact results, in units where a full turn is 4096 and a length of
 * 1 is also 4096. The sine and arctangent tables are compared with their formulas first; the
 * functions are then checked at their edges, and the square roots also by sweeps against the
 * definition of a floor. Bad arguments must raise a panic. The tests that read a panic's message
 * swap the panic hook for a silent one and put the old one back afterwards.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>

#include "math/fixed.hpp"
#include "math/tables.hpp"
#include "util/panic.hpp"

namespace {

using math::SVec3;

// Tables must be exactly the closed forms; the margins show double precision cannot round them
// differently on another machine.
TEST(MathTables, MatchTheirClosedFormsWithSafeMargins) {
    const double pi = std::acos(-1.0);
    for (int i = 0; i < 1024; ++i) {
        const double s = 4096.0 * std::sin(2 * pi * i / 4096);
        const double c = 4096.0 * std::cos(2 * pi * i / 4096);
        // Entries are floored, not rounded: at 1023 the sine is about 4095.995 and is stored as
        // 4095.
        ASSERT_EQ(math::SIN_TABLE[i][0], static_cast<std::int16_t>(std::floor(s))) << i;
        ASSERT_EQ(math::SIN_TABLE[i][1], static_cast<std::int16_t>(std::floor(c))) << i;
        // At 0 the sine and cosine are exactly 0 and 4096, so their distance to a whole number is
        // 0 and no margin can hold.
        if (i != 0) {
            EXPECT_GE(std::abs(s - std::round(s)), 0.0006) << i;
            EXPECT_GE(std::abs(c - std::round(c)), 0.0006) << i;
        }
    }
    // One entry more than 1024, because a ratio of exactly 1 needs index 1024.
    for (int i = 0; i <= 1024; ++i) {
        const double a = 2048.0 / pi * std::atan((i + 0.375) / 1024) + 0.5;
        ASSERT_EQ(math::ATAN_TABLE[i], static_cast<std::int16_t>(std::floor(a))) << i;
        EXPECT_GE(std::abs(a - std::round(a)), 0.0008) << i;
        if (i > 0) {
            // The slope is at most 2048 / pi / 1024, about 0.64 per index, so neighbours can't
            // differ by more than 1.
            EXPECT_LE(math::ATAN_TABLE[i] - math::ATAN_TABLE[i - 1], 1);
        }
    }
    EXPECT_EQ(math::ATAN_TABLE[1024], 512);
}

TEST(MathSinCos, QuadrantsAndWrap) {
    struct Case { std::int32_t angle; std::int16_t s, c; };
    // Angles wrap at 4096 both ways. Negative values mirror the floored ones: -512 gives -2896,
    // while flooring the sine itself would give -2897.
    const Case cases[] = {
        {0, 0, 4096}, {1024, 4096, 0}, {2048, 0, -4096}, {3072, -4096, 0},
        {512, 2896, 2896}, {4096 + 512, 2896, 2896}, {-512, -2896, 2896}, {1023, 4095, 6},
    };
    for (const auto& k : cases) {
        const auto [s, c] = math::sin_cos(k.angle);
        EXPECT_EQ(s, k.s) << k.angle;
        EXPECT_EQ(c, k.c) << k.angle;
    }
}

TEST(MathRatan2, QuadrantsAxesAndLargeNumerators) {
    struct Case { std::int32_t y, x, want; };
    // Results run from -2048 to 2048, and (0, 0) gives 0 instead of dividing by zero. The large
    // rows matter because 2^21 x 1024 is 2^31, one past the largest 32-bit signed value.
    const Case cases[] = {
        {0, 0, 0}, {0, 5, 0}, {0, -5, 2048}, {5, 0, 1024}, {-5, 0, -1024},
        {7, 7, 512}, {-7, -7, -1536}, {7, -7, 1536}, {-7, 7, -512},
        // A numerator of 2^21 or more divides the shifted denominator instead.
        {3000000, 4000000, 420}, {4000000, 3000000, 1024 - 420}, {-3000000, -4000000, -(2048 - 420)},
        {INT32_MAX, INT32_MAX, 512},
    };
    for (const auto& k : cases) EXPECT_EQ(math::ratan2(k.y, k.x), k.want) << k.y << ", " << k.x;
}

TEST(MathIsqrt, EdgesAndExactFloor) {
    const std::uint32_t cases[][2] = {{0, 0}, {1, 1}, {3, 1}, {15, 3}, {16, 4},
                                      {65535u * 65535u, 65535}, {65535u * 65535u - 1, 65534}, {4294967295u, 65535}};
    for (const auto& k : cases) EXPECT_EQ(math::isqrt(k[0]), k[1]) << k[0];
    // The counter is 64 bits wide so that n * 3 + 7 can pass 2^32 and end the loop instead of
    // wrapping.
    for (std::uint64_t n = 1; n < (1ull << 32); n = n * 3 + 7) {
        const std::uint64_t r = math::isqrt(static_cast<std::uint32_t>(n));
        EXPECT_LE(r * r, n);
        EXPECT_GT((r + 1) * (r + 1), n);
    }
    // The root is guessed from the leading bits and then stepped to the floor: every root's both
    // sides, and every value below 2^20 (the guess's shift into its table from below and above).
    std::uint64_t wrong = 0;
    for (std::uint64_t r = 0; r <= 65535; ++r) {
        // The first, a middle and the last value with root r: for r = 3 these are 9, 12 and 15.
        // For r = 65535 the last is 2^32 - 1, which still fits the argument.
        for (const std::uint64_t n : {r * r, r * r + r, (r + 1) * (r + 1) - 1}) {
            if (math::isqrt(static_cast<std::uint32_t>(n)) != r) ++wrong;
        }
    }
    for (std::uint32_t n = 0; n < (1u << 20); ++n) {
        const std::uint64_t r = math::isqrt(n);
        if (r * r > n || (r + 1) * (r + 1) <= n) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(MathNormalize, TruncatesAndKeepsTheUnsignedSum) {
    // The length is 5, so 3 x 4096 / 5 = 2457.6 and 4 x 4096 / 5 = 3276.8 both lose their
    // fraction.
    EXPECT_EQ(math::normalize(3, 0, 4), (SVec3{2457, 0, 3276}));
    EXPECT_EQ(math::normalize(0, -7, 0), (SVec3{0, -4096, 0}));
    // The squared length passes 2^31: it is read as unsigned, not as a negative i32.
    EXPECT_EQ(math::normalize(40000, 40000, 0), (SVec3{2896, 2896, 0}));
    EXPECT_EQ(math::normalize(65535, 0, 0), (SVec3{4096, 0, 0}));
    // A zero vector has no direction and panics, so callers must rule it out first.
    EXPECT_THROW(math::normalize(0, 0, 0), util::Panic);
}

// The first argument is a squared distance and the depth is 128 less its root: 25 gives 128 - 5 =
// 123. At distance 0 the normal is +z whatever the vector, and from 128 x 128 = 16384 on there is
// no contact.
TEST(MathContactNormal, DepthAndCutOff) {
    const auto touching = math::contact_normal(0, {5, 5, 5});
    ASSERT_TRUE(touching);
    EXPECT_EQ(touching->normal, (SVec3{0, 0, 4096}));
    EXPECT_EQ(touching->depth, 128);
    const auto edge = math::contact_normal(16383, {127, 0, 0});
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->depth, 1);
    EXPECT_EQ(edge->normal, (SVec3{4096, 0, 0}));
    const auto diag = math::contact_normal(25, {-3, 0, 4});
    ASSERT_TRUE(diag);
    EXPECT_EQ(diag->normal, (SVec3{-2457, 0, 3276}));
    EXPECT_EQ(diag->depth, 123);
    EXPECT_FALSE(math::contact_normal(16384, {128, 0, 0}));
}

TEST(MathRemap, ClampsAndInterpolates) {
    EXPECT_EQ(math::remap(5, 0, 10, 100, 200), 150);
    EXPECT_EQ(math::remap(-1, 0, 10, 100, 200), 100);
    EXPECT_EQ(math::remap(10, 0, 10, 100, 200), 200);
    // The output range may fall: 200 - 3 x 100 / 10 = 170.
    EXPECT_EQ(math::remap(3, 0, 10, 200, 100), 170);
}

TEST(MathIsqrt64, ExactFloorOverTheWholeRange) {
    const std::int64_t cases[][2] = {{0, 0}, {1, 1}, {3, 1}, {4, 2}, {(1ll << 32) - 1, 65535}, {1ll << 32, 65536},
                                     {3037000499ll * 3037000499ll, 3037000499ll},
                                     {3037000499ll * 3037000499ll - 1, 3037000498ll}, {INT64_MAX, 3037000499ll}};
    for (const auto& k : cases) EXPECT_EQ(math::isqrt64(k[0]), k[1]) << k[0];
    // Stopping at a third of the maximum keeps each tested n within the signed argument, and the
    // 128-bit root keeps the squares from wrapping.
    for (std::uint64_t n = 1; n < static_cast<std::uint64_t>(INT64_MAX) / 3; n = n * 3 + 11) {
        const auto r = static_cast<unsigned __int128>(math::isqrt64(static_cast<std::int64_t>(n)));
        EXPECT_LE(r * r, n);
        EXPECT_GT((r + 1) * (r + 1), n);
    }
    util::PanicHook previous = util::take_hook();
    util::set_hook([](const util::PanicInfo&) {});
    std::string text;
    try {
        math::isqrt64(-1);
    } catch (const util::Panic& p) {
        text = p.info().message;
    }
    // Restored after the catch, so the silent hook doesn't stay in place for later tests. If
    // nothing was thrown, the text is still empty and the comparison below fails.
    util::set_hook(previous);
    EXPECT_EQ(text, "argument of integer square root cannot be negative");
}

TEST(MathMipsDiv, TruncatesAndTraps) {
    EXPECT_EQ(math::mips_div(7, 2), 3);
    // Rounds toward zero: -3.5 becomes -3, not -4.
    EXPECT_EQ(math::mips_div(-7, 2), -3);
    EXPECT_EQ(math::mips_div(INT32_MIN, 1), INT32_MIN);
    // Returns the panic's message for a division that must trap, or an empty string if it didn't.
    const auto message = [](std::int32_t a, std::int32_t b) {
        util::PanicHook previous = util::take_hook();
        util::set_hook([](const util::PanicInfo&) {});
        std::string text;
        try {
            math::mips_div(a, b);
        } catch (const util::Panic& p) {
            text = p.info().message;
        }
        util::set_hook(previous);
        return text;
    };
    EXPECT_EQ(message(1, 0), "MIPS divide trap: 1 / 0");
    // The quotient would be 2^31, which doesn't fit 32 signed bits, so this traps just as a zero
    // divisor does.
    EXPECT_EQ(message(INT32_MIN, -1), "MIPS divide trap: -2147483648 / -1");
}

}  // namespace
