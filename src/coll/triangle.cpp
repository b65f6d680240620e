#include <cstdlib>

#include "coll/detail.hpp"
#include "coll/search.hpp"
#include "math/fixed.hpp"
#include "util/panic.hpp"

namespace coll {

using namespace detail;
using loader::level::QuadBlock;
using util::shl;
using util::shr;
using util::wadd;
using util::wmul;
using util::wsub;

void load_quad_vertices(Scratchpad& sps, const Level& level, std::uint32_t index, std::uint32_t count) {
    const QuadBlock& quad = level.quad_blocks[index];
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint16_t v = quad.vertex_indices[k];
        util::check(v < level.vertices.size(), "quad block vertex index is outside the level");
        SearchVertex& sv = sps.search_vert[k];
        sv.level_vertex = v;
        sv.pos = from_level(level.vertices[v].pos);
        sv.normal_axis = static_cast<std::int16_t>(level.vertices[v].flags);
    }
    sps.quad_second_tri_index_a = quad.vertex_indices[2];
    sps.quad_second_tri_index_b = quad.vertex_indices[3];
}

namespace {

std::int16_t dominant_axis(SVec3 n) {
    const std::int32_t ax = std::abs(std::int32_t{n.x});
    const std::int32_t ay = std::abs(std::int32_t{n.y});
    const std::int32_t az = std::abs(std::int32_t{n.z});
    if (std::max(ax, ay) < az) return 1;
    return ax < ay ? 3 : 2;
}

// The plane of triangle (a, b, c) as the coprocessor forms it: the outer product of two edges
// held in 16-bit registers, scaled by the quad's dividend and shifts, then the plane distance of
// vertex a through a rotation-row product of the normal's 16-bit registers.
[[gnu::always_inline]] inline Plane plane_of(SVec3 va, SVec3 vb, SVec3 vc, std::int16_t dividend, std::uint32_t shift, std::uint32_t lod) {
    const std::int32_t d1 = lo(vc.x - va.x), d2 = lo(vc.y - va.y), d3 = lo(vc.z - va.z);
    const std::int32_t i1 = lo(vb.x - va.x), i2 = lo(vb.y - va.y), i3 = lo(vb.z - va.z);
    // Each accumulator keeps the low 32 bits of its 64-bit sum.
    const auto low32 = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
    const std::int32_t m[3] = {low32(std::int64_t{d2 * i3} - std::int64_t{d3 * i2}),
                               low32(std::int64_t{d3 * i1} - std::int64_t{d1 * i3}),
                               low32(std::int64_t{d1 * i2} - std::int64_t{d2 * i1})};
    Plane plane;
    std::int16_t n[3];
    for (std::uint32_t i = 0; i < 3; ++i) n[i] = lo(shr(wmul<std::int32_t>(dividend, shr(m[i], lod)), shift));
    plane.normal = {n[0], n[1], n[2]};
    const std::int64_t dot = std::int64_t{va.x * n[0]} + std::int64_t{va.y * n[1]} + std::int64_t{va.z * n[2]};
    plane.half_distance = lo(shr(low32(shr(dot, 12)), 1));
    return plane;
}

// Stores the plane of triangle (a, b, c) in search vertex a without touching the coprocessor:
// for every plane but the last of a quad, whose register writes the last one's overwrite.
[[gnu::always_inline]] inline void quiet_plane(Collision& coll, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::int16_t dividend,
                 std::uint32_t shift, std::uint32_t lod) {
    auto& sv = coll.sps.search_vert;
    sv[a].plane = plane_of(sv[a].pos, sv[b].pos, sv[c].pos, dividend, shift, lod);
    sv[a].normal_axis = dominant_axis(sv[a].plane.normal);
}

// The record of how the last plane's normal was scaled.
void note_normal_scale(Collision& coll, std::int16_t dividend, std::uint32_t shift, std::uint32_t lod) {
    coll.sps.collision.tri_normal_vec_dividend = dividend;
    coll.sps.collision.tri_normal_vec_bit_shift = static_cast<std::uint8_t>(shift);
    coll.sps.collision.tri_normal_lod_shift = static_cast<std::uint8_t>(lod);
}

// The plane of triangle (a, b, c), stored in search vertex a, formed on the coprocessor so that it
// and the collision record are left as the search leaves them.
void triangle_plane(Collision& coll, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::int16_t dividend,
                    std::uint32_t shift, std::uint32_t lod) {
    gte::Gte& g = coll.gte;
    auto& sv = coll.sps.search_vert;
    const SVec3 va = sv[a].pos;
    const SVec3 vb = sv[b].pos;
    const SVec3 vc = sv[c].pos;
    // The outer product uses the rotation diagonal and IR: (vc - va) x (vb - va).
    g.c[0] = gte::word(vc.x - va.x);
    g.c[2] = gte::word(vc.y - va.y);
    g.c[4] = gte::word(vc.z - va.z);
    g.d[gte::IR1] = gte::word(vb.x - va.x);
    g.d[gte::IR2] = gte::word(vb.y - va.y);
    g.d[gte::IR3] = gte::word(vb.z - va.z);
    gte::run<gte::OP>(g);
    std::int32_t n[3];
    for (std::uint32_t i = 0; i < 3; ++i) n[i] = shr(wmul<std::int32_t>(dividend, shr(mac(g, i + 1), lod)), shift);
    note_normal_scale(coll, dividend, shift, lod);

    g.d[gte::IR1] = gte::word(n[0]);
    g.d[gte::IR2] = gte::word(n[1]);
    g.d[gte::IR3] = gte::word(n[2]);
    g.c[0] = gte::pack16(va.x, va.y);
    g.c[1] = gte::word(va.z);
    gte::run<RT_IR_SHIFTED>(g);
    Plane& plane = sv[a].plane;
    plane.normal = {lo(n[0]), lo(n[1]), lo(n[2])};
    plane.half_distance = lo(shr(mac(g, 1), 1));
    sv[a].normal_axis = dominant_axis(plane.normal);
}

// The last plane of a quad: on the coprocessor, or where nobody reads its registers, quietly with
// the same record.
template <bool Registers>
void last_plane(Collision& coll, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::int16_t dividend, std::uint32_t shift,
                std::uint32_t lod) {
    if constexpr (Registers) {
        triangle_plane(coll, a, b, c, dividend, shift, lod);
    } else {
        quiet_plane(coll, a, b, c, dividend, shift, lod);
        note_normal_scale(coll, dividend, shift, lod);
    }
}

struct Weights {
    std::int32_t y = 0;  // weight of c' (after the exchange)
    std::int32_t z = 0;  // weight of b'
    std::uint8_t b = 0, c = 0;
    bool ok = false;
};

// Barycentric weights of p in triangle (a, b, c), projected onto the two axes other than the
// normal's dominant one. b and c are exchanged when that keeps the divisor the larger span.
// `bounded` rejects a weight Z outside 0..4096 (the segment test); the sphere test classifies
// points outside the triangle instead.
// p comes as three values rather than a packed SVec3: a packed point was assembled on the stack
// in halves and read back whole, which stalls the load behind the two stores.
[[gnu::always_inline]] inline Weights weights(const SearchVertices& sv, std::int16_t axis, std::int32_t px, std::int32_t py,
                                              std::int32_t pz, std::uint8_t a, std::uint8_t b, std::uint8_t c, bool bounded) {
    const auto pick = [axis](std::int32_t x, std::int32_t y, std::int32_t z) -> std::pair<std::int32_t, std::int32_t> {
        if (axis == 1) return {x, y};
        if (axis == 3) return {z, x};
        return {y, z};
    };
    const auto pick_vertex = [&pick, &sv](std::uint8_t k) { return pick(sv[k].pos.x, sv[k].pos.y, sv[k].pos.z); };
    Weights w;
    auto [a1, a2] = pick_vertex(a);
    auto [b1, b2] = pick_vertex(b);
    auto [c1, c2] = pick_vertex(c);
    const auto [p1, p2] = pick(px, py, pz);
    std::int32_t r = b1 - a1;
    std::int32_t s = c1 - a1;
    if (!(std::abs(r) < std::abs(s))) {
        std::swap(b, c);
        std::swap(b1, c1);
        std::swap(b2, c2);
        std::swap(r, s);
    }
    w.b = b;
    w.c = c;
    const auto out_of_unit = [](std::int32_t v) { return static_cast<std::uint32_t>(v) > 4096u; };
    if (s != 0) {
        const std::int32_t det = wsub(wmul(b2 - a2, s), wmul(c2 - a2, r));
        if (static_cast<std::uint32_t>(det) < 64u) return w;
        const std::int32_t num = wsub(wmul(p2 - a2, s), wmul(c2 - a2, p1 - a1));
        w.z = mips_div(shl(num, 6), shr(det, 6));
        if (bounded && out_of_unit(w.z)) return w;
        w.y = mips_div(wsub(shl(p1 - a1, 12), wmul(r, w.z)), s);
    } else {
        if (r == 0) return w;
        w.z = mips_div(shl(p1 - a1, 12), r);
        if (bounded && out_of_unit(w.z)) return w;
        if (c2 == a2) return w;
        w.y = mips_div(wsub(wmul(p2 - a2, 4096), wmul(w.z, b2 - a2)), c2 - a2);
    }
    w.ok = true;
    return w;
}

}  // namespace

// Every plane but a quad's last is formed quietly: the last plane's coprocessor commands write
// every register and record field the earlier ones would have, from inputs they do not change.
template <bool Registers>
void quad_planes_high(Collision& coll, const QuadBlock& quad) {
    const std::uint32_t s = loader::level::normal_shift(quad);
    const auto& k = quad.normal_dividends;
    if (coll.sps.quad_second_tri_index_a != coll.sps.quad_second_tri_index_b) {
        quiet_plane(coll, 8, 6, 7, k[4], s, 0);
        quiet_plane(coll, 7, 3, 8, k[5], s, 0);
        quiet_plane(coll, 1, 7, 6, k[6], s, 0);
        quiet_plane(coll, 2, 6, 8, k[7], s, 0);
    }
    quiet_plane(coll, 0, 4, 5, k[0], s, 0);
    quiet_plane(coll, 4, 6, 5, k[1], s, 0);
    quiet_plane(coll, 6, 4, 1, k[2], s, 0);
    last_plane<Registers>(coll, 5, 6, 2, k[3], s, 0);
}

template <bool Registers>
void quad_planes_low(Collision& coll, const QuadBlock& quad) {
    const std::uint32_t s = loader::level::normal_shift(quad);
    if (coll.sps.quad_second_tri_index_a != coll.sps.quad_second_tri_index_b) {
        quiet_plane(coll, 1, 3, 2, quad.normal_dividends[9], s, 2);
    }
    last_plane<Registers>(coll, 0, 1, 2, quad.normal_dividends[8], s, 2);
}

void high_lod_planes(Collision& coll, const QuadBlock& quad) { quad_planes_high<true>(coll, quad); }
void low_lod_planes(Collision& coll, const QuadBlock& quad) { quad_planes_low<true>(coll, quad); }

namespace {

// Loads the rows and the normal, and lerps to where the segment from E (by SE) crosses the plane;
// false, with the closing product left pending, where it does not cross.
[[gnu::always_inline]] inline bool crossing_lerp(gte::Gte& g, const Plane& plane, SVec3 e, SVec3 se, bool& pending) {
    load_rows(g, e, se);
    load_v0(g, plane.normal, plane.half_distance);
    pending = false;
    // The product of the rows with the normal (RT_V0). Its register effects matter only where the
    // test ends here: the lerp below writes every register the product writes, from inputs of its
    // own, so on that path the product's flags and saturation are never formed.
    const auto row_product = [&plane](SVec3 r) {
        const SVec3& n = plane.normal;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int64_t{r.x * n.x} + std::int64_t{r.y * n.y} +
                                                                    std::int64_t{r.z * n.z}));
    };
    const std::int32_t along = row_product(se);
    // The segment must cross from E's side, the normal's side, against the normal.
    if (along >= 0) {
        pending = true;
        return false;
    }
    const std::int32_t t = mips_div(wsub(plane.half_distance * 8192, row_product(e)), shr(along, 12));
    if (static_cast<std::uint32_t>(t) > 4096u) {
        pending = true;
        return false;
    }
    lerp(g, e, se, t);
    return true;
}

// Where the segment from E (by SE) crosses the plane, as crossing_lerp finds it but without the
// coprocessor: false where it does not cross.
[[gnu::always_inline]] inline bool crossing_point(const Plane& plane, SVec3 e, SVec3 se, std::int16_t& px, std::int16_t& py,
                                                  std::int16_t& pz) {
    const auto row_product = [&plane](SVec3 r) {
        const SVec3& n = plane.normal;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(std::int64_t{r.x * n.x} + std::int64_t{r.y * n.y} +
                                                                    std::int64_t{r.z * n.z}));
    };
    const std::int32_t along = row_product(se);
    if (along >= 0) return false;
    const std::int32_t t = mips_div(wsub(plane.half_distance * 8192, row_product(e)), shr(along, 12));
    if (static_cast<std::uint32_t>(t) > 4096u) return false;
    // The lerp's MACn: (En * 4096 + t * SEn) >> 12, which t of 0 to 4096 keeps within the
    // accumulator, read back as its low 16 bits.
    const auto at = [t](std::int16_t from, std::int16_t by) {
        return lo(static_cast<std::int32_t>(util::shr(std::int64_t{from} * 4096 + std::int64_t{t * by}, 12)));
    };
    px = at(e.x, se.x);
    py = at(e.y, se.y);
    pz = at(e.z, se.z);
    return true;
}

// The inputs of the lerp that the last segment test of a quad ran, while no command has run since.
struct LastLerp {
    bool valid = false;
    Plane plane;
    SVec3 e, se;
};

// The segment test of triangle (a, b, c). `pending` says that the product of the rows with the
// normal that ended the triangle before it has not been formed yet: every path below writes the
// product's inputs and then runs a command that writes every register the product writes, from
// inputs the product does not write, so that product can be dropped. Where this test ends with
// the product, it is left pending in turn for the caller to form or drop.
//
// Without `Registers` the test leaves the coprocessor untouched, for a record whose registers
// nobody reads: the scratchpad ends the same.
template <bool Registers>
[[gnu::always_inline]] inline void segment_test(Collision& coll, const QuadBlock& quad, std::uint8_t a, std::uint8_t b,
                                                std::uint8_t c, bool& pending, LastLerp& last) {
    Scratchpad& sps = coll.sps;
    gte::Gte& g = coll.gte;
    sps.num_triangles_tested = inc16(sps.num_triangles_tested);
    sps.candidate.plane = sps.search_vert[a].plane;
    sps.candidate.normal_axis = sps.search_vert[a].normal_axis;

    const Plane& plane = sps.candidate.plane;
    const SVec3 e = sps.quad_block_coll.pos;
    const SVec3 se = sub(sps.quad_block_coll.hit_pos, e);
    std::int16_t px, py, pz;
    if constexpr (Registers) {
        if (last.valid && last.plane == plane && last.e == e && last.se == se) {
            // The triangles of a flat quad share their plane. The last one ran the lerp from these
            // same inputs and no command has run since, so the registers already hold what loading
            // them and running it again would leave, but for the colour it pushes once more.
            g.d[gte::RGB0] = g.d[gte::RGB1];
            g.d[gte::RGB1] = g.d[gte::RGB2];
        } else {
            last.valid = false;
            if (!crossing_lerp(g, plane, e, se, pending)) return;
            last = {true, plane, e, se};
        }
        // The crossing point, as the lerp left it in MAC1-3.
        px = lo(mac(g, 1));
        py = lo(mac(g, 2));
        pz = lo(mac(g, 3));
    } else {
        (void)g;
        (void)pending;
        (void)last;
        if (!crossing_point(plane, e, se, px, py, pz)) return;
    }
    sps.candidate.hit_pos.x = px;
    sps.candidate.hit_pos.y = py;
    sps.candidate.hit_pos.z = pz;

    const Weights w = weights(sps.search_vert, sps.candidate.normal_axis, px, py, pz, a, b, c, true);
    if (!w.ok || w.y < 0 || w.z + w.y > 4096) return;

    if (quad.flags & loader::level::QUAD_TRIGGER) {
        sps.collision.step_flags |= quad.terrain;
        return;
    }
    sps.hit.quad = sps.candidate.quad;
    sps.hit_barycentrics = {lo(w.y), lo(w.z)};
    sps.hit_level_triangle = {sps.search_vert[a].level_vertex, sps.search_vert[w.c].level_vertex,
                              sps.search_vert[w.b].level_vertex};
    sps.did_touch_quadblock = inc16(sps.did_touch_quadblock);
    sps.hit.hit_pos = {px, py, pz};
    sps.hit.plane = sps.candidate.plane;
    sps.quad_block_coll.hit_pos = {px, py, pz};
}

}  // namespace

SVec3 closest_on_edge(gte::Gte& g, SVec3 a, SVec3 b, SVec3 p) {
    const SVec3 ab = sub(b, a);
    load_rows(g, ab, sub(p, a));
    load_vector(g, ab);
    gte::run<RT_V0>(g);
    std::int32_t len2 = mac(g, 1);
    const std::int32_t d = mac(g, 2);
    const std::uint32_t z = count_leading(g, d);
    const std::uint32_t m = std::min<std::uint32_t>(z < 2 ? 0 : z - 2, 12);
    if ((d ^ shr(d, 31)) >= 0x40000) len2 = shr(len2, 12 - m);
    std::int32_t f = 0;
    if (len2 != 0) f = std::clamp(mips_div(shl(d, m), len2), 0, 4096);
    return lerp(g, a, ab, f);
}

namespace {

// The moving-sphere test of triangle (a, b, c), with `pending` as in the segment test: every path
// past the door check writes the product's inputs and then runs a command that writes every
// register the product writes, and a door ends the test before it touches the coprocessor, so
// there a pending product is formed first.
[[gnu::always_inline]] inline void sphere_test(Collision& coll, const QuadBlock& quad, std::uint8_t a, std::uint8_t b,
                                               std::uint8_t c, bool& pending) {
    using namespace loader::level;
    Scratchpad& sps = coll.sps;
    gte::Gte& g = coll.gte;
    if (!sps.candidate.quad) util::panic("candidate quad block is set");
    sps.num_triangles_tested = inc16(sps.num_triangles_tested);
    sps.candidate.plane = sps.search_vert[a].plane;
    sps.candidate.normal_axis = sps.search_vert[a].normal_axis;
    if ((quad.flags & QUAD_DOOR) && (quad.terrain & coll.door_access_flags)) {
        if (pending) gte::run<RT_V0_SHIFTED>(g);
        pending = false;
        return;
    }

    Plane& plane = sps.candidate.plane;
    const SVec3 from = sps.input1.pos;
    const SVec3 to = sps.quad_block_coll.pos;
    load_rows(g, from, to);
    load_v0(g, plane.normal, plane.half_distance);
    pending = false;
    // The product of the rows with the normal (RT_V0_SHIFTED). Its register effects are formed
    // only where the test ends before a later command writes every register it writes.
    const auto row_product = [&plane](SVec3 r) {
        const SVec3& n = plane.normal;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(
            util::shr(std::int64_t{r.x * n.x} + std::int64_t{r.y * n.y} + std::int64_t{r.z * n.z}, 12)));
    };
    const std::int32_t h2 = 2 * plane.half_distance;
    std::int32_t df = wsub(row_product(from), h2);
    std::int32_t dt = wsub(row_product(to), h2);
    const bool trigger = (quad.flags & QUAD_TRIGGER) != 0;
    if (dt < 0 && (trigger || (quad.draw_modes & 0x80000000u))) {
        plane.normal = {lo(-plane.normal.x), lo(-plane.normal.y), lo(-plane.normal.z)};
        plane.half_distance = lo(-plane.half_distance);
        df = -df;
        dt = -dt;
    }
    sps.num_triangles_tested = inc16(sps.num_triangles_tested);
    const std::int32_t r = sps.input1.hit_radius;
    if (!(dt >= 0 && df < r && (trigger || df - dt < 1))) {
        pending = true;
        return;
    }

    SVec3 q;
    const SVec3 ft = sub(from, to);
    if (df < 0) {
        const std::int32_t t = mips_div(wmul(-df, 4096), dt - df);
        q = {lo(from.x - shr(wmul<std::int32_t>(t, ft.x), 12)), lo(from.y - shr(wmul<std::int32_t>(t, ft.y), 12)),
             lo(from.z - shr(wmul<std::int32_t>(t, ft.z), 12))};
    } else {
        g.d[gte::IR0] = gte::word(df);
        g.d[gte::IR1] = gte::word(plane.normal.x);
        g.d[gte::IR2] = gte::word(plane.normal.y);
        g.d[gte::IR3] = gte::word(plane.normal.z);
        gte::run<gte::GPF | gte::SF>(g);
        q = {lo(from.x - mac(g, 1)), lo(from.y - mac(g, 2)), lo(from.z - mac(g, 3))};
    }
    sps.candidate.push_out = q;
    sps.hit_search_triangle = {a, b, c};

    const Weights w = weights(sps.search_vert, sps.candidate.normal_axis, q.x, q.y, q.z, a, b, c, false);
    if (!w.ok || w.y == -4096) {
        if (df < 0) pending = true;
        return;
    }
    const SVec3 pa = sps.search_vert[a].pos;
    const SVec3 pb = sps.search_vert[w.b].pos;
    const SVec3 pc = sps.search_vert[w.c].pos;
    SVec3 nearest;
    std::int8_t region;
    const std::int32_t sum = wadd(w.y, w.z);
    if (w.y < 0) {
        if (w.z < 0) {
            nearest = pa;
            region = 0;
        } else if (sum < 4096) {
            nearest = closest_on_edge(g, pa, pb, q);
            region = 5;
        } else {
            nearest = pb;
            region = 4;
        }
    } else if (w.z < 0) {
        if (sum < 4096) {
            nearest = closest_on_edge(g, pa, pc, q);
            region = 1;
        } else {
            nearest = pc;
            region = 2;
        }
    } else if (sum <= 4096) {
        nearest = q;
        region = 6;
    } else {
        nearest = closest_on_edge(g, pc, pb, q);
        region = 3;
    }
    sps.candidate.hit_pos = nearest;

    const SVec3 delta = sub(df < 0 ? q : from, nearest);
    sps.candidate_delta = delta;
    g.c[0] = gte::pack16(delta.x, delta.y);
    g.c[1] = gte::pack16(delta.z, gte::hi16(g.c[1]));
    load_vector(g, delta);
    gte::run<RT_V0>(g);
    if (mac(g, 1) > sps.input1.hit_radius_squared) return;

    if (trigger) {
        sps.collision.step_flags |= quad.terrain;
        return;
    }
    const std::int32_t f = df == dt ? 0 : 4096 - mips_div(shl(r - df, 12), dt - df);
    if (f >= sps.hit_fraction) return;
    if (quad.flags & QUAD_NO_RESPONSE) {
        if (quad.flags & QUAD_KILL_PLANE) sps.collision.step_flags |= STEP_KILL_PLANE;
        return;
    }
    sps.hit_fraction = f;
    sps.hit_level_triangle = {sps.search_vert[a].level_vertex, sps.search_vert[b].level_vertex,
                              sps.search_vert[c].level_vertex};
    sps.hit.hit_pos = sps.candidate.hit_pos;
    sps.hit.normal_axis = sps.candidate.normal_axis;
    sps.hit.plane = sps.candidate.plane;
    sps.hit.push_out = sps.candidate.push_out;
    sps.hit.quad = sps.candidate.quad;
    sps.hit.triangle_id = sps.candidate.triangle_id;
    sps.hit.reorder_result = region;
    sps.did_touch_quadblock = inc16(sps.did_touch_quadblock);
    if (f < 1) {
        sps.quad_block_coll.hit_pos = to;
    } else {
        sps.quad_block_coll.hit_pos = {lo(to.x + shr(wmul<std::int32_t>(f, ft.x), 12)),
                                       lo(to.y + shr(wmul<std::int32_t>(f, ft.y), 12)),
                                       lo(to.z + shr(wmul<std::int32_t>(f, ft.z), 12))};
    }
}

}  // namespace

void segment_triangle(Collision& coll, const QuadBlock& quad, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    bool pending = false;
    LastLerp none;
    segment_test<true>(coll, quad, a, b, c, pending, none);
    if (pending) gte::run<RT_V0>(coll.gte);
}

void sphere_triangle(Collision& coll, const QuadBlock& quad, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    bool pending = false;
    sphere_test(coll, quad, a, b, c, pending);
    if (pending) gte::run<RT_V0_SHIFTED>(coll.gte);
}

namespace {

template <bool Registers>
void quad_triangles(Collision& coll, const Level& level, std::uint32_t index, bool moving) {
    Scratchpad& sps = coll.sps;
    const QuadBlock& quad = level.quad_blocks[index];
    const QuadBlockColl& q = sps.quad_block_coll;
    if (q.search_flags & SEARCH_HIGH_DETAIL) {
        if (!(q.search_flags & SEARCH_KEEP_PLANES)) {
            load_quad_vertices(sps, level, index, 9);
            quad_planes_high<Registers>(coll, quad);
        }
        static constexpr std::uint8_t tris[8][3] = {{0, 4, 5}, {4, 6, 5}, {6, 4, 1}, {5, 6, 2},
                                                    {8, 6, 7}, {7, 3, 8}, {1, 7, 6}, {2, 6, 8}};
        const std::size_t count = sps.quad_second_tri_index_a != sps.quad_second_tri_index_b ? 8 : 4;
        // Only the last triangle's closing product can reach the registers that the search leaves.
        bool pending = false;
        if (moving) {
            if constexpr (Registers) {
                for (std::size_t t = 0; t < count; ++t) {
                    sps.candidate.triangle_id = static_cast<std::uint8_t>(t + 2);
                    sphere_test(coll, quad, tris[t][0], tris[t][1], tris[t][2], pending);
                }
                if (pending) gte::run<RT_V0_SHIFTED>(coll.gte);
            } else {
                util::panic("the moving-sphere test runs on the coprocessor");
            }
        } else {
            LastLerp last;
            for (std::size_t t = 0; t < count; ++t) {
                segment_test<Registers>(coll, quad, tris[t][0], tris[t][1], tris[t][2], pending, last);
            }
            if (Registers && pending) gte::run<RT_V0>(coll.gte);
        }
        return;
    }
    if (moving) util::panic("low-LOD moved collision is not ported");
    load_quad_vertices(sps, level, index, 4);
    quad_planes_low<Registers>(coll, quad);
    const bool two = sps.quad_second_tri_index_a != sps.quad_second_tri_index_b;
    bool pending = false;
    LastLerp last;
    segment_test<Registers>(coll, quad, 0, 1, 2, pending, last);
    // The second triangle writes every register the first one's closing product would.
    if (Registers && pending && !two) gte::run<RT_V0>(coll.gte);
    if (two) {
        segment_test<Registers>(coll, quad, 1, 3, 2, pending, last);
        if (Registers && pending) gte::run<RT_V0>(coll.gte);
    }
}

}  // namespace

void test_quad_triangles(Collision& coll, const Level& level, std::uint32_t index, bool moving, bool registers) {
    if (registers) quad_triangles<true>(coll, level, index, moving);
    else quad_triangles<false>(coll, level, index, moving);
}

}  // namespace coll
