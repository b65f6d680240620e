#include "math/fixed.hpp"

#include <fmt/format.h>

#include <limits>

#include "math/tables.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"

namespace math {

using util::shr;
using util::wmul;

std::pair<std::int16_t, std::int16_t> sin_cos(std::int32_t angle) {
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
    constexpr std::int32_t big = 1 << 21;
    std::int32_t e;
    if (ay < ax) {
        const std::int32_t q = ay >= big ? util::div(ay, shr(ax, 10)) : util::div(util::shl(ay, 10), ax);
        e = ATAN_TABLE[static_cast<std::uint32_t>(q)];
    } else {
        const std::int32_t q = ax >= big ? util::div(ax, shr(ay, 10)) : util::div(util::shl(ax, 10), ay);
        e = 1024 - ATAN_TABLE[static_cast<std::uint32_t>(q)];
    }
    if (x < 0) e = 2048 - e;
    return y < 0 ? -e : e;
}

std::uint32_t isqrt(std::uint32_t n) {
    std::uint32_t rem = 0;
    std::uint32_t root = 0;
    for (int i = 0; i < 16; ++i) {
        rem = (rem << 2) | (n >> 30);
        n <<= 2;
        root <<= 1;
        if (rem > 2 * root) {
            rem -= 2 * root + 1;
            root += 1;
        }
    }
    return root;
}

SVec3 normalize(std::int32_t x, std::int32_t y, std::int32_t z) {
    const auto sq = [](std::int32_t v) { return static_cast<std::uint32_t>(wmul(v, v)); };
    const std::uint32_t d = sq(x) + sq(y) + sq(z);
    const auto r = static_cast<std::int32_t>(isqrt(d));
    const auto scale = [r](std::int32_t v) { return util::trunc<std::int16_t>(mips_div(wmul(v, 4096), r)); };
    return {scale(x), scale(y), scale(z)};
}

std::optional<ContactNormal> contact_normal(std::uint32_t dist2, SVec3 delta) {
    const auto r = static_cast<std::int32_t>(isqrt(dist2));
    if (dist2 >= 16384) return std::nullopt;
    if (r == 0) return ContactNormal{{0, 0, 4096}, 128};
    const auto scale = [r](std::int16_t v) { return util::trunc<std::int16_t>(mips_div(v * 4096, r)); };
    return ContactNormal{{scale(delta.x), scale(delta.y), scale(delta.z)}, 128 - r};
}

std::int32_t remap(std::int32_t v, std::int32_t lo, std::int32_t hi, std::int32_t out_lo, std::int32_t out_hi) {
    if (v <= lo) return out_lo;
    if (v >= hi) return out_hi;
    const std::int32_t span = wmul(util::wsub(out_hi, out_lo), util::wsub(v, lo));
    return util::wadd(out_lo, mips_div(span, util::wsub(hi, lo)));
}

std::int32_t mips_div(std::int32_t a, std::int32_t b) {
    if (b == 0 || (a == std::numeric_limits<std::int32_t>::min() && b == -1)) {
        util::panic(fmt::format("MIPS divide trap: {} / {}", a, b));
    }
    return a / b;
}

}  // namespace math
