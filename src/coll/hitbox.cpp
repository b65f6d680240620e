/*
 * Tests the hitboxes stored in the leaves of a level's BSP tree. `instances_in_box` walks the
 * leaves that a box touches and lists the distinct instances found there. `test_bsp_hitboxes`
 * takes one leaf and sweeps a sphere from `quad_block_coll.pos` to `quad_block_coll.hit_pos`
 * against its spheres and cylinders. The result builds up in the scratchpad: each accepted hit
 * lowers or keeps `hit_fraction` and pulls `hit_pos` back, so later hitboxes are tested against
 * the shortened path. Fractions and normals are fixed point, with 4096 as one.
 */
#include <algorithm>

#include "coll/detail.hpp"
#include "coll/search.hpp"
#include "math/fixed.hpp"
#include "util/panic.hpp"

namespace coll {

using namespace detail;
using util::shl;
using util::shr;
using util::wmul;

namespace {

constexpr std::array<std::uint16_t, 192> make_sqrt_table() {
    std::array<std::uint16_t, 192> t{};
    // `r` carries over between entries, as the roots only grow. Entry 0 is 512 * 8 = 4096 and
    // entry 191 is 8175; the largest `n`, 262144 * 255, still fits 32 bits.
    std::uint32_t r = 0;
    for (std::uint32_t i = 0; i < 192; ++i) {
        // floor(512 * sqrt(i + 64)) = floor(sqrt(262144 * (i + 64))), exactly, in integers.
        const std::uint32_t n = 262144u * (i + 64);
        while ((r + 1) * (r + 1) <= n) ++r;
        t[i] = static_cast<std::uint16_t>(r);
    }
    return t;
}

constexpr std::uint16_t HITBOX_HEIGHT_LIMITED = 0x20;
constexpr std::uint16_t HITBOX_SPHERE = 0x40;
constexpr std::uint16_t HITBOX_INSTANCE = 0x80;

bool switched_off(const Collision& coll, const Level& level, std::uint64_t instance) {
    // The collision state's own flags win over the level's where they cover the instance. Only the
    // low four bits count: 0x30 is off, 0x31 is on.
    if (instance < coll.instance_flags.size()) return (coll.instance_flags[instance] & 0xF) == 0;
    util::check(instance < level.instances.size(), "hitbox instance is outside the level");
    return (level.instances[instance].w32 & 0xF) == 0;
}

std::int32_t dot_self(gte::Gte& g, SVec3 v) {
    g.c[0] = gte::pack16(v.x, v.y);
    // Only the low half is replaced; the high half belongs to row 2, set by `load_rows`.
    g.c[1] = gte::pack16(v.z, gte::hi16(g.c[1]));
    load_vector(g, v);
    // The product overwrites MAC1 to MAC3, so a caller must have read earlier results from them.
    gte::run<RT_V0>(g);
    return mac(g, 1);
}

// `v` scaled to length 4096 through the mantissa root table, as the hitbox normal is formed.
SVec3 unit_normal(SVec3 v) {
    const auto sq = [](std::int16_t c) { return wmul<std::int32_t>(c, c); };
    const std::int32_t u = util::wadd(util::wadd(sq(v.x), sq(v.y)), sq(v.z));
    std::int32_t scale = 0;
    if (u != 0 && u != -1) {
        const auto uu = static_cast<std::uint32_t>(u);
        const std::uint32_t x = leading_zeros(uu);
        // Rounding down to an even count shifts `u` by a whole power of four, which leaves `mant`
        // in 64..255 and the table index in 0..191.
        const std::uint32_t y = x & ~1u;
        const std::uint32_t mant = uu < 256 ? uu << (y - 24) : uu >> (24 - y);
        // `root` is the length times 4096. For (0, 300, 400), u = 250000, x = 14, mant = 244 and
        // the table gives 7997; shifted by 8 and cut by 12 bits that is 499. The scale 33621 then
        // yields (0, 2462, 3283).
        const std::uint32_t root = std::uint32_t{SQRT_TABLE[mant - 64]} << (15 - x / 2);
        if (root >= 4096) scale = mips_div(16777216, static_cast<std::int32_t>(root >> 12));
    }
    // A zero vector has kept scale 0 and comes out as zero.
    const auto s = [scale](std::int16_t c) { return lo(shr(wmul<std::int32_t>(c, scale), 12)); };
    return {s(v.x), s(v.y), s(v.z)};
}

}  // namespace

const std::array<std::uint16_t, 192> SQRT_TABLE = make_sqrt_table();

std::size_t instances_in_box(const Collision& coll, const Level& level, const BoundingBox& box,
                             std::span<std::uint64_t> out) {
    std::size_t n = 0;
    walk_leaves(level, box, [&](const loader::level::BspNode&, const loader::level::BspLeaf& leaf) {
        for (const auto& hb : leaf.hitboxes) {
            // Once `out` is full, further instances are dropped. The return only leaves this leaf;
            // the walk goes on without adding anything.
            if (n == out.size()) return;
            if (!(hb.flags & HITBOX_INSTANCE) || !hb.instance) continue;
            if (switched_off(coll, level, *hb.instance) || !overlaps(hb.bbox, box)) continue;
            const auto seen = out.begin() + static_cast<std::ptrdiff_t>(n);
            // Several hitboxes, in this leaf or another, can name the same instance, so it is
            // looked for among those already written.
            if (std::find(out.begin(), seen, *hb.instance) != seen) continue;
            out[n++] = *hb.instance;
        }
    });
    return n;
}

namespace {

// The low 32 bits of a dot product of 16-bit vectors: MAC1 of the product of a row with V0.
std::int32_t dot32(SVec3 a, SVec3 b) {
    // Summed in 64 bits and then cut: (-32768, -32768, -32768) with itself is 3221225472, which
    // comes out as -1073741824.
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(std::int64_t{a.x * b.x} + std::int64_t{a.y * b.y} + std::int64_t{a.z * b.z}));
}

// Both versions find the point of the path nearest the centre and step back from it to the
// contact. With `Registers` the products go through the coprocessor and leave its registers
// changed; otherwise plain integers are used.
template <bool Registers>
void bsp_hitboxes(Collision& coll, const Level& level, const loader::level::BspLeaf& leaf) {
    Scratchpad& sps = coll.sps;
    gte::Gte& g = coll.gte;
    for (const auto& hb : leaf.hitboxes) {
        util::check(sps.num_bsp_hitboxes_hit >= 0 && sps.num_bsp_hitboxes_hit <= 15,
                    "hitboxes already hit are outside their list");
        const auto seen = sps.bsp_hitboxes_hit.begin() + sps.num_bsp_hitboxes_hit;
        // Hitboxes are recognised by their offset. The list is only read here, so a hit accepted
        // below does not enter it.
        if (std::find(sps.bsp_hitboxes_hit.begin(), seen, std::optional<std::uint32_t>(hb.offset)) != seen) continue;
        if ((hb.flags & HITBOX_INSTANCE) && hb.instance && switched_off(coll, level, *hb.instance)) continue;
        if (!overlaps(hb.bbox, sps.bbox)) continue;

        const HitboxHit record{hb.offset, static_cast<std::uint8_t>(hb.flags >> 8), hb.flags, hb.instance};
        // Type 4 counts as touched as soon as the boxes overlap, even if the exact test below
        // misses; a hit there counts it again.
        if ((hb.flags >> 8) == 4) {
            sps.bsp_hitbox = record;
            sps.did_touch_hitbox = inc16(sps.did_touch_hitbox);
        }
        const SVec3 e = sps.quad_block_coll.pos;
        // In this mode the overlap of the boxes is enough: the contact is put at the start of the
        // path, with an upright normal.
        if (sps.quad_block_coll.search_flags & SEARCH_HITBOX_CONTACT_ONLY) {
            sps.hit.plane.normal = {0, 4096, 0};
            sps.hit.reorder_result = 6;
            sps.hit_fraction = 0;
            sps.bsp_hitbox = record;
            sps.quad_block_coll.hit_pos = e;
            sps.did_touch_hitbox = inc16(sps.did_touch_hitbox);
            continue;
        }

        const SVec3 centre = from_level(hb.pos);
        const SVec3 se_full = sub(sps.quad_block_coll.hit_pos, e);
        const SVec3 ce_full = sub(centre, e);
        // A cylinder ignores the vertical: only the horizontal distance to its axis counts.
        const bool sphere = (hb.flags & HITBOX_SPHERE) != 0;
        SVec3 se = se_full;
        SVec3 ce = ce_full;
        if (!sphere) {
            se.y = 0;
            ce.y = 0;
        }
        // `d2` is the squared length of the path and `k` the dot product of path and centre, both
        // relative to the start.
        std::int32_t d2, k;
        if constexpr (Registers) {
            load_rows(g, se, ce);
            load_vector(g, se);
            gte::run<RT_V0>(g);
            d2 = mac(g, 1);
            k = mac(g, 2);
        } else {
            d2 = dot32(se, se);
            k = dot32(ce, se);
        }
        // The centre lies beside or behind the start, or there is no movement, so the path doesn't
        // approach it.
        if (k < 1) continue;
        const std::uint32_t z = leading_zeros(static_cast<std::uint32_t>(k | 1));
        if constexpr (Registers) {
            g.d[gte::LZCS] = static_cast<std::uint32_t>(k);
            g.d[gte::LZCR] = z;
        }
        // The quotient needs 12 fraction bits. `k` takes as many as fit below the sign bit, and
        // the divisor gives up the rest. A path of 1000 along x with the centre at 800 has k =
        // 800000, z = 12 and m = 10, so f = (800000 << 10) / (1000000 >> 2) = 3276, about 0.8.
        const std::uint32_t m = std::min<std::uint32_t>(z < 3 ? 0 : z - 2, 12);
        const std::int32_t e_len = shr(d2, 12 - m);
        // Negative means that the squared length wrapped past 31 bits; the hitbox is skipped.
        if (e_len < 0) continue;
        std::int32_t f = e_len ? mips_div(shl(k, m), e_len) : 0;

        const auto scaled = [&f](SVec3 v) {
            return SVec3{lo(shr(wmul<std::int32_t>(f, v.x), 12)), lo(shr(wmul<std::int32_t>(f, v.y), 12)),
                         lo(shr(wmul<std::int32_t>(f, v.z), 12))};
        };
        // From the centre to the nearest point of the path; if its squared length exceeds that of
        // both radii together, the sweep misses.
        const SVec3 gap = sub(scaled(se), ce);
        std::int32_t h;
        if constexpr (Registers) h = dot_self(g, gap);
        else h = dot32(gap, gap);
        const std::int32_t reach = hb.radius + sps.input1.hit_radius;
        const std::int32_t j = wmul(reach, reach);
        if (j < h) continue;
        // In the same example with a reach of 100, h = 1 and j = 10000, so f drops by (9999 << 12)
        // / 1000000 = 40 to 3236.
        if (d2 != 0 && j != h) f = util::wsub(f, mips_div(shl(util::wsub(j, h), 12), d2));
        // An equal fraction passes, so of two hitboxes hit at the same point the later one is
        // kept.
        if (f > sps.hit_fraction) continue;

        // Uses the full path, so a cylinder's contact keeps its height. An `f` below 1 puts the
        // contact at the start.
        const SVec3 contact = f < 1 ? SVec3{} : scaled(se_full);
        if ((hb.flags & HITBOX_HEIGHT_LIMITED) && contact.y < centre.y && centre.y + hb.height < contact.y) continue;

        sps.did_touch_hitbox = inc16(sps.did_touch_hitbox);
        sps.bsp_hitbox = record;
        sps.hit_fraction = f;
        SVec3 out = sub(contact, ce_full);
        if (!sphere) out.y = 0;
        const SVec3 normal = unit_normal(out);
        sps.hit.plane.normal = normal;
        sps.hit.reorder_result = 6;
        // Uses the hitbox's own radius, without `hit_radius`: a normal of (-4096, 0, 0) gives
        // centre.x - radius.
        const auto rim = [&](std::int16_t c, std::int16_t n) { return lo(c + shr(hb.radius * n, 12)); };
        const SVec3 surface{rim(centre.x, normal.x), rim(centre.y, normal.y), rim(centre.z, normal.z)};
        sps.hit.push_out = surface;
        sps.hit.hit_pos = surface;
        // Where the moving sphere's centre stops, unlike `surface`, which lies on the hitbox. It
        // becomes the end of the path for the next hitbox.
        sps.quad_block_coll.hit_pos = {lo(e.x + contact.x), lo(e.y + contact.y), lo(e.z + contact.z)};
    }
}

}  // namespace

// The choice is made once per leaf; pass `registers` when later code reads the coprocessor state
// this test leaves behind.
void test_bsp_hitboxes(Collision& coll, const Level& level, const loader::level::BspLeaf& leaf, bool registers) {
    if (registers) bsp_hitboxes<true>(coll, level, leaf);
    else bsp_hitboxes<false>(coll, level, leaf);
}

}  // namespace coll
