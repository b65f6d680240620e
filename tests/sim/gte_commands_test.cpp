#include <gtest/gtest.h>

#include <cstdint>

#include "gte/gte.hpp"

namespace {

using namespace gte;

// Rotation registers from a row-major matrix.
void set_rt(Gte& g, std::int16_t m00, std::int16_t m01, std::int16_t m02, std::int16_t m10, std::int16_t m11,
            std::int16_t m12, std::int16_t m20, std::int16_t m21, std::int16_t m22) {
    g.c[RT0] = pack16(m00, m01);
    g.c[RT0 + 1] = pack16(m02, m10);
    g.c[RT0 + 2] = pack16(m11, m12);
    g.c[RT0 + 3] = pack16(m20, m21);
    g.c[RT0 + 4] = word(m22);
}
void set_v(Gte& g, std::uint32_t n, std::int16_t x, std::int16_t y, std::int16_t z) {
    g.d[2 * n] = pack16(x, y);
    g.d[2 * n + 1] = word(z);
}
std::int32_t mac(const Gte& g, std::uint32_t n) { return static_cast<std::int32_t>(g.d[MAC0 + n]); }
std::int16_t ir(const Gte& g, std::uint32_t n) { return lo16(g.d[IR0 + n]); }

TEST(GteFlag, SaturationExamples) {
    // MVMVA, sf = 0: a sum of 40000 stays in MAC1 and saturates IR1 with the summary bit.
    Gte g;
    set_rt(g, 20000, 0, 0, 0, 0, 0, 0, 0, 0);
    set_v(g, 0, 2, 0, 0);
    execute(g, mvmva(false, 0, 0, 3));
    EXPECT_EQ(mac(g, 1), 40000);
    EXPECT_EQ(ir(g, 1), 32767);
    EXPECT_EQ(g.c[FLAG], 0x81000000u);
    EXPECT_EQ(g.mac3, 0);

    // The next command starts from FLAG 0.
    set_v(g, 0, 1, 0, 0);
    execute(g, mvmva(false, 0, 0, 3));
    EXPECT_EQ(g.c[FLAG], 0u);

    // lm clamps negatives to 0 (with the IR bit); without lm they pass down to -32768.
    set_v(g, 0, -1, 0, 0);
    execute(g, mvmva(false, 0, 0, 3, true));
    EXPECT_EQ(ir(g, 1), 0);
    EXPECT_EQ(g.c[FLAG], 0x81000000u);
    execute(g, mvmva(false, 0, 0, 3));
    EXPECT_EQ(ir(g, 1), -20000);
    EXPECT_EQ(g.c[FLAG], 0u);
    set_v(g, 0, -2, 0, 0);
    execute(g, mvmva(false, 0, 0, 3));
    EXPECT_EQ(ir(g, 1), -32768);
    EXPECT_EQ(mac(g, 1), -40000);

    // IR3 saturation has no summary bit.
    Gte op;
    set_rt(op, 200, 0, 0, 0, 0, 0, 0, 0, 0);
    op.d[IR2] = 200;
    execute(op, OP);
    EXPECT_EQ(mac(op, 3), 40000);
    EXPECT_EQ(op.mac3, 40000);
    EXPECT_EQ(op.c[FLAG], 0x00400000u);

    // 44-bit accumulator overflow of MAC1 (positive) and MAC2 (negative) through the translation.
    Gte big;
    big.c[TRX] = 0x7FFFFFFF;
    big.c[TRY] = 0x80000000u;
    big.c[TRZ] = 1;
    set_rt(big, 32767, 0, 0, -32768, 0, 0, 0, 0, 0);
    set_v(big, 0, 32767, 0, 0);
    execute(big, mvmva(true, 0, 0, 0));
    EXPECT_EQ(big.c[FLAG], 0x80000000u | (1u << 30) | (1u << 26) | (1u << 24) | (1u << 23));
    EXPECT_EQ(mac(big, 3), 1);
    EXPECT_EQ(big.mac3, 4096);
}

TEST(GteRegisters, IrWriteKeepsTheHighHalfAndUnknownCommandsOnlyClearFlag) {
    Gte g;
    set_rt(g, 1, 0, 0, 0, 1, 0, 0, 0, 1);
    set_v(g, 0, 5, 6, 7);
    g.d[IR1] = 0xFFFF1234u;
    execute(g, mvmva(false, 0, 0, 3));
    EXPECT_EQ(g.d[IR1], 0xFFFF0005u);
    EXPECT_EQ(ir(g, 2), 6);

    Gte before = g;
    before.c[FLAG] = 0x1234;
    Gte after = before;
    execute(after, 2 | SF);
    before.c[FLAG] = 0;
    before.sf = 1;
    EXPECT_EQ(after, before);
}

TEST(GteMvmva, OperandSelectionAndFarColourQuirk) {
    Gte g;
    set_rt(g, 4096, 0, 0, 0, 4096, 0, 0, 0, 4096);
    g.c[TRX] = 10;
    g.c[RBK] = 20;
    g.d[IR1] = 7;
    g.d[IR2] = 8;
    g.d[IR3] = 9;
    execute(g, mvmva(true, 0, 3, 0));  // RT x IR + TR
    EXPECT_EQ(mac(g, 1), 17);
    EXPECT_EQ(mac(g, 3), 9);
    g.c[L0] = pack16(4096, 0);
    execute(g, mvmva(true, 1, 3, 1));  // L x IR + BK: only L11 is set
    EXPECT_EQ(mac(g, 1), 37);
    EXPECT_EQ(mac(g, 2), 0);

    // With the far colour as translation the first column and the translation reach only the
    // flags: the result is the product of the other two columns.
    Gte f;
    set_rt(f, 4096, 4096, 0, 0, 4096, 0, 0, 0, 4096);
    f.c[RFC] = 1;
    set_v(f, 0, 100, 3, 0);
    execute(f, mvmva(true, 0, 0, 2));
    EXPECT_EQ(mac(f, 1), 3);
    EXPECT_EQ(mac(f, 2), 3);
    EXPECT_EQ(f.c[FLAG], 0u);
}

TEST(GteRtp, PerspectiveDivisionAndOverflow) {
    Gte g;
    set_rt(g, 4096, 0, 0, 0, 4096, 0, 0, 0, 4096);
    g.c[H] = 100;
    set_v(g, 0, 256, -128, 200);
    g.d[SXY2] = pack16(1, 2);
    execute(g, RTPS | SF);
    EXPECT_EQ(g.c[FLAG], 0u);
    EXPECT_EQ(g.d[SZ3] & 0xFFFF, 200u);
    EXPECT_EQ(g.d[SXY1], pack16(1, 2));
    EXPECT_EQ(lo16(g.d[SXY2]), 128);  // 256 * 100 / 200
    EXPECT_EQ(hi16(g.d[SXY2]), -64);

    // H >= 2 * SZ3 overflows the division.
    Gte o;
    set_rt(o, 4096, 0, 0, 0, 4096, 0, 0, 0, 4096);
    o.c[H] = 200;
    set_v(o, 0, 0, 0, 100);
    o.c[DQA] = word(1);
    execute(o, RTPS | SF);
    EXPECT_EQ(o.c[FLAG], 0x80020000u);
    EXPECT_EQ(mac(o, 0), 0x1FFFF);  // MAC0 = q * DQA + DQB
    EXPECT_EQ(ir(o, 0), 0x1F);

    // RTPT runs the three vertices through the FIFOs in order.
    Gte t = g;
    set_v(t, 1, 0, 0, 400);
    set_v(t, 2, 0, 0, 800);
    execute(t, RTPT | SF);
    EXPECT_EQ(t.d[SZ1] & 0xFFFF, 200u);
    EXPECT_EQ(t.d[SZ2] & 0xFFFF, 400u);
    EXPECT_EQ(t.d[SZ3] & 0xFFFF, 800u);
    EXPECT_EQ(lo16(t.d[SXY0]), 128);
}

TEST(GteNclip, WindingGivesTheSign) {
    Gte g;
    g.d[SXY0] = pack16(0, 0);
    g.d[SXY1] = pack16(10, 0);
    g.d[SXY2] = pack16(0, 10);
    execute(g, NCLIP);
    const auto a = static_cast<std::int32_t>(g.d[MAC0]);
    std::swap(g.d[SXY1], g.d[SXY2]);
    execute(g, NCLIP);
    const auto b = static_cast<std::int32_t>(g.d[MAC0]);
    EXPECT_EQ(a, 100);
    EXPECT_EQ(b, -100);
    EXPECT_EQ(g.mac0, -100);
    EXPECT_EQ(g.c[FLAG], 0u);
}

TEST(GteColour, GeneralProductsDepthCueAndSquare) {
    Gte g;
    g.d[RGBC] = 0x11000000u;
    g.d[MAC1] = 100;
    g.d[IR0] = 2048;
    g.d[IR1] = 50;
    g.d[IR2] = word(-10);
    execute(g, GPL | SF);  // MAC + IR0 * IR
    EXPECT_EQ(mac(g, 1), 125);
    EXPECT_EQ(mac(g, 2), -5);
    EXPECT_EQ(g.d[RGB2], 0x11000007u);     // 125 >> 4; the negative green clamps to 0
    EXPECT_EQ(g.c[FLAG], 1u << 20);
    execute(g, GPF | SF);  // IR0 * IR
    EXPECT_EQ(mac(g, 1), 62);
    EXPECT_EQ(g.d[RGB1], 0x11000007u);

    // Depth cueing: IR0 = 0 keeps the colour, IR0 = 4096 reaches the far colour.
    Gte d;
    d.d[RGBC] = 0x2280FF10u;
    execute(d, DPCS | SF);
    EXPECT_EQ(d.d[RGB2], 0x2280FF10u);
    d.d[IR0] = 4096;
    d.c[RFC] = 0x400;  // in the accumulator's scale: colour 0x40
    execute(d, DPCS | SF);
    EXPECT_EQ(d.d[RGB2], 0x22000040u);
    EXPECT_EQ(d.d[RGB1], 0x2280FF10u);

    Gte s;
    s.d[IR1] = 300;
    s.d[IR2] = word(-300);
    execute(s, SQR | SF);
    EXPECT_EQ(mac(s, 1), 21);
    EXPECT_EQ(mac(s, 2), 21);
    s.d[IR1] = 300;
    s.d[IR2] = word(-300);
    execute(s, SQR);
    EXPECT_EQ(ir(s, 1), 0x7FFF);
    EXPECT_EQ(s.c[FLAG], 0x81800000u);

    Gte z;
    z.c[ZSF3] = 1365;
    z.d[SZ1] = z.d[SZ2] = z.d[SZ3] = 300;
    z.d[OTZ] = 0xABCD0000u;
    execute(z, AVSZ3);
    EXPECT_EQ(z.c[FLAG], 0u);
    EXPECT_EQ(z.d[OTZ], 0xABCD0000u | 299u);
    EXPECT_EQ(z.mac0, 1365 * 900);
}

TEST(GteColour, LightingPipelinesAndFifo) {
    Gte base;
    base.c[L0] = pack16(4096, 0);  // light and light-colour matrices: identity
    base.c[L0 + 2] = pack16(4096, 0);
    base.c[L0 + 4] = 4096;
    base.c[LC0] = pack16(4096, 0);
    base.c[LC0 + 2] = pack16(4096, 0);
    base.c[LC0 + 4] = 4096;
    base.d[RGBC] = 0x3C00FF80u;
    set_v(base, 0, 800, 1600, 3200);
    set_v(base, 1, 160, 0, 0);
    set_v(base, 2, 0, 0, 4000);

    Gte ncs = base;
    execute(ncs, NCS | SF);  // normal -> light -> colour matrix -> FIFO
    EXPECT_EQ(ncs.d[RGB2], 0x3CC86432u);
    EXPECT_EQ(ncs.c[FLAG], 0u);

    Gte nccs = base;
    execute(nccs, NCCS | SF);  // times the vertex colour (R 0x80, G 0xFF, B 0)
    EXPECT_EQ(nccs.d[RGB2], 0x3C006319u);
    Gte ncds = base;
    execute(ncds, NCDS | SF);  // IR0 = 0: no pull toward the far colour
    EXPECT_EQ(ncds.d[RGB2], nccs.d[RGB2]);

    Gte nct = base;
    execute(nct, NCT | SF);
    EXPECT_EQ(nct.d[RGB0], 0x3CC86432u);
    EXPECT_EQ(nct.d[RGB1], 0x3C00000Au);
    EXPECT_EQ(nct.d[RGB2], 0x3CFA0000u);

    // DPCT cues the FIFO's three colours in order; with IR0 = 0 they come back unchanged.
    Gte dpct = nct;
    execute(dpct, DPCT | SF);
    EXPECT_EQ(dpct.d[RGB0], nct.d[RGB0]);
    EXPECT_EQ(dpct.d[RGB1], nct.d[RGB1]);
    EXPECT_EQ(dpct.d[RGB2], nct.d[RGB2]);

    Gte intpl = base;
    intpl.d[IR1] = 160;
    intpl.d[IR2] = 320;
    intpl.d[IR3] = 5000;
    execute(intpl, INTPL | SF);
    EXPECT_EQ(intpl.d[RGB2], 0x3CFF140Au);  // blue clamps to 255
    EXPECT_EQ(intpl.c[FLAG], 1u << 19);

    Gte z;
    z.c[ZSF4] = 1024;
    z.d[SZ0] = 100;
    z.d[SZ1] = z.d[SZ2] = z.d[SZ3] = 300;
    execute(z, AVSZ4);
    EXPECT_EQ(z.d[OTZ], 250u);

    // The substitute matrix: rows (-R<<4, R<<4, IR0), (R13 x3), (R22 x3).
    Gte m = base;
    m.c[RT0 + 1] = pack16(7, 0);
    m.c[RT0 + 2] = pack16(-5, 0);
    m.d[IR0] = 11;
    set_v(m, 0, 1, 1, 1);
    execute(m, mvmva(false, 3, 0, 3));
    EXPECT_EQ(mac(m, 1), 11);
    EXPECT_EQ(mac(m, 2), 21);
    EXPECT_EQ(mac(m, 3), -15);
}

TEST(GteRecipTable, Ends) {
    EXPECT_EQ(RECIP_TABLE[0], 255);
    EXPECT_EQ(RECIP_TABLE[1], 253);
    EXPECT_EQ(RECIP_TABLE[2], 251);
    EXPECT_EQ(RECIP_TABLE[254], 0);
    EXPECT_EQ(RECIP_TABLE[256], 0);
}

}  // namespace
