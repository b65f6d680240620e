/*
 * Checks rotation matrices built through the coprocessor against plain integer arithmetic. Entries
 * are 4.12 fixed point, so 4096 stands for 1.0, and an angle of 1024 is a quarter turn. The
 * expected matrices come from multiply and the three rot helpers, which do not touch a gte::Gte,
 * or from tables written out by hand. Several tests also read the coprocessor registers after the
 * call, because what a routine leaves there is held to be part of its result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "gte/gte.hpp"
#include "math/fixed.hpp"

namespace {

using math::Matrix;
using math::MatrixRows;

// Saturating 4.12 product computed without the coprocessor.
Matrix multiply(const Matrix& a, const Matrix& b) {
    Matrix r;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // One product of two 16-bit entries is at most 2^30 and fits an int, but three of them
            // can pass 2^31, so the sum is 64 bits wide.
            std::int64_t s = 0;
            for (int k = 0; k < 3; ++k) s += a.m[i][k] * b.m[k][j];
            // The clamp comes after the whole sum is shifted, so partial sums may overshoot. A row
            // {32767, 32767, 0} on a column {4096, 4096, 0} gives 65534 after the shift and is
            // stored as 32767.
            r.m[i][j] = static_cast<std::int16_t>(std::clamp<std::int64_t>(s >> 12, -32768, 32767));
        }
    }
    return r;
}

Matrix rot_x(std::int32_t a) {
    const auto [s, c] = math::sin_cos(a);
    // Negating s yields an int, and brace initialisation refuses to narrow it, hence the cast.
    return {{{{4096, 0, 0}, {0, c, static_cast<std::int16_t>(-s)}, {0, s, c}}}};
}
Matrix rot_y(std::int32_t a) {
    const auto [s, c] = math::sin_cos(a);
    return {{{{c, 0, s}, {0, 4096, 0}, {static_cast<std::int16_t>(-s), 0, c}}}};
}
Matrix rot_z(std::int32_t a) {
    const auto [s, c] = math::sin_cos(a);
    return {{{{c, static_cast<std::int16_t>(-s), 0}, {s, c, 0}, {0, 0, 4096}}}};
}

TEST(MathMatrixFromAngles, ZeroAnglesRunNoCommand) {
    gte::Gte g;
    // The two odd values are markers: a command that ran would disturb FLAG or IR1, so finding
    // them unchanged below shows that none did.
    g.c[gte::FLAG] = 0x1234;
    g.d[gte::IR1] = 77;
    const Matrix m = math::matrix_from_angles(g, {0, 0, 0});
    EXPECT_EQ(m, math::IDENTITY);
    EXPECT_EQ(math::unpack({g.c[0], g.c[1], g.c[2], g.c[3], g.c[4]}), math::IDENTITY);
    EXPECT_EQ(g.c[4], 4096u);
    EXPECT_EQ(g.c[gte::FLAG], 0x1234u);
    EXPECT_EQ(g.d[gte::IR1], 77u);
}

TEST(MathMatrixFromAngles, ComposesYThenXThenZ) {
    const math::SVec3 cases[] = {{0, 1024, 0}, {1024, 0, 0}, {0, 0, -1024}, {512, 512, 512}, {100, -300, 2000}};
    for (const auto& a : cases) {
        gte::Gte g;
        const Matrix m = math::matrix_from_angles(g, a);
        Matrix want = rot_y(a.y);
        // The order of the factors matters, and so does the grouping: each product drops its low
        // 12 bits, so (Y * X) * Z can differ from Y * (X * Z) in the last place.
        if (a.x) want = multiply(want, rot_x(a.x));
        if (a.z) want = multiply(want, rot_z(a.z));
        EXPECT_EQ(m, want) << a.x << " " << a.y << " " << a.z;
        EXPECT_EQ(math::unpack({g.c[0], g.c[1], g.c[2], g.c[3], g.c[4]}), want);
        EXPECT_EQ(static_cast<std::int32_t>(g.c[4]), want.m[2][2]);
    }
}

TEST(MathGteRotate, SaturatesTheProduct) {
    gte::Gte g;
    const Matrix big{{{{32767, 32767, 0}, {0, 4096, 0}, {0, 0, 4096}}}};
    math::PackedMatrix rt = math::pack(big);
    // The left factor is taken from the rotation registers, so it is loaded by hand; the right
    // factor is passed in m and replaced by the product.
    for (std::uint32_t i = 0; i < 5; ++i) g.c[i] = rt[i];
    math::PackedMatrix m = math::pack(Matrix{{{{4096, 0, 0}, {4096, 4096, 0}, {0, 0, 4096}}}});
    math::gte_rotate(g, m);
    const Matrix r = math::unpack(m);
    EXPECT_EQ(r.m[0][0], 32767);  // (32767 + 32767) saturates
    EXPECT_EQ(r.m[1][0], 4096);
    EXPECT_EQ(g.sf, 1);
    EXPECT_EQ(math::unpack({g.c[0], g.c[1], g.c[2], g.c[3], g.c[4]}), r);
}

TEST(MathMatrixFromNormal, AxisNormals) {
    struct Case {
        math::SVec3 n;
        std::int32_t yaw;
        MatrixRows want;
    };
    // In each row the middle column of the wanted matrix is the normal itself, and yaw turns the
    // other two columns about it.
    const Case cases[] = {
        {{0, 4096, 0}, 0, {{{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}}}},
        {{0, 4096, 0}, 1024, {{{0, 0, 4096}, {0, 4096, 0}, {-4096, 0, 0}}}},
        {{0, -4096, 0}, 0, {{{4096, 0, 0}, {0, -4096, 0}, {0, 0, -4096}}}},
        {{4096, 0, 0}, 0, {{{0, 4096, 0}, {-4096, 0, 0}, {0, 0, 4096}}}},
        {{0, 0, 4096}, 0, {{{4096, 0, 0}, {0, 0, -4096}, {0, 4096, 0}}}},
    };
    for (const auto& k : cases) {
        gte::Gte g;
        const Matrix m = math::matrix_from_normal(g, k.n, k.yaw);
        EXPECT_EQ(m.m, k.want) << k.n.x << " " << k.n.y << " " << k.n.z << " yaw " << k.yaw;
    }
}

TEST(MathMatrixFromNormal, LeavesItsWorkInTheCoprocessor) {
    gte::Gte g;
    g.c[1] = 0xAAAA5555u;
    math::matrix_from_normal(g, {0, -4096, 0}, 0);
    EXPECT_EQ(g.d[gte::LZCS], 0u);
    EXPECT_EQ(g.d[gte::LZCR], 32u);
    EXPECT_EQ(g.c[0], 0u);
    EXPECT_EQ(g.c[2], 0xFFFFF000u);
    EXPECT_EQ(g.c[1], 0xAAAA5555u);
    EXPECT_EQ(g.d[gte::IR3], 0xFFFF0000u);  // loaded as -4096, then the product wrote 0 to the low half
    EXPECT_EQ(g.sf, 1);

    math::matrix_from_normal(g, {4096, 0, 0}, 0);
    // This is 4096 * 4096, from the x of the normal. Bit 24 is the highest one set, which leaves
    // the 7 leading zeros in LZCR.
    EXPECT_EQ(g.d[gte::LZCS], 1u << 24);
    EXPECT_EQ(g.d[gte::LZCR], 7u);
    EXPECT_EQ(static_cast<std::int32_t>(g.d[gte::MAC2]), -4096);
}

TEST(MathMatrixFromNormal, TiltedNormalStaysOrthogonal) {
    gte::Gte g;
    const math::SVec3 n = math::normalize(1000, 4000, -500);
    const Matrix m = math::matrix_from_normal(g, n, 700);
    // Compares each pair of columns once. A column with itself must give about 4096 and two
    // different ones about 0; the slack of 24 allows for rounding in the fixed-point steps.
    for (int a = 0; a < 3; ++a) {
        for (int b = a; b < 3; ++b) {
            std::int64_t dot = 0;
            for (int i = 0; i < 3; ++i) dot += m.m[i][a] * m.m[i][b];
            EXPECT_NEAR(dot >> 12, a == b ? 4096 : 0, 24) << a << b;
        }
    }
}

}  // namespace
