/*
 * Checks segment and sphere collision against level triangles, the closest point on an edge, and
 * the planes formed for a quad's triangles. The early tests fill in search vertices, a plane and a
 * path by hand, run one function and compare the fields it changed. The later ones build random
 * quads from fixed seeds and compare whole collision records, coprocessor registers included, with
 * a reference made step by step: load vertices, form planes, test triangles. That order matters
 * because a triangle's plane is kept in its first vertex and each hit changes what the next test
 * starts from.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <utility>

#include "coll/detail.hpp"
#include "coll/search.hpp"
#include "gte/gte.hpp"
#include "loader/level.hpp"

namespace {

using coll::SVec3;

// A floor triangle at height `y` over x 0..1024, z 0..1024 (right angle at the origin), normal up,
// stored as search vertices `base` .. `base` + 2.
void floor_triangle(coll::Scratchpad& sps, std::uint8_t base, std::int16_t y) {
    sps.search_vert[base].pos = {0, y, 0};
    sps.search_vert[base + 1].pos = {1024, y, 0};
    sps.search_vert[base + 2].pos = {0, y, 1024};
    // Base 0 gives level vertices 0, 1, 2 and base 3 gives 30, 31, 32, so two floors in one record
    // keep distinct level vertices.
    for (std::uint8_t k = 0; k < 3; ++k) sps.search_vert[base + k].level_vertex = 10u * base + k;
    // A plane stores half its distance along the normal, so y = 100 is stored as 50. The normal is
    // 1.0 in units of 4096, and axis 3 marks y as its largest component.
    sps.search_vert[base].plane = {{0, 4096, 0}, static_cast<std::int16_t>(y / 2)};
    sps.search_vert[base].normal_axis = 3;
}

// Both input1.pos and hit_pos begin at `from`; a hit moves hit_pos forward, so it has to be reset
// for every new path. Quad 5 is a marker that a hit must copy into hit.quad.
void segment(coll::Scratchpad& sps, SVec3 from, SVec3 to) {
    sps.input1.pos = from;
    sps.quad_block_coll.hit_pos = from;
    sps.quad_block_coll.pos = to;
    sps.candidate.quad = 5;
}

TEST(CollSegmentTriangle, HitsMissesAndEdges) {
    struct Case {
        SVec3 from, to;
        bool hit;
        SVec3 at;
    };
    // Borders count as inside. With weights in units of 4096, (512, 512) gives 2048 + 2048 = 4096
    // and hits, while (600, 600) gives 2400 + 2400 = 4800 and misses. At x = -1 one weight is only
    // -4, and that is already a miss.
    const Case cases[] = {
        {{100, -100, 100}, {100, 100, 100}, true, {100, 0, 100}},
        {{100, 100, 100}, {100, -100, 100}, false, {}},     // runs along the normal
        {{100, 10, 100}, {100, 100, 100}, false, {}},       // ends before the plane
        {{100, 0, 100}, {900, 0, 100}, false, {}},          // parallel, in the plane
        {{0, -64, 512}, {0, 64, 512}, true, {0, 0, 512}},   // on edge a-c
        {{512, -64, 512}, {512, 64, 512}, true, {512, 0, 512}},  // on the long edge
        {{600, -64, 600}, {600, 64, 600}, false, {}},       // outside the long edge
        {{-1, -64, 5}, {-1, 64, 5}, false, {}},
    };
    for (const auto& k : cases) {
        // A fresh record per case is needed because a hit leaves a shortened path and a raised
        // touch count behind.
        coll::Collision c;
        loader::level::QuadBlock quad;
        floor_triangle(c.sps, 0, 0);
        segment(c.sps, k.from, k.to);
        coll::segment_triangle(c, quad, 0, 1, 2);
        EXPECT_EQ(c.sps.num_triangles_tested, 1);
        EXPECT_EQ(c.sps.did_touch_quadblock, k.hit ? 1 : 0) << k.from.x << " " << k.from.z;
        if (!k.hit) continue;
        EXPECT_EQ(c.sps.hit.hit_pos, k.at);
        EXPECT_EQ(c.sps.quad_block_coll.hit_pos, k.at);
        EXPECT_EQ(c.sps.hit.quad, 5u);
        EXPECT_EQ(c.sps.hit.plane.normal, (SVec3{0, 4096, 0}));
    }
}

TEST(CollSegmentTriangle, WeightsAndVertexOrder) {
    // Projected on (z, x), the vertex whose first coordinate spans more becomes c'; given in
    // either order, the weights (Y of c', Z of b') and the stored triangle (a, c', b') agree.
    for (const auto& [b, c] : {std::pair<std::uint8_t, std::uint8_t>{1, 2}, {2, 1}}) {
        coll::Collision k;
        loader::level::QuadBlock quad;
        floor_triangle(k.sps, 0, 0);
        // The path crosses the floor at x 256, z 512. Of edges 1024 long that is a half along z
        // and a quarter along x, hence the weights 2048 and 1024. Vertex 2 spans z, so it becomes
        // c' whichever way round it is passed.
        segment(k.sps, {256, -8, 512}, {256, 8, 512});
        coll::segment_triangle(k, quad, 0, b, c);
        EXPECT_EQ(k.sps.hit_barycentrics, (coll::Barycentrics{2048, 1024}));
        EXPECT_EQ(k.sps.hit_level_triangle, (coll::LevelTriangle{0u, 2u, 1u}));
    }
}

TEST(CollSegmentTriangle, TheHitNearerTheEndWins) {
    coll::Collision c;
    loader::level::QuadBlock quad;
    floor_triangle(c.sps, 0, 100);
    floor_triangle(c.sps, 3, 0);
    segment(c.sps, {100, -50, 100}, {100, 200, 100});
    coll::segment_triangle(c, quad, 3, 4, 5);
    EXPECT_EQ(c.sps.hit.hit_pos.y, 0);
    // The first hit moved the start of the path to y = 0, and the floor at 100 still lies between
    // there and the end at 200, so it replaces the hit.
    coll::segment_triangle(c, quad, 0, 1, 2);
    EXPECT_EQ(c.sps.hit.hit_pos.y, 100);
    // Tested the other way round, the lower floor lies behind the first hit.
    coll::Collision d;
    floor_triangle(d.sps, 0, 100);
    floor_triangle(d.sps, 3, 0);
    segment(d.sps, {100, -50, 100}, {100, 200, 100});
    coll::segment_triangle(d, quad, 0, 1, 2);
    coll::segment_triangle(d, quad, 3, 4, 5);
    EXPECT_EQ(d.sps.hit.hit_pos.y, 100);
    EXPECT_EQ(d.sps.did_touch_quadblock, 1);
}

TEST(CollSegmentTriangle, DegenerateProjectionAndTriggers) {
    coll::Collision c;
    loader::level::QuadBlock quad;
    // A sliver whose projected determinant is below 64 is a miss.
    c.sps.search_vert[0].pos = {0, 0, 0};
    c.sps.search_vert[1].pos = {1000, 0, 0};
    c.sps.search_vert[2].pos = {0, 0, 0};
    // The plane is set by hand because these points, two of which coincide, span no area. The path
    // does cross it at the origin, right on a vertex, so the miss has to come from the
    // determinant.
    c.sps.search_vert[0].plane = {{0, 4096, 0}, 0};
    c.sps.search_vert[0].normal_axis = 3;
    segment(c.sps, {0, -8, 0}, {0, 8, 0});
    coll::segment_triangle(c, quad, 0, 1, 2);
    EXPECT_EQ(c.sps.did_touch_quadblock, 0);

    coll::Collision t;
    loader::level::QuadBlock trigger;
    trigger.flags = loader::level::QUAD_TRIGGER;
    trigger.terrain = 0x24;
    floor_triangle(t.sps, 0, 0);
    segment(t.sps, {100, -8, 100}, {100, 8, 100});
    // A bit set beforehand shows that the trigger's terrain is merged in rather than stored over
    // it: 1 | 0x24 = 0x25. A trigger must not stop the path, so hit_pos stays at the start.
    t.sps.collision.step_flags = 1;
    coll::segment_triangle(t, trigger, 0, 1, 2);
    EXPECT_EQ(t.sps.collision.step_flags, 0x25u);
    EXPECT_EQ(t.sps.did_touch_quadblock, 0);
    EXPECT_FALSE(t.sps.hit.quad);
    EXPECT_EQ(t.sps.quad_block_coll.hit_pos, (SVec3{100, -8, 100}));
}

TEST(CollClosestOnEdge, ClampsToTheEnds) {
    struct Case {
        SVec3 p, want;
    };
    const SVec3 a{0, 0, 0}, b{1000, 0, 0};
    const Case cases[] = {
        {{1500, 40, 0}, b}, {{-300, 0, 9}, a}, {{250, 80, -30}, {250, 0, 0}}, {{1000, 0, 0}, b},
    };
    for (const auto& k : cases) {
        gte::Gte g;
        EXPECT_EQ(coll::closest_on_edge(g, a, b, k.p), k.want) << k.p.x;
    }
    // Large offsets take the shifted-length path.
    gte::Gte g;
    // The point lies 12000 along an edge of 16000, three quarters of the way, so x is -8000 +
    // 12000 = 4000 and the sideways offset of 500 drops out.
    EXPECT_EQ(coll::closest_on_edge(g, {-8000, 0, 0}, {8000, 0, 0}, {4000, 500, 0}), (SVec3{4000, 0, 0}));
}

}  // namespace

namespace {

// A sliver of a triangle far from the touch point: its weights are huge and their sum wraps in
// 32 bits like every other sum of the test, which reads as inside.
TEST(CollSphereTriangle, HugeWeightsWrapTheirSum) {
    coll::Collision c;
    loader::level::QuadBlock quad;
    c.sps.search_vert[0].pos = {0, 0, 0};
    c.sps.search_vert[1].pos = {64, 0, 0};
    // Projected on (z, x) the determinant is 64, just enough not to be rejected, so the weights
    // are scaled by 4096 / 64 = 64, the shift by 6 below. Their sum, 2112000000 + 122880000 =
    // 2234880000, wraps to -2060087296 and so passes an upper limit of 4096.
    c.sps.search_vert[2].pos = {-1100, 0, 1};
    c.sps.search_vert[0].plane = {{0, 4096, 0}, 0};
    c.sps.search_vert[0].normal_axis = 3;
    c.sps.input1.pos = {0, 10, 30000};
    // The centre is 10 above the plane and the radius is 50, so the sphere reaches the plane and
    // the outcome rests on the weights. The squared radius must be kept in step by hand.
    c.sps.input1.hit_radius = 50;
    c.sps.input1.hit_radius_squared = 2500;
    c.sps.quad_block_coll.pos = {0, 20, 30000};
    c.sps.hit_fraction = 4096;
    c.sps.candidate.quad = 3;
    // Z = (30000 * 1100) << 6 = 2112000000 and Y = 30000 << 12 add up beyond INT32_MAX.
    coll::sphere_triangle(c, quad, 0, 1, 2);
    EXPECT_EQ(c.sps.did_touch_quadblock, 1);
    EXPECT_EQ(c.sps.hit.reorder_result, 6);
    EXPECT_EQ(c.sps.hit.hit_pos, (SVec3{0, 0, 30000}));
}

// Every plane of a quad formed on the coprocessor, command by command: the search must leave the
// whole collision record (registers, flags, search vertices) exactly as this does.
void coprocessor_plane(coll::Collision& coll, std::uint8_t a, std::uint8_t b, std::uint8_t c, std::int16_t dividend,
                       std::uint32_t shift, std::uint32_t lod) {
    gte::Gte& g = coll.gte;
    auto& sv = coll.sps.search_vert;
    const SVec3 va = sv[a].pos, vb = sv[b].pos, vc = sv[c].pos;
    // OP takes one vector from the matrix diagonal and the other from IR1 to IR3, and leaves (c -
    // a) x (b - a) in MAC1 to MAC3. Swapping the two edges would turn the normal round.
    g.c[0] = gte::word(vc.x - va.x);
    g.c[2] = gte::word(vc.y - va.y);
    g.c[4] = gte::word(vc.z - va.z);
    g.d[gte::IR1] = gte::word(vb.x - va.x);
    g.d[gte::IR2] = gte::word(vb.y - va.y);
    g.d[gte::IR3] = gte::word(vb.z - va.z);
    gte::execute(g, gte::OP);
    std::int32_t n[3];
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto m = static_cast<std::int32_t>(g.d[gte::MAC1 + i]);
        n[i] = util::shr(util::wmul<std::int32_t>(dividend, util::shr(m, lod)), shift);
    }
    coll.sps.collision.tri_normal_vec_dividend = dividend;
    coll.sps.collision.tri_normal_vec_bit_shift = static_cast<std::uint8_t>(shift);
    coll.sps.collision.tri_normal_lod_shift = static_cast<std::uint8_t>(lod);
    for (std::uint32_t i = 0; i < 3; ++i) g.d[gte::IR1 + i] = gte::word(n[i]);
    // The first matrix row becomes vertex a, so the next command leaves the dot product of a and
    // the normal in MAC1: the plane's distance from the origin.
    g.c[0] = gte::pack16(va.x, va.y);
    g.c[1] = gte::word(va.z);
    gte::execute(g, coll::detail::RT_IR_SHIFTED);
    auto& plane = sv[a].plane;
    plane.normal = {util::trunc<std::int16_t>(n[0]), util::trunc<std::int16_t>(n[1]), util::trunc<std::int16_t>(n[2])};
    // Halving keeps the distance within 16 bits: a unit normal and a corner at 32767 on all three
    // axes give about 56755, half of which is 28377.
    plane.half_distance = util::trunc<std::int16_t>(util::shr(static_cast<std::int32_t>(g.d[gte::MAC1]), 1));
    const std::int32_t ax = std::abs(plane.normal.x), ay = std::abs(plane.normal.y), az = std::abs(plane.normal.z);
    // Picks the largest component: 1 for z, 3 for y, 2 for x. The comparisons are strict, so z
    // wins no ties, and x wins over an equal y; a zero normal gives 2.
    sv[a].normal_axis = std::max(ax, ay) < az ? 1 : (ax < ay ? 3 : 2);
}

TEST(CollQuadPlanes, LeaveTheRecordAsTheCoprocessorWould) {
    std::mt19937 rng(43);
    const auto any16 = [&] { return static_cast<std::int16_t>(rng()); };
    for (int round = 0; round < 4000; ++round) {
        // Half the quads span the whole 16-bit range, so edges wrap in their registers.
        const bool wide = round % 2 == 0;
        const auto coord = [&] { return wide ? any16() : static_cast<std::int16_t>(static_cast<std::int32_t>(rng() % 4096) - 2048); };
        coll::Collision c;
        // Registers and planes start as noise, so a value that should have been left alone, such
        // as the plane of vertex 3, shows up in the comparison if it was written.
        for (auto& w : c.gte.c) w = rng();
        for (auto& w : c.gte.d) w = rng();
        for (auto& v : c.sps.search_vert) {
            // Braced lists evaluate left to right, which ties each random draw to a fixed field
            // and makes a failing round repeatable.
            v.pos = {coord(), coord(), coord()};
            v.normal_axis = any16();
            v.plane = {{any16(), any16(), any16()}, any16()};
        }
        c.sps.quad_second_tri_index_a = static_cast<std::uint16_t>(rng() % 3);
        c.sps.quad_second_tri_index_b = static_cast<std::uint16_t>(rng() % 3);
        loader::level::QuadBlock quad;
        quad.normal_shift = static_cast<std::int8_t>(rng());
        for (auto& k : quad.normal_dividends) k = any16();
        const std::uint32_t s = loader::level::normal_shift(quad);
        const auto& k = quad.normal_dividends;
        const bool two = c.sps.quad_second_tri_index_a != c.sps.quad_second_tri_index_b;

        coll::Collision high = c;
        coll::Collision expect = c;
        coll::high_lod_planes(high, quad);
        if (two) {
            // The first vertices 8, 7, 1, 2, 0, 4, 6, 5 all differ, so no call overwrites an
            // earlier plane. The registers and dividend fields are overwritten each time, so the
            // calls must keep this order and end with 5, 6, 2.
            coprocessor_plane(expect, 8, 6, 7, k[4], s, 0);
            coprocessor_plane(expect, 7, 3, 8, k[5], s, 0);
            coprocessor_plane(expect, 1, 7, 6, k[6], s, 0);
            coprocessor_plane(expect, 2, 6, 8, k[7], s, 0);
        }
        coprocessor_plane(expect, 0, 4, 5, k[0], s, 0);
        coprocessor_plane(expect, 4, 6, 5, k[1], s, 0);
        coprocessor_plane(expect, 6, 4, 1, k[2], s, 0);
        coprocessor_plane(expect, 5, 6, 2, k[3], s, 0);
        ASSERT_EQ(high, expect) << "high detail, round " << round;

        coll::Collision low = c;
        expect = c;
        coll::low_lod_planes(low, quad);
        // Low-detail triangles span the quad's corners. On an even quad their edges are twice as
        // long and their cross products four times as large, which the shift by 2 divides out
        // again.
        if (two) coprocessor_plane(expect, 1, 3, 2, k[9], s, 2);
        coprocessor_plane(expect, 0, 1, 2, k[8], s, 2);
        ASSERT_EQ(low, expect) << "low detail, round " << round;
    }
}

}  // namespace

namespace {

// A quad test leaves the record as its triangles' own tests leave it one after another: inside
// the quad, the commands that a later triangle makes pointless or that repeat the last one's (a
// flat quad's triangles share their plane) are skipped, and only those.
TEST(CollQuadBlock, LeavesTheRecordAsItsTrianglesOneByOne) {
    std::mt19937 rng(4343);
    const auto near = [&](std::int32_t centre, std::int32_t spread) {
        return static_cast<std::int16_t>(centre + static_cast<std::int32_t>(rng() % (2 * spread + 1)) - spread);
    };
    static constexpr std::uint8_t tris[8][3] = {{0, 4, 5}, {4, 6, 5}, {6, 4, 1}, {5, 6, 2},
                                                {8, 6, 7}, {7, 3, 8}, {1, 7, 6}, {2, 6, 8}};
    static constexpr std::uint16_t quad_flags[] = {0x1000,
                                                   0x1000 | loader::level::QUAD_DOOR,
                                                   0x1000 | loader::level::QUAD_TRIGGER,
                                                   0x1000 | loader::level::QUAD_NO_RESPONSE | loader::level::QUAD_KILL_PLANE};
    int hits = 0, low_hits = 0, doors = 0;
    for (int round = 0; round < 3000; ++round) {
        // A quad of 512 units, bent by up to `bend` at each point, so that its triangles face apart.
        const std::int32_t bend = round % 3 == 0 ? 0 : 40 * (round % 3);
        loader::level::Level level;
        for (int k = 0; k < 9; ++k) {
            loader::level::LevelVertex v;
            // Points 0 to 3 are the corners, 6 is the centre and 4, 5, 7, 8 are the edge middles.
            // Point 7, for example, is (2, 1) on the grid and lands at x 512, z 256.
            static constexpr int gx[9] = {0, 2, 0, 2, 1, 0, 1, 2, 1}, gz[9] = {0, 0, 2, 2, 0, 1, 1, 1, 2};
            v.pos = {static_cast<std::int16_t>(256 * gx[k]), near(0, bend), static_cast<std::int16_t>(256 * gz[k])};
            v.flags = static_cast<std::uint16_t>(rng() % 4);
            level.vertices.push_back(v);
        }
        loader::level::QuadBlock quad;
        for (std::uint16_t k = 0; k < 9; ++k) quad.vertex_indices[k] = k;
        if (round % 4 == 3) quad.vertex_indices[3] = quad.vertex_indices[2];  // one triangle: four tests
        quad.flags = quad_flags[rng() % 4];
        quad.terrain = static_cast<std::uint8_t>(rng() % 4);
        quad.draw_modes = (rng() % 2) ? 0x80000000u : 0;
        // Both boxes cover the full 16-bit range, so they overlap whatever the path, and rounds
        // are not lost to a box check.
        quad.bbox = {{-32768, -32768, -32768}, {32767, 32767, 32767}};
        quad.normal_shift = 16;
        quad.normal_dividends.fill(4096);
        level.quad_blocks.push_back(quad);

        coll::Collision c;
        for (auto& w : c.gte.c) w = rng();
        for (auto& w : c.gte.d) w = rng();
        c.door_access_flags = rng() % 4;
        coll::Scratchpad& s = c.sps;
        s.quad_block_coll.search_flags = coll::SEARCH_HIGH_DETAIL;
        s.quad_block_coll.quad_flags_wanted = 0xFFFFFFFFu;
        s.quad_block_coll.quad_flags_ignored = 0;
        s.bbox = {{-32768, -32768, -32768}, {32767, 32767, 32767}};
        // Ends fall between -144 and 656 around a quad that spans 0 to 512, so paths can also pass
        // beside it and misses get compared too.
        const SVec3 from{near(256, 400), near(0, 120), near(256, 400)};
        const SVec3 to{near(256, 400), near(0, 120), near(256, 400)};
        s.input1.pos = from;
        s.input1.hit_radius = near(60, 40);
        s.input1.hit_radius_squared = s.input1.hit_radius * s.input1.hit_radius;
        s.quad_block_coll.pos = to;
        s.quad_block_coll.hit_pos = from;
        s.hit_fraction = 4096;

        // The low-detail segment test too: two triangles of the quad's corners, or one.
        for (const int kind : {0, 1, 2}) {
            const bool moving = kind == 1;
            const bool low = kind == 2;
            c.sps.quad_block_coll.search_flags = low ? std::uint16_t{0} : coll::SEARCH_HIGH_DETAIL;
            // Every kind copies the same `c`, so no result carries over to the next kind. Both
            // copies come after search_flags is set because the comparison covers that field as
            // well.
            coll::Collision got = c;
            coll::test_quad_block(got, level, 0, moving);

            coll::Collision want = c;
            want.sps.candidate.quad = 0;
            if (low) {
                coll::load_quad_vertices(want.sps, level, 0, 4);
                coll::low_lod_planes(want, level.quad_blocks[0]);
                coll::segment_triangle(want, level.quad_blocks[0], 0, 1, 2);
                if (want.sps.quad_second_tri_index_a != want.sps.quad_second_tri_index_b)
                    coll::segment_triangle(want, level.quad_blocks[0], 1, 3, 2);
                ASSERT_EQ(got, want) << "low detail, round " << round;
                low_hits += got.sps.did_touch_quadblock != 0 ? 1 : 0;
                continue;
            }
            coll::load_quad_vertices(want.sps, level, 0, 9);
            coll::high_lod_planes(want, level.quad_blocks[0]);
            // The choice has to wait for load_quad_vertices. Equal indices mean the quad is a
            // single triangle, and then the last four entries of `tris` are left out.
            const std::size_t count = want.sps.quad_second_tri_index_a != want.sps.quad_second_tri_index_b ? 8 : 4;
            for (std::size_t t = 0; t < count; ++t) {
                if (moving) {
                    want.sps.candidate.triangle_id = static_cast<std::uint8_t>(t + 2);
                    coll::sphere_triangle(want, level.quad_blocks[0], tris[t][0], tris[t][1], tris[t][2]);
                } else {
                    coll::segment_triangle(want, level.quad_blocks[0], tris[t][0], tris[t][1], tris[t][2]);
                }
            }
            ASSERT_EQ(got, want) << (moving ? "sphere" : "segment") << ", round " << round;
            hits += got.sps.did_touch_quadblock != 0 ? 1 : 0;
            // Counts doors whose terrain shares a bit with the access flags, reached or not. A
            // quarter of the quads are doors and two random 2-bit masks overlap in 7 of 16 cases,
            // so about 328 of 3000 rounds are expected.
            doors += moving && (quad.flags & loader::level::QUAD_DOOR) && (quad.terrain & c.door_access_flags) ? 1 : 0;
        }
    }
    // The rounds reach hits and doors, not only misses.
    EXPECT_GT(hits, 300);
    EXPECT_GT(low_hits, 150);
    EXPECT_GT(doors, 100);
}

}  // namespace
