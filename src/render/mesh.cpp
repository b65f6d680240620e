/*
 * Supplies the pieces shared by mesh builders: frame interpolation, the choice of blend parts,
 * vertex colour tables, triangle orientation and quad indexing. The functions are independent; the
 * only state is a constant colour table built on first use.
 */
#include "render/mesh.hpp"

#include <algorithm>
#include <limits>

namespace render::mesh {

// Overwrites `a`, and t is the weight of `a`: 1 leaves it unchanged, 0 gives `b`. With a = 2, b =
// 10 and t = 0.25 the result is 8.
void MeshPart::lerp(std::array<std::vector<Vec3>, 4>& a, const std::array<std::vector<Vec3>, 4>& b, float t) {
    for (std::size_t i = 0; i < 4; ++i) {
        const std::size_t n = std::min(a[i].size(), b[i].size());
        for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t k = 0; k < 3; ++k) a[i][j][k] = b[i][j][k] + (a[i][j][k] - b[i][j][k]) * t;
        }
    }
}

namespace {
// Entries read {part, fill, alpha}. Two entries mean the face is emitted twice, once for its
// opaque texels and once for the blended ones.
constexpr std::array<BlendEntry, 2> MODE0{{{0, 1, 0}, {1, 2, 128}}};
constexpr std::array<BlendEntry, 2> MODE1{{{0, 1, 0}, {2, 2, 255}}};
constexpr std::array<BlendEntry, 2> MODE2{{{0, 1, 0}, {3, 2, 255}}};
constexpr std::array<BlendEntry, 1> MODE3{{{0, 0, 0}}};
}  // namespace

// A word of 0x20 selects mode 1. The spans view static arrays, so callers may keep them.
std::span<const BlendEntry> blend_entries(std::uint16_t tpage) {
    switch ((tpage >> 5) & 3) {
        case 0: return MODE0;
        case 1: return MODE1;
        case 2: return MODE2;
        default: return MODE3;
    }
}

const ColorTable& color_table() {
    static const ColorTable table = [] {
        ColorTable t;
        for (std::uint32_t c = 0; c < 256; ++c) {
            // Not clamped: doubled bytes from 128 up exceed 1, and 255 gives 2^2.2, about 4.6.
            t.textured[c] = linear_channel(static_cast<std::uint8_t>(c), TEXTURED_SCALE);
            t.plain[c] = linear_channel(static_cast<std::uint8_t>(c), PLAIN_SCALE);
        }
        return t;
    }();
    return table;
}

void orient_faces_outward(std::span<MeshPart> parts) {
    Vec3 lo{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    Vec3 hi{-lo[0], -lo[1], -lo[2]};
    bool any = false;
    for (const auto& p : parts) {
        for (const auto& v : p.positions) {
            any = true;
            for (std::size_t k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], v[k]);
                hi[k] = std::max(hi[k], v[k]);
            }
        }
    }
    // Without vertices the box is still inverted and has no centre.
    if (!any) return;
    const Vec3 centre{(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f};
    for (auto& p : parts) {
        const std::size_t n = p.positions.size();
        for (std::size_t t = 0; t + 3 <= p.indices.size(); t += 3) {
            const std::uint32_t ia = p.indices[t], ib = p.indices[t + 1], ic = p.indices[t + 2];
            if (ia >= n || ib >= n || ic >= n) continue;
            const Vec3 &a = p.positions[ia], &b = p.positions[ib], &c = p.positions[ic];
            const Vec3 e1{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
            const Vec3 e2{c[0] - a[0], c[1] - a[1], c[2] - a[2]};
            const Vec3 nrm{e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
            float dot = 0;
            for (std::size_t k = 0; k < 3; ++k) dot += ((a[k] + b[k] + c[k]) / 3.0f - centre[k]) * nrm[k];
            // A negative dot means the normal points towards the centre, and swapping two indices
            // reverses it. Degenerate triangles give 0 and stay as they are.
            if (dot < 0) std::swap(p.indices[t + 1], p.indices[t + 2]);
        }
    }
}

std::vector<std::uint32_t> quad_indices(std::uint32_t quads) {
    std::vector<std::uint32_t> out;
    out.reserve(std::size_t{quads} * 6);
    for (std::uint32_t i = 0; i < quads; ++i) {
        const std::uint32_t b = 4 * i;
        out.insert(out.end(), {b, b + 2, b + 1, b + 1, b + 2, b + 3});
    }
    return out;
}

}  // namespace render::mesh
