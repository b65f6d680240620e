// Levels come from other players and from dropped files as well as from the disc, and the
// collision search trusts every index it follows: a bad one would be a read outside a list and a
// cycle in the tree a walk that never ends. So a level is checked once, when it is built or
// decoded, and refused whole when anything is out of place.
#include <algorithm>
#include <vector>

#include "loader/level.hpp"

namespace loader::level {
namespace {

using util::Result;

const char* kind_name(BspChild::Kind kind) { return kind == BspChild::Kind::Leaf ? "a leaf" : "a branch"; }

Result<void> check_children(const std::vector<BspNode>& bsp) {
    for (std::size_t i = 0; i < bsp.size(); ++i) {
        const auto* branch = std::get_if<BspBranch>(&bsp[i].kind);
        if (!branch) continue;
        for (std::size_t k = 0; k < 4; ++k) {
            const BspChild& c = branch->children[k];
            if (c.kind == BspChild::Kind::None) continue;
            if (c.index >= bsp.size()) {
                return util::fail("BSP node {} child {} names node {}, but the level has {} nodes", i, k, c.index, bsp.size());
            }
            bool is_leaf = std::holds_alternative<BspLeaf>(bsp[c.index].kind);
            if (is_leaf != (c.kind == BspChild::Kind::Leaf)) {
                return util::fail("BSP node {} child {} names node {} as {}, but it is {}", i, k, c.index,
                                  kind_name(c.kind), is_leaf ? "a leaf" : "a branch");
            }
        }
    }
    return {};
}

// Child indices have 14 bits, so a true tree gives a walk at most this many entries. Shared
// subtrees are allowed up to the same count: a chain of branches whose two children are the same
// next branch would otherwise double the walk at every level and never let it finish.
constexpr std::uint64_t MAX_WALK_VISITS = 0x4000;

// Pending entries of the collision walk below a node: a branch pushes its first two children,
// and the one pushed last is taken first while the other waits under it. Also counts the entries
// a walk may push in all, and finds cycles, following all four children so that no walk of the
// tree can loop.
Result<void> check_walk(const std::vector<BspNode>& bsp) {
    enum : std::uint8_t { Unseen, Open, Done };
    std::vector<std::uint8_t> state(bsp.size(), Unseen);
    std::vector<std::uint64_t> need(bsp.size(), 0);
    std::vector<std::uint64_t> visits(bsp.size(), 0);  // capped just above the limit
    struct Frame {
        std::size_t node;
        std::size_t next;
    };
    std::vector<Frame> stack;
    for (std::size_t start = 0; start < bsp.size(); ++start) {
        if (state[start] != Unseen) continue;
        stack.push_back({start, 0});
        state[start] = Open;
        while (!stack.empty()) {
            Frame& f = stack.back();
            const auto* branch = std::get_if<BspBranch>(&bsp[f.node].kind);
            if (branch && f.next < 4) {
                const BspChild& c = branch->children[f.next++];
                if (c.kind != BspChild::Kind::Branch) continue;
                if (state[c.index] == Open) return util::fail("BSP tree has a cycle through node {}", c.index);
                if (state[c.index] == Unseen) {
                    state[c.index] = Open;
                    stack.push_back({c.index, 0});
                }
                continue;
            }
            std::uint64_t n = 0;
            std::uint64_t v = 0;
            if (branch) {
                std::vector<std::size_t> pushed;
                for (std::size_t k = 0; k < 2; ++k) {
                    if (branch->children[k].kind != BspChild::Kind::None) pushed.push_back(branch->children[k].index);
                }
                n = pushed.size();
                for (std::size_t j = 0; j < pushed.size(); ++j) {
                    std::uint64_t below = j;  // the children pushed before j wait under it
                    n = std::max(n, below + need[pushed[j]]);
                    v = std::min(v + 1 + visits[pushed[j]], MAX_WALK_VISITS + 1);
                }
            }
            need[f.node] = n;
            visits[f.node] = v;
            state[f.node] = Done;
            stack.pop_back();
        }
    }
    if (!bsp.empty() && need[0] > BSP_STACK_ENTRIES) {
        return util::fail("BSP tree is too deep: its walk holds up to {} pending nodes, more than {}", need[0],
                          BSP_STACK_ENTRIES);
    }
    if (!bsp.empty() && visits[0] > MAX_WALK_VISITS) {
        return util::fail("BSP tree shares its nodes too often: a walk may visit more than {} of them", MAX_WALK_VISITS);
    }
    return {};
}

}  // namespace

Result<void> validate(const Level& level) {
    const std::size_t vertex_count = level.vertices.size();
    for (std::size_t q = 0; q < level.quad_blocks.size(); ++q) {
        for (std::uint16_t v : level.quad_blocks[q].vertex_indices) {
            if (v >= vertex_count) {
                return util::fail("quad block {} uses vertex {}, but the level has {} vertices", q, v, vertex_count);
            }
        }
    }
    TRY(check_children(level.bsp));
    for (std::size_t i = 0; i < level.bsp.size(); ++i) {
        const auto* leaf = std::get_if<BspLeaf>(&level.bsp[i].kind);
        if (!leaf) continue;
        if (leaf->quads.first > leaf->quads.end || leaf->quads.end > level.quad_blocks.size()) {
            return util::fail("BSP node {} covers quad blocks {} to {}, but the level has {} quad blocks", i,
                              leaf->quads.first, leaf->quads.end, level.quad_blocks.size());
        }
        for (std::size_t h = 0; h < leaf->hitboxes.size(); ++h) {
            const auto& inst = leaf->hitboxes[h].instance;
            if (inst && *inst >= level.instances.size()) {
                return util::fail("BSP node {} hitbox {} names instance {}, but the level has {} instances", i, h, *inst,
                                  level.instances.size());
            }
        }
    }
    TRY(check_walk(level.bsp));
    for (std::size_t i = 0; i < level.water.vertices.size(); ++i) {
        std::uint64_t v = level.water.vertices[i].vertex;
        if (v >= vertex_count) return util::fail("water vertex {} names vertex {}, but the level has {} vertices", i, v, vertex_count);
    }
    for (std::size_t i = 0; i < level.scenery.size(); ++i) {
        std::uint64_t v = level.scenery[i].vertex;
        if (v >= vertex_count) return util::fail("scenery vertex {} names vertex {}, but the level has {} vertices", i, v, vertex_count);
    }
    // Shapes that a parsed level always has and that decoded ones must keep, so that readers of
    // the level can rely on them.
    if (level.extra_words.size() > 20) return util::fail("{} extra words, more than 20", level.extra_words.size());
    if (level.extra_points && (level.extra_points->target.size() != 142 || level.extra_points->eye.size() != 150)) {
        return util::fail("extra points hold {} and {} points, not 142 and 150", level.extra_points->target.size(),
                          level.extra_points->eye.size());
    }
    for (std::size_t lane = 0; lane < level.nav_paths.size(); ++lane) {
        const std::size_t frames = level.nav_paths[lane].frames.size();
        if (frames > 0x7FFF) return util::fail("bot lane {} has {} frames, more than 32767", lane, frames);
    }
    if (!level.water.vertices.empty() && !level.water.env_map) return util::fail("water without an environment map");
    if (level.water.env_map && level.water.env_map->tpage >= texture::TPAGE_LIMIT) {
        return util::fail("implausible texture page {:#x}", level.water.env_map->tpage);
    }
    if (level.skybox) {
        const std::size_t sky_count = level.skybox->vertices.size();
        for (std::size_t k = 0; k < level.skybox->faces.size(); ++k) {
            for (const SkyFace& face : level.skybox->faces[k]) {
                for (std::uint16_t v : face) {
                    if (v >= sky_count) {
                        return util::fail("sky face list {} names vertex {}, but the sky has {} vertices", k, v, sky_count);
                    }
                }
            }
        }
    }
    return {};
}

}  // namespace loader::level
