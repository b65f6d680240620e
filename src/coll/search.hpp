#pragma once
// The collision search: a query segment (with a radius) or a caller-prepared box is pushed down
// the level's BSP tree, and the quad blocks and BSP hitboxes of every leaf it reaches are tested
// against it. All intermediate and final state goes into the kart's `Collision` record, which is
// part of the hashed race state, so the order of every step below is part of the contract.
#include <array>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "coll/records.hpp"
#include "loader/level.hpp"
#include "util/panic.hpp"

namespace coll {

using loader::level::Level;

// Pending nodes of a walk; a branch pushes its first two children and the last pushed is taken
// first. Validated levels never need more than 76 entries.
struct QueryStack {
    enum Kind : std::uint16_t { Branch = 1, Leaf = 2 };
    struct Entry {
        std::uint16_t kind;
        std::uint16_t node;
    };
    // Not cleared: an entry is read only after it was pushed, and a search walks the tree a few
    // hundred times a frame.
    std::array<Entry, loader::level::BSP_STACK_ENTRIES> entries;
    std::uint32_t size = 0;

    void push(Entry e) {
        util::check(size < entries.size(), "BSP query stack overflow");
        entries[size++] = e;
    }
    Entry pop() {
        util::check(size > 0, "BSP query stack underflow");
        return entries[--size];
    }
    bool empty() const { return size == 0; }
};

// The BSP descent step: pushes the first two children of a branch whose boxes overlap `box`
// (inclusive on every face); a leaf pushes nothing.
inline void push_children(QueryStack& stack, const Level& level, std::uint16_t node, const BoundingBox& box) {
    const std::size_t nodes = level.bsp.size();
    util::check(node < nodes, "BSP node index is outside the tree");
    const auto* branch = std::get_if<loader::level::BspBranch>(&level.bsp[node].kind);
    if (!branch) return;
    for (std::size_t k = 0; k < 2; ++k) {
        const loader::level::BspChild& child = branch->children[k];
        if (child.kind == loader::level::BspChild::Kind::None) continue;
        util::check(child.index < nodes, "BSP child index is outside the tree");
        const loader::level::BBox& b = level.bsp[child.index].bbox;
        if (b.min.x > box.max.x || b.max.x < box.min.x || b.min.y > box.max.y || b.max.y < box.min.y ||
            b.min.z > box.max.z || b.max.z < box.min.z)
            continue;
        const auto kind = child.kind == loader::level::BspChild::Kind::Leaf ? QueryStack::Leaf : QueryStack::Branch;
        stack.push({kind, child.index});
    }
}

// Visits the leaves that `box` reaches, in walk order: visit_leaf(node, leaf).
template <class F>
void walk_leaves(const Level& level, const BoundingBox& query, F&& visit_leaf) {
    if (level.bsp.empty()) return;
    // The box is fixed for the walk; a copy that the stack's stores cannot alias stays in registers.
    const BoundingBox box = query;
    QueryStack stack;
    push_children(stack, level, 0, box);
    while (!stack.empty()) {
        const QueryStack::Entry e = stack.pop();
        if (e.kind == QueryStack::Branch) {
            push_children(stack, level, e.node, box);
            continue;
        }
        const loader::level::BspNode& node = level.bsp[e.node];
        const auto* leaf = std::get_if<loader::level::BspLeaf>(&node.kind);
        if (!leaf) util::panic("BSP leaf reference points at a branch node");
        visit_leaf(node, *leaf);
    }
}

// Sets up a segment query from `from` to `to` with a sphere radius and runs it. The search
// flags, quad flag filters and the list of hitboxes already hit are taken as the caller left them.
void search_segment(Collision& coll, const Level& level, SVec3 from, SVec3 to, std::int16_t radius);

// As search_segment, for a scratch record whose coprocessor registers nobody reads: the
// scratchpad ends as search_segment leaves it, and the registers are left untouched.
void search_segment_values(Collision& coll, const Level& level, SVec3 from, SVec3 to, std::int16_t radius);

// Runs a query whose `bbox`, `input1` and `quad_block_coll` the caller has prepared.
void search_box(Collision& coll, const Level& level);

// The triangles of a quad block that passed its flag and box tests (see test_quad_block).
void test_quad_triangles(Collision& coll, const Level& level, std::uint32_t quad, bool moving, bool registers = true);

// Tests one quad block: the segment test when not `moving`, the moving-sphere test (high detail
// only) when `moving`. Inline up to the flag and box tests, which turn most quads of a leaf away.
// Without `registers` (segment tests only) the coprocessor registers are left untouched.
inline void test_quad_block(Collision& coll, const Level& level, std::uint32_t index, bool moving, bool registers = true) {
    Scratchpad& sps = coll.sps;
    sps.candidate.quad = index;
    util::check(index < level.quad_blocks.size(), "quad block index is outside the level");
    const loader::level::QuadBlock& quad = level.quad_blocks[index];
    const QuadBlockColl& q = sps.quad_block_coll;
    if ((quad.flags & q.quad_flags_wanted) == 0 || (quad.flags & q.quad_flags_ignored) != 0) return;
    const loader::level::BBox& b = quad.bbox;
    const BoundingBox& box = sps.bbox;
    if (b.min.x > box.max.x || b.max.x < box.min.x || b.min.y > box.max.y || b.max.y < box.min.y ||
        b.min.z > box.max.z || b.max.z < box.min.z)
        return;
    test_quad_triangles(coll, level, index, moving, registers);
}

// Indices of the level instances whose hitboxes lie within sqrt(dist2) of `point`, found through
// the leaves that a box of `half_size` around the point reaches. An instance met in several
// leaves is listed each time.
std::vector<std::uint64_t> instances_near(const Level& level, SVec3 point, std::uint16_t half_size, std::int32_t dist2);

// The level instances whose switched-on instance hitboxes overlap `box` (inclusive), found through
// the leaves the box reaches: each instance once, in walk order, at most `out.size()` of them.
// Returns how many were written. Reads the kart's instance switches, changes nothing.
std::size_t instances_in_box(const Collision& coll, const Level& level, const BoundingBox& box,
                             std::span<std::uint64_t> out);

// The primitive tests under the search, on the current quad's search vertices.
void load_quad_vertices(Scratchpad& sps, const Level& level, std::uint32_t quad, std::uint32_t count);
void high_lod_planes(Collision& coll, const loader::level::QuadBlock& quad);
void low_lod_planes(Collision& coll, const loader::level::QuadBlock& quad);
void segment_triangle(Collision& coll, const loader::level::QuadBlock& quad, std::uint8_t a, std::uint8_t b, std::uint8_t c);
void sphere_triangle(Collision& coll, const loader::level::QuadBlock& quad, std::uint8_t a, std::uint8_t b, std::uint8_t c);
// The point of the edge a-b nearest to p.
SVec3 closest_on_edge(gte::Gte& gte, SVec3 a, SVec3 b, SVec3 p);
void test_bsp_hitboxes(Collision& coll, const Level& level, const loader::level::BspLeaf& leaf, bool registers = true);

// Entry i = floor(512 * sqrt(i + 64)): the mantissa root of the hitbox normal scaling.
extern const std::array<std::uint16_t, 192> SQRT_TABLE;

}  // namespace coll
