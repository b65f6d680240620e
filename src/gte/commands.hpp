/*
 * Carries out a coprocessor command word on a Gte. run_command records the shift bit, clears FLAG
 * and switches on the low six bits; the steps it calls hand data on mostly through the registers.
 * In a lighting command, light leaves its result in MAC1-3 and IR1-3, color_matrix and color_mix
 * read and rewrite those IRs, and push_color turns the MACs into a colour. The order of steps
 * therefore matters, and sf has to be set before sh is used. The mac0 and mac3 fields hold
 * full-width sums beside the 32-bit registers.
 */
#pragma once
// The coprocessor's commands as inline code. `execute` runs them through one out-of-line switch;
// the collision search and the kart's maths issue a few fixed command words thousands of times a
// frame, and `run<Command>` lets the compiler fold each of those down to its own arithmetic. Both
// paths are the same code, so they leave the same registers.
#include <algorithm>
#include <limits>

#include "gte/gte.hpp"
#include "util/int.hpp"

// Undefined again at the end of the header, so the macro does not leak into the files that include
// it.
#define BRUMAK_GTE_INLINE [[gnu::always_inline]] inline

namespace gte {

namespace detail {

// Sub-operations shared by the commands; they use the `sf` already recorded by the command.
// Perspective transform of vertex n (0-2); returns the division result. Called qualified: gte.hpp
// declares the same names one namespace out.
BRUMAK_GTE_INLINE std::uint32_t rtp(Gte& g, std::uint32_t n, bool lm);
BRUMAK_GTE_INLINE void light(Gte& g, std::int32_t x, std::int32_t y, std::int32_t z, bool lm);
BRUMAK_GTE_INLINE void color_matrix(Gte& g, bool lm);
BRUMAK_GTE_INLINE void color_mix(Gte& g, bool far, bool lm);
BRUMAK_GTE_INLINE void push_color(Gte& g);

// Limits of a signed 44-bit accumulator. Sums are formed in 64 bits and compared with these, so
// going out of range sets a flag without wrapping the sum itself.
inline constexpr std::int64_t MAC_MAX = (std::int64_t{1} << 43) - 1;
inline constexpr std::int64_t MAC_MIN = -(std::int64_t{1} << 43);
// FLAG bits that also raise the summary bit 31.
inline constexpr std::uint32_t SUMMARY = 0x7F87E000u;

using Mat = std::array<std::array<std::int32_t, 3>, 3>;
struct V3 {
    std::int32_t x, y, z;
};

// Bits are only ever OR-ed in, so flags from earlier steps of a command survive later ones. Bits
// 12 and 19-22 lie outside SUMMARY: a clamp of IR0, IR3 or a colour channel sets its own bit but
// leaves bit 31 alone.
BRUMAK_GTE_INLINE void raise(Gte& g, std::uint32_t bit) {
    g.c[FLAG] |= bit;
    if (bit & SUMMARY) g.c[FLAG] |= 0x80000000u;
}

// Keeps the upper half of the word as it was, so a 16-bit register write does not disturb whatever
// the caller loaded there.
BRUMAK_GTE_INLINE void set_lo16(std::uint32_t& w, std::int64_t v) {
    w = (w & 0xFFFF0000u) | (static_cast<std::uint32_t>(v) & 0xFFFFu);
}

BRUMAK_GTE_INLINE std::int64_t sh(const Gte& g, std::int64_t x) { return g.sf ? util::shr(x, 12) : x; }

// Accumulator overflow of MACn (n = 1..3) against the 44-bit range.
BRUMAK_GTE_INLINE void check_mac(Gte& g, std::uint32_t n, std::int64_t sum) {
    // MAC1-3 use bits 30, 29 and 28 for positive overflow and bits 27, 26 and 25 for negative.
    if (sum > MAC_MAX) raise(g, 1u << (31 - n));
    else if (sum < MAC_MIN) raise(g, 1u << (28 - n));
}
BRUMAK_GTE_INLINE void check_mac0(Gte& g, std::int64_t v) {
    if (v > std::numeric_limits<std::int32_t>::max()) raise(g, 1u << 16);
    else if (v < std::numeric_limits<std::int32_t>::min()) raise(g, 1u << 15);
}

BRUMAK_GTE_INLINE void set_mac(Gte& g, std::uint32_t n, std::int64_t v) { g.d[MAC0 + n] = static_cast<std::uint32_t>(v); }
// MACn (n = 1..3) from a full-width sum: its overflow flags, the unshifted MAC3 kept for IR3's
// flag, and the sum shifted by sf.
BRUMAK_GTE_INLINE void accumulate(Gte& g, std::uint32_t n, std::int64_t sum) {
    // The range test needs the unshifted sum: after the shift and the cut to 32 bits an overflow
    // could no longer be seen.
    check_mac(g, n, sum);
    if (n == 3) g.mac3 = sum;
    set_mac(g, n, sh(g, sum));
}
BRUMAK_GTE_INLINE std::int32_t mac(const Gte& g, std::uint32_t n) { return static_cast<std::int32_t>(g.d[MAC0 + n]); }
BRUMAK_GTE_INLINE std::int32_t ir(const Gte& g, std::uint32_t n) { return lo16(g.d[IR0 + n]); }

BRUMAK_GTE_INLINE std::uint32_t ir_bit(std::uint32_t n) { return 1u << (25 - n); }

// sat16: IRn from a value, clamped to the lm range, with its FLAG bit when clamped.
BRUMAK_GTE_INLINE void set_ir(Gte& g, std::uint32_t n, std::int32_t v, bool lm) {
    // lm raises the lower limit to zero, so with it set a negative result becomes 0 and is flagged
    // like any other clamp.
    const std::int32_t lo = lm ? 0 : -32768;
    if (v < lo) {
        v = lo;
        raise(g, ir_bit(n));
    } else if (v > 32767) {
        v = 32767;
        raise(g, ir_bit(n));
    }
    set_lo16(g.d[IR0 + n], v);
}
// Reads the MACs as 32-bit register values, so it has to run after the three of them are written.
BRUMAK_GTE_INLINE void saturate_irs(Gte& g, bool lm) {
    for (std::uint32_t n = 1; n <= 3; ++n) set_ir(g, n, mac(g, n), lm);
}

// Rows straddle words: the second word holds the end of row 0 in its low half and the start of row
// 1 in its high half. The upper half of the fifth word is ignored.
BRUMAK_GTE_INLINE Mat matrix(const Gte& g, std::uint32_t base) {
    // Nine i16 packed two to a word, row by row.
    const std::uint32_t w0 = g.c[base], w1 = g.c[base + 1], w2 = g.c[base + 2], w3 = g.c[base + 3], w4 = g.c[base + 4];
    return {{{lo16(w0), hi16(w0), lo16(w1)}, {hi16(w1), lo16(w2), hi16(w2)}, {lo16(w3), hi16(w3), lo16(w4)}}};
}

// Selector 3 takes the vector from IR1-3. The result is a copy, so a command can overwrite the IRs
// afterwards without changing its own input.
BRUMAK_GTE_INLINE V3 vector(const Gte& g, std::uint32_t v) {
    if (v == 3) return {ir(g, 1), ir(g, 2), ir(g, 3)};
    return {lo16(g.d[2 * v]), hi16(g.d[2 * v]), lo16(g.d[2 * v + 1])};
}

// Factors must stay within 16-bit range: a product is then at most 2^30 and fits 32 bits. Three of
// them may not, so each is widened before the addition.
BRUMAK_GTE_INLINE std::int64_t row_dot(const std::array<std::int32_t, 3>& row, const V3& v) {
    return std::int64_t{row[0] * v.x} + std::int64_t{row[1] * v.y} + std::int64_t{row[2] * v.z};
}

BRUMAK_GTE_INLINE std::int32_t colour_byte(std::uint32_t word, std::uint32_t n) {
    return static_cast<std::int32_t>((word >> (8 * n)) & 0xFF);
}

// Interpolation toward the far colour shared by depth cueing, INTPL and the colour mix.
BRUMAK_GTE_INLINE void toward_far(Gte& g, const std::array<std::int32_t, 3>& base, bool check_upper) {
    const std::int32_t ir0 = ir(g, 0);
    std::int32_t last = 0;
    for (std::uint32_t n = 1; n <= 3; ++n) {
        const std::int64_t fc = static_cast<std::int32_t>(g.c[RFC + n - 1]);
        const std::int64_t t = fc * 4096 - base[n - 1];
        // A base that is never negative cannot push t over the upper limit, since the largest far
        // colour times 4096 is 2^43 - 4096. dpcs_colour has such a base and passes false; the
        // others may have negative bases and need both tests.
        if (check_upper) check_mac(g, n, t);
        else if (t < MAC_MIN) raise(g, 1u << (28 - n));
        std::int64_t w = sh(g, t);
        // This clamp is signed whatever lm says; lm applies later, when the caller runs
        // saturate_irs.
        if (w < -32768 || w > 32767) {
            w = std::clamp<std::int64_t>(w, -32768, 32767);
            raise(g, ir_bit(n));
        }
        // IR0 is the blend weight, with 4096 as one. With sf set, base 0 and far colour 16, t is
        // 65536 and w is 16; a weight of 4096 gives v = 65536, which shifts down to 16, the far
        // colour. A weight of 0 leaves the base.
        const std::int32_t v = util::wadd(base[n - 1], util::wmul(ir0, static_cast<std::int32_t>(w)));
        set_mac(g, n, sh(g, v));
        last = v;
    }
    g.mac3 = last;
}

// Turns the division result q into the blend weight IR0, limited to 0..4096. With q = 0x10000, DQA
// = 256 and DQB = 0, m is 16777216 and m >> 12 is 4096, the full weight. The test and clamp use
// the full-width m, not the truncated MAC0.
BRUMAK_GTE_INLINE void depth_cue(Gte& g, std::uint32_t q) {
    const std::int64_t m = std::int64_t{q} * lo16(g.c[DQA]) + static_cast<std::int32_t>(g.c[DQB]);
    check_mac0(g, m);
    g.mac0 = m;
    g.d[MAC0] = static_cast<std::uint32_t>(m);
    std::int64_t v = util::shr(m, 12);
    const bool overflow = m > std::numeric_limits<std::int32_t>::max() || m < std::numeric_limits<std::int32_t>::min();
    if (v < 0 || v > 0x1000 || overflow) raise(g, 1u << 12);
    v = std::clamp<std::int64_t>(v, 0, 0x1000);
    set_lo16(g.d[IR0], v);
}

BRUMAK_GTE_INLINE void dpcs_colour(Gte& g, std::uint32_t colour) {
    std::array<std::int32_t, 3> base{};
    // The shift by 16 matches the two later ones: with sf set and IR0 zero, byte 128 becomes
    // 8388608, then 2048 in the MAC, and push_color's shift by 4 restores 128.
    for (std::uint32_t n = 0; n < 3; ++n) base[n] = colour_byte(colour, n) << 16;
    toward_far(g, base, false);
}

// The factor has 12 fraction bits, so a mean of three depths needs about 4096 / 3. With factor
// 1365 and three depths of 1000, 4095000 >> 12 stores 999 in OTZ.
BRUMAK_GTE_INLINE void average_z(Gte& g, std::int32_t factor, std::int64_t sum) {
    const std::int64_t m = factor * sum;
    check_mac0(g, m);
    g.mac0 = m;
    g.d[MAC0] = static_cast<std::uint32_t>(m);
    const bool overflow = m > std::numeric_limits<std::int32_t>::max() || m < std::numeric_limits<std::int32_t>::min();
    std::int64_t z = util::shr(m, 12);
    if (z < 0 || z > 0xFFFF || overflow) raise(g, 1u << 18);
    z = std::clamp<std::int64_t>(z, 0, 0xFFFF);
    set_lo16(g.d[OTZ], z);
}

// Depths are unsigned, 0 to 65535, so the half is masked here instead of being sign-extended by
// lo16.
BRUMAK_GTE_INLINE std::int64_t sz(const Gte& g, std::uint32_t n) { return g.d[SZ0 + n] & 0xFFFF; }

BRUMAK_GTE_INLINE void mvmva_op(Gte& g, std::uint32_t cmd, bool lm) {
    const std::uint32_t mx = (cmd >> 17) & 3;
    const std::uint32_t v = (cmd >> 15) & 3;
    const std::uint32_t cv = (cmd >> 13) & 3;
    const V3 vec = vector(g, v);
    Mat m{};
    // Selector 3 names no stored matrix; the rows are put together from the red byte of RGBC, IR0
    // and two rotation entries (row 0 column 2, row 1 column 1).
    if (mx == 3) {
        const std::int32_t r = colour_byte(g.d[RGBC], 0) << 4;
        const std::int32_t r13 = lo16(g.c[RT0 + 1]);
        const std::int32_t r22 = lo16(g.c[RT0 + 2]);
        m = {{{-r, r, ir(g, 0)}, {r13, r13, r13}, {r22, r22, r22}}};
    } else {
        static constexpr std::uint32_t bases[] = {RT0, L0, LC0};
        m = matrix(g, bases[mx]);
    }
    static constexpr std::uint32_t translations[] = {TRX, RBK, RFC};
    if (cv == 2) {
        // The far colour only reaches the flags, as on the hardware.
        for (std::uint32_t n = 1; n <= 3; ++n) {
            const std::int64_t fc = static_cast<std::int32_t>(g.c[RFC + n - 1]);
            // The far colour and the first column's product go into e, which sets flags and mac3.
            // The MAC registers get r, the other two products, so MAC3 and mac3 come from
            // different sums here.
            const std::int64_t e = fc * 4096 + std::int64_t{m[n - 1][0] * vec.x};
            check_mac(g, n, e);
            const std::int64_t se = sh(g, e);
            if (se < -32768 || se > 32767) raise(g, ir_bit(n));
            if (n == 3) g.mac3 = e;
            const std::int64_t r = std::int64_t{m[n - 1][1] * vec.y} + std::int64_t{m[n - 1][2] * vec.z};
            set_mac(g, n, sh(g, r));
        }
    } else {
        for (std::uint32_t n = 1; n <= 3; ++n) {
            // The test for 3 comes before the lookup because the table has three entries. Scaling
            // by 4096 lines a whole-number translation up with the matrix's 12 fraction bits:
            // translation 10 plus 4096 * 5 sums to 61440, and >> 12 gives 15.
            const std::int64_t t = cv == 3 ? 0 : static_cast<std::int32_t>(g.c[translations[cv] + n - 1]);
            const std::int64_t sum = t * 4096 + row_dot(m[n - 1], vec);
            accumulate(g, n, sum);
        }
    }
    saturate_irs(g, lm);
}

// Twice the signed area of the screen triangle, whose sign tells the winding. Points (0,0),
// (10,0), (0,10) give 100; swapping two of them gives -100.
BRUMAK_GTE_INLINE void nclip(Gte& g) {
    const std::int64_t sx0 = lo16(g.d[SXY0]), sy0 = hi16(g.d[SXY0]);
    const std::int64_t sx1 = lo16(g.d[SXY1]), sy1 = hi16(g.d[SXY1]);
    const std::int64_t sx2 = lo16(g.d[SXY2]), sy2 = hi16(g.d[SXY2]);
    const std::int64_t m = sx0 * sy1 + sx1 * sy2 + sx2 * sy0 - sx0 * sy2 - sx1 * sy0 - sx2 * sy1;
    g.mac0 = m;
    g.d[MAC0] = static_cast<std::uint32_t>(m);
}

BRUMAK_GTE_INLINE void outer_product(Gte& g, bool lm) {
    // The diagonal of the rotation matrix serves as the first vector of the cross product; the IRs
    // are the second. Differences of two 16-bit products stay far below the 44-bit limit, hence no
    // check_mac.
    const std::int32_t d1 = lo16(g.c[RT0]), d2 = lo16(g.c[RT0 + 2]), d3 = lo16(g.c[RT0 + 4]);
    const std::int32_t i1 = ir(g, 1), i2 = ir(g, 2), i3 = ir(g, 3);
    const std::int64_t s1 = std::int64_t{d2 * i3} - std::int64_t{d3 * i2};
    const std::int64_t s2 = std::int64_t{d3 * i1} - std::int64_t{d1 * i3};
    const std::int64_t s3 = std::int64_t{d1 * i2} - std::int64_t{d2 * i1};
    set_mac(g, 1, sh(g, s1));
    set_mac(g, 2, sh(g, s2));
    set_mac(g, 3, sh(g, s3));
    g.mac3 = s3;
    saturate_irs(g, lm);
}

BRUMAK_GTE_INLINE void intpl(Gte& g, bool lm) {
    std::array<std::int32_t, 3> base{};
    // The shift by 12 is undone by sh when sf is set, so with IR0 zero the MACs come back equal to
    // the IRs.
    for (std::uint32_t n = 0; n < 3; ++n) base[n] = ir(g, n + 1) << 12;
    toward_far(g, base, true);
    saturate_irs(g, lm);
    detail::push_color(g);
}

BRUMAK_GTE_INLINE void dpcs(Gte& g, std::uint32_t colour, bool lm) {
    dpcs_colour(g, colour);
    saturate_irs(g, lm);
    detail::push_color(g);
}

BRUMAK_GTE_INLINE void ncds(Gte& g, std::uint32_t v, bool lm, bool mix, bool far) {
    // Fetched before light runs, because light overwrites the IRs that selector 3 would read.
    const V3 vec = vector(g, v);
    detail::light(g, vec.x, vec.y, vec.z, lm);
    detail::color_matrix(g, lm);
    if (mix) detail::color_mix(g, far, lm);
    detail::push_color(g);
}

BRUMAK_GTE_INLINE void sqr(Gte& g) {
    for (std::uint32_t n = 1; n <= 3; ++n) {
        // A square is never negative, so lm has no say and the upper limit is the only one to
        // test. IR = 200 gives 40000: clamped to 32767 without sf, 9 with it.
        const auto i = static_cast<std::uint32_t>(ir(g, n) * ir(g, n));
        const std::uint32_t m = g.sf ? (i >> 12) : i;
        g.d[MAC0 + n] = m;
        if (n == 3) g.mac3 = i;
        std::uint32_t v = m;
        if (v > 0x7FFF) {
            v = 0x7FFF;
            raise(g, ir_bit(n));
        }
        set_lo16(g.d[IR0 + n], v);
    }
}

BRUMAK_GTE_INLINE void gpf(Gte& g, bool lm) {
    const std::int32_t ir0 = ir(g, 0);
    for (std::uint32_t n = 1; n <= 3; ++n) {
        const std::int32_t p = ir0 * ir(g, n);
        if (n == 3) g.mac3 = p;
        set_mac(g, n, sh(g, p));
    }
    saturate_irs(g, lm);
    detail::push_color(g);
}

BRUMAK_GTE_INLINE void gpl(Gte& g, bool lm) {
    const std::int32_t ir0 = ir(g, 0);
    for (std::uint32_t n = 1; n <= 3; ++n) {
        // With sf set the old MAC is scaled back up before the product is added, so that
        // accumulate's shift brings both down together. MAC 100, IR0 2048 and IR 200 make 409600 +
        // 409600, which shifts to 200.
        const std::int64_t base = g.sf ? std::int64_t{mac(g, n)} * 4096 : std::int64_t{mac(g, n)};
        const std::int64_t sum = base + std::int64_t{ir0 * ir(g, n)};
        accumulate(g, n, sum);
    }
    saturate_irs(g, lm);
    detail::push_color(g);
}

BRUMAK_GTE_INLINE std::uint32_t rtp(Gte& g, std::uint32_t n, bool lm) {
    const Mat rt = matrix(g, RT0);
    const V3 v = vector(g, n);
    std::array<std::int64_t, 3> sums{};
    for (std::uint32_t i = 1; i <= 3; ++i) {
        const std::int64_t tr = static_cast<std::int32_t>(g.c[TRX + i - 1]);
        sums[i - 1] = tr * 4096 + row_dot(rt[i - 1], v);
        check_mac(g, i, sums[i - 1]);
        set_mac(g, i, sh(g, sums[i - 1]));
    }
    g.mac3 = sums[2];
    set_ir(g, 1, mac(g, 1), lm);
    set_ir(g, 2, mac(g, 2), lm);
    // IR3's flag follows the sum shifted by 12 whatever sf is; its value follows MAC3.
    const std::int64_t z = util::shr(sums[2], 12);
    set_lo16(g.d[IR3], std::clamp<std::int32_t>(mac(g, 3), lm ? 0 : -32768, 32767));
    if (z < -32768 || z > 32767) raise(g, ir_bit(3));

    // Ascending order matters: each slot takes its neighbour's value before that neighbour is
    // overwritten. SZ3 is then free for the new depth.
    for (std::uint32_t k = 0; k < 3; ++k) set_lo16(g.d[SZ0 + k], g.d[SZ0 + k + 1] & 0xFFFF);
    if (z < 0 || z > 0xFFFF) raise(g, 1u << 18);
    set_lo16(g.d[SZ3], std::clamp<std::int64_t>(z, 0, 0xFFFF));

    const std::uint32_t h = g.c[H] & 0xFFFF;
    const std::uint32_t sz3 = g.d[SZ3] & 0xFFFF;
    std::uint32_t q;
    // Also catches a depth of zero, for which __builtin_clz below is undefined. The result sticks
    // at 0x1FFFF, just under 2.0 with 16 fraction bits.
    if (h >= 2 * sz3) {
        raise(g, 1u << 17);
        q = 0x1FFFF;
    } else {
        // Shifts the depth until bit 15 is set, and h by the same amount, so the ratio is
        // unchanged. For h = 500 and depth 1000, s is 6 and dv is 64000.
        const auto s = static_cast<std::uint32_t>(__builtin_clz(sz3) - 16);
        const std::uint32_t dv = sz3 << s;
        // Rounding by 0x40 lets the index reach 256, hence 257 entries. The seed is refined by one
        // Newton-Raphson step: for dv = 64000 the index is 244, u starts at 262 and becomes 67109,
        // and q ends as 32768, which is 500 / 1000 with 16 fraction bits.
        std::uint32_t u = RECIP_TABLE[((dv & 0x7FFF) + 0x40) >> 7] + 0x101u;
        const std::uint32_t t = ((0x80u - dv * u) >> 8) & 0x1FFFF;
        u = (u * t + 0x80) >> 8;
        const std::uint64_t qq = ((std::uint64_t{h} << s) * u + 0x8000) >> 16;
        if (qq > 0x1FFFF) {
            raise(g, 1u << 17);
            q = 0x1FFFF;
        } else {
            q = static_cast<std::uint32_t>(qq);
        }
    }

    g.d[SXY0] = g.d[SXY1];
    g.d[SXY1] = g.d[SXY2];
    // q and the offsets carry 16 fraction bits. With q = 0x8000, IR1 = 100 and OFX = 160 << 16,
    // the sum shifted by 16 is 210.
    const std::int64_t x = std::int64_t{q} * ir(g, 1) + static_cast<std::int32_t>(g.c[OFX]);
    const std::int64_t y = std::int64_t{q} * ir(g, 2) + static_cast<std::int32_t>(g.c[OFY]);
    check_mac0(g, x);
    check_mac0(g, y);
    // The y sum goes to the full-width field alone; MAC0 in d keeps its old value until depth_cue
    // sets both.
    g.mac0 = y;
    std::int64_t sx = util::shr(x, 16);
    std::int64_t sy = util::shr(y, 16);
    if (sx < -0x400 || sx > 0x3FF) raise(g, 1u << 14);
    if (sy < -0x400 || sy > 0x3FF) raise(g, 1u << 13);
    sx = std::clamp<std::int64_t>(sx, -0x400, 0x3FF);
    sy = std::clamp<std::int64_t>(sy, -0x400, 0x3FF);
    g.d[SXY2] = pack16(static_cast<std::int16_t>(sx), static_cast<std::int16_t>(sy));
    return q;
}

BRUMAK_GTE_INLINE void light(Gte& g, std::int32_t x, std::int32_t y, std::int32_t z, bool lm) {
    const Mat l = matrix(g, L0);
    const V3 v{x, y, z};
    for (std::uint32_t n = 1; n <= 3; ++n) {
        // No translation is added, so three 16-bit products cannot leave the 44-bit range and the
        // accumulator check is not needed.
        const std::int64_t sum = row_dot(l[n - 1], v);
        if (n == 3) g.mac3 = sum;
        set_mac(g, n, sh(g, sum));
    }
    saturate_irs(g, lm);
}

BRUMAK_GTE_INLINE void color_matrix(Gte& g, bool lm) {
    const Mat lc = matrix(g, LC0);
    // Takes the light result from the IRs, so light must have run or the caller must have loaded
    // them.
    const V3 v{ir(g, 1), ir(g, 2), ir(g, 3)};
    for (std::uint32_t n = 1; n <= 3; ++n) {
        const std::int64_t bk = static_cast<std::int32_t>(g.c[RBK + n - 1]);
        const std::int64_t sum = bk * 4096 + row_dot(lc[n - 1], v);
        accumulate(g, n, sum);
    }
    saturate_irs(g, lm);
}

BRUMAK_GTE_INLINE void color_mix(Gte& g, bool far, bool lm) {
    std::array<std::int32_t, 3> p{};
    // An IR of 4096 leaves the colour as it is: byte 128 gives 4096 * 2048, which becomes 2048
    // after sf's shift and 128 in push_color. The products are gathered before saturate_irs
    // rewrites the IRs.
    for (std::uint32_t n = 0; n < 3; ++n) p[n] = ir(g, n + 1) * (colour_byte(g.d[RGBC], n) << 4);
    if (far) {
        toward_far(g, p, true);
    } else {
        for (std::uint32_t n = 1; n <= 3; ++n) set_mac(g, n, sh(g, p[n - 1]));
        g.mac3 = p[2];
    }
    saturate_irs(g, lm);
}

BRUMAK_GTE_INLINE void push_color(Gte& g) {
    g.d[RGB0] = g.d[RGB1];
    g.d[RGB1] = g.d[RGB2];
    // The top byte of RGBC is carried into each pushed colour unchanged. A channel is its MAC >>
    // 4, so 2048 gives 128, while 5000 gives 312 and is clamped to 255 with a flag.
    std::uint32_t out = g.d[RGBC] & 0xFF000000u;
    for (std::uint32_t n = 1; n <= 3; ++n) {
        std::int32_t v = util::shr(mac(g, n), 4);
        if (v < 0 || v > 255) {
            v = std::clamp(v, 0, 255);
            raise(g, 1u << (22 - n));
        }
        out |= static_cast<std::uint32_t>(v) << (8 * (n - 1));
    }
    g.d[RGB2] = out;
}

BRUMAK_GTE_INLINE void run_command(Gte& g, std::uint32_t cmd) {
    // sf comes first because sh reads it, and FLAG has to start at zero because raise never clears
    // a bit.
    g.sf = static_cast<std::int32_t>((cmd >> 19) & 1);
    g.c[FLAG] = 0;
    const bool lm = (cmd & LM) != 0;
    switch (cmd & 63) {
        case 0:
        case RTPS: depth_cue(g, detail::rtp(g, 0, lm)); break;
        case RTPT: {
            // The first two division results are dropped; the depth cue follows the last vertex.
            // Three pushes leave the points in SXY0-2 and the depths in SZ1-3, while SZ0 holds the
            // previous SZ3.
            detail::rtp(g, 0, lm);
            detail::rtp(g, 1, lm);
            depth_cue(g, detail::rtp(g, 2, lm));
            break;
        }
        case NCLIP: nclip(g); break;
        case OP: outer_product(g, lm); break;
        case DPCS: dpcs(g, g.d[RGBC], lm); break;
        case INTPL: intpl(g, lm); break;
        case MVMVA: mvmva_op(g, cmd, lm); break;
        case NCDS: ncds(g, 0, lm, true, true); break;
        case CDP:
            // Starts from IRs that are already loaded, skipping the light step that ncds performs.
            detail::color_matrix(g, lm);
            detail::color_mix(g, true, lm);
            detail::push_color(g);
            break;
        case NCDT:
            for (std::uint32_t v = 0; v < 3; ++v) ncds(g, v, lm, true, true);
            break;
        case NCCS: ncds(g, 0, lm, true, false); break;
        case CC:
            detail::color_matrix(g, lm);
            detail::color_mix(g, false, lm);
            detail::push_color(g);
            break;
        case NCS: ncds(g, 0, lm, false, false); break;
        case NCT:
            for (std::uint32_t v = 0; v < 3; ++v) ncds(g, v, lm, false, false);
            break;
        case SQR: sqr(g); break;
        case DCPL:
            detail::color_mix(g, true, lm);
            detail::push_color(g);
            break;
        case DPCT:
            // Each pass cues the oldest FIFO entry and pushes, so the FIFO ends with all three.
            for (int k = 0; k < 3; ++k) dpcs(g, g.d[RGB0], lm);
            break;
        case AVSZ3: average_z(g, lo16(g.c[ZSF3]), sz(g, 1) + sz(g, 2) + sz(g, 3)); break;
        case AVSZ4: average_z(g, lo16(g.c[ZSF4]), sz(g, 0) + sz(g, 1) + sz(g, 2) + sz(g, 3)); break;
        case GPF: gpf(g, lm); break;
        case GPL: gpl(g, lm); break;
        case NCCT:
            for (std::uint32_t v = 0; v < 3; ++v) ncds(g, v, lm, true, false);
            break;
        default: break;
    }
}

}  // namespace detail

// Command is the whole word, so sf, lm and the MVMVA operand fields are fixed by the template
// argument too.
template <std::uint32_t Command>
BRUMAK_GTE_INLINE void run(Gte& g) {
    detail::run_command(g, Command);
}

}  // namespace gte

#undef BRUMAK_GTE_INLINE
