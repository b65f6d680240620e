/*
 * Splits one animation frame of a model into triangles grouped by blend part. Triangles pass
 * through one shared walk, which resolves the texture and repeats a triangle for each blend entry
 * that applies; the builders differ in what they store per corner. The full build also fills a
 * texture atlas on the way, so its UVs stay in atlas pixels until the atlas is finished. A change
 * to the order or number of corners belongs in the walk, or the builders' outputs stop lining up.
 */
#include "render/model_mesh.hpp"

namespace render::mesh::level {

namespace {

using loader::model::Lod;
using loader::model::ModelTriangle;
using loader::model::Vertex;
using loader::texture::TexturePlacement;

// Multiplies two 4.12 factors per axis, the model's and the caller's, and converts to world units.
// The cast to int16 keeps the caller's sign, so a packed 0xF000 becomes -4096 and mirrors the
// axis. A model scale of 2048 with a caller scale of 4096 gives 0.5 * 1 * 0.01 = 0.005.
Vec3 factors(const Lod& model, std::uint64_t scale) {
    Vec3 f{};
    for (std::size_t a = 0; a < 3; ++a) {
        const auto caller = static_cast<std::int16_t>((scale >> (16 * a)) & 0xFFFF);
        f[a] = (static_cast<float>(model.scale[a]) / 4096.0f) * (static_cast<float>(caller) / 4096.0f) * 0.01f;
    }
    return f;
}

// Texture numbers count from one: 0 means untextured and 1 is textures[0]. A number past the table
// also gives null, so that triangle is drawn untextured.
const TexturePlacement* texture_of(const Lod& model, const ModelTriangle& t) {
    if (t.texture == 0 || t.texture - 1u >= model.textures.size()) return nullptr;
    return &model.textures[t.texture - 1u];
}

// Calls `visit(part, entry, triangle, rect or null)` for every emitted copy of every triangle.
template <class Visit>
void walk(const Lod& model, std::span<const Vertex> frame, Visit&& visit) {
    const BlendEntry untextured[1] = {UNTEXTURED_ENTRY};
    for (const ModelTriangle& t : loader::model::triangles(model, frame)) {
        const TexturePlacement* rect = texture_of(model, t);
        // The untextured case views the local array above, which therefore has to live until the
        // loop ends.
        const std::span<const BlendEntry> entries = rect ? blend_entries(rect->tpage) : std::span<const BlendEntry>(untextured);
        for (const BlendEntry e : entries) visit(e, t, rect);
    }
}

inline Vec3 place(const Vertex& v, const Vec3& f) {
    return {static_cast<float>(v[0]) * f[0], static_cast<float>(v[1]) * f[1], static_cast<float>(v[2]) * f[2]};
}

inline Vec4 colour(std::uint32_t word, bool textured) {
    const auto& c = textured ? color_table().textured : color_table().plain;
    return {c[word & 0xFF], c[(word >> 8) & 0xFF], c[(word >> 16) & 0xFF], 1.0f};
}

}  // namespace

ModelMesh model_parts(const Lod& model, std::span<const Vertex> frame, const loader::vram::Vram& vram,
                      std::uint64_t scale, std::uint32_t max_pages) {
    atlas::Atlas atlas(vram, max_pages);
    ModelMesh mesh;
    const Vec3 f = factors(model, scale);
    walk(model, frame, [&](BlendEntry e, const ModelTriangle& t, const TexturePlacement* rect) {
        float px = 0, py = 0;
        if (rect) {
            const std::uint32_t page = atlas.place(rect->clut, rect->tpage, e.fill, e.alpha);
            // UVs are atlas pixels at this point: a u of 10 on a page at x 256 becomes 266 plus
            // TEXEL_CENTRE.
            px = static_cast<float>(atlas::page_x(page)) + atlas::TEXEL_CENTRE;
            py = static_cast<float>(atlas::page_y(page)) + atlas::TEXEL_CENTRE;
        }
        MeshPart& part = mesh.parts[e.part];
        // Corners are not shared between triangles. With 6 positions already in the part, this
        // triangle gets indices 6, 7 and 8.
        const auto first = static_cast<std::uint32_t>(part.positions.size());
        for (std::size_t i = 0; i < 3; ++i) {
            part.positions.push_back(place(t.vertices[i], f));
            part.colors.push_back(colour(t.colours[i], rect != nullptr));
            if (rect) {
                part.uvs.push_back({rect->uv[i][0] + px, rect->uv[i][1] + py});
            } else {
                // Untextured corners store a UV too, so the part's arrays keep one entry per
                // vertex.
                part.uvs.push_back({0.0f, 0.0f});
            }
        }
        part.indices.insert(part.indices.end(), {first, first + 1, first + 2});
    });
    // The atlas is moved from here, so pages have to be placed before this line. Its final size
    // then turns the pixel UVs into fractions.
    mesh.atlas = std::move(atlas).into_image();
    const float w = static_cast<float>(mesh.atlas.width), h = static_cast<float>(mesh.atlas.height);
    for (auto& part : mesh.parts) {
        for (auto& uv : part.uvs) uv = {uv[0] / w, uv[1] / h};
    }
    return mesh;
}

// Needs no VRAM: the texture just selects the blend entries and the colour table.
FrameVertices model_frame_vertices(const Lod& model, std::span<const Vertex> frame, std::uint64_t scale) {
    FrameVertices out;
    const Vec3 f = factors(model, scale);
    walk(model, frame, [&](BlendEntry e, const ModelTriangle& t, const TexturePlacement* rect) {
        for (std::size_t i = 0; i < 3; ++i) {
            out.positions[e.part].push_back(place(t.vertices[i], f));
            out.colors[e.part].push_back(colour(t.colours[i], rect != nullptr));
        }
    });
    return out;
}

FramePositions model_frame_positions(const Lod& model, std::span<const Vertex> frame, std::uint64_t scale) {
    FramePositions out;
    const Vec3 f = factors(model, scale);
    walk(model, frame, [&](BlendEntry e, const ModelTriangle& t, const TexturePlacement*) {
        for (std::size_t i = 0; i < 3; ++i) out[e.part].push_back(place(t.vertices[i], f));
    });
    return out;
}

}  // namespace render::mesh::level
