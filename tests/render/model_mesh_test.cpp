#include "render/model_mesh.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/scene_level.hpp"

namespace {

using loader::model::Lod;
using loader::model::Vertex;
using namespace render::mesh;
using namespace render::mesh::level;

constexpr std::uint32_t NEW_STRIP = 1u << 31;
constexpr std::uint32_t vc(std::uint32_t slot, std::uint32_t texture, std::uint32_t colour = 0, std::uint32_t flags = 0) {
    return texture | colour << 9 | slot << 16 | flags;
}
constexpr float EPS = 1e-5f;

// Triangle A (vertices 0-2) with texture 1 (semi mode 1), triangle B (3-5) untextured, triangle
// C (3-5 again) with texture 9, beyond the list.
Lod two_triangle_model() {
    Lod m;
    m.scale = {4096, 4096, 4096};
    m.colours = {0x000080FF, 0x00402010, 0x00FFFFFF};
    m.commands = {vc(1, 1, 0), vc(2, 1, 1), vc(3, 1, 2), vc(4, 0, 1, NEW_STRIP), vc(5, 0, 1), vc(6, 0, 2),
                  vc(4, 9, 0, NEW_STRIP), vc(5, 9, 0), vc(6, 9, 0)};
    const auto p = support::column_placement(support::with_semi_mode(support::TPAGE_15BIT, 1), 1);
    loader::texture::TexturePlacement t;
    t.uv = {{{p.uv[0][0], p.uv[0][1]}, {p.uv[1][0], p.uv[1][1]}, {p.uv[2][0], p.uv[2][1]}, {p.uv[3][0], p.uv[3][1]}}};
    t.clut = p.clut;
    t.tpage = p.tpage;
    m.textures = {t};
    return m;
}

const std::vector<Vertex> FRAME = {{100, 0, -50}, {200, 0, 0}, {0, 300, 0}, {0, 0, 0}, {400, 0, 0}, {0, 0, 400}};

TEST(ModelMesh, ThreeBuildersShareOneVertexOrder) {
    const Lod m = two_triangle_model();
    const auto vram = support::scene_vram();
    const ModelMesh full = model_parts(m, FRAME, vram, UNIT_SCALE);
    const FrameVertices fv = model_frame_vertices(m, FRAME, UNIT_SCALE);
    const FramePositions fp = model_frame_positions(m, FRAME, UNIT_SCALE);

    // A lands in part 0 and part 2; B and C (untextured) in part 0 after A.
    ASSERT_EQ(full.parts[0].positions.size(), 9u);
    ASSERT_EQ(full.parts[2].positions.size(), 3u);
    EXPECT_TRUE(full.parts[1].positions.empty());
    EXPECT_TRUE(full.parts[3].positions.empty());
    EXPECT_EQ(full.parts[0].indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    for (std::size_t n = 0; n < 4; ++n) {
        EXPECT_EQ(fv.positions[n], full.parts[n].positions) << n;
        EXPECT_EQ(fv.colors[n], full.parts[n].colors) << n;
        EXPECT_EQ(fp[n], full.parts[n].positions) << n;
    }
    // Scale 1.0 on both sides: (100, 0, -50) lands at (1, 0, -0.5).
    EXPECT_NEAR(full.parts[0].positions[0][0], 1.0f, EPS);
    EXPECT_NEAR(full.parts[0].positions[0][2], -0.5f, EPS);
    // Textured colours are doubled: red 0xFF -> (510 / 255)^2.2; untextured ones are not.
    EXPECT_NEAR(full.parts[0].colors[0][0], std::pow(2.0f, 2.2f), 1e-4f);
    EXPECT_NEAR(full.parts[0].colors[3][1], std::pow(32.0f / 255.0f, 2.2f), EPS);
    // UVs: A's corner 1 in its page (1 opaque, 2 additive) at the texel's centre, B and C at the
    // white texel.
    EXPECT_NEAR(full.parts[0].uvs[1][0] * full.atlas.width, 256.0f + 127.5f, 1e-2f);
    EXPECT_NEAR(full.parts[2].uvs[1][0] * full.atlas.width, 512.0f + 127.5f, 1e-2f);
    EXPECT_EQ(full.parts[0].uvs[6], (Vec2{0, 0}));
    EXPECT_EQ(full.atlas.width, 768u);

    // A caller scale of 2.0 on x only.
    const auto wide = model_frame_positions(m, FRAME, pack_scale(8192, 4096, 4096));
    EXPECT_NEAR(wide[0][0][0], 2.0f, EPS);
    EXPECT_NEAR(wide[0][0][2], -0.5f, EPS);
}

TEST(ModelMesh, WithoutTexturesEverythingIsPartZero) {
    Lod m = two_triangle_model();
    m.textures.clear();
    const auto vram = support::scene_vram();
    const ModelMesh full = model_parts(m, FRAME, vram, UNIT_SCALE);
    EXPECT_EQ(full.parts[0].positions.size(), 9u);
    for (std::size_t n = 1; n < 4; ++n) EXPECT_TRUE(full.parts[n].positions.empty());
    for (const auto& uv : full.parts[0].uvs) EXPECT_EQ(uv, (Vec2{0, 0}));
    EXPECT_NEAR(full.parts[0].colors[0][0], 1.0f, EPS);
    EXPECT_NEAR(full.parts[0].colors[0][1], std::pow(128.0f / 255.0f, 2.2f), EPS);
}

TEST(MeshPart, OrientFacesOutward) {
    // A unit cube's corners; triangles on its +x face, one wound each way, one flat at the centre.
    MeshPart p;
    p.positions = {{-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}, {0, 0, 0}};
    p.indices = {1, 2, 3,   // normal (1,0,0)·... points out: kept
                 1, 3, 2,   // points in: swapped
                 6, 6, 6,   // zero normal: kept
                 1, 2, 99};  // beyond the vertices: left alone
    std::array<MeshPart, 1> parts{p};
    orient_faces_outward(parts);
    EXPECT_EQ(parts[0].indices, (std::vector<std::uint32_t>{1, 2, 3, 1, 2, 3, 6, 6, 6, 1, 2, 99}));
}

TEST(MeshPart, LerpAndQuadIndices) {
    std::array<std::vector<Vec3>, 4> a, b;
    a[0].assign(10, Vec3{1, 2, 3});
    b[0].assign(7, Vec3{3, 2, 1});
    a[2] = {{0, 0, 0}};
    b[2] = {{4, 4, 4}};
    MeshPart::lerp(a, b, 0.25f);
    EXPECT_NEAR(a[0][6][0], 2.5f, EPS);
    EXPECT_NEAR(a[0][6][2], 1.5f, EPS);
    EXPECT_EQ(a[0][7], (Vec3{1, 2, 3}));
    EXPECT_NEAR(a[2][0][1], 3.0f, EPS);

    EXPECT_TRUE(quad_indices(0).empty());
    EXPECT_EQ(quad_indices(2), (std::vector<std::uint32_t>{0, 2, 1, 1, 2, 3, 4, 6, 5, 5, 6, 7}));
}

}  // namespace
