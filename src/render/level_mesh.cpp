/*
 * Turns a level's quad blocks into vertex and index lists, with a short-lived Builder accumulating
 * one mesh. The build pass first marks water blocks, turbo-pad blocks and vertices with animated
 * colours, then resolves each face's texture from the raw payload and hands it to emit. That step
 * places the texture in the atlas, appends four vertices per blend entry and records links from
 * level vertices to their copies. Texture lookups are cached, failures included. UVs stay in
 * texels until the atlas is finished and are then divided by its size, so no face may be emitted
 * after that step.
 */
#include "render/level_mesh.hpp"

#include <algorithm>
#include <optional>

#include "util/bytes.hpp"

namespace render::mesh::level {

namespace {

using loader::dram::Dram;
using loader::level::Level;
using loader::level::QuadBlock;
using loader::texture::TextureLayout;
using loader::texture::TexturePlacement;

constexpr FaceMode F(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, bool mirrored, bool swap) {
    return FaceMode{{a, b, c, d}, mirrored, swap};
}

// Rows by rotation: the odd rotations swap the UV corners pairwise; rotations 1, 3, 4 and 6 mirror.
constexpr std::array<std::array<FaceMode, 8>, 3> FACE_MODES{{
    {F(0, 1, 2, 3, false, false), F(3, 1, 2, 0, true, true), F(3, 2, 1, 0, false, false), F(0, 2, 1, 3, true, true),
     F(0, 2, 1, 3, true, false), F(3, 2, 1, 0, false, true), F(3, 1, 2, 0, true, false), F(0, 1, 2, 3, false, true)},
    {F(1, 2, 0, 0, false, false), F(2, 2, 0, 1, true, true), F(0, 0, 2, 1, false, false), F(1, 0, 2, 2, true, true),
     F(1, 0, 2, 2, true, false), F(0, 0, 2, 1, false, true), F(2, 2, 0, 1, true, false), F(1, 2, 0, 0, false, true)},
    {F(2, 0, 1, 1, false, false), F(0, 0, 1, 2, true, true), F(1, 1, 0, 2, false, false), F(2, 1, 0, 0, true, true),
     F(2, 1, 0, 0, true, false), F(1, 1, 0, 2, false, true), F(0, 0, 1, 2, true, false), F(2, 0, 1, 1, false, true)},
}};

// A block's nine vertices form a 3 x 3 grid with rows 0 4 1, 5 6 7 and 2 8 3. Each row here is one
// quarter of it, in the corner order top left, top right, bottom left, bottom right.
constexpr std::array<std::array<std::uint8_t, 4>, 4> SUB_FACE_SLOTS{{{0, 4, 5, 6}, {4, 1, 6, 7}, {5, 6, 2, 8}, {6, 7, 8, 3}}};
constexpr std::array<std::uint8_t, 4> UV_A{0, 1, 2, 3};
constexpr std::array<std::uint8_t, 4> UV_B{1, 0, 3, 2};

constexpr float WATER_GREY = 0.3f;

// One face on its way to emit. Entry k of `corners` (a slot in the block's vertex_indices) and
// entry k of `uv_corners` (a corner of the placement) describe the same output vertex.
// `texture_pointer` stays 0 for water and low-texture faces, which keeps them off the animated
// path.
struct LevelFace {
    std::array<std::uint8_t, 4> corners{};
    std::array<std::uint8_t, 4> uv_corners{};
    std::uint32_t texture_pointer = 0;
    std::optional<TexturePlacement> texture;
    bool mirrored = false;
    std::int8_t bias = 0;
};

// Good for one build only, since build moves both the atlas and the mesh out. It keeps references
// to the level, payload and options, which must outlive it; level_mesh creates and consumes it in
// one expression.
class Builder {
public:
    Builder(const Level& level, const Dram& dram, const loader::vram::Vram& vram, const LevelMeshOptions& options)
        : level_(level), dram_(dram), options_(options), atlas_(vram, options.max_pages) {
        // Group 0 exists from the start under key 0. From here on `parts` holds four entries for
        // each key in `depth_biases`, and group() must grow the two together.
        mesh_.depth_biases.push_back(0);
        mesh_.parts.resize(4);
        // Most faces land in group 0's opaque part, textured ones once more in a blended part.
        const std::size_t faces = level.quad_blocks.size() * 4;
        for (std::size_t n = 0; n < 2; ++n) {
            mesh_.parts[n].positions.reserve(faces * 4);
            mesh_.parts[n].colors.reserve(faces * 4);
            mesh_.parts[n].uvs.reserve(faces * 4);
            mesh_.parts[n].indices.reserve(faces * 6);
        }
    }

    LevelMesh build();

private:
    // Offsets are 64-bit so that arithmetic on 32-bit pointers from the payload cannot wrap before
    // the bounds check.
    std::optional<std::uint32_t> load32(std::uint64_t at) const {
        if (!util::in_bounds(dram_.payload.size(), at, 4)) return std::nullopt;
        return util::load_le<std::uint32_t>(dram_.payload.data() + at);
    }
    // Follows an odd (indirect) pointer to the word it names; none when unreadable.
    std::optional<std::uint32_t> direct(std::uint32_t p) const {
        if ((p & 1) == 0) return p;
        return load32(std::uint64_t{p} - 1);
    }
    // The rect a sub-face draws: the layout's fourth placement, else its third.
    std::optional<TexturePlacement> layout_rect(std::uint32_t at);
    std::optional<TexturePlacement> low_rect(std::uint32_t p) const;
    std::uint32_t group(std::int32_t key);
    void emit(const QuadBlock& q, const LevelFace& face, bool water, bool turbo);
    std::optional<std::uint32_t> animated_texture(std::uint32_t pointer, std::uint32_t part, BlendEntry entry);

    const Level& level_;
    const Dram& dram_;
    const LevelMeshOptions& options_;
    atlas::Atlas atlas_;
    LevelMesh mesh_;
    std::map<std::uint32_t, std::optional<TexturePlacement>> layouts_;
    // Keyed by (pointer, part index) because the part decides the fill and alpha of the atlas
    // page, and the stored UVs depend on that page.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::optional<std::uint32_t>> animated_;
    // One flag per level vertex, set in build before the first emit, which indexes it without a
    // check.
    std::vector<std::uint8_t> animated_vertices_;
};

// An offset that does not parse is cached as an empty result, so the many faces that may share it
// cost one attempt.
std::optional<TexturePlacement> Builder::layout_rect(std::uint32_t at) {
    if (auto it = layouts_.find(at); it != layouts_.end()) return it->second;
    std::optional<TexturePlacement> rect;
    if (auto layout = loader::texture::parse_layout(dram_, at)) rect = layout->low ? *layout->low : layout->placements[2];
    layouts_.emplace(at, rect);
    return rect;
}

// Resolves the single texture of a whole block. The pointer is tested for zero twice, as given and
// after direct(), because an indirect pointer can lead to a zero word; the 12 bytes are checked
// before they are read.
std::optional<TexturePlacement> Builder::low_rect(std::uint32_t p) const {
    if (p == 0) return std::nullopt;
    const auto q = direct(p);
    if (!q || *q == 0) return std::nullopt;
    if (!util::in_bounds(dram_.payload.size(), *q, 12)) return std::nullopt;
    const TexturePlacement t = loader::texture::read_placement(dram_.payload, *q);
    if (t.tpage >= loader::texture::TPAGE_LIMIT) return std::nullopt;
    return t;
}

// Finds or creates the group for a depth key. With keys {0, -2}, asking for -2 gives 1, while
// asking for 5 appends it as group 2 and grows `parts` from 8 to 12. Growing may move the parts,
// so references into `parts` do not survive this call.
std::uint32_t Builder::group(std::int32_t key) {
    const auto it = std::find(mesh_.depth_biases.begin(), mesh_.depth_biases.end(), key);
    if (it != mesh_.depth_biases.end()) return static_cast<std::uint32_t>(it - mesh_.depth_biases.begin());
    mesh_.depth_biases.push_back(key);
    mesh_.parts.resize(mesh_.parts.size() + 4);
    return static_cast<std::uint32_t>(mesh_.depth_biases.size() - 1);
}

// Takes an odd pointer; clearing its low bit gives the record's offset. Faces sharing a pointer
// and part share one entry of animated_textures, and a record that fails a check yields none,
// leaving the face with the static UVs emit already wrote.
std::optional<std::uint32_t> Builder::animated_texture(std::uint32_t pointer, std::uint32_t part, BlendEntry entry) {
    const auto key = std::make_pair(pointer, part);
    if (auto it = animated_.find(key); it != animated_.end()) return it->second;
    std::optional<std::uint32_t> result;
    const std::uint64_t record = std::uint64_t{pointer} - 1;
    const util::Bytes p = dram_.payload;
    if (util::in_bounds(p.size(), record, 12)) {
        const auto count = util::load_le<std::int16_t>(p.data() + record + 4);
        const auto timing = util::load_le<std::int16_t>(p.data() + record + 6);
        const auto skip = util::load_le<std::uint16_t>(p.data() + record + 8);
        if (count > 0 && skip < 16) {
            if (auto frames = loader::texture::layouts(dram_, record, 0, static_cast<std::uint32_t>(count))) {
                AnimatedTexture tex;
                tex.timing = timing;
                tex.skip = static_cast<std::uint8_t>(skip);
                for (const auto& f : *frames) {
                    const TexturePlacement& r = f.low ? *f.low : f.placements[2];
                    const std::uint32_t page = atlas_.place(r.clut, r.tpage, entry.fill, entry.alpha);
                    std::array<float, 8> uv{};
                    for (std::size_t k = 0; k < 4; ++k) {
                        // Still in atlas texels here: corner (16, 32) on a page at (256, 0)
                        // becomes (272.5, 32.5). Build divides these rects by the atlas size along
                        // with the vertex UVs.
                        uv[2 * k] = static_cast<float>(r.uv[k][0] + atlas::page_x(page)) + atlas::TEXEL_CENTRE;
                        uv[2 * k + 1] = static_cast<float>(r.uv[k][1] + atlas::page_y(page)) + atlas::TEXEL_CENTRE;
                    }
                    tex.uv_rects.push_back(uv);
                }
                tex.frames = *std::move(frames);
                result = static_cast<std::uint32_t>(mesh_.animated_textures.size());
                mesh_.animated_textures.push_back(std::move(tex));
            }
        }
    }
    // Stored even when empty, so a bad record is examined once per part.
    animated_.emplace(key, result);
    return result;
}

// Appends one face, once per blend entry. The block's vertex indices must already be known to lie
// within the level, as build checks, because they are used here unchecked.
void Builder::emit(const QuadBlock& q, const LevelFace& face, bool water, bool turbo) {
    const auto& verts = level_.vertices;
    const auto vertex_at = [&](std::uint8_t slot) { return q.vertex_indices[slot]; };
    // One corner of exactly (255, 0, 0) drops the whole face. The test reads the first colour set
    // even when the second is the one drawn.
    if (options_.skip_hidden && !water) {
        for (auto slot : face.corners) {
            const auto& c = verts[vertex_at(slot)].color_a;
            if (c[0] == 255 && c[1] == 0 && c[2] == 0) return;
        }
    }
    const bool double_sided = (q.draw_modes & 0x80000000u) != 0 && options_.cull;
    const bool animated = (face.texture_pointer & 1) != 0 && face.texture;

    // A bias fits in a signed byte, so turbo keys run from -4128 to -3873 and never meet an
    // ordinary key. A bias of -5 on a turbo block gives -4005.
    const std::int32_t key = std::int32_t{face.bias} - (turbo ? TURBO_DEPTH_KEY : 0);
    const std::uint32_t g = group(key);

    // `entries` may view this array, so it has to live as long as the loop below.
    const BlendEntry untextured[1] = {UNTEXTURED_ENTRY};
    const std::span<const BlendEntry> entries = face.texture ? blend_entries(face.texture->tpage) : std::span<const BlendEntry>(untextured);
    const auto& table = color_table();
    const float scale = face.texture ? TEXTURED_SCALE : PLAIN_SCALE;
    const auto& channel = face.texture ? table.textured : table.plain;

    for (const BlendEntry entry : entries) {
        std::uint32_t page = 0;
        if (face.texture) page = atlas_.place(face.texture->clut, face.texture->tpage, entry.fill, entry.alpha);
        const float px = static_cast<float>(atlas::page_x(page)) + atlas::TEXEL_CENTRE;
        const float py = static_cast<float>(atlas::page_y(page)) + atlas::TEXEL_CENTRE;
        // Group 2 with entry part 1 gives index 9. Water has its own four parts and ignores the
        // depth group.
        const std::uint32_t part_index = water ? entry.part : 4 * g + entry.part;
        MeshPart& part = water ? mesh_.water[entry.part] : mesh_.parts[part_index];
        // Base for this copy's indices and links; it must be read before the four vertices are
        // pushed.
        const auto first = static_cast<std::uint32_t>(part.positions.size());
        for (std::size_t k = 0; k < 4; ++k) {
            const std::uint16_t vi = vertex_at(face.corners[k]);
            const auto& v = verts[vi];
            part.positions.push_back({v.pos.x * 0.01f, v.pos.y * 0.01f, v.pos.z * 0.01f});
            if (water) {
                part.colors.push_back({WATER_GREY, WATER_GREY, WATER_GREY, 1.0f});
                // The page offset is kept in texels so that later UVs for this copy can be placed
                // on the same page.
                if (face.texture) mesh_.water_links[vi].push_back({entry.part, first + static_cast<std::uint32_t>(k), px, py});
            } else {
                const auto& c = options_.color_set == 0 ? v.color_a : v.color_b;
                part.colors.push_back({channel[c[0]], channel[c[1]], channel[c[2]], 1.0f});
                // Textured and untextured copies brighten differently, so the scale travels with
                // the link for recomputing the colour.
                if (animated_vertices_[vi]) mesh_.color_links[vi].push_back({part_index, first + static_cast<std::uint32_t>(k), scale});
            }
            if (face.texture) {
                const auto& uv = face.texture->uv[face.uv_corners[k]];
                part.uvs.push_back({uv[0] + px, uv[1] + py});
            } else {
                part.uvs.push_back({0.0f, 0.0f});
            }
        }
        const std::uint32_t m = face.mirrored ? 1 : 0;
        // Unmirrored this gives (0, 2, 1) and (1, 2, 3); mirrored it gives (0, 1, 2) and (1, 3,
        // 2), the same triangles with the opposite winding.
        const std::array<std::array<std::uint32_t, 3>, 2> tris{{{0, 2 - m, 1 + m}, {1, 2 + m, 3 ^ m}}};
        const auto same = [&](std::uint8_t a, std::uint8_t b) { return vertex_at(face.corners[a]) == vertex_at(face.corners[b]); };
        // Drops a triangle that names one level vertex twice. Face modes 1 and 2 rely on this:
        // sources 1, 2, 0, 0 keep only the first triangle, and 2, 2, 0, 1 only the second. Blocks
        // with equal third and fourth vertices lose the second half of their low face the same
        // way.
        const bool keep[2] = {!(same(0, 1) || same(0, 2) || same(1, 2)), !(same(3, 1) || same(3, 2) || same(1, 2))};
        for (std::size_t t = 0; t < 2; ++t) {
            if (!keep[t]) continue;
            const auto& tri = tris[t];
            part.indices.insert(part.indices.end(), {first + tri[0], first + tri[1], first + tri[2]});
            if (double_sided) part.indices.insert(part.indices.end(), {first + tri[0], first + tri[2], first + tri[1]});
        }
        if (animated && !water) {
            if (auto tex = animated_texture(face.texture_pointer, part_index, entry)) {
                mesh_.animated_faces.push_back({face.uv_corners, part_index, first, *tex});
            }
        }
    }
}

LevelMesh Builder::build() {
    const auto& quads = level_.quad_blocks;
    const std::size_t vertex_count = level_.vertices.size();

    std::vector<std::uint8_t> water(quads.size(), 0);
    if (level_.water.env_map) {
        for (const auto& node : level_.bsp) {
            if ((node.flags & loader::level::BSP_LEAF) == 0 || (node.flags & loader::level::BSP_LEAF_SETS_STEP_FLAG) == 0) continue;
            const auto* leaf = std::get_if<loader::level::BspLeaf>(&node.kind);
            if (!leaf) continue;
            // Leaf ranges are half-open and clamped to the block list, so a range reaching past
            // the end marks only blocks that exist.
            const std::uint64_t end = std::min<std::uint64_t>(leaf->quads.end, quads.size());
            for (std::uint64_t i = leaf->quads.first; i < end; ++i) water[i] = 1;
        }
    }
    std::vector<std::uint8_t> turbo(quads.size(), 0);
    for (auto i : turbo_pad_blocks(quads)) turbo[i] = 1;
    animated_vertices_.assign(vertex_count, 0);
    for (const auto& s : level_.scenery) {
        if (s.vertex < vertex_count) animated_vertices_[s.vertex] = 1;
    }

    for (std::size_t i = 0; i < quads.size(); ++i) {
        const QuadBlock& q = quads[i];
        // Must come before every emit: a single index out of range rejects the whole block.
        if (std::any_of(q.vertex_indices.begin(), q.vertex_indices.end(), [&](std::uint16_t v) { return v >= vertex_count; })) {
            ++mesh_.skipped_blocks;
            continue;
        }
        const std::uint32_t n = q.vertex_indices[2] == q.vertex_indices[3] ? 3 : 4;
        // Tested before the hidden flag, so a water block is drawn even when that flag is set.
        if (water[i]) {
            for (std::uint32_t s = 0; s < n; ++s) {
                LevelFace face;
                face.corners = SUB_FACE_SLOTS[s];
                face.uv_corners = UV_A;
                face.texture = level_.water.env_map;
                emit(q, face, true, turbo[i] != 0);
            }
            continue;
        }
        if (options_.skip_hidden && (q.flags & QUAD_HIDDEN) != 0) continue;
        // With no sub-face texture at all, the block is drawn as one quad over its outer corners
        // using the low texture. If that does not resolve either, the block is dropped under
        // skip_hidden and otherwise falls through to untextured sub-faces.
        if (std::all_of(q.texture_ptrs.begin(), q.texture_ptrs.end(), [](std::uint32_t p) { return p == 0; })) {
            if (auto rect = low_rect(q.low_texture_ptr)) {
                LevelFace face;
                face.corners = {0, 1, 2, 3};
                face.uv_corners = UV_A;
                face.texture = rect;
                face.bias = static_cast<std::int8_t>(q.draw_modes & 0xFF);
                emit(q, face, false, turbo[i] != 0);
                continue;
            }
            if (options_.skip_hidden) continue;
        }
        for (std::uint32_t s = 0; s < n; ++s) {
            LevelFace face;
            // Byte s of w24, read as signed: with w24 = 0xFE00, sub-face 1 gets 0xFE, a bias of
            // -2.
            face.bias = static_cast<std::int8_t>((q.w24 >> (8 * s)) & 0xFF);
            const std::uint32_t p = q.texture_ptrs[s];
            face.texture_pointer = p;
            if (p != 0) {
                if (auto at = direct(p); at && *at != 0) face.texture = layout_rect(*at);
            }
            // An untextured sub-face keeps mode 0 and rotation 0, so the mode bits can neither
            // reshape nor drop it.
            std::uint32_t r = 0, m = 0;
            if (face.texture) {
                // Five bits per sub-face above the low bias byte. With draw_modes = 0x900,
                // sub-face 0 reads 9, so r = 1 and m = 1; that row's sources 2, 2, 0, 1 pick slots
                // 5, 5, 0, 4, and emit draws the one triangle 5, 4, 0.
                const std::uint32_t bits = q.draw_modes >> (8 + 5 * s);
                r = bits & 7;
                m = (bits >> 3) & 3;
                if (m == 3) continue;  // no such face mode: the sub-face is not drawn
            }
            const FaceMode& row = FACE_MODES[m][r];
            for (std::size_t k = 0; k < 4; ++k) face.corners[k] = SUB_FACE_SLOTS[s][row.src[k]];
            face.mirrored = row.mirrored;
            face.uv_corners = row.swap_uv ? UV_B : UV_A;
            emit(q, face, false, turbo[i] != 0);
        }
    }

    // Consumes the atlas, so every place() call has to be done by now.
    mesh_.atlas = std::move(atlas_).into_image();
    const float w = static_cast<float>(mesh_.atlas.width), h = static_cast<float>(mesh_.atlas.height);
    mesh_.atlas_size = {w, h};
    const auto normalise = [&](MeshPart& part) {
        for (auto& uv : part.uvs) uv = {uv[0] / w, uv[1] / h};
    };
    for (auto& part : mesh_.parts) normalise(part);
    for (auto& part : mesh_.water) normalise(part);
    for (auto& tex : mesh_.animated_textures) {
        for (auto& rect : tex.uv_rects) {
            for (std::size_t k = 0; k < 8; k += 2) {
                rect[k] /= w;
                rect[k + 1] /= h;
            }
        }
    }
    return std::move(mesh_);
}

}  // namespace

// Out-of-range arguments wrap instead of failing: m = 3 returns row 0, although build drops such a
// sub-face.
const FaceMode& face_mode(std::uint32_t m, std::uint32_t r) { return FACE_MODES[m % 3][r & 7]; }

LevelMesh level_mesh(const Level& level, const Dram& dram, const loader::vram::Vram& vram, const LevelMeshOptions& options) {
    return Builder(level, dram, vram, options).build();
}

std::uint32_t turbo_collision_blocks(const std::vector<QuadBlock>& quads) {
    return static_cast<std::uint32_t>(std::count_if(quads.begin(), quads.end(), [](const QuadBlock& q) {
        return (q.flags & QUAD_TURBO_PAD) != 0 && (q.terrain & 3) != 0;
    }));
}

// Returns ascending indices without duplicates, as the inner loop stops at the first match. A
// collision block that is not hidden matches its own box and is therefore listed too.
std::vector<std::uint32_t> turbo_pad_blocks(const std::vector<QuadBlock>& quads) {
    std::vector<const QuadBlock*> pads;
    for (const auto& q : quads) {
        if ((q.flags & QUAD_TURBO_PAD) != 0 && (q.terrain & 3) != 0) pads.push_back(&q);
    }
    std::vector<std::uint32_t> out;
    if (pads.empty()) return out;
    for (std::size_t i = 0; i < quads.size(); ++i) {
        const QuadBlock& q = quads[i];
        if ((q.flags & QUAD_HIDDEN) != 0) continue;
        for (const QuadBlock* p : pads) {
            const auto& a = q.bbox;
            const auto& b = p->bbox;
            // Minimum heights of 100 and 164 still match; 100 and 165 do not. The heights are
            // widened before subtracting so the difference cannot overflow.
            if (a.min.x == b.min.x && a.min.z == b.min.z && a.max.x == b.max.x && a.max.z == b.max.z &&
                std::abs(std::int32_t{a.min.y} - std::int32_t{b.min.y}) <= 64) {
                out.push_back(static_cast<std::uint32_t>(i));
                break;
            }
        }
    }
    return out;
}

}  // namespace render::mesh::level
