/*
 * Computes the simulation's angles, roots, unit vectors and rotation matrices from tables, integer
 * arithmetic and coprocessor commands. The vector and matrix code takes its roots from isqrt and
 * divides through mips_div, which stops on undefined quotients. Matrix work shares the registers
 * of the caller's Gte: load_rotation puts a packed matrix there, and rotate and gte_rotate
 * multiply by whatever was loaded last, so the order of calls matters.
 */
#include "math/fixed.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "gte/commands.hpp"
#include "math/tables.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"

namespace math {

using util::shr;
using util::wmul;

std::pair<std::int16_t, std::int16_t> sin_cos(std::int32_t angle) {
    // The low ten bits index the quarter-turn table and the next two pick the quadrant. The
    // unsigned cast lets negative angles wrap: -1024 selects entry 0 in quadrant 0xC00 and gives
    // (-4096, 0).
    const auto& e = SIN_TABLE[static_cast<std::uint32_t>(angle) & 1023];
    const std::int16_t s = e[0];
    const std::int16_t c = e[1];
    const auto neg = [](std::int16_t v) { return static_cast<std::int16_t>(-v); };
    switch (static_cast<std::uint32_t>(angle) & 0xC00) {
        case 0x000: return {s, c};
        case 0x400: return {c, neg(s)};
        case 0x800: return {neg(s), neg(c)};
        default: return {neg(c), s};
    }
}

std::int32_t ratan2(std::int32_t y, std::int32_t x) {
    if (x == 0 && y == 0) return 0;
    const std::int32_t ax = util::wabs(x);
    const std::int32_t ay = util::wabs(y);
    // From 2^21 up, a shift left by 10 would overflow an i32, so the larger side is shifted right
    // instead. That rounding can bring the quotient up to 1024, which the table's last entry
    // covers.
    constexpr std::int32_t big = 1 << 21;
    std::int32_t e;
    // Dividing the smaller side by the larger keeps the quotient within the first octant, and the
    // divisor cannot be zero once (0, 0) has returned. Equal sides take the second branch: q =
    // 1024 gives 1024 - 512 = 512, an eighth of a turn.
    if (ay < ax) {
        const std::int32_t q = ay >= big ? util::div(ay, shr(ax, 10)) : util::div(util::shl(ay, 10), ax);
        e = ATAN_TABLE[static_cast<std::uint32_t>(q)];
    } else {
        const std::int32_t q = ax >= big ? util::div(ax, shr(ay, 10)) : util::div(util::shl(ax, 10), ay);
        e = 1024 - ATAN_TABLE[static_cast<std::uint32_t>(q)];
    }
    // Mirrors the first-quadrant angle into the others: (-1, 1) turns 512 into 1536, and a
    // negative y then flips the sign.
    if (x < 0) e = 2048 - e;
    return y < 0 ? -e : e;
}

namespace {

// Entry m (256 to 1023) = floor(32 * sqrt(m)), exactly, in integers.
constexpr std::array<std::uint16_t, 1024> make_root_seeds() {
    std::array<std::uint16_t, 1024> t{};
    // Roots never shrink as m grows, so r carries over from entry to entry.
    std::uint32_t r = 0;
    for (std::uint32_t m = 0; m < 1024; ++m) {
        while ((r + 1) * (r + 1) <= 1024 * m) ++r;
        t[m] = static_cast<std::uint16_t>(r);
    }
    return t;
}
constexpr std::array<std::uint16_t, 1024> ROOT_SEEDS = make_root_seeds();

}  // namespace

std::uint32_t isqrt(std::uint32_t n) {
    if (n == 0) return 0;
    // A guess from the ten leading bits (an even shift of n into 256 .. 1023), good to about one
    // part in 500, one Newton step, which never lands below the floor (the mean of x and n / x is
    // at least the root), then down to the floor: the root bit by bit, as before, took sixteen
    // branches no predictor could learn, and the kart's ground pass takes a root forty times a
    // frame.
    const std::uint32_t s = static_cast<std::uint32_t>(31 - __builtin_clz(n)) & ~1u;
    const std::uint32_t m = s >= 8 ? n >> (s - 8) : n << (8 - s);
    const std::uint32_t seed = ROOT_SEEDS[m];
    // An even shift of n by s - 8 halves to a whole shift of its root, and the seed's factor of 32
    // takes five more bits. For n = 100, s is 6, m is 400 and the seed 640 becomes 10. The result
    // is at least 1, so the division below is defined.
    std::uint32_t x = s >= 18 ? seed << (s / 2 - 9) : seed >> (9 - s / 2);
    // The step can overshoot: n = 3 goes from 1 to 2 and is then lowered to 1. For n = 2^32 - 1 it
    // gives 65536, whose square needs the 64-bit product in the loop.
    x = (x + n / x) / 2;
    while (std::uint64_t{x} * x > n) --x;
    return x;
}

std::int64_t isqrt64(std::int64_t n) {
    if (n < 0) util::panic("argument of integer square root cannot be negative");
    auto rest = static_cast<std::uint64_t>(n);
    std::uint64_t root = 0;
    // The highest power of four not above the argument, then one result bit per step.
    std::uint64_t bit = std::uint64_t{1} << 62;
    while (bit > rest) bit >>= 2;
    // With b the result bit under test and r the root so far, bit holds b * b and root holds 2 * r
    // * b, so root + bit is what the square grows by if b is set. For 10, the steps at 4 and 1
    // both subtract, leaving root 3. Zero skips the loop.
    while (bit != 0) {
        if (rest >= root + bit) {
            rest -= root + bit;
            root = (root >> 1) + bit;
        } else {
            root >>= 1;
        }
        bit >>= 2;
    }
    return static_cast<std::int64_t>(root);
}

SVec3 normalize(std::int32_t x, std::int32_t y, std::int32_t z) {
    const auto sq = [](std::int32_t v) { return static_cast<std::uint32_t>(wmul(v, v)); };
    // The sum wraps at 2^32, so the true length must stay below 65536; the products with 4096 then
    // fit too. Although r is rounded down, no component exceeds it, which keeps results within
    // -4096..4096. (3, 4, 0) gives (2457, 3276, 0).
    const std::uint32_t d = sq(x) + sq(y) + sq(z);
    const auto r = static_cast<std::int32_t>(isqrt(d));
    const auto scale = [r](std::int32_t v) { return util::trunc<std::int16_t>(mips_div(wmul(v, 4096), r)); };
    return {scale(x), scale(y), scale(z)};
}

std::optional<ContactNormal> contact_normal(std::uint32_t dist2, SVec3 delta) {
    const auto r = static_cast<std::int32_t>(isqrt(dist2));
    // 16384 is 128 squared, so past this test r is at most 127 and the depth at least 1. dist2
    // must be the squared length of delta, or the scaled components may not fit 16 bits.
    if (dist2 >= 16384) return std::nullopt;
    if (r == 0) return ContactNormal{{0, 0, 4096}, 128};
    const auto scale = [r](std::int16_t v) { return util::trunc<std::int16_t>(mips_div(v * 4096, r)); };
    return ContactNormal{{scale(delta.x), scale(delta.y), scale(delta.z)}, 128 - r};
}

std::int32_t remap(std::int32_t v, std::int32_t lo, std::int32_t hi, std::int32_t out_lo, std::int32_t out_hi) {
    // These two returns also cover lo == hi, so the division below never sees a zero range. The
    // product of output range and v - lo must fit an i32. Truncation rounds towards out_lo: 5 in
    // 0..10 onto 0..255 gives 127, onto 255..0 gives 128.
    if (v <= lo) return out_lo;
    if (v >= hi) return out_hi;
    const std::int32_t span = wmul(util::wsub(out_hi, out_lo), util::wsub(v, lo));
    return util::wadd(out_lo, mips_div(span, util::wsub(hi, lo)));
}

std::int32_t mips_div(std::int32_t a, std::int32_t b) {
    // Both cases are undefined in C++, so they must be caught before the division.
    if (b == 0 || (a == std::numeric_limits<std::int32_t>::min() && b == -1)) {
        util::panic(fmt::format("MIPS divide trap: {} / {}", a, b));
    }
    return a / b;
}

}  // namespace math

namespace math {

namespace {

void load_rotation(gte::Gte& g, const PackedMatrix& p) {
    for (std::uint32_t i = 0; i < 5; ++i) g.c[gte::RT0 + i] = p[i];
}

}  // namespace

void load_rotation(gte::Gte& g, const Matrix& m) { load_rotation(g, pack(m)); }

// Needs the rotation registers loaded beforehand; it overwrites vector 0 and the result registers
// but leaves the matrix in place for further calls.
SVec3 rotate(gte::Gte& g, SVec3 v) {
    g.d[gte::VXY0] = gte::pack16(v.x, v.y);
    g.d[gte::VZ0] = gte::word(v.z);
    gte::run<gte::mvmva(true, 0, 0, 3)>(g);
    return {gte::lo16(g.d[gte::IR1]), gte::lo16(g.d[gte::IR2]), gte::lo16(g.d[gte::IR3])};
}

PackedMatrix pack(const Matrix& m) {
    const auto& r = m.m;
    return {gte::pack16(r[0][0], r[0][1]), gte::pack16(r[0][2], r[1][0]), gte::pack16(r[1][1], r[1][2]),
            gte::pack16(r[2][0], r[2][1]), gte::word(r[2][2])};
}

Matrix unpack(const PackedMatrix& p) {
    Matrix m;
    for (std::uint32_t k = 0; k < 9; ++k) {
        // Element k sits in word k / 2, in the high half when k is odd: k = 5, m12, is the high
        // half of word 2.
        const std::uint32_t w = p[k / 2];
        m.m[k / 3][k % 3] = (k % 2) ? gte::hi16(w) : gte::lo16(w);
    }
    return m;
}

void gte_rotate(gte::Gte& g, PackedMatrix& p) {
    const Matrix in = unpack(p);
    Matrix out;
    for (std::uint32_t j = 0; j < 3; ++j) {
        // Column j goes into vector register pair j, and the command's third argument selects that
        // vector, so its result is column j of the product.
        g.d[2 * j] = gte::pack16(in.m[0][j], in.m[1][j]);
        g.d[2 * j + 1] = gte::word(in.m[2][j]);
        gte::execute(g, gte::mvmva(true, 0, j, 3));
        for (std::uint32_t i = 0; i < 3; ++i) out.m[i][j] = gte::lo16(g.d[gte::IR1 + i]);
    }
    p = pack(out);
    // Loaded only after the third column, since each command still needs the old left-hand matrix.
    load_rotation(g, p);
}

Matrix matrix_from_angles(gte::Gte& g, SVec3 angles) {
    const auto [sy, cy] = sin_cos(angles.y);
    const auto neg = [](std::int16_t v) { return static_cast<std::int16_t>(-v); };
    PackedMatrix r = pack(Matrix{{{{cy, 0, sy}, {0, 4096, 0}, {neg(sy), 0, cy}}}});
    load_rotation(g, r);
    // A zero angle would multiply by the identity, so skipping it leaves the matrix unchanged. The
    // test sees the whole value: 4096, a full turn, still runs the commands.
    if (angles.x != 0) {
        const auto [s, c] = sin_cos(angles.x);
        PackedMatrix rx = pack(Matrix{{{{4096, 0, 0}, {0, c, neg(s)}, {0, s, c}}}});
        gte_rotate(g, rx);
        r = rx;
    }
    if (angles.z != 0) {
        const auto [s, c] = sin_cos(angles.z);
        PackedMatrix rz = pack(Matrix{{{{c, neg(s), 0}, {s, c, 0}, {0, 0, 4096}}}});
        gte_rotate(g, rz);
        r = rz;
    }
    return unpack(r);
}

Matrix matrix_from_normal(gte::Gte& g, SVec3 n, std::int32_t yaw) {
    using util::wadd;
    using util::wsub;
    const auto [s16, c16] = sin_cos(yaw);
    const std::int32_t s = s16;
    const std::int32_t c = c16;
    const std::int32_t nx = n.x, ny = n.y, nz = n.z;
    Matrix m;
    m.m[0][1] = n.x;
    m.m[1][1] = n.y;
    m.m[2][1] = n.z;

    std::int32_t q = wadd(nx * nx, nz * nz);
    // Folding negative values makes the count one of leading sign bits. Zero is handled apart
    // because __builtin_clz is undefined there.
    const std::int32_t folded = q ^ shr(q, 31);
    const std::uint32_t lz = folded == 0 ? 32u : static_cast<std::uint32_t>(__builtin_clz(static_cast<std::uint32_t>(folded)));
    g.d[gte::LZCS] = static_cast<std::uint32_t>(q);
    g.d[gte::LZCR] = lz;

    const std::int32_t sy = shr(s * ny, 12);
    const std::int32_t cy = shr(c * ny, 12);
    std::int32_t m02;
    std::int32_t m22;
    // A vertical normal has no horizontal tilt axis and would divide by zero. With ny = 4096 the
    // third column is simply (s, 0, c).
    if (q == 0) {
        m02 = ny >= 0 ? sy : -sy;
        m22 = cy;
    } else {
        auto x2 = static_cast<std::uint32_t>(nx * nx);
        auto z2 = static_cast<std::uint32_t>(nz * nz);
        std::int32_t p = -(nx * nz);
        if (folded > 4095) {
            // Brings q down to 12 significant bits so the products below fit an i32, with x2, z2
            // and p shifted alike to keep their ratios. For nx = nz = 1000, q = 2000000 has lz =
            // 11, so k = 9 and q becomes 3906.
            const std::uint32_t k = 20 - lz;
            x2 >>= k;
            z2 >>= k;
            p = shr(p, k);
            q = shr(q, k);
        }
        const std::int32_t X = static_cast<std::int32_t>(x2);
        const std::int32_t Z = static_cast<std::int32_t>(z2);
        // Turns the yaw direction (s, 0, c) by the tilt that carries +y onto the normal: the part
        // along the tilt axis is kept whole, the rest is scaled by ny.
        m02 = wadd(sy, mips_div(wadd(wmul(Z, s - sy), wmul(p, c - cy)), q));
        m22 = wadd(cy, mips_div(wadd(wmul(p, s - sy), wmul(X, c - cy)), q));
    }
    const std::int32_t m12 = shr(-(s * nx + c * nz), 12);
    m.m[0][2] = util::trunc<std::int16_t>(m02);
    m.m[1][2] = util::trunc<std::int16_t>(m12);
    m.m[2][2] = util::trunc<std::int16_t>(m22);

    // The outer product reads its first vector from the matrix diagonal, so this overwrites the
    // loaded rotation; call load_rotation before the next rotate. The result is normal cross third
    // column: an upright normal with yaw 0 gives (4096, 0, 0).
    g.c[gte::RT0] = gte::word(nx);
    g.c[gte::RT0 + 2] = gte::word(ny);
    g.c[gte::RT0 + 4] = gte::word(nz);
    g.d[gte::IR1] = gte::word(m.m[0][2]);
    g.d[gte::IR2] = gte::word(m.m[1][2]);
    g.d[gte::IR3] = gte::word(m.m[2][2]);
    gte::run<gte::OP | gte::SF>(g);
    for (std::uint32_t i = 0; i < 3; ++i) m.m[i][0] = gte::lo16(g.d[gte::MAC1 + i]);
    return m;
}

}  // namespace math
