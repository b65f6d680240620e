/*
 * Checks how particle lists become camera-facing quads and how tyre pictures are packed into one
 * sheet. Each quad case fills a Particles object by hand and calls sprite_quads for one sprite
 * set, with the right and up axes and a time within the frame. It then reads positions, colours
 * and texture coordinates from the MeshPart. The cells from tyre_sheet hold the same kind of
 * texture bounds that the tyre quads look up in tyre_frames.
 */
#include <gtest/gtest.h>

#include "render/particle_sprites.hpp"

namespace {

namespace pt = render::particles;
using render::mesh::MeshPart;

constexpr render::mesh::Vec3 RIGHT{1, 0, 0};
constexpr render::mesh::Vec3 UP{0, 1, 0};

// Red 128 << 8 comes out as intensity 1.0 in the mesh. Y and Z are marked present but stay at
// zero, so a quad's expected height comes from its corner offsets alone.
pt::Particle sprite(std::int32_t scale = 4096) {
    pt::Particle p;
    p.lifetime = 10;
    p.mask = (1u << pt::X) | (1u << pt::Y) | (1u << pt::Z) | (1u << pt::SCALE) | (1u << pt::RED);
    p.axes[pt::X].value = 256 * 100;  // one world unit
    p.axes[pt::SCALE].value = scale;
    p.axes[pt::RED].value = 128 << 8;
    return p;
}

TEST(ParticleSprites, EmptyListsGiveOneDegenerateQuad) {
    pt::Particles ps;
    MeshPart out;
    for (const auto set : {pt::SpriteSet::Fire, pt::SpriteSet::Tyre}) {
        // One MeshPart serves both sets, so four vertices on the second pass also show that a call
        // replaces the mesh and does not append.
        ASSERT_TRUE(pt::sprite_quads(ps, set, 0.3f, RIGHT, UP, out));
        ASSERT_EQ(out.positions.size(), 4u);
        EXPECT_EQ(out.indices, (std::vector<std::uint32_t>{0, 2, 1, 1, 2, 3}));
        for (const auto& p : out.positions) EXPECT_EQ(p, (render::mesh::Vec3{0, 0, 0}));
    }
    // Without shard sprites the shard mesh keeps what it held.
    out.positions = {{9, 9, 9}};
    EXPECT_FALSE(pt::sprite_quads(ps, pt::SpriteSet::Shard, 0.0f, RIGHT, UP, out));
    EXPECT_EQ(out.positions.size(), 1u);
}

TEST(ParticleSprites, FireQuadPlacedSizedAndCut) {
    pt::Particles ps;
    ps.fire_width = 8;
    ps.fire_height = 4;
    ps.lists[0].push_back(pt::ParticleEntry::spawn(sprite()));
    pt::Particle lens = sprite();
    lens.mask |= 1u << pt::LENS;
    ps.lists[0].push_back(pt::ParticleEntry::spawn(lens));  // never a quad
    pt::ParticleEntry late = pt::ParticleEntry::spawn(sprite());
    late.age = 10;  // limit 11: shown until age + t reaches it
    ps.lists[0].push_back(late);

    MeshPart out;
    // The eight vertices are the first sprite and the late one, which stands at 10 + 0.5 = 10.5,
    // below 11. At time 1.0 it reaches 11 exactly and is cut.
    ASSERT_TRUE(pt::sprite_quads(ps, pt::SpriteSet::Fire, 0.5f, RIGHT, UP, out));
    ASSERT_EQ(out.positions.size(), 8u);
    // Corner offsets (-32, -8) .. (32, 8) in console pixels (x doubled): 0.08 across, 0.02 x 16/9 down.
    EXPECT_NEAR(out.positions[0][0], 1.0f - 0.08f, 1e-5f);
    EXPECT_NEAR(out.positions[0][1], 0.02f * 16.0f / 9.0f, 1e-5f);
    EXPECT_NEAR(out.positions[3][0], 1.0f + 0.08f, 1e-5f);
    EXPECT_NEAR(out.colors[0][0], 1.0f, 1e-6f);
    EXPECT_NEAR(out.colors[0][3], 1.0f, 1e-6f);
    ASSERT_TRUE(pt::sprite_quads(ps, pt::SpriteSet::Fire, 1.0f, RIGHT, UP, out));
    EXPECT_EQ(out.positions.size(), 4u);  // the late one ran out of display time
}

TEST(ParticleSprites, TyreFramesClamped) {
    pt::Particles ps;
    ps.tyre_frames = {{0.0f, 0.0f, 1.0f, 0.5f, 16, 8}, {0.0f, 0.5f, 0.5f, 1.0f, 8, 8}};
    struct Case {
        std::int32_t frame_value;
        std::int32_t frame_count;
        int quads;
        float top;
    };
    // Frame values count 256 per picture and are clamped by the particle's own frame_count: -300
    // falls to picture 0 and 5 to picture 1. A count of 0 has no picture, and with a count of 3
    // the value 2 stays 2, past the two cells there are, so neither draws.
    for (const Case c : {Case{-300, 2, 1, 0.0f}, Case{5 << 8, 2, 1, 0.5f}, Case{0, 0, 0, 0.0f}, Case{2 << 8, 3, 0, 0.0f}}) {
        pt::Particle p = sprite();
        p.mask |= 1u << pt::FRAME;
        p.axes[pt::FRAME].value = c.frame_value;
        p.frame_count = c.frame_count;
        ps.lists[1] = {pt::ParticleEntry::spawn(p)};
        MeshPart out;
        ASSERT_TRUE(pt::sprite_quads(ps, pt::SpriteSet::Tyre, 0.0f, RIGHT, UP, out));
        if (c.quads == 0) {
            EXPECT_EQ(out.colors[0][3], 0.0f) << c.frame_value;  // only the degenerate quad
            continue;
        }
        EXPECT_NEAR(out.uvs[0][1], c.top, 1e-6f) << c.frame_value;
    }
}

TEST(ParticleSprites, TyreSheetStacksPictures) {
    const pt::Picture a{16, 8, std::vector<std::uint8_t>(16 * 8 * 4, 0xAA)};
    const pt::Picture b{8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 0xBB)};
    const pt::Picture pics[] = {a, b};
    const pt::TyreSheet s = pt::tyre_sheet(pics);
    EXPECT_EQ(s.sheet.width, 16u);
    EXPECT_EQ(s.sheet.height, 16u);
    ASSERT_EQ(s.cells.size(), 2u);
    EXPECT_NEAR(s.cells[0].bottom, 0.5f, 1e-6f);
    EXPECT_NEAR(s.cells[0].right, 1.0f, 1e-6f);
    EXPECT_NEAR(s.cells[1].top, 0.5f, 1e-6f);
    EXPECT_NEAR(s.cells[1].right, 0.5f, 1e-6f);
    EXPECT_EQ(s.cells[1].width, 8);
    EXPECT_EQ(s.sheet.rgba[(12 * 16 + 4) * 4], 0xBB);
    EXPECT_EQ(s.sheet.rgba[(12 * 16 + 12) * 4], 0);  // right of the second picture: transparent
    EXPECT_EQ(s.sheet.rgba[(3 * 16 + 12) * 4], 0xAA);

    const pt::Picture flat{4, 0, {}};
    const pt::Picture flats[] = {flat, flat};
    // Two pictures without rows sum to height 0, yet the sheet keeps one row.
    EXPECT_EQ(pt::tyre_sheet(flats).sheet.height, 1u);
}

}  // namespace
