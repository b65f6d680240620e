#include "render/level_mesh.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "support/scene_level.hpp"

namespace {

using render::mesh::MeshPart;
using render::mesh::level::level_mesh;
using render::mesh::level::LevelMesh;
using render::mesh::level::LevelMeshOptions;


constexpr float EPS = 1e-4f;

const MeshPart& part_of(const LevelMesh& m, std::int32_t key, std::uint32_t blend) {
    const auto it = std::find(m.depth_biases.begin(), m.depth_biases.end(), key);
    EXPECT_NE(it, m.depth_biases.end()) << "no group with key " << key;
    return m.parts.at(4 * static_cast<std::size_t>(it - m.depth_biases.begin()) + blend);
}

std::array<float, 3> position_of(const support::LevSpec& desc, std::uint16_t v) {
    const auto& p = desc.vertices[v].pos;
    return {p.x * 0.01f, p.y * 0.01f, p.z * 0.01f};
}

void expect_near3(const std::array<float, 3>& a, const std::array<float, 3>& b, const std::string& what) {
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], EPS) << what;
}

TEST(LevelMesh, FaceModeRowsPlaceCornersUvsAndWindings) {
    struct Row {
        std::uint32_t m, r;
        std::array<std::uint8_t, 4> src;
        bool mirrored, uv_b;
    };
    const Row rows[] = {
        {0, 0, {0, 1, 2, 3}, false, false}, {0, 1, {3, 1, 2, 0}, true, true},   {0, 2, {3, 2, 1, 0}, false, false},
        {0, 3, {0, 2, 1, 3}, true, true},   {0, 4, {0, 2, 1, 3}, true, false},  {0, 5, {3, 2, 1, 0}, false, true},
        {0, 6, {3, 1, 2, 0}, true, false},  {0, 7, {0, 1, 2, 3}, false, true},  {1, 0, {1, 2, 0, 0}, false, false},
        {1, 1, {2, 2, 0, 1}, true, true},   {1, 2, {0, 0, 2, 1}, false, false}, {1, 3, {1, 0, 2, 2}, true, true},
        {1, 4, {1, 0, 2, 2}, true, false},  {1, 5, {0, 0, 2, 1}, false, true},  {1, 6, {2, 2, 0, 1}, true, false},
        {1, 7, {1, 2, 0, 0}, false, true},  {2, 0, {2, 0, 1, 1}, false, false}, {2, 1, {0, 0, 1, 2}, true, true},
        {2, 2, {1, 1, 0, 2}, false, false}, {2, 3, {2, 1, 0, 0}, true, true},   {2, 4, {2, 1, 0, 0}, true, false},
        {2, 5, {1, 1, 0, 2}, false, true},  {2, 6, {0, 0, 1, 2}, true, false},  {2, 7, {2, 0, 1, 1}, false, true},
    };
    const auto vram = support::scene_vram();
    for (const Row& row : rows) {
        const std::string what = "m " + std::to_string(row.m) + " r " + std::to_string(row.r);
        const auto& fm = render::mesh::level::face_mode(row.m, row.r);
        EXPECT_EQ(fm.src, row.src) << what;

        // Quad 0, sub-face 0 textured with a mode-3 page (one opaque entry), the rest untextured.
        auto s = support::scene_level_spec();
        auto& q = s.desc.quads[0];
        support::TextureArea area;
        const auto p = support::column_placement(support::with_semi_mode(support::TPAGE_15BIT, 3), 1);
        const std::uint32_t layout = area.layout({p, p, p});
        s.desc.texture_area = area.w.bytes;
        q.texture_ptrs = {layout, 0, 0, 0};
        q.draw_modes = (row.r | (row.m << 3)) << 8;
        const auto f = support::load_scene(s.desc, area.slots);
        const LevelMesh mesh = level_mesh(f.level, f.dram, vram, {0, false, false});
        const MeshPart& part = part_of(mesh, 0, 0);
        const std::array<std::uint8_t, 4> sub_face{0, 4, 5, 6};
        for (std::size_t k = 0; k < 4; ++k) {
            expect_near3(part.positions[k], position_of(s.desc, q.vertices[sub_face[row.src[k]]]), what + " corner " + std::to_string(k));
            // Corners of the column: u 64 or 127, v 0 or 63 (plus the page offset), each at its
            // texel's centre, where filtering takes that texel alone: on its corner, page 0's
            // white column would bleed into u 0 as a bright line.
            const std::size_t uv_corner = row.uv_b ? std::array<std::size_t, 4>{1, 0, 3, 2}[k] : k;
            EXPECT_NEAR(part.uvs[k][0] * mesh.atlas_size[0], p.uv[uv_corner][0] + 256.5f, 1e-2f) << what;
            EXPECT_NEAR(part.uvs[k][1] * mesh.atlas_size[1], p.uv[uv_corner][1] + 0.5f, 1e-2f) << what;
        }
        // The first face's triangles: mirrored (0 1 2)(1 3 2), else (0 2 1)(1 2 3); face modes 1
        // and 2 repeat a corner, which drops one triangle.
        std::vector<std::uint32_t> tris = row.mirrored ? std::vector<std::uint32_t>{0, 1, 2, 1, 3, 2} : std::vector<std::uint32_t>{0, 2, 1, 1, 2, 3};
        const auto vertex = [&](std::uint32_t c) { return q.vertices[sub_face[row.src[c]]]; };
        const bool second_degenerate = vertex(3) == vertex(1) || vertex(3) == vertex(2);
        const bool first_degenerate = vertex(0) == vertex(1) || vertex(0) == vertex(2);
        if (second_degenerate) tris.erase(tris.begin() + 3, tris.end());
        if (first_degenerate) tris.erase(tris.begin(), tris.begin() + 3);
        EXPECT_EQ(tris.size(), row.m == 0 ? 6u : 3u) << what;
        EXPECT_EQ(std::vector<std::uint32_t>(part.indices.begin(), part.indices.begin() + static_cast<std::ptrdiff_t>(tris.size())), tris) << what;
    }
}

// A full row of 16 pages makes the atlas 4096 texels wide. Coordinates sit at texel centres (a
// corner would let linear filtering blend in the neighbouring page), so the last column, 4095,
// maps to 4095.5 / 4096 rather than 4095 / 4096: still inside the image, never beyond 1.0.
TEST(LevelMesh, TheLastAtlasColumnMapsToItsTexelCentre) {
    support::LevSpec desc = support::drivable_lev_spec();
    support::TextureArea area;
    // Fifteen CLUTs make fifteen pages after the white page 0; each face shows the page's last
    // 64 columns.
    for (std::size_t k = 0; k < 15; ++k) {
        const auto clut = static_cast<std::uint16_t>(support::SCENE_CLUT + k);
        const auto p = support::column_placement(support::with_semi_mode(support::TPAGE_4BIT, 3), 3, clut);
        desc.quads[k].texture_ptrs = {area.layout({p, p, p}), 0, 0, 0};
    }
    desc.texture_area = area.w.bytes;
    const auto f = support::load_scene(desc, area.slots);
    const LevelMesh mesh = level_mesh(f.level, f.dram, support::scene_vram(), {0, false, false});
    ASSERT_EQ(mesh.atlas.width, 4096u);
    float widest = 0.0f;
    for (const auto& part : mesh.parts) {
        for (const auto& uv : part.uvs) widest = std::max(widest, uv[0]);
    }
    EXPECT_NEAR(widest * 4096.0f, 4095.5f, 1e-3f);
    EXPECT_LT(widest, 1.0f);
}

TEST(LevelMesh, BlendEntriesBySemiTransparencyMode) {
    using render::mesh::BlendEntry;
    const std::vector<BlendEntry> want[4] = {
        {{0, 1, 0}, {1, 2, 128}}, {{0, 1, 0}, {2, 2, 255}}, {{0, 1, 0}, {3, 2, 255}}, {{0, 0, 0}}};
    for (std::uint16_t mode = 0; mode < 4; ++mode) {
        const auto got = render::mesh::blend_entries(support::with_semi_mode(support::TPAGE_4BIT, mode));
        EXPECT_EQ(std::vector<BlendEntry>(got.begin(), got.end()), want[mode]) << mode;
    }
}

TEST(LevelMesh, SceneLevelGroupsWaterLinksAndAnimatedFaces) {
    const auto s = support::scene_level_spec();
    auto desc = s.desc;
    desc.quads[15].flags |= 0x8000;   // water is drawn even when hidden
    desc.quads[0].w24 = 0x000000FB;   // sub-face 0 of quad 0 biased by -5
    const auto f = support::load_scene(desc, s.slots);
    const auto vram = support::scene_vram();
    const LevelMesh mesh = level_mesh(f.level, f.dram, vram, {0, true, false});

    EXPECT_EQ(mesh.depth_biases, (std::vector<std::int32_t>{0, -5, -4000}));
    ASSERT_EQ(mesh.parts.size(), 12u);
    // Quad 0: textured sub-faces of semi mode 0, each once opaque and once half-blended (the
    // first in the -5 group). Quad 2's low texture is one more face; quad 1's animated sub-face another.
    const MeshPart& opaque = part_of(mesh, 0, 0);
    const MeshPart& blended = part_of(mesh, 0, 1);
    EXPECT_EQ(blended.positions.size(), 4u * (3 + 1 + 1));
    EXPECT_EQ(part_of(mesh, -5, 1).positions.size(), 4u);
    EXPECT_TRUE(part_of(mesh, 0, 2).empty());
    // Quad 5 is a turbo pad: its eight faces go to the -4000 group.
    EXPECT_EQ(part_of(mesh, -4000, 0).positions.size(), 16u);
    EXPECT_EQ(part_of(mesh, -4000, 1).positions.size(), 16u);
    EXPECT_EQ(part_of(mesh, -5, 0).positions.size(), 4u);

    // Textured faces double the vertex colour (128 -> (256 / 255)^2.2); untextured ones do not.
    EXPECT_NEAR(opaque.colors[0][0], std::pow(256.0f / 255.0f, 2.2f), EPS);
    EXPECT_NEAR(opaque.colors[0][3], 1.0f, EPS);
    const auto untextured = std::find_if(opaque.uvs.begin(), opaque.uvs.end(), [](auto uv) { return uv[0] == 0 && uv[1] == 0; });
    ASSERT_NE(untextured, opaque.uvs.end());
    EXPECT_NEAR(opaque.colors[static_cast<std::size_t>(untextured - opaque.uvs.begin())][1], std::pow(128.0f / 255.0f, 2.2f), EPS);

    // Quad 15 in the water leaf: four sub-faces of the environment map, grey 0.3.
    EXPECT_EQ(mesh.water[0].positions.size(), 16u);
    EXPECT_EQ(mesh.water[1].positions.size(), 16u);
    EXPECT_NEAR(mesh.water[0].colors[5][1], 0.3f, EPS);
    const std::uint16_t v15 = desc.quads[15].vertices[0];
    ASSERT_TRUE(mesh.water_links.contains(v15));
    EXPECT_EQ(mesh.water_links.at(v15).size(), 2u);  // once per blend entry

    // The centre vertex (40) is animated: every emitted copy is linked with its colour scale.
    ASSERT_TRUE(mesh.color_links.contains(40));
    std::size_t copies = 0;
    for (const auto& p : mesh.parts) {
        for (const auto& pos : p.positions) copies += std::abs(pos[0]) < EPS && std::abs(pos[2]) < EPS;
    }
    EXPECT_EQ(mesh.color_links.at(40).size(), copies);

    // Quad 1's animated texture: two frames (white, green column), one face per blend entry.
    ASSERT_EQ(mesh.animated_textures.size(), 2u);
    ASSERT_EQ(mesh.animated_faces.size(), 2u);
    const auto& tex = mesh.animated_textures[0];
    EXPECT_EQ(tex.frames.size(), 2u);
    EXPECT_EQ(tex.skip, 0);
    EXPECT_NEAR(std::fmod(tex.uv_rects[1][0] * mesh.atlas_size[0], 256.0f), 192.5f, 1e-2f);
    EXPECT_NEAR(std::fmod(tex.uv_rects[0][0] * mesh.atlas_size[0], 256.0f), 64.5f, 1e-2f);
    const auto& face = mesh.animated_faces[0];
    EXPECT_NEAR(mesh.parts[face.part].uvs[face.first_vertex][0], tex.uv_rects[0][0], EPS);
}

TEST(LevelMesh, HiddenTriangleAndInvalidFaces) {
    struct Case {
        const char* name;
        void (*edit)(support::LevSpec&);
        std::size_t faces;  // faces of quad 0 in part 0 of group 0 (each 4 vertices)
    };
    const Case cases[] = {
        {"four textured sub-faces", [](support::LevSpec&) {}, 4},
        {"a red corner hides the faces that touch it", [](support::LevSpec& s) { s.vertices[0].color_a = {255, 0, 0, 9}; }, 3},
        {"triangle block", [](support::LevSpec& s) { s.quads[0].vertices[3] = s.quads[0].vertices[2]; }, 3},
        {"face mode 3 drops only its sub-face", [](support::LevSpec& s) { s.quads[0].draw_modes = 3u << (8 + 5 + 3); }, 3},
        {"hidden block", [](support::LevSpec& s) { s.quads[0].flags |= 0x8000; }, 0},
    };
    const auto vram = support::scene_vram();
    for (const Case& c : cases) {
        auto s = support::scene_level_spec();
        // Only quad 0 is drawn; every other quad is hidden.
        for (std::size_t i = 1; i < s.desc.quads.size(); ++i) s.desc.quads[i].flags |= 0x8000;
        s.desc.water.reset();
        c.edit(s.desc);
        const auto f = support::load_scene(s.desc, s.slots);
        const LevelMesh mesh = level_mesh(f.level, f.dram, vram, {0, true, false});
        EXPECT_EQ(mesh.parts[0].positions.size(), 4 * c.faces) << c.name;
        EXPECT_EQ(mesh.parts[1].positions.size(), 4 * c.faces) << c.name;
    }
}

TEST(LevelMesh, UntexturedLevelAndOptions) {
    const auto f = support::load_scene(support::drivable_lev_spec(), {});
    const auto vram = support::scene_vram();
    const LevelMesh shown = level_mesh(f.level, f.dram, vram, {0, false, false});
    ASSERT_EQ(shown.parts.size(), 4u);
    EXPECT_EQ(shown.parts[0].positions.size(), 16u * 4 * 4);
    EXPECT_EQ(shown.parts[0].indices.size(), 16u * 4 * 6);
    EXPECT_TRUE(shown.parts[1].empty());
    EXPECT_EQ(shown.atlas.width, 256u);
    const LevelMesh skipped = level_mesh(f.level, f.dram, vram, {0, true, false});
    EXPECT_TRUE(skipped.parts[0].positions.empty());

    // Double-sided blocks add each triangle again, reversed, only when culling.
    auto desc = support::drivable_lev_spec();
    for (auto& q : desc.quads) q.draw_modes = 0x80000000u;
    const auto g = support::load_scene(desc, {});
    const LevelMesh culled = level_mesh(g.level, g.dram, vram, {0, false, true});
    ASSERT_EQ(culled.parts[0].indices.size(), 16u * 4 * 12);
    const auto& i = culled.parts[0].indices;
    EXPECT_EQ((std::vector<std::uint32_t>(i.begin(), i.begin() + 6)), (std::vector<std::uint32_t>{0, 2, 1, 0, 1, 2}));
    EXPECT_EQ(level_mesh(g.level, g.dram, vram, {0, false, false}).parts[0].indices.size(), 16u * 4 * 6);

    // Colour set 1 takes the second colour.
    desc = support::drivable_lev_spec();
    for (auto& v : desc.vertices) v.color_b = {255, 255, 255, 0};
    const auto h = support::load_scene(desc, {});
    EXPECT_NEAR(level_mesh(h.level, h.dram, vram, {1, false, false}).parts[0].colors[0][0], 1.0f, EPS);
}

TEST(LevelMesh, BrokenTexturePointersDrawUntextured) {
    const auto vram = support::scene_vram();
    for (const std::uint32_t pointer : {0x7FFFFFF0u, 0x7FFFFFF1u, support::LEV_TEXTURE_AREA + 2u}) {
        auto s = support::scene_level_spec();
        for (auto& q : s.desc.quads) q.texture_ptrs = {pointer, pointer, pointer, pointer};
        s.desc.water.reset();
        const auto f = support::load_scene(s.desc, s.slots);
        const LevelMesh mesh = level_mesh(f.level, f.dram, vram, {0, false, false});
        EXPECT_TRUE(mesh.parts[1].empty()) << pointer;
        for (const auto& uv : mesh.parts[0].uvs) ASSERT_EQ(uv, (render::mesh::Vec2{0, 0})) << pointer;
    }
}

TEST(LevelMesh, TurboPadBlocksMatchTheirCollisionBlocks) {
    auto desc = support::drivable_lev_spec();
    auto& q = desc.quads;
    q[0].flags |= 0x40;  // collision block, but terrain 0: not a pad
    q[1].flags |= 0x40;
    q[1].terrain = 2;
    q[2] = q[1];  // same box, hidden: never shown
    q[2].flags |= 0x8000;
    q[3] = q[1];
    q[3].flags = 0;
    q[3].min.y = 64;  // 64 above: still matches
    q[4] = q[1];
    q[4].flags = 0;
    q[4].min.y = -65;  // too far below
    const auto f = support::load_scene(desc, {});
    EXPECT_EQ(render::mesh::level::turbo_pad_blocks(f.level.quad_blocks), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(render::mesh::level::turbo_collision_blocks(f.level.quad_blocks), 2u);  // the hidden one counts
    EXPECT_TRUE(render::mesh::level::turbo_pad_blocks(support::parse_lev(support::drivable_lev()).quad_blocks).empty());
}

}  // namespace
