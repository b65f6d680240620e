/*
 * Animates a level's textures, vertices and water by rewriting private copies of mesh attributes,
 * driven only by the tick. The builder functions copy the attributes and the links from level data
 * to mesh vertices. Each `step` then clears the change ranges, computes the values for the tick
 * and stores those that differ through `set`. The ranges describe one step only, so they must be
 * read before the next `step` on the same object. The values depend on the tick alone, so ticks
 * may be skipped without drift.
 */
#include "render/level_anim.hpp"

#include <cmath>

#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"

namespace render::animation {

namespace {

constexpr std::uint32_t DEPTH_CUE = 0x780010;
// Can't equal a real frame, which is always below the frame count, so the first step writes every
// linked face.
constexpr std::uint32_t NO_FRAME = 0xFFFFFFFFu;

// Stores a value in a copy and notes the vertex when it differs (exact comparison: an unchanged
// value needs no upload).
template <class T>
void set(std::vector<T>& copy, std::size_t at, const T& value, Changed& changed) {
    // Callers check `at` against the copy's size first; there is no bounds check here.
    if (copy[at] == value) return;
    copy[at] = value;
    // The range spans everything between changes: vertices 3 and 90 mark 3 to 91 (end excluded),
    // unchanged ones included.
    changed.add(at);
}

}  // namespace

std::uint32_t texture_frame(std::int16_t timing, std::uint8_t skip, std::uint32_t tick, std::uint32_t frames) {
    if (frames == 0) return 0;
    const std::int32_t sum = util::wadd(std::int32_t{timing}, static_cast<std::int32_t>(tick));
    // The 64-bit type lets the whole unsigned frame count take part in a signed remainder.
    const std::int64_t shifted = util::shr(sum, skip);
    std::int64_t f = shifted % static_cast<std::int64_t>(frames);
    // The remainder keeps the sign of the sum: timing -4, tick 0, skip 1 and 4 frames give -2,
    // which becomes frame 2.
    if (f < 0) f += frames;
    return static_cast<std::uint32_t>(f);
}

std::array<std::uint8_t, 3> depth_cue(std::array<std::uint8_t, 3> rgb, std::array<std::uint8_t, 3> far, std::int32_t w) {
    gte::Gte g{};
    g.d[gte::RGBC] = std::uint32_t{rgb[0]} | (std::uint32_t{rgb[1]} << 8) | (std::uint32_t{rgb[2]} << 16);
    // The far colour registers carry four fractional bits, hence the factor 16; the colour in RGBC
    // is plain bytes with red lowest.
    g.c[gte::RFC] = gte::word(16 * std::int32_t{far[0]});
    g.c[gte::GFC] = gte::word(16 * std::int32_t{far[1]});
    g.c[gte::BFC] = gte::word(16 * std::int32_t{far[2]});
    g.d[gte::IR0] = gte::word(w);
    gte::execute(g, DEPTH_CUE);
    // The result is read from the newest entry of the coprocessor's colour queue. As an example,
    // 200 toward 0 with w = 2048 gives 100.
    const std::uint32_t out = g.d[gte::RGB2];
    return {static_cast<std::uint8_t>(out), static_cast<std::uint8_t>(out >> 8), static_cast<std::uint8_t>(out >> 16)};
}

AnimatedVertex decode(const loader::level::SceneryVertex& s) {
    AnimatedVertex v;
    v.vertex = static_cast<std::uint32_t>(s.vertex);
    v.x = static_cast<std::int16_t>(s.w4 & 0xFFFF);
    v.y = static_cast<std::int16_t>(s.w4 >> 16);
    v.z = static_cast<std::int16_t>(s.w8 & 0xFFFF);
    // The upper half of w8 holds the phase in its low 12 bits, pulse in bit 14 and sway in bit 15:
    // 0xC400 means phase 1024 with both switches on.
    const auto flags = static_cast<std::uint16_t>(s.w8 >> 16);
    v.phase = flags & 0x0FFF;
    v.pulse = (flags & 0x4000) != 0;
    v.sway = (flags & 0x8000) != 0;
    v.colour = {static_cast<std::uint8_t>(s.w12), static_cast<std::uint8_t>(s.w12 >> 8), static_cast<std::uint8_t>(s.w12 >> 16)};
    return v;
}

VertexStep vertex_step(const AnimatedVertex& v, std::uint32_t tick) {
    // A turn takes 4096 / 128 = 32 ticks. Overflow of the product is harmless, because 2^32 is a
    // whole number of turns.
    const std::uint32_t angle = tick * 128u + v.phase;
    const auto [s, c] = math::sin_cos(static_cast<std::int32_t>(angle & 0xFFF));
    VertexStep out{{v.x, v.y, v.z}, v.colour};
    if (v.sway) {
        // The plain reading of the stored packed word: y keeps its value even where x + offset
        // crosses zero.
        out.position[0] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v.x + util::shr<std::int32_t>(s, 7)));
        out.position[2] = static_cast<std::int16_t>(static_cast<std::uint16_t>(v.z + util::shr<std::int32_t>(c, 7)));
    }
    // The sine gives a weight from 0 to 2048 toward black, so at most half the colour is lost. At
    // sine 0 the weight is 1024 and 200 becomes 150.
    if (v.pulse) out.colour = depth_cue(v.colour, {0, 0, 0}, util::shr<std::int32_t>(s, 2) + 1024);
    return out;
}

WaterKeys water_keys(std::uint32_t tick) {
    // Each key lasts 8 ticks, so the cycle is 224 ticks long. Tick 220 gives key 27, next key 0
    // and k = 4.
    const std::uint32_t f = (tick >> 3) % 28;
    return {f, f == 27 ? 0u : f + 1, tick & 7};
}

WaterStep water_step(const std::array<std::uint16_t, 28>& keys, std::uint16_t base, std::uint32_t tick) {
    const WaterKeys wk = water_keys(tick);
    // A key packs two 6-bit offsets and a 4-bit grey. Multiplying by 17 spreads 0..15 over 0..255.
    const auto unpack = [](std::uint16_t w) {
        return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(w & 63), static_cast<std::uint8_t>((w >> 6) & 63),
                                           static_cast<std::uint8_t>((w >> 12) * 17)};
    };
    // The three fields are blended as if they were a colour. The weight reaches 3584 at k = 7; the
    // full 4096 is the next key at k = 0, so the motion joins up between keys.
    const auto c = depth_cue(unpack(keys[wk.f]), unpack(keys[wk.next]), static_cast<std::int32_t>(wk.k * 512));
    // Added as one 16-bit word, so a carry out of u moves into v: base 0x10F0 plus 0x20 gives
    // 0x1110, u = 0x10 and v = 0x11.
    const auto word = static_cast<std::uint16_t>(base + c[0] + 256 * c[1]);
    // The grey is doubled before the power, so it can exceed 1: 255 gives about 4.59.
    return {static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8),
            std::pow(2.0f * c[2] / 255.0f, 2.2f)};
}

TextureAnims texture_anims(const mesh::level::LevelMesh& mesh) {
    TextureAnims a;
    a.animated_textures = mesh.animated_textures;
    a.animated_faces = mesh.animated_faces;
    a.parts.resize(mesh.parts.size());
    for (std::size_t i = 0; i < mesh.parts.size(); ++i) a.parts[i].uvs = mesh.parts[i].uvs;
    a.current.assign(a.animated_textures.size(), NO_FRAME);
    a.faces_of.resize(a.animated_textures.size());
    for (std::size_t f = 0; f < a.animated_faces.size(); ++f) {
        const auto& face = a.animated_faces[f];
        // Faces naming a texture outside the list are dropped here, so `step` can use the lists
        // without checking the texture again.
        if (face.texture < a.faces_of.size()) a.faces_of[face.texture].push_back(static_cast<std::uint32_t>(f));
    }
    return a;
}

VertexAnims vertex_anims(const loader::level::Level& level, const mesh::level::LevelMesh& mesh) {
    VertexAnims a;
    // Entries with neither sway nor pulse are kept too; `step` passes over them.
    for (const auto& s : level.scenery) a.vertices.push_back(decode(s));
    a.color_links = mesh.color_links;
    a.parts.resize(mesh.parts.size());
    for (std::size_t i = 0; i < mesh.parts.size(); ++i) {
        a.parts[i].positions = mesh.parts[i].positions;
        a.parts[i].colors = mesh.parts[i].colors;
    }
    return a;
}

WaterAnims water_anims(const loader::level::Level& level, const mesh::level::LevelMesh& mesh) {
    WaterAnims a;
    a.water_vertices = level.water.vertices;
    a.base = level.water.env_word;
    a.water_links = mesh.water_links;
    for (std::size_t i = 0; i < 4; ++i) {
        a.parts[i].colors = mesh.water[i].colors;
        a.parts[i].uvs = mesh.water[i].uvs;
    }
    a.atlas_size = mesh.atlas_size;
    return a;
}

void step(TextureAnims& a, std::uint32_t tick) {
    for (auto& p : a.parts) p.clear_changes();
    for (std::size_t i = 0; i < a.animated_textures.size(); ++i) {
        const auto& tex = a.animated_textures[i];
        const auto n = static_cast<std::uint32_t>(tex.uv_rects.size());
        if (n == 0) continue;
        const std::uint32_t frame = texture_frame(tex.timing, tex.skip, tick, n);
        // A frame usually lasts several ticks. Leaving here keeps the ranges empty, so nothing is
        // uploaded for this texture.
        if (a.current[i] == frame) continue;
        a.current[i] = frame;
        const auto& rect = tex.uv_rects[frame];
        for (const std::uint32_t f : a.faces_of[i]) {
            const auto& face = a.animated_faces[f];
            if (face.part >= a.parts.size()) continue;
            PartCopy& part = a.parts[face.part];
            for (std::uint32_t k = 0; k < 4; ++k) {
                const std::size_t at = std::size_t{face.first_vertex} + k;
                if (at >= part.uvs.size()) continue;
                // The mask keeps the corner in 0..3 and the rectangle index below 8; corner 2
                // reads entries 4 and 5.
                const std::uint8_t corner = face.uv_corners[k] & 3;
                set(part.uvs, at, Vec2{rect[2 * corner], rect[2 * corner + 1]}, part.uvs_changed);
            }
        }
    }
}

void step(VertexAnims& a, std::uint32_t tick) {
    const auto& table = mesh::color_table();
    for (auto& p : a.parts) p.clear_changes();
    for (const auto& v : a.vertices) {
        if (!v.sway && !v.pulse) continue;
        // One level vertex may stand behind several mesh vertices, possibly in different parts,
        // and all of them must move together.
        const auto it = a.color_links.find(v.vertex);
        if (it == a.color_links.end()) continue;
        const VertexStep s = vertex_step(v, tick);
        // Level units become display units at a hundredth: 250 becomes 2.5.
        const Vec3 pos{s.position[0] * 0.01f, s.position[1] * 0.01f, s.position[2] * 0.01f};
        for (const auto& link : it->second) {
            if (link.part >= a.parts.size()) continue;
            PartCopy& part = a.parts[link.part];
            if (v.sway && link.vertex < part.positions.size()) set(part.positions, link.vertex, pos, part.positions_changed);
            if (v.pulse && link.vertex < part.colors.size()) {
                // The link's scale tells which table turns the colour byte into a float, as
                // textured and plain faces use different ones.
                const bool textured = link.scale == mesh::TEXTURED_SCALE;
                const auto& ch = textured ? table.textured : table.plain;
                set(part.colors, link.vertex, Vec4{ch[s.colour[0]], ch[s.colour[1]], ch[s.colour[2]], 1.0f}, part.colors_changed);
            }
        }
    }
}

void step(WaterAnims& a, std::uint32_t tick) {
    for (auto& p : a.parts) p.clear_changes();
    for (const auto& wv : a.water_vertices) {
        // Water vertices without a link in the mesh are skipped before any blending is done.
        const auto it = a.water_links.find(static_cast<std::uint32_t>(wv.vertex));
        if (it == a.water_links.end()) continue;
        const WaterStep s = water_step(wv.colors, a.base, tick);
        const Vec4 colour{s.grey, s.grey, s.grey, 1.0f};
        for (const auto& link : it->second) {
            if (link.part >= 4) continue;
            PartCopy& part = a.parts[link.part];
            if (link.vertex < part.colors.size()) set(part.colors, link.vertex, colour, part.colors_changed);
            if (link.vertex < part.uvs.size()) {
                // The byte coordinates are relative to the link's page: u = 32 on a page at 256 in
                // an atlas 1024 wide gives 288 / 1024 = 0.28125.
                const Vec2 uv{(s.u + link.page_x) / a.atlas_size[0], (s.v + link.page_y) / a.atlas_size[1]};
                set(part.uvs, link.vertex, uv, part.uvs_changed);
            }
        }
    }
}

}  // namespace render::animation
