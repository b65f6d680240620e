/*
 * Cuts the triangles of a mesh part where the height, interpolated along their edges, is zero.
 * split_at_water walks the edges of each triangle once per side, collecting kept corners and edge
 * crossings into a small polygon, and append_fan writes that polygon as new triangles. Each
 * polygon gets its own vertices, so the outputs share none between source triangles.
 */
#include "render/submerge.hpp"

#include <array>

namespace render::submerge {
namespace {

struct Corner {
    mesh::Vec3 position{};
    mesh::Vec4 color{};
    mesh::Vec2 uv{};
};

template <class A>
A lerp(const A& p, const A& q, float t) {
    A r{};
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = p[i] + t * (q[i] - p[i]);
    return r;
}

Corner cross_at(const Corner& p, const Corner& q, float t) {
    return {lerp(p.position, q.position, t), lerp(p.color, q.color, t), lerp(p.uv, q.uv, t)};
}

// Fans from the first corner, so a quadrilateral becomes (0, 1, 2) and (0, 2, 3) and the source
// winding is kept. Counts below 3 add nothing, which is how the empty side of an uncut triangle
// drops out.
void append_fan(mesh::MeshPart& out, const std::array<Corner, 6>& poly, std::size_t count) {
    if (count < 3) return;
    const auto first = static_cast<std::uint32_t>(out.positions.size());
    for (std::size_t i = 0; i < count; ++i) {
        out.positions.push_back(poly[i].position);
        out.colors.push_back(poly[i].color);
        out.uvs.push_back(poly[i].uv);
    }
    for (std::uint32_t i = 1; i + 1 < count; ++i) {
        out.indices.push_back(first);
        out.indices.push_back(first + i);
        out.indices.push_back(first + i + 1);
    }
}

}  // namespace

std::pair<mesh::MeshPart, mesh::MeshPart> split_at_water(const mesh::MeshPart& part, std::span<const float> heights) {
    std::pair<mesh::MeshPart, mesh::MeshPart> out;
    const std::size_t n = std::min(part.positions.size(), heights.size());
    const auto corner = [&](std::uint32_t i) {
        Corner c;
        c.position = part.positions[i];
        // Missing colours or texture coordinates stay zero, so the output lists still match the
        // positions in length.
        if (i < part.colors.size()) c.color = part.colors[i];
        if (i < part.uvs.size()) c.uv = part.uvs[i];
        return c;
    };
    for (std::size_t t = 0; t + 3 <= part.indices.size(); t += 3) {
        const std::array<std::uint32_t, 3> idx{part.indices[t], part.indices[t + 1], part.indices[t + 2]};
        if (idx[0] >= n || idx[1] >= n || idx[2] >= n) continue;
        const std::array<Corner, 3> v{corner(idx[0]), corner(idx[1]), corner(idx[2])};
        const std::array<float, 3> h{heights[idx[0]], heights[idx[1]], heights[idx[2]]};
        for (int side = 0; side < 2; ++side) {
            const bool want_above = side == 0;
            std::array<Corner, 6> poly{};
            std::size_t count = 0;
            for (std::size_t e = 0; e < 3; ++e) {
                const std::size_t f = (e + 1) % 3;
                const bool p_above = h[e] >= 0.0f;
                const bool q_above = h[f] >= 0.0f;
                if (p_above == want_above) poly[count++] = v[e];
                // One height is negative and the other is not, so the divisor is not zero: heights
                // 3 and -1 give t = 3 / 4.
                if (p_above != q_above) poly[count++] = cross_at(v[e], v[f], h[e] / (h[e] - h[f]));
            }
            append_fan(want_above ? out.first : out.second, poly, count);
        }
    }
    return out;
}

}  // namespace render::submerge
