/*
 * Drives collision queries over the level's BSP tree. A segment query first writes its ends,
 * radius and box into the scratchpad, then walks the leaves the box reaches; a box query starts at
 * the walk. Results stay in that shared scratchpad, where an accepted hit affects later tests. The
 * instance lookup uses the same walk with its own box and returns a list instead.
 */
#include "coll/search.hpp"

#include <algorithm>
#include <variant>

#include "coll/detail.hpp"
#include "util/panic.hpp"

namespace coll {

using namespace detail;
using loader::level::BspBranch;
using loader::level::BspChild;
using loader::level::BspLeaf;
using loader::level::QuadBlock;

namespace {

// The box is not shrunk after a hit; an accepted triangle moves quad_block_coll.hit_pos, and later
// segment tests start from there.
template <bool Registers>
void search_leaves(Collision& coll, const Level& level) {
    Scratchpad& sps = coll.sps;
    walk_leaves(level, sps.bbox, [&](const loader::level::BspNode& node, const BspLeaf& leaf) {
        if (node.flags & loader::level::BSP_LEAF_SETS_STEP_FLAG) sps.collision.step_flags |= STEP_MARKED_LEAF;
        // test_quad_block sets candidate.quad, so without this an empty leaf would keep the quad
        // of an earlier leaf.
        if (leaf.quads.first >= leaf.quads.end) sps.candidate.quad = std::nullopt;
        for (std::uint64_t q = leaf.quads.first; q < leaf.quads.end; ++q) {
            test_quad_block(coll, level, static_cast<std::uint32_t>(q), false, Registers);
        }
        if (sps.quad_block_coll.search_flags & SEARCH_HITBOXES) test_bsp_hitboxes(coll, level, leaf, Registers);
    });
}

void prepare_segment(Scratchpad& sps, SVec3 from, SVec3 to, std::int16_t radius) {
    const std::int32_t r2 = radius * radius;
    sps.input1.pos = from;
    sps.input1.hit_radius = radius;
    sps.input1.hit_radius_squared = r2;
    sps.quad_block_coll.hit_radius = radius;
    sps.quad_block_coll.hit_radius_squared = r2;
    sps.quad_block_coll.hit_pos = from;
    sps.quad_block_coll.pos = to;
    sps.hit_fraction = 4096;
    sps.num_triangles_tested = 0;
    sps.did_touch_quadblock = 0;
    sps.did_touch_hitbox = 0;
    sps.collision.step_flags = 0;
    sps.bbox.min = {std::min(from.x, to.x), std::min(from.y, to.y), std::min(from.z, to.z)};
    sps.bbox.max = {std::max(from.x, to.x), std::max(from.y, to.y), std::max(from.z, to.z)};
}

}  // namespace

// Skips prepare_segment, so hit_fraction, the counters and step_flags also start as the caller
// left them.
void search_box(Collision& coll, const Level& level) { search_leaves<true>(coll, level); }

void search_segment(Collision& coll, const Level& level, SVec3 from, SVec3 to, std::int16_t radius) {
    prepare_segment(coll.sps, from, to, radius);
    search_leaves<true>(coll, level);
}

void search_segment_values(Collision& coll, const Level& level, SVec3 from, SVec3 to, std::int16_t radius) {
    prepare_segment(coll.sps, from, to, radius);
    search_leaves<false>(coll, level);
}

std::vector<std::uint64_t> instances_near(const Level& level, SVec3 point, std::uint16_t half_size, std::int32_t dist2) {
    const auto h = static_cast<std::int16_t>(half_size);
    const auto lo_of = [h](std::int16_t v) { return util::wsub<std::int16_t>(v, h); };
    const auto hi_of = [h](std::int16_t v) { return util::wadd<std::int16_t>(v, h); };
    const BoundingBox box{{lo_of(point.x), lo_of(point.y), lo_of(point.z)}, {hi_of(point.x), hi_of(point.y), hi_of(point.z)}};
    std::vector<std::uint64_t> found;
    walk_leaves(level, box, [&](const loader::level::BspNode&, const BspLeaf& leaf) {
        for (const auto& hb : leaf.hitboxes) {
            if (!(hb.flags & 0x80) || !hb.instance) continue;
            util::check(*hb.instance < level.instances.size(), "hitbox instance is outside the level");
            // Tests the instance's own word; a kart's instance_flags play no part here.
            if ((level.instances[*hb.instance].w32 & 0xF) == 0) continue;
            const std::int64_t dx = hb.pos.x - point.x;
            const std::int64_t dy = hb.pos.y - point.y;
            const std::int64_t dz = hb.pos.z - point.z;
            const std::int64_t sx = dx * dx, sy = dy * dy, sz = dz * dz;
            // Rejects an axis distance of 16384 or more (16383 squared still fits), however large
            // dist2 is.
            if (sx > 0x0FFFFFFF || sy > 0x0FFFFFFF || sz > 0x0FFFFFFF) continue;
            // Strict: at distance 100, a dist2 of 10000 does not match.
            if (sx + sy + sz < dist2) found.push_back(*hb.instance);
        }
    });
    return found;
}

}  // namespace coll
