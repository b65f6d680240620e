/*
 * Checks integer helpers that give fixed results where plain C++ arithmetic could overflow or be
 * undefined: wrapping, masked shifts, checked division and saturation.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>

#include "util/int.hpp"

using namespace util;

TEST(Int, WrapsAtBothEnds) {
    EXPECT_EQ(wadd<std::int32_t>(INT32_MAX, 1), INT32_MIN);
    EXPECT_EQ(wsub<std::int32_t>(INT32_MIN, 1), INT32_MAX);
    EXPECT_EQ(wadd<std::int16_t>(32767, 1), -32768);
    EXPECT_EQ(wsub<std::int16_t>(-32768, 1), 32767);
    EXPECT_EQ(wmul<std::int32_t>(0x10000, 0x10000), 0);
    EXPECT_EQ(wmul<std::int32_t>(INT32_MIN, -1), INT32_MIN);
    // With a 32-bit int, plain uint16 operands promote to it and this product overflows. Computed
    // unsigned it is 0xFFFE0001, whose low 16 bits are 1.
    EXPECT_EQ(wmul<std::uint16_t>(0xFFFF, 0xFFFF), 1);
    // The lowest value has no positive twin, so negating it or taking its absolute value wraps
    // back to itself.
    EXPECT_EQ(wneg<std::int32_t>(INT32_MIN), INT32_MIN);
    EXPECT_EQ(wabs<std::int16_t>(-32768), -32768);
    EXPECT_EQ(trunc<std::int16_t>(std::int32_t{0x12345678}), 0x5678);
    EXPECT_EQ(trunc<std::int8_t>(std::int32_t{0xFF}), -1);
}

// Counts are taken modulo 32 for this width, so 33 shifts by 1.
TEST(Int, ShiftsAreArithmeticAndMaskTheirCount) {
    struct Row { std::int32_t v; std::uint32_t n; std::int32_t left, right; };
    const Row rows[] = {
        {-1, 1, -2, -1},
        {-256, 4, -4096, -16},
        {-7, 1, -14, -4},            // rounds toward minus infinity, unlike division
        {1, 31, INT32_MIN, 0},
        {1, 32, 1, 1},               // a count from data of 32 wraps to 0
        {0x40000000, 33, INT32_MIN, 0x20000000},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(shl(r.v, r.n), r.left) << r.v << " << " << r.n;
        EXPECT_EQ(shr(r.v, r.n), r.right) << r.v << " >> " << r.n;
    }
    // Unsigned values fill with zeros from the left, signed ones with the sign bit.
    EXPECT_EQ(shr<std::uint32_t>(0x80000000u, 31), 1u);
    EXPECT_EQ(shr<std::int16_t>(-32768, 15), -1);
}

TEST(Int, DivisionTrapsOnZeroAndOverflow) {
    // Rounds toward zero, and the remainder keeps the dividend's sign: -3 * 2 - 1 = -7. shr(-7, 1)
    // gives -4 instead.
    EXPECT_EQ(div<std::int32_t>(-7, 2), -3);
    EXPECT_EQ(rem<std::int32_t>(-7, 2), -1);
    EXPECT_THROW(div<std::int32_t>(1, 0), Panic);
    // The quotient 2^31 does not fit. rem panics on the same pair, although the mathematical
    // remainder is 0.
    EXPECT_THROW(div<std::int32_t>(INT32_MIN, -1), Panic);
    EXPECT_THROW(rem<std::int32_t>(INT32_MIN, -1), Panic);
    EXPECT_THROW(div<std::uint32_t>(5, 0), Panic);
    EXPECT_EQ(div<std::int16_t>(-32768, 1), -32768);
}

TEST(Int, Saturates) {
    // 33000 stops at 32767 instead of wrapping to -32536.
    EXPECT_EQ(sat_add<std::int16_t>(32000, 1000), 32767);
    EXPECT_EQ(sat_sub<std::int16_t>(-32000, 1000), -32768);
    EXPECT_EQ(sat_add<std::uint8_t>(250, 10), 255);
}
