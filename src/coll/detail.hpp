#pragma once
// Small helpers shared by the collision sources (not part of the module's interface).
#include <cstdint>

#include "coll/records.hpp"
#include "gte/commands.hpp"
#include "loader/level.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"

namespace coll::detail {

// Command words as the search issues them: matrix-vector products of the rotation matrix with
// V0 (sf 0 or 1) or with IR (sf 1), without translation.
inline constexpr std::uint32_t RT_V0 = 0x406012;
inline constexpr std::uint32_t RT_V0_SHIFTED = 0x486012;
inline constexpr std::uint32_t RT_IR_SHIFTED = 0x49E012;

inline SVec3 from_level(const loader::level::SVec3& v) { return {v.x, v.y, v.z}; }

inline std::int16_t lo(std::int32_t v) { return util::trunc<std::int16_t>(v); }

inline SVec3 sub(SVec3 a, SVec3 b) { return {lo(a.x - b.x), lo(a.y - b.y), lo(a.z - b.z)}; }

template <class Box>
bool overlaps(const Box& a, const BoundingBox& q) {
    return a.min.x <= q.max.x && a.max.x >= q.min.x && a.min.y <= q.max.y && a.max.y >= q.min.y &&
           a.min.z <= q.max.z && a.max.z >= q.min.z;
}

// Rotation rows 1 and 2 of the coprocessor.
inline void load_rows(gte::Gte& g, SVec3 r1, SVec3 r2) {
    g.c[0] = gte::pack16(r1.x, r1.y);
    g.c[1] = gte::pack16(r1.z, r2.x);
    g.c[2] = gte::pack16(r2.y, r2.z);
}

inline void load_v0(gte::Gte& g, SVec3 v, std::int16_t high) {
    g.d[gte::VXY0] = gte::pack16(v.x, v.y);
    g.d[gte::VZ0] = gte::pack16(v.z, high);
}

// V0 with its z sign-extended through the word.
inline void load_vector(gte::Gte& g, SVec3 v) {
    g.d[gte::VXY0] = gte::pack16(v.x, v.y);
    g.d[gte::VZ0] = gte::word(v.z);
}

inline std::int32_t mac(const gte::Gte& g, std::uint32_t n) { return static_cast<std::int32_t>(g.d[gte::MAC0 + n]); }

inline std::uint32_t leading_zeros(std::uint32_t v) { return v == 0 ? 32u : static_cast<std::uint32_t>(__builtin_clz(v)); }

// The coprocessor's leading-zero unit: source and count of its sign-folded value.
inline std::uint32_t count_leading(gte::Gte& g, std::int32_t v) {
    const std::uint32_t z = leading_zeros(static_cast<std::uint32_t>(v ^ util::shr(v, 31)));
    g.d[gte::LZCS] = static_cast<std::uint32_t>(v);
    g.d[gte::LZCR] = z;
    return z;
}

// A + ((f * (B - A)) >> 12) by the general product with base.
[[gnu::always_inline]] inline SVec3 lerp(gte::Gte& g, SVec3 a, SVec3 delta, std::int32_t f) {
    g.d[gte::MAC1] = gte::word(a.x);
    g.d[gte::MAC2] = gte::word(a.y);
    g.d[gte::MAC3] = gte::word(a.z);
    g.d[gte::IR1] = gte::word(delta.x);
    g.d[gte::IR2] = gte::word(delta.y);
    g.d[gte::IR3] = gte::word(delta.z);
    g.d[gte::IR0] = gte::word(f);
    gte::run<gte::GPL | gte::SF>(g);
    return {lo(mac(g, 1)), lo(mac(g, 2)), lo(mac(g, 3))};
}

// The trapping division, inline: the search divides a few thousand times a frame. The trap itself
// stays math::mips_div's.
[[gnu::always_inline]] inline std::int32_t mips_div(std::int32_t a, std::int32_t b) {
    if (b == 0 || (b == -1 && a == INT32_MIN)) [[unlikely]]
        return math::mips_div(a, b);
    return a / b;
}

inline std::int16_t inc16(std::int16_t v) { return util::wadd<std::int16_t>(v, 1); }

}  // namespace coll::detail
