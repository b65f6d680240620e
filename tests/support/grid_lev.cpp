/*
 * Fills a vertex grid row by row, then halves the rectangle of quads recursively and appends the
 * quads of a leaf when it is reached. One Builder holds the growing description, and nodes name
 * each other by index into its BSP vector. The vertices must all be in place before the recursion
 * starts, because a quad's bounds are read from their positions.
 */
#include "support/grid_lev.hpp"

#include <algorithm>

namespace support {

namespace {

struct Builder {
    const GridLevOptions& o;
    LevSpec desc;
    // Two vertex steps per quad and one closing line: 44 quads give 89 vertices a side. Up to 127
    // quads (255 x 255 = 65025 vertices) an index still fits 16 bits.
    int grid = 2 * o.quads + 1;
    int origin = -o.quads * 512 / 2;

    LevQuadSpec quad(int qx, int qz) {
        auto idx = [&](int dc, int dr) { return static_cast<std::uint16_t>((2 * qz + dr) * grid + 2 * qx + dc); };
        LevQuadSpec q;
        q.vertices = {idx(0, 0), idx(2, 0), idx(0, 2), idx(2, 2), idx(1, 0), idx(0, 1), idx(1, 1), idx(2, 1), idx(1, 2)};
        q.flags = 0x1000;
        // Inverted extremes, so the first vertex replaces both bounds.
        q.min = {32767, 32767, 32767};
        q.max = {-32768, -32768, -32768};
        for (auto v : q.vertices) {
            const auto& p = desc.vertices[v].pos;
            q.min = {std::min(q.min.x, p.x), std::min(q.min.y, p.y), std::min(q.min.z, p.z)};
            q.max = {std::max(q.max.x, p.x), std::max(q.max.y, p.y), std::max(q.max.z, p.z)};
        }
        q.normal_shift = o.normal_shift;
        q.normal_dividends.fill(4096);
        return q;
    }

    // A leaf's quads are appended in order so that its range is contiguous.
    std::uint16_t node(int x0, int x1, int z0, int z1) {
        // The slot is taken before the recursion, so a parent precedes its children and the root
        // is node 0. The node is filled in a local and stored at the end, since the children's
        // appends may move the vector.
        const auto index = static_cast<std::uint16_t>(desc.bsp.size());
        desc.bsp.emplace_back();
        LevBspSpec n;
        n.min = {static_cast<std::int16_t>(origin + x0 * 512), o.node_min_y, static_cast<std::int16_t>(origin + z0 * 512)};
        n.max = {static_cast<std::int16_t>(origin + x1 * 512), o.node_max_y, static_cast<std::int16_t>(origin + z1 * 512)};
        if ((x1 - x0) * (z1 - z0) <= 16) {
            n.leaf = true;
            n.first_quad = static_cast<std::uint32_t>(desc.quads.size());
            for (int z = z0; z < z1; ++z) {
                for (int x = x0; x < x1; ++x) desc.quads.push_back(quad(x, z));
            }
            n.quad_count = static_cast<std::uint32_t>(desc.quads.size()) - n.first_quad;
        } else if (x1 - x0 >= z1 - z0) {
            const int mid = (x0 + x1) / 2;
            const std::uint16_t a = child(x0, mid, z0, z1);
            const std::uint16_t b = child(mid, x1, z0, z1);
            n.children = {a, b, 0xFFFF, 0xFFFF};
        } else {
            const int mid = (z0 + z1) / 2;
            const std::uint16_t a = child(x0, x1, z0, mid);
            const std::uint16_t b = child(x0, x1, mid, z1);
            n.children = {a, b, 0xFFFF, 0xFFFF};
        }
        desc.bsp[index] = n;
        return index;
    }

    std::uint16_t child(int x0, int x1, int z0, int z1) {
        const std::uint16_t i = node(x0, x1, z0, z1);
        // Bit 0x4000 marks a leaf in a child reference: leaf 5 becomes 0x4005, so node indices
        // must stay below 0x4000.
        return desc.bsp[i].leaf ? static_cast<std::uint16_t>(0x4000 | i) : i;
    }
};

}  // namespace

LevSpec grid_lev_spec(const GridLevOptions& options) {
    Builder b{options};
    // Row-major, the order in which quad() computes its indices.
    for (int row = 0; row < b.grid; ++row) {
        for (int col = 0; col < b.grid; ++col) {
            LevVertexSpec v;
            v.pos = {static_cast<std::int16_t>(b.origin + col * 256), options.height ? options.height(col, row) : std::int16_t{0},
                     static_cast<std::int16_t>(b.origin + row * 256)};
            b.desc.vertices.push_back(v);
        }
    }
    b.node(0, options.quads, 0, options.quads);
    return std::move(b.desc);
}

}  // namespace support
