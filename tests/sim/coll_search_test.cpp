/*
 * Exercises the collision search on small built levels, from single quads up to whole segment
 * searches. Each test fills a Collision with flags and filters, runs a search or a quad test on
 * it, and reads the outcome from its scratchpad, which is both input and output. A motion starts
 * at the second point given and heads for the first; hit_fraction is the part of it that is
 * covered, with 4096 for all of it. The last test runs two forms of the segment search on equal
 * random input and demands equal scratchpads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "coll/search.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "util/panic.hpp"

namespace {

using coll::SVec3;
using loader::level::Level;

// The quad flag that probes want by default. The fixture's floor quads carry it and do not carry
// 0x2000, which the filter test relies on.
constexpr std::uint16_t GROUND = 0x1000;

Level level_of(const support::LevSpec& desc) { return support::parse_lev(support::build_lev(desc).bytes); }

// The drivable fixture plus quad 16: a wall in the plane x = 512 (z -512..512, y 0..1024) whose
// normal faces -x.
support::LevSpec walled_spec() {
    support::LevSpec s = support::drivable_lev_spec();
    const auto base = static_cast<std::uint16_t>(s.vertices.size());
    // Points 0 to 3 are the corners. 4, 5, 7 and 8 are the midpoints of edges 0-1, 0-2, 1-3 and
    // 2-3, and 6 is the middle of the wall. The triangle (6, 4, 1) expected further down refers to
    // this order.
    const support::LevV3 pts[9] = {{512, 0, 512},   {512, 0, -512},  {512, 1024, 512},
                                   {512, 1024, -512}, {512, 0, 0},     {512, 512, 512},
                                   {512, 512, 0},    {512, 512, -512}, {512, 1024, 0}};
    support::LevQuadSpec wall;
    for (std::uint16_t k = 0; k < 9; ++k) {
        support::LevVertexSpec v;
        v.pos = pts[k];
        s.vertices.push_back(v);
        wall.vertices[k] = static_cast<std::uint16_t>(base + k);
    }
    wall.flags = GROUND;
    wall.min = {512, 0, -512};
    wall.max = {512, 1024, 512};
    wall.normal_shift = 18;
    wall.normal_dividends.fill(4096);
    s.quads.push_back(wall);
    // The leaf held quads 0 to 15; it has to count the wall in and reach up to its top edge at
    // 1024.
    s.bsp[1].quad_count = 17;
    s.bsp[1].max.y = 1024;
    return s;
}

coll::Collision probe(std::uint16_t search_flags, std::uint32_t wanted = GROUND, std::uint32_t ignored = 0) {
    coll::Collision c;
    c.sps.quad_block_coll.search_flags = search_flags;
    c.sps.quad_block_coll.quad_flags_wanted = wanted;
    c.sps.quad_block_coll.quad_flags_ignored = ignored;
    return c;
}

// The grid has four quads of 1024 units a side, so x = 100 gives (100 + 2048) / 1024 = 2, the same
// for z, and the quad is 2 * 4 + 2 = 10.
TEST(CollSearchSegment, VerticalSegmentLandsOnTheFloor) {
    const Level level = support::parse_lev(support::drivable_lev());
    for (const std::uint16_t flags : {std::uint16_t{0}, coll::SEARCH_HIGH_DETAIL}) {
        coll::Collision c = probe(flags);
        coll::search_segment(c, level, {100, -100, 100}, {100, 100, 100}, 0);
        const coll::Scratchpad& s = c.sps;
        EXPECT_EQ(s.did_touch_quadblock, 1) << flags;
        EXPECT_EQ(s.hit.hit_pos, (SVec3{100, 0, 100}));
        EXPECT_EQ(s.hit.plane.normal, (SVec3{0, 4096, 0}));
        EXPECT_EQ(s.hit.plane.half_distance, 0);
        EXPECT_EQ(s.hit.quad, 10u);  // qx = 2, qz = 2
        // Two or eight triangles are those of quad 10 alone: the other fifteen quads are named as
        // candidates, but none of their triangles is tested.
        EXPECT_EQ(s.num_triangles_tested, flags ? 8 : 2);
        // A segment's touch on a quad leaves the fraction at 4096, unlike the moving sphere's hit
        // further down, which lowers it.
        EXPECT_EQ(s.hit_fraction, 4096);
        EXPECT_EQ(s.bbox, (coll::BoundingBox{{100, -100, 100}, {100, 100, 100}}));
        EXPECT_EQ(s.candidate.quad, 15u);  // every quad of the leaf is named, the last one stays
    }
}

// A quad whose vertex indices 2 and 3 are equal is a single triangle: four high-detail
// triangles, one low-detail triangle.
TEST(CollSearchSegment, SingleTriangleQuads) {
    support::LevSpec desc = support::drivable_lev_spec();
    // Quad 10 is the one under the probe at (100, 100), so the triangle counts below come from the
    // changed quad.
    desc.quads[10].vertices[3] = desc.quads[10].vertices[2];
    const Level level = level_of(desc);
    for (const std::uint16_t flags : {std::uint16_t{0}, coll::SEARCH_HIGH_DETAIL}) {
        coll::Collision c = probe(flags);
        coll::search_segment(c, level, {100, -100, 100}, {100, 100, 100}, 0);
        EXPECT_EQ(c.sps.num_triangles_tested, flags ? 4 : 1) << flags;
        // Without a second triangle, the two indices that would describe it come out equal.
        EXPECT_EQ(c.sps.quad_second_tri_index_a, c.sps.quad_second_tri_index_b);
    }
}

TEST(CollSearchSegment, QuadFlagFilter) {
    const Level level = support::parse_lev(support::drivable_lev());
    struct Case {
        std::uint32_t wanted, ignored;
        bool hit;
    };
    // One wanted bit is enough (GROUND | 0x2000 still hits), an ignored bit beats a wanted one,
    // and wanting nothing accepts nothing.
    const Case cases[] = {{GROUND, 0, true}, {0x2000, 0, false}, {GROUND | 0x2000, 0, true},
                          {GROUND, GROUND, false}, {0, 0, false}};
    for (const auto& k : cases) {
        coll::Collision c = probe(0, k.wanted, k.ignored);
        coll::search_segment(c, level, {-700, -50, 300}, {-700, 50, 300}, 0);
        EXPECT_EQ(c.sps.did_touch_quadblock, k.hit ? 1 : 0) << k.wanted << " " << k.ignored;
        EXPECT_EQ(c.sps.num_triangles_tested, k.hit ? 2 : 0);
        // A quad is named as candidate before its flags are checked, so even a search that rejects
        // all quads ends with the leaf's last one, 15.
        EXPECT_EQ(c.sps.candidate.quad, 15u);
    }
}

TEST(CollSearchSegment, EmptyTreeZeroLengthAndMarkedLeaves) {
    const Level bare = support::parse_lev(support::minimal_lev());
    coll::Collision c = probe(0);
    // A stale count from an earlier search; the next expectation shows that the search sets it
    // back to 0.
    c.sps.num_triangles_tested = 9;
    coll::search_segment(c, bare, {1, 2, 3}, {4, 5, 6}, 7);
    EXPECT_EQ(c.sps.num_triangles_tested, 0);
    EXPECT_EQ(c.sps.input1.hit_radius_squared, 49);
    // With nothing in the way the motion is completed, so the resting position is the first point
    // given.
    EXPECT_EQ(c.sps.quad_block_coll.hit_pos, (SVec3{1, 2, 3}));
    EXPECT_FALSE(c.sps.candidate.quad);

    support::LevSpec desc = support::drivable_lev_spec();
    // Walking a leaf that has flag 0x2 is enough to set STEP_MARKED_LEAF; no quad has to be hit.
    desc.bsp[1].flags = 0x2;
    const Level marked = level_of(desc);
    coll::Collision z = probe(0);
    coll::search_segment(z, marked, {100, 0, 100}, {100, 0, 100}, 0);
    EXPECT_EQ(z.sps.num_triangles_tested, 2);  // the point's leaf is walked; parallel, so no hit
    EXPECT_EQ(z.sps.did_touch_quadblock, 0);
    EXPECT_EQ(z.sps.collision.step_flags, coll::STEP_MARKED_LEAF);
}

TEST(CollSearchWalk, SecondChildFirstAndEmptyLeaves) {
    support::LevSpec desc = support::drivable_lev_spec();
    // The bare node numbers 1 and 2 come off the stack later, without the 0x4000 bit. The two
    // 0xFFFF entries push nothing.
    desc.bsp[0].children = {0x4000 | 1, 0x4000 | 2, 0xFFFF, 0xFFFF};
    // The count has to be halved before the leaf is copied: the copy then covers quads 8 to 15 and
    // the original keeps 0 to 7.
    desc.bsp[1].quad_count = 8;
    desc.bsp.push_back(desc.bsp[1]);
    desc.bsp[2].first_quad = 8;
    const Level level = level_of(desc);

    coll::QueryStack stack;
    coll::push_children(stack, level, 0, {{-9, 0, -9}, {9, 0, 9}});
    ASSERT_EQ(stack.size, 2u);
    // The stack gives back the last push first, so the second child is walked before the first.
    EXPECT_EQ(stack.pop().node, 2);
    EXPECT_EQ(stack.pop().node, 1);
    // A child whose box misses the query is not pushed; the box test is inclusive.
    coll::push_children(stack, level, 0, {{-9, 1, -9}, {9, 5, 9}});
    EXPECT_TRUE(stack.empty());
    coll::push_children(stack, level, 1, {{-9, 0, -9}, {9, 0, 9}});  // a leaf pushes nothing
    EXPECT_TRUE(stack.empty());

    // Wanting no flags makes every quad fail the filter, so the candidate shows nothing but the
    // order of the walk.
    coll::Collision c = probe(0, 0);
    coll::search_segment(c, level, {-2048, 0, -2048}, {2048, 0, 2048}, 0);
    EXPECT_EQ(c.sps.candidate.quad, 7u);  // quads 8..15 of the second child came first

    // Only leaf 1 is emptied. Leaf 2, walked first, still names quads 8 to 15, so the unset
    // candidate below means that walking an empty leaf clears it.
    desc.bsp[1].quad_count = 0;
    coll::Collision e = probe(0, 0);
    coll::search_segment(e, level_of(desc), {-2048, 0, -2048}, {2048, 0, 2048}, 0);
    EXPECT_FALSE(e.sps.candidate.quad);
}

// The scrub pass: a sphere moving from `to` toward `from`, tested quad by quad.
coll::Collision sphere_pass(const Level& level, SVec3 from, SVec3 to, std::int16_t r, std::uint32_t door_flags = 0) {
    // High detail is required here: a moving test in low detail panics, as a later test shows.
    coll::Collision c = probe(coll::SEARCH_HIGH_DETAIL);
    c.door_access_flags = door_flags;
    // The quad test is called directly, so the fields that describe the motion are filled by hand:
    // input1 holds its end, quad_block_coll.pos its start. hit_pos begins at the end and the
    // fraction at 4096, the values that stand when nothing is hit.
    c.sps.input1.pos = from;
    c.sps.input1.hit_radius = r;
    c.sps.input1.hit_radius_squared = r * r;
    c.sps.quad_block_coll.pos = to;
    c.sps.quad_block_coll.hit_pos = from;
    c.sps.hit_fraction = 4096;
    // The box spans both ends of the motion, widened by the radius. Without the widening, a wall
    // beside the path but within the sphere's reach could lie outside it.
    c.sps.bbox = {{static_cast<std::int16_t>(std::min(from.x, to.x) - r), static_cast<std::int16_t>(std::min(from.y, to.y) - r),
                   static_cast<std::int16_t>(std::min(from.z, to.z) - r)},
                  {static_cast<std::int16_t>(std::max(from.x, to.x) + r), static_cast<std::int16_t>(std::max(from.y, to.y) + r),
                   static_cast<std::int16_t>(std::max(from.z, to.z) + r)}};
    // Going through all quads in index order bypasses the tree, so the node boxes play no part in
    // these tests.
    for (std::uint32_t q = 0; q < level.quad_blocks.size(); ++q) coll::test_quad_block(c, level, q, true);
    return c;
}

TEST(CollSphere, WallStopsAMovingSphere) {
    const Level level = level_of(walled_spec());
    const coll::Collision c = sphere_pass(level, {480, 256, -100}, {0, 256, -100}, 64);
    const coll::Scratchpad& s = c.sps;
    EXPECT_EQ(s.did_touch_quadblock, 1);
    EXPECT_EQ(s.hit.quad, 16u);
    EXPECT_EQ(s.hit.plane.normal, (SVec3{-4096, 0, 0}));
    // The plane's distance along (-1, 0, 0) is -512 for a wall at x = 512; half of that is stored.
    EXPECT_EQ(s.hit.plane.half_distance, -256);
    EXPECT_EQ(s.hit.normal_axis, 2);
    // 6 stands for a touch point inside the triangle itself; the top-edge test below expects
    // another value.
    EXPECT_EQ(s.hit.reorder_result, 6);
    EXPECT_EQ(s.hit.triangle_id, 4);  // (6, 4, 1), the third high-detail triangle
    EXPECT_EQ(s.hit.push_out, (SVec3{512, 256, -100}));
    // The motion ends at x = 480, 32 units from the wall, so a sphere of radius 64 goes 32 units
    // too far. That part of the 480-unit path is 131072 / 480 = 273, which leaves 3823, and 480 *
    // 3823 / 4096 gives x = 448.
    EXPECT_EQ(s.hit_fraction, 4096 - (32 << 12) / 480);
    // The sphere stops one radius short of the wall.
    EXPECT_EQ(s.quad_block_coll.hit_pos, (SVec3{448, 256, -100}));
    // The floor's 9 x 9 vertices take indices 0 to 80, so the wall's point k is level vertex 81 +
    // k.
    EXPECT_EQ(s.hit_level_triangle, (coll::LevelTriangle{81u + 6, 81u + 4, 81u + 1}));

    // Out of reach, or moving away from the wall: no hit.
    EXPECT_EQ(sphere_pass(level, {400, 256, -100}, {0, 256, -100}, 64).sps.did_touch_quadblock, 0);
    // The motion runs from 500 back to 480. Its end is within 64 units of the wall, yet there is
    // no hit, because direction counts as well as distance.
    EXPECT_EQ(sphere_pass(level, {480, 256, -100}, {500, 256, -100}, 64).sps.did_touch_quadblock, 0);
}

TEST(CollSphere, NearestPartOfTheTriangle) {
    const Level level = level_of(walled_spec());
    // Beside the wall's top edge: the nearest point is on an edge, not the touch point.
    const coll::Collision c = sphere_pass(level, {500, 1050, 0}, {0, 1050, 0}, 64);
    EXPECT_EQ(c.sps.did_touch_quadblock, 1);
    EXPECT_EQ(c.sps.hit.hit_pos.y, 1024);
    EXPECT_NE(c.sps.hit.reorder_result, 6);
    // The vector from the nearest point (512, 1024, 0) to the sphere's end (500, 1050, 0). Its
    // squared length, 144 + 676 = 820, is well below 64 * 64 = 4096, so the edge is touched.
    EXPECT_EQ(c.sps.candidate_delta, (SVec3{-12, 26, 0}));
}

TEST(CollSphere, DoorsTriggersAndNoResponse) {
    struct Case {
        std::uint16_t flags;
        std::uint8_t terrain;
        std::uint32_t door_access;
        bool hit;
        std::uint32_t step_flags;
    };
    // The motion is the one the plain wall stops. A door lets the sphere through when the access
    // flags match its terrain byte (0x4 with 0x4) and blocks it otherwise (0x2). A trigger passes
    // its terrain byte on as step flags. A quad without response stops nothing but can still
    // report a kill plane.
    const Case cases[] = {
        {GROUND | loader::level::QUAD_DOOR, 0x4, 0x4, false, 0},
        {GROUND | loader::level::QUAD_DOOR, 0x4, 0x2, true, 0},
        {GROUND | loader::level::QUAD_TRIGGER, 0x21, 0, false, 0x21},
        {GROUND | loader::level::QUAD_NO_RESPONSE, 0, 0, false, 0},
        {GROUND | loader::level::QUAD_NO_RESPONSE | loader::level::QUAD_KILL_PLANE, 0, 0, false, coll::STEP_KILL_PLANE},
    };
    for (const auto& k : cases) {
        support::LevSpec desc = walled_spec();
        desc.quads[16].flags = k.flags;
        desc.quads[16].terrain = k.terrain;
        const Level level = level_of(desc);
        const coll::Collision c = sphere_pass(level, {480, 256, -100}, {0, 256, -100}, 64, k.door_access);
        EXPECT_EQ(c.sps.did_touch_quadblock, k.hit ? 1 : 0) << k.flags;
        EXPECT_EQ(c.sps.collision.step_flags, k.step_flags) << k.flags;
    }
}

TEST(CollSphere, LowDetailMovingTestIsAProgrammingError) {
    const Level level = support::parse_lev(support::drivable_lev());
    coll::Collision c = probe(0);
    // The box reaches into quad 5, which covers -1024 to 0 in x and z at height 0, so the call
    // cannot end early on a box miss before it gets to the check.
    c.sps.bbox = {{-9, -9, -9}, {9, 9, 9}};
    EXPECT_THROW(coll::test_quad_block(c, level, 5, true), util::Panic);
}

// One hitbox in the fixture's leaf.
Level hitbox_level(std::uint16_t flags, std::uint32_t w32 = 1) {
    support::LevSpec desc = support::drivable_lev_spec();
    support::LevHitboxSpec h;
    h.flags = flags;
    h.pos = {1000, 0, 1000};
    h.radius = 100;
    h.height = 0;
    h.min = {900, -300, 900};
    h.max = {1100, 300, 1100};
    // Flag 0x80 ties the hitbox to an instance, here the level's single one, whose w32 of 1 or 0
    // switches it on or off.
    if (flags & 0x80) h.instance = 0;
    desc.bsp[1].hitboxes = {h};
    // The fixture's leaf is flat at height 0. Unless it grows to the hitbox's height, segments at
    // y = 50 or 200 would miss the leaf and never meet the hitbox.
    desc.bsp[1].min.y = -300;
    desc.bsp[1].max.y = 300;
    support::LevInstanceSpec inst;
    inst.w32 = w32;
    desc.instances = {inst};
    return level_of(desc);
}

coll::Collision hitbox_search(const Level& level, std::int16_t y, std::uint16_t extra_flags = 0,
                              std::vector<std::uint32_t> instance_flags = {}) {
    // Wanting no quad flags keeps the floor out of the result. The segment passes over the
    // hitbox's centre line, x from 2000 down to 0 at z = 1000.
    coll::Collision c = probe(coll::SEARCH_HITBOXES | extra_flags, 0);
    c.instance_flags = std::move(instance_flags);
    coll::search_segment(c, level, {0, y, 1000}, {2000, y, 1000}, 0);
    return c;
}

TEST(CollHitbox, CylindersIgnoreHeightSpheresDoNot) {
    struct Case {
        std::uint16_t flags;
        std::int16_t y;
        bool hit;
        std::int32_t fraction;
        SVec3 normal;
    };
    // Bit 0x40 makes the hitbox a sphere. With its centre at height 0 and radius 100 it is missed
    // at y = 200, while the cylinder gives the same result at both heights. The sphere's normal is
    // about 4186 long, so it must not be taken for an exact 4096 unit vector.
    const Case cases[] = {
        {0x100, 50, true, 2038, {4096, 0, 0}},
        {0x100, 200, true, 2038, {4096, 0, 0}},
        {0x140, 50, true, 2041, {250, 4179, 0}},
        {0x140, 200, false, 4096, {}},
    };
    for (const auto& k : cases) {
        const Level level = hitbox_level(k.flags);
        const coll::Collision c = hitbox_search(level, k.y);
        const coll::Scratchpad& s = c.sps;
        EXPECT_EQ(s.did_touch_hitbox, k.hit ? 1 : 0) << k.flags << " " << k.y;
        EXPECT_EQ(s.hit_fraction, k.fraction);
        if (!k.hit) continue;
        // The builder decides where the hitbox lands, so its offset, which identifies it in the
        // scratchpad, is read from the parsed level.
        const std::uint32_t offset = std::get<loader::level::BspLeaf>(level.bsp[1].kind).hitboxes[0].offset;
        EXPECT_EQ(s.bsp_hitbox, (coll::HitboxHit{offset, 1, k.flags, std::nullopt}));
        EXPECT_EQ(s.hit.plane.normal, k.normal);
        EXPECT_EQ(s.hit.reorder_result, 6);
    }
    const coll::Collision cyl = hitbox_search(hitbox_level(0x100), 50);
    // The push-out point is the centre moved by the radius along the normal: 1000 + 100. The
    // position follows from the fraction: 2000 * 2038 / 4096 = 995.1, and the step of -995.1 is
    // rounded down to -996, which gives 1004.
    EXPECT_EQ(cyl.sps.hit.push_out, (SVec3{1100, 0, 1000}));
    EXPECT_EQ(cyl.sps.quad_block_coll.hit_pos, (SVec3{1004, 50, 1000}));
}

TEST(CollHitbox, SkipsDuplicatesAndSwitchedOffInstances) {
    const Level level = hitbox_level(0x100);
    const std::uint32_t offset = std::get<loader::level::BspLeaf>(level.bsp[1].kind).hitboxes[0].offset;
    coll::Collision c = probe(coll::SEARCH_HITBOXES, 0);
    // An offset already in the list is skipped, although this very segment hits the hitbox in the
    // test above. It also shows that a search keeps the list and its count, so a caller starting
    // afresh has to reset the count.
    c.sps.bsp_hitboxes_hit[0] = offset;
    c.sps.num_bsp_hitboxes_hit = 1;
    coll::search_segment(c, level, {0, 50, 1000}, {2000, 50, 1000}, 0);
    EXPECT_EQ(c.sps.did_touch_hitbox, 0);
    // Only the first num_bsp_hitboxes_hit entries count.
    c.sps.num_bsp_hitboxes_hit = 0;
    coll::search_segment(c, level, {0, 50, 1000}, {2000, 50, 1000}, 0);
    EXPECT_EQ(c.sps.did_touch_hitbox, 1);

    // Instance hitboxes follow the kart's switches, or the definition's word beyond that list.
    EXPECT_EQ(hitbox_search(hitbox_level(0x180, 0), 50).sps.did_touch_hitbox, 0);
    EXPECT_EQ(hitbox_search(hitbox_level(0x180, 0), 50, 0, {1}).sps.did_touch_hitbox, 1);
    EXPECT_EQ(hitbox_search(hitbox_level(0x180, 1), 50, 0, {0x10}).sps.did_touch_hitbox, 0);
    EXPECT_EQ(hitbox_search(hitbox_level(0x180, 1), 50).sps.bsp_hitbox->instance, 0u);
}

TEST(CollHitbox, ContactOnlyAndClassFour) {
    // At y = 200 the sphere itself is missed, as shown above; in contact-only mode reaching its
    // box is enough. The fraction of 0 leaves the position at the motion's start, x = 2000, and
    // the normal points straight up.
    const coll::Collision touch = hitbox_search(hitbox_level(0x140), 200, coll::SEARCH_HITBOX_CONTACT_ONLY);
    EXPECT_EQ(touch.sps.did_touch_hitbox, 1);
    EXPECT_EQ(touch.sps.hit_fraction, 0);
    EXPECT_EQ(touch.sps.hit.plane.normal, (SVec3{0, 4096, 0}));
    EXPECT_EQ(touch.sps.quad_block_coll.hit_pos, (SVec3{2000, 200, 1000}));

    // Class 4 is recorded as soon as its box is reached, even when the geometry misses.
    const coll::Collision four = hitbox_search(hitbox_level(0x440), 200);
    EXPECT_EQ(four.sps.did_touch_hitbox, 1);
    ASSERT_TRUE(four.sps.bsp_hitbox);
    EXPECT_EQ(four.sps.bsp_hitbox->class_, 4);
    // The touch is reported without shortening the motion, so did_touch_hitbox alone does not mean
    // that something was in the way.
    EXPECT_EQ(four.sps.hit_fraction, 4096);
}

TEST(CollInstancesNear, DistanceAndSwitches) {
    EXPECT_EQ(coll::instances_near(hitbox_level(0x180), {1000, 0, 1000}, 100, 1), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(coll::instances_near(hitbox_level(0x180), {1000, 0, 1000}, 100, 0), (std::vector<std::uint64_t>{}));
    // 60 units away is 3600 squared, and the limit itself is excluded: 3600 finds nothing, 3601
    // finds the instance.
    EXPECT_EQ(coll::instances_near(hitbox_level(0x180), {1000, 0, 1060}, 100, 3600), (std::vector<std::uint64_t>{}));
    EXPECT_EQ(coll::instances_near(hitbox_level(0x180), {1000, 0, 1060}, 100, 3601), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(coll::instances_near(hitbox_level(0x180, 0), {1000, 0, 1000}, 100, 1), (std::vector<std::uint64_t>{}));
    // A hitbox without flag 0x80 belongs to no instance and is not listed, however close it is.
    EXPECT_EQ(coll::instances_near(hitbox_level(0x100), {1000, 0, 1000}, 100, 1), (std::vector<std::uint64_t>{}));
}

}  // namespace

namespace {

// A bumpy grid of 8 x 8 quads with a sphere and a cylinder hitbox in each leaf, two of them of
// instances (one switched off).
Level hitbox_grid(std::int8_t quads_shift) {
    support::GridLevOptions o;
    o.quads = 8;
    // The remainder is 0 to 6, so heights run from -27 to 27 in steps of 9, well inside the node
    // limits of -300 and 300.
    o.height = [](int col, int row) { return static_cast<std::int16_t>((col * 5 + row * 3) % 7 * 9 - 27); };
    o.normal_shift = quads_shift;
    o.node_min_y = -300;
    o.node_max_y = 300;
    support::LevSpec s = support::grid_lev_spec(o);
    s.instances.resize(2);
    s.instances[0].w32 = 1;
    s.instances[1].w32 = 0;
    int n = 0;
    for (support::LevBspSpec& node : s.bsp) {
        if (!node.leaf) continue;
        for (const bool sphere : {true, false}) {
            support::LevHitboxSpec h;
            const auto cx = static_cast<std::int16_t>((node.min.x + node.max.x) / 2 + (sphere ? 200 : -200));
            const auto cz = static_cast<std::int16_t>((node.min.z + node.max.z) / 2);
            // n counts hitboxes over all leaves. The first two belong to instances 0 and 1, and
            // every third is class 4, the others class 1, with the class stored from bit 8 up. So
            // n = 0 gives 0x4C0 and n = 1 gives 0x1A0.
            h.flags = static_cast<std::uint16_t>((sphere ? 0x40 : 0x20) | (n < 2 ? 0x80 : 0) | ((n % 3 == 0 ? 4 : 1) << 8));
            if (n < 2) h.instance = static_cast<std::uint32_t>(n);
            h.pos = {cx, 40, cz};
            h.radius = 90;
            h.height = 120;
            // The box has to hold either shape: 40 - 90 = -50 is the bottom of the sphere, 40 +
            // 120 = 160 the top of the cylinder.
            h.min = {static_cast<std::int16_t>(cx - 90), -50, static_cast<std::int16_t>(cz - 90)};
            h.max = {static_cast<std::int16_t>(cx + 90), 160, static_cast<std::int16_t>(cz + 90)};
            node.hitboxes.push_back(h);
            ++n;
        }
    }
    return level_of(s);
}

// The search without registers ends with the scratchpad the full search leaves and does not touch
// the registers: over segments in every direction, with and without high detail and hitboxes.
TEST(CollSearchSegment, ValuesAloneLeaveTheScratchpadAsTheFullSearch) {
    // A fixed seed and a plain remainder instead of a library distribution give the same rounds
    // with every standard library, so a failing round number can be reproduced.
    std::mt19937 rng(4321);
    const auto any = [&](std::int32_t lo, std::int32_t hi) {
        return static_cast<std::int16_t>(lo + static_cast<std::int32_t>(rng() % static_cast<std::uint32_t>(hi - lo + 1)));
    };
    int quad_hits = 0, hitbox_hits = 0;
    for (const std::int8_t shift : {std::int8_t{16}, std::int8_t{18}}) {
        const Level level = hitbox_grid(shift);
        for (int round = 0; round < 1500; ++round) {
            static constexpr std::uint16_t flag_sets[] = {0, coll::SEARCH_HIGH_DETAIL, 0x43, coll::SEARCH_HITBOXES,
                                                          coll::SEARCH_HITBOXES | coll::SEARCH_HIGH_DETAIL};
            // Flags, instance switches, slant and zero radius repeat every 5, 7, 4 and 3 rounds.
            // These share no factor, so every combination comes up within 420 rounds.
            coll::Collision c = probe(flag_sets[round % 5]);
            // Random register contents make a stray write visible when the registers are compared
            // below; with zeros, writing a zero would go unnoticed.
            for (auto& w : c.gte.c) w = rng();
            for (auto& w : c.gte.d) w = rng();
            // The reverse of the level's own words (1, 0), so both sources of the switches are
            // covered with different outcomes.
            if (round % 7 == 0) c.instance_flags = {0, 1};
            const SVec3 from{any(-2100, 2100), any(-200, 300), any(-2100, 2100)};
            // Mostly short drops and climbs, as the weapons probe; some long slants.
            const bool slant = round % 4 == 0;
            const SVec3 to{slant ? any(-2100, 2100) : from.x, any(-300, 200), slant ? any(-2100, 2100) : from.z};
            const std::int16_t radius = round % 3 == 0 ? 0 : any(0, 60);

            coll::Collision full = c;
            coll::search_segment(full, level, from, to, radius);
            coll::Collision values = c;
            coll::search_segment_values(values, level, from, to, radius);
            ASSERT_EQ(values.sps, full.sps) << "round " << round;
            // Compared with the registers from before the search, not with those of the full
            // search.
            ASSERT_EQ(values.gte, c.gte) << "round " << round;
            quad_hits += full.sps.did_touch_quadblock != 0 ? 1 : 0;
            hitbox_hits += full.sps.did_touch_hitbox != 0 ? 1 : 0;
        }
    }
    // Two scratchpads that both record a miss would agree easily; these minimums make sure that
    // enough of the 3000 rounds really hit something.
    EXPECT_GT(quad_hits, 500);
    EXPECT_GT(hitbox_hits, 100);
}

}  // namespace
