// The level's particle sprites as the renderer draws them: a fire particle added over black and a
// tyre chunk's alpha-mask cut-off.
#include <algorithm>

#include <glm/gtc/matrix_transform.hpp>

#include "client/effects/fire.hpp"
#include "gpu_fixture.hpp"
#include "render/particle_sprites.hpp"

namespace {

using namespace gpu_test;
namespace pt = ::render::particles;

class ParticleSprites : public GpuTest {
protected:
    // The set's quads as a mesh drawn 100 times larger (one scene unit is 100 pixels), and the
    // pixel rectangle they cover.
    glm::uvec4 draw_set(const pt::Particles& ps, pt::SpriteSet set, Image image, BlendMode blend) {
        client::fire::SpriteSet s = client::fire::sprite_set(meshes, materials, images, std::move(image), blend);
        ::render::mesh::MeshPart part;
        EXPECT_TRUE(pt::sprite_quads(ps, set, 0.0f, {1, 0, 0}, {0, 1, 0}, part));
        Mesh& mesh = *meshes.get_mut(s.mesh);
        mesh.positions.clear();
        mesh.colors.clear();
        mesh.uvs.clear();
        glm::vec2 lo(1e9f), hi(-1e9f);
        for (std::size_t i = 0; i < part.positions.size(); ++i) {
            const glm::vec3 p(part.positions[i][0] * 100, part.positions[i][1] * 100, part.positions[i][2] * 100);
            mesh.positions.push_back(p);
            mesh.colors.push_back({part.colors[i][0], part.colors[i][1], part.colors[i][2], part.colors[i][3]});
            mesh.uvs.push_back({part.uvs[i][0], part.uvs[i][1]});
            lo = glm::min(lo, glm::vec2(p));
            hi = glm::max(hi, glm::vec2(p));
        }
        mesh.indices = part.indices;
        add(s.mesh, s.material);
        // World (x, y) to pixels of the 64 x 64 target: (32 + x, 32 - y).
        return {std::uint32_t(32 + lo.x), std::uint32_t(32 - hi.y), std::uint32_t(32 + hi.x), std::uint32_t(32 - lo.y)};
    }

    static pt::Particle sprite(std::uint16_t extra_mask) {
        pt::Particle p;
        p.mask = static_cast<std::uint16_t>((1u << pt::SCALE) | extra_mask);
        p.axes[pt::SCALE].value = 4096;
        p.lifetime = 10;
        return p;
    }
};

TEST_F(ParticleSprites, FireParticleAddedOverBlack) {
    pt::Particles ps;
    ps.fire_width = 16;
    ps.fire_height = 16;
    pt::Particle p = sprite((1u << pt::RED) | (1u << pt::GREEN) | (1u << pt::BLUE));
    p.axes[pt::RED].value = 64 << 8;
    p.axes[pt::GREEN].value = 128 << 8;
    p.axes[pt::BLUE].value = 255 << 8;
    ps.lists[pt::Particles::FIRE].push_back(pt::ParticleEntry::spawn(p));
    const auto box = draw_set(ps, pt::SpriteSet::Fire, Image::solid(16, 16, 200, 100, 50, 255), BlendMode::Add);
    const auto img = target(64, 64);
    cameras.push_back(camera(img, LinearRgba{0, 0, 0, 1}));
    read(img);
    ASSERT_GT(box.z, box.x + 4);
    ASSERT_GT(box.w, box.y + 4);
    // Texel x vertex colour (128 is 1), added to black.
    const Rgb want{LinearRgba::srgb_to_linear(200 / 255.0f) * 0.5f, LinearRgba::srgb_to_linear(100 / 255.0f),
                   std::min(1.0f, LinearRgba::srgb_to_linear(50 / 255.0f) * 255.0f / 128.0f)};
    EXPECT_TRUE(near((box.x + box.z) / 2, (box.y + box.w) / 2, want));
    EXPECT_TRUE(near(box.x + 1, box.y + 1, want));
    EXPECT_TRUE(near(box.x - 2, (box.y + box.w) / 2, {0, 0, 0}));
    EXPECT_TRUE(near((box.x + box.z) / 2, box.w + 2, {0, 0, 0}));
}

TEST_F(ParticleSprites, TyreChunkMaskCutsOffBelowHalfAlpha) {
    // One 16 x 8 tyre picture: the left half alpha 128, the right 127.
    pt::Picture pic{16, 8, std::vector<std::uint8_t>(16 * 8 * 4, 255)};
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) pic.rgba[(y * 16 + x) * 4 + 3] = x < 8 ? 128 : 127;
    pt::TyreSheet sheet = pt::tyre_sheet(std::span(&pic, 1));
    pt::Particles ps;
    ps.tyre_frames = sheet.cells;
    pt::Particle p = sprite(1u << pt::FRAME);
    p.frame_count = 1;
    ps.lists[pt::Particles::TYRES].push_back(pt::ParticleEntry::spawn(p));
    auto image = Image::rgba(sheet.sheet.width, sheet.sheet.height, std::move(sheet.sheet.rgba), Sampler::nearest());
    ASSERT_TRUE(image);
    const auto box = draw_set(ps, pt::SpriteSet::Tyre, *std::move(image), BlendMode::Mask);
    const auto img = target(64, 64);
    cameras.push_back(camera(img, LinearRgba{0, 0, 1, 1}));
    read(img);
    const std::uint32_t mid_y = (box.y + box.w) / 2;
    const std::uint32_t quarter = (box.z - box.x) / 4;
    ASSERT_GT(quarter, 2u);
    // Kept texels are drawn opaque (white x colour 1); cut ones leave the clear colour.
    EXPECT_TRUE(near(box.x + quarter, mid_y, {1, 1, 1}));
    EXPECT_TRUE(near(box.z - quarter, mid_y, {0, 0, 1}));
}

}  // namespace
