/*
 * Turns particle lists into quad meshes and packs the tyre pictures into the sheet those quads
 * sample. For a quad, the particle is moved on to the drawing time, its corners are worked out in
 * screen units, and these are laid along the camera's right and up vectors around its world
 * position. The tyre cells hold both the UV rectangle and the pixel size that the quad builder
 * reads back through the particle's frame number.
 */
#include "render/particle_sprites.hpp"

#include <algorithm>

namespace render::particles {
namespace {

// Level units with 8 fraction bits to world units.
constexpr float TO_WORLD = 0.01f / 256.0f;
// The console's screen-space sprite size in world units, and its pixels' aspect.
constexpr float SPRITE = 0.25f * 0.01f;
constexpr float ASPECT = 16.0f / 9.0f;

// Two triangles over corners ordered top left, top right, bottom left, bottom right. A base of 4
// gives 4, 6, 5 and 5, 6, 7.
void push_indices(std::vector<std::uint32_t>& indices, std::uint32_t b) {
    for (const std::uint32_t k : {0u, 2u, 1u, 1u, 2u, 3u}) indices.push_back(b + k);
}

}  // namespace

bool sprite_quads(const Particles& ps, SpriteSet set, float t0, const mesh::Vec3& right, const mesh::Vec3& up,
                  mesh::MeshPart& out) {
    if (set == SpriteSet::Shard && ps.shard_flag != 1) return false;
    // The enumerator's value is the list index, so the two orders have to agree.
    const auto& list = ps.lists[static_cast<std::size_t>(set)];
    out.positions.clear();
    out.colors.clear();
    out.uvs.clear();
    out.indices.clear();
    out.positions.reserve(list.size() * 4);
    out.colors.reserve(list.size() * 4);
    out.uvs.reserve(list.size() * 4);
    out.indices.reserve(list.size() * 6);

    for (const ParticleEntry& e : list) {
        const float t = e.offset + t0;
        // An entry still in the list can run out between race frames. With age 3, offset 0.25, t0
        // 0.75 and limit 4, the sum reaches the limit and no quad is made.
        if (static_cast<float>(e.age) + t >= e.limit) continue;
        const Particle p = e.particle.interpolate(t);
        std::int32_t w = 0, h = 0;
        std::array<mesh::Vec2, 4> uv{{{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
        switch (set) {
            case SpriteSet::Fire: w = ps.fire_width; h = ps.fire_height; break;
            case SpriteSet::Shard: w = ps.shard_width; h = ps.shard_height; break;
            case SpriteSet::Tyre: {
                if (!p.active(FRAME) || p.frame_count <= 0) continue;
                // The frame axis has 8 fraction bits, so 640 means frame 2. Interpolation can
                // carry it past either end, hence the clamp.
                const std::int32_t f = std::clamp<std::int32_t>(p.axes[FRAME].value >> 8, 0, p.frame_count - 1);
                // The particle's frame count was stored at spawn, so the index is checked against
                // the current table as well.
                if (static_cast<std::size_t>(f) >= ps.tyre_frames.size()) continue;
                const TyreFrame& fr = ps.tyre_frames[static_cast<std::size_t>(f)];
                w = fr.width;
                h = fr.height;
                uv = {{{fr.left, fr.top}, {fr.right, fr.top}, {fr.left, fr.bottom}, {fr.right, fr.bottom}}};
                break;
            }
        }
        const auto corners = p.corners(w, h);
        if (!corners) continue;
        const mesh::Vec3 c{static_cast<float>(p.axes[X].value) * TO_WORLD, static_cast<float>(p.axes[Y].value) * TO_WORLD,
                           static_cast<float>(p.axes[Z].value) * TO_WORLD};
        const std::uint32_t rgb = p.color();
        // A colour byte of 128 maps to 1.0, and 255 to about 1.99.
        const mesh::Vec4 colour{static_cast<float>(rgb & 0xFF) / 128.0f, static_cast<float>((rgb >> 8) & 0xFF) / 128.0f,
                                static_cast<float>((rgb >> 16) & 0xFF) / 128.0f, 1.0f};
        push_indices(out.indices, static_cast<std::uint32_t>(out.positions.size()));
        for (std::size_t k = 0; k < 4; ++k) {
            const float sx = static_cast<float>((*corners)[k].first) * SPRITE;
            const float sy = static_cast<float>((*corners)[k].second) * SPRITE * ASPECT;
            // Corner y grows downwards, so the up vector is subtracted.
            out.positions.push_back({c[0] + right[0] * sx - up[0] * sy, c[1] + right[1] * sx - up[1] * sy,
                                     c[2] + right[2] * sx - up[2] * sy});
            out.colors.push_back(colour);
            out.uvs.push_back(uv[k]);
        }
    }
    if (out.positions.empty()) {
        out.positions.assign(4, {0, 0, 0});
        out.colors.assign(4, {0, 0, 0, 0});
        out.uvs.assign(4, {0, 0});
        push_indices(out.indices, 0);
    }
    return true;
}

// Stacks the pictures in input order, so cell i belongs to picture i. For a 32 x 16 picture
// followed by a 16 x 16 one, the sheet is 32 x 32 and the second cell spans 0 to 0.5 across and
// 0.5 to 1 down.
TyreSheet tyre_sheet(std::span<const Picture> pictures) {
    std::uint32_t w = 0;
    std::uint64_t h = 0;
    for (const Picture& p : pictures) {
        w = std::max(w, p.width);
        h += p.height;
    }
    // The pictures come from 1024 x 512 VRAM, so a sheet stays far below any overflow.
    TyreSheet out;
    out.sheet.width = w;
    out.sheet.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(h, 1));
    out.sheet.rgba.assign(std::size_t{out.sheet.width} * out.sheet.height * 4, 0);
    const float fw = static_cast<float>(out.sheet.width), fh = static_cast<float>(out.sheet.height);
    std::uint32_t y = 0;
    for (const Picture& p : pictures) {
        const std::size_t row = std::size_t{p.width} * 4;
        // Copying stops at the first row the pixel data does not fully hold; the remaining rows
        // stay transparent while the cell keeps its full size.
        for (std::uint32_t r = 0; r < p.height && row * (r + 1) <= p.rgba.size(); ++r) {
            std::copy_n(p.rgba.begin() + static_cast<std::ptrdiff_t>(row * r), row,
                        out.sheet.rgba.begin() + static_cast<std::ptrdiff_t>((std::size_t{y + r} * out.sheet.width) * 4));
        }
        TyreFrame cell;
        cell.left = 0.0f;
        cell.top = static_cast<float>(y) / fh;
        cell.right = fw > 0.0f ? static_cast<float>(p.width) / fw : 0.0f;
        cell.bottom = static_cast<float>(y + p.height) / fh;
        cell.width = static_cast<std::int32_t>(p.width);
        cell.height = static_cast<std::int32_t>(p.height);
        out.cells.push_back(cell);
        y += p.height;
    }
    return out;
}

}  // namespace render::particles
