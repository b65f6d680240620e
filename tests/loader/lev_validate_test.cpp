/*
 * Checks that `validate` and `Level::parse` refuse a level whose parts point at things that are
 * not there, with the exact message, and that they let through odd values which the accessors can
 * cope with. The small helpers build BSP trees by hand, where a child names its node by index in
 * the vector. A table of cases edits copies of one drivable level and hands them to `validate`.
 * The last test damages the level's spec instead, builds the bytes and parses them, so the same
 * messages are reached from the file side.
 */
#include <gtest/gtest.h>

#include <functional>

#include "loader/level.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using namespace loader::level;

// Slot k takes children[k]; slots past the end of the list stay as BspBranch makes them. An empty
// `{}` holds its place, so `{{}, {}, {}, to_branch(1)}` puts the reference in the fourth slot. The
// list must not have more entries than the branch has slots.
BspNode branch(std::vector<BspChild> children) {
    BspBranch b;
    for (std::size_t k = 0; k < children.size(); ++k) b.children[k] = children[k];
    return BspNode{0, 0, {}, b};
}
// The range is half open: leaf(0, 16) covers quad blocks 0 to 15, the whole of the 16-block test
// level.
BspNode leaf(std::uint64_t first, std::uint64_t end) { return BspNode{BSP_LEAF, 0, {}, BspLeaf{{first, end}, {}}}; }
// The kind is stored in the reference and has to agree with the node it names, so a `to_leaf(0)`
// is refused when node 0 is a branch.
BspChild to_branch(std::uint16_t i) { return {BspChild::Kind::Branch, i}; }
BspChild to_leaf(std::uint16_t i) { return {BspChild::Kind::Leaf, i}; }

// A chain of `depth` branches, each with a leaf first and the next branch second: the walk keeps
// one leaf waiting per level, so it needs depth + 1 entries at the bottom.
std::vector<BspNode> chain(std::size_t depth) {
    std::vector<BspNode> nodes;
    // The leaf is pushed after `depth` branches, so `depth` is its index, and all the branches
    // share it.
    const auto leaf_index = static_cast<std::uint16_t>(depth);
    for (std::size_t i = 0; i < depth; ++i) {
        std::vector<BspChild> c = {to_leaf(leaf_index)};
        // The last branch has no next one and names the leaf twice. With depth 2 the walk holds
        // one leaf from node 0 and two from node 1, three entries in all.
        if (i + 1 < depth) c.push_back(to_branch(static_cast<std::uint16_t>(i + 1)));
        else c.push_back(to_leaf(leaf_index));
        nodes.push_back(branch(c));
    }
    nodes.push_back(leaf(0, 16));
    return nodes;
}

// A chain of `depth` branches whose two children are both the next branch: a walk reaching the
// bottom leaf by every path visits 2^(depth + 1) - 2 entries.
std::vector<BspNode> doubling(std::size_t depth) {
    std::vector<BspNode> nodes;
    for (std::size_t i = 0; i < depth; ++i) {
        const auto next = static_cast<std::uint16_t>(i + 1);
        // With depth 2, node 0 names node 1 twice and node 1 names leaf 2 twice: 2 + 4 = 6 entries
        // out of three nodes.
        const BspChild c = i + 1 < depth ? to_branch(next) : to_leaf(next);
        nodes.push_back(branch({c, c}));
    }
    nodes.push_back(leaf(0, 16));
    return nodes;
}

struct Case {
    const char* name;
    // Works on a copy of the base level, so a case need not undo its change.
    std::function<void(Level&)> edit;
    std::string message;  // empty: accepted
};

TEST(LevValidate, RefusalsAndToleratedValues) {
    // Limits are tried on both sides: chain(75) needs 76 pending entries and passes, chain(76)
    // needs 77 and fails. doubling(14) stays shallow, so it is the count of visits that refuses
    // it. The shared subtree shows that reaching a node twice is not yet a cycle. The "water
    // vertex" case lacks an environment map too, yet expects the message about the vertex, so the
    // order of the checks in `validate` matters here.
    const std::vector<Case> cases = {
        {"bad vertex index", [](Level& l) { l.quad_blocks[3].vertex_indices[8] = 81; },
         "quad block 3 uses vertex 81, but the level has 81 vertices"},
        {"child past the nodes", [](Level& l) { std::get<BspBranch>(l.bsp[0].kind).children[1] = to_leaf(2); },
         "BSP node 0 child 1 names node 2, but the level has 2 nodes"},
        {"leaf reference to a branch", [](Level& l) { std::get<BspBranch>(l.bsp[0].kind).children[0] = to_leaf(0); },
         "BSP node 0 child 0 names node 0 as a leaf, but it is a branch"},
        {"branch reference to a leaf", [](Level& l) { std::get<BspBranch>(l.bsp[0].kind).children[3] = to_branch(1); },
         "BSP node 0 child 3 names node 1 as a branch, but it is a leaf"},
        {"cycle", [](Level& l) { l.bsp = {branch({to_branch(1)}), branch({to_leaf(2), to_branch(0)}), leaf(0, 1)}; },
         "BSP tree has a cycle through node 0"},
        {"cycle through a fourth child", [](Level& l) { l.bsp = {branch({to_branch(1)}), branch({{}, {}, {}, to_branch(1)})}; },
         "BSP tree has a cycle through node 1"},
        {"leaf range past the end", [](Level& l) { std::get<BspLeaf>(l.bsp[1].kind).quads = {10, 17}; },
         "BSP node 1 covers quad blocks 10 to 17, but the level has 16 quad blocks"},
        {"leaf range backwards", [](Level& l) { std::get<BspLeaf>(l.bsp[1].kind).quads = {5, 4}; },
         "BSP node 1 covers quad blocks 5 to 4, but the level has 16 quad blocks"},
        {"walk deeper than the stack", [](Level& l) { l.bsp = chain(76); },
         "BSP tree is too deep: its walk holds up to 77 pending nodes, more than 76"},
        {"walk exactly as deep as the stack", [](Level& l) { l.bsp = chain(75); }, ""},
        {"shared subtree", [](Level& l) { l.bsp = {branch({to_branch(1), to_branch(1)}), branch({to_leaf(2)}), leaf(0, 16)}; }, ""},
        {"no BSP nodes", [](Level& l) { l.bsp.clear(); }, ""},
        {"walk of 16382 entries", [](Level& l) { l.bsp = doubling(13); }, ""},
        {"walk of 32766 entries", [](Level& l) { l.bsp = doubling(14); },
         "BSP tree shares its nodes too often: a walk may visit more than 16384 of them"},
        {"hitbox instance", [](Level& l) { std::get<BspLeaf>(l.bsp[1].kind).hitboxes.push_back(BspHitbox{.instance = 0}); },
         "BSP node 1 hitbox 0 names instance 0, but the level has 0 instances"},
        {"water vertex", [](Level& l) { l.water.vertices.push_back(WaterVertex{81, {}}); },
         "water vertex 0 names vertex 81, but the level has 81 vertices"},
        {"scenery vertex", [](Level& l) { l.scenery.push_back(SceneryVertex{99, 0, 0, 0}); },
         "scenery vertex 0 names vertex 99, but the level has 81 vertices"},
        {"sky face", [](Level& l) { l.skybox = Skybox{{SkyVertex{}}, {}}; l.skybox->faces[4].push_back({0, 1, 0}); },
         "sky face list 4 names vertex 1, but the sky has 1 vertices"},
        {"21 extra words", [](Level& l) { l.extra_words.resize(21); }, "21 extra words, more than 20"},
        {"20 extra words", [](Level& l) { l.extra_words.resize(20); }, ""},
        {"extra points short", [](Level& l) { l.extra_points = ExtraPoints{std::vector<SVec3>(142), std::vector<SVec3>(149)}; },
         "extra points hold 142 and 149 points, not 142 and 150"},
        {"extra points whole", [](Level& l) { l.extra_points = ExtraPoints{std::vector<SVec3>(142), std::vector<SVec3>(150)}; }, ""},
        {"bot lane too long", [](Level& l) { l.nav_paths[2].frames.resize(0x8000); }, "bot lane 2 has 32768 frames, more than 32767"},
        {"water without its map", [](Level& l) { l.water.vertices.push_back(WaterVertex{0, {}}); },
         "water without an environment map"},
        {"water texture page", [](Level& l) { l.water.vertices.push_back(WaterVertex{0, {}}); l.water.env_map = TexturePlacement{.tpage = 0x200}; },
         "implausible texture page 0x200"},
        // Values the game's own levels may hold are kept; the simulation reads them through accessors.
        {"terrain beyond the table", [](Level& l) { l.quad_blocks[0].terrain = 200; }, ""},
        {"checkpoint beyond the nodes", [](Level& l) { l.quad_blocks[0].checkpoint = 50; }, ""},
        {"normal shift outside 0 to 31", [](Level& l) { l.quad_blocks[0].normal_shift = -1; l.quad_blocks[1].normal_shift = 40; }, ""},
    };
    const Level base = support::parse_lev(support::drivable_lev());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Level level = base;
        c.edit(level);
        auto r = validate(level);
        if (c.message.empty()) {
            // gtest evaluates the streamed text only when the check fails, so `error()` is not
            // called on a result without one.
            EXPECT_TRUE(r) << r.error();
        } else {
            // Stops the test before the next line reads an error that is not there; the cases
            // after it are then not run.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.message);
        }
    }
}

// The parse refuses the same faults in the bytes.
TEST(LevValidate, ParseRefusesDamagedStructure) {
    auto desc = support::drivable_lev_spec();
    desc.quads[2].vertices[0] = 500;
    auto r = Level::parse(support::build_lev(desc).bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "quad block 2 uses vertex 500, but the level has 81 vertices");

    // Starts from a fresh spec, as the bad vertex left in quad block 2 would still be there to
    // refuse.
    desc = support::drivable_lev_spec();
    desc.bsp[0].children[1] = 0;  // the root as its own child
    r = Level::parse(support::build_lev(desc).bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "BSP tree has a cycle through node 0");

    // These three values are out of range for their users but must still parse; the accessors
    // below turn them into something usable.
    desc = support::drivable_lev_spec();
    desc.quads[0].terrain = 21;
    desc.quads[0].checkpoint = 0xF0;
    desc.quads[0].normal_shift = 33;
    auto level = support::parse_lev(support::build_lev(desc).bytes);
    // Row 20 is kept as it is, while 21 falls back to asphalt.
    EXPECT_EQ(terrain_row(level.quad_blocks[0].terrain), TERRAIN_ASPHALT);
    EXPECT_EQ(terrain_row(20), 20);
    // A checkpoint without a node gives a null pointer, which callers have to expect.
    EXPECT_EQ(level.checkpoint_node(level.quad_blocks[0].checkpoint), nullptr);
    // The shift keeps its low five bits: 33 is 32 + 1, so it reads as 1.
    EXPECT_EQ(normal_shift(level.quad_blocks[0]), 1u);
    EXPECT_EQ(normal_shift(level.quad_blocks[1]), 18u);
}

}  // namespace
