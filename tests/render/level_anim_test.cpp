/*
 * Checks the per-tick animation of level meshes at two levels, then the vertex list built for the
 * sky. The first tests feed ticks to pure functions for texture frames, swaying and pulsing
 * vertices and water keyframes, and compare the results with hand-worked values. The stepping test
 * builds one scene mesh, derives three animation states from it and advances each by tick, reading
 * back both the rewritten vertex data and the flags that mark a part as changed.
 */
#include "render/level_anim.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/scene_level.hpp"
#include "render/sky.hpp"

namespace {

using namespace render::animation;
constexpr float EPS = 1e-4f;

TEST(LevelAnimations, TextureFrames) {
    struct Case {
        std::int16_t timing;
        std::uint8_t skip;
        std::uint32_t frames;
        std::vector<std::uint32_t> want;  // from tick 0
    };
    // The wanted values follow ((timing + tick) >> skip) modulo the frame count, with a remainder
    // that is never negative: timing -3 at tick 0 gives -3, which wraps to frame 1 of 4.
    const Case cases[] = {
        {0, 2, 4, {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 0}},
        {-3, 0, 4, {1, 2, 3, 0, 1}},
        {0, 0, 1, {0, 0, 0}},
        {-32768, 15, 3, {2, 2}},  // (-32768 >> 15) = -1 -> 2
    };
    for (const Case& c : cases) {
        for (std::uint32_t t = 0; t < c.want.size(); ++t) {
            // The cast makes skip print as a number; a bare uint8_t would stream as a character.
            EXPECT_EQ(texture_frame(c.timing, c.skip, t, c.frames), c.want[t]) << c.timing << " " << int(c.skip) << " tick " << t;
        }
    }
}

TEST(LevelAnimations, SwayAndPulse) {
    AnimatedVertex v;
    v.x = 10;
    v.y = 7;
    v.z = -20;
    v.colour = {200, 100, 50};
    struct Case {
        bool sway, pulse;
        std::uint16_t phase;
        std::uint32_t tick;
        std::array<std::int16_t, 3> position;
        std::array<std::uint8_t, 3> colour;
    };
    // Sway adds 32 * sin to x and 32 * cos to z, at an angle of phase + 128 * tick with 4096 to a
    // turn. Pulse scales each channel by (4096 - w) / 4096 and truncates, so 50 at w 1024 becomes
    // 37, not 37.5.
    const Case cases[] = {
        {true, true, 0, 0, {10, 7, 12}, {150, 75, 37}},         // w 1024: three quarters
        {false, true, 1024, 0, {10, 7, -20}, {100, 50, 25}},    // a quarter turn: w 2048, half
        {true, false, 0, 8, {42, 7, -20}, {200, 100, 50}},      // 8 steps = a quarter turn
        {true, false, 0, 32, {10, 7, 12}, {200, 100, 50}},      // a whole turn every 32 steps
        {false, true, 3072, 0, {10, 7, -20}, {200, 100, 50}},   // w 0: the full colour
    };
    for (const Case& c : cases) {
        v.sway = c.sway;
        v.pulse = c.pulse;
        v.phase = c.phase;
        const VertexStep s = vertex_step(v, c.tick);
        EXPECT_EQ(s.position, c.position) << c.phase << " " << c.tick;
        EXPECT_EQ(s.colour, c.colour) << c.phase << " " << c.tick;
    }
    // The stored record: x, y in the first word, z and the switches in the second, then the colour.
    const AnimatedVertex d = decode({40, 0xFFF9000Au, 0xC400FFECu, 0x00326496u});
    EXPECT_EQ(d.x, 10);
    EXPECT_EQ(d.y, -7);
    EXPECT_EQ(d.z, -20);
    // The upper half of the second word is 0xC400: the top two bits are the switches, and 0x400 is
    // left as the phase.
    EXPECT_EQ(d.phase, 0x400);
    EXPECT_TRUE(d.sway);
    EXPECT_TRUE(d.pulse);
    EXPECT_EQ(d.colour, (std::array<std::uint8_t, 3>{0x96, 0x64, 0x32}));
}

TEST(LevelAnimations, WaterKeyframes) {
    struct Case {
        std::uint32_t tick, f, next, k;
    };
    // Each of the 28 keys lasts 8 ticks: 223 = 27 * 8 + 7 blends key 27 towards key 0, and 224
    // starts the cycle again.
    for (const auto& c : {Case{0, 0, 1, 0}, Case{4, 0, 1, 4}, Case{223, 27, 0, 7}, Case{224, 0, 1, 0}, Case{15, 1, 2, 7}}) {
        const WaterKeys w = water_keys(c.tick);
        EXPECT_EQ(w.f, c.f) << c.tick;
        EXPECT_EQ(w.next, c.next) << c.tick;
        EXPECT_EQ(w.k, c.k) << c.tick;
    }
    std::array<std::uint16_t, 28> keys{};
    keys[1] = 0xFFFF;
    // Tick 4 is halfway from key 0, all zero, to key 1, all ones. The base word 0x0140 holds u in
    // its low byte and v in its high byte.
    const WaterStep s = water_step(keys, 0x0140, 4);  // channels 31, 31, 127
    EXPECT_EQ(s.u, 0x40 + 31);
    EXPECT_EQ(s.v, 0x01 + 31);
    EXPECT_NEAR(s.grey, std::pow(2.0f * 127 / 255.0f, 2.2f), EPS);
    EXPECT_EQ(water_step(keys, 0xFFFF, 0).u, 0xFF);  // the word wraps at 16 bits
}

TEST(LevelAnimations, StepsRewriteOnlyWhatChanged) {
    const auto s = support::scene_level_spec();
    const auto f = support::load_scene(s.desc, s.slots);
    const auto vram = support::scene_vram();
    const auto mesh = render::mesh::level::level_mesh(f.level, f.dram, vram, {0, true, false});

    TextureAnims tex = texture_anims(mesh);
    const auto& face = tex.animated_faces[0];
    step(tex, 0);  // frame 0 is what the mesh was built with
    EXPECT_FALSE(tex.parts[face.part].uvs_changed.any());
    step(tex, 1);
    EXPECT_TRUE(tex.parts[face.part].uvs_changed.any());
    EXPECT_NEAR(tex.parts[face.part].uvs[face.first_vertex][0], tex.animated_textures[0].uv_rects[1][0], EPS);
    // With two frames and no skip, tick 3 shows frame 1 again, so nothing is rewritten and the
    // flags from tick 1 must have been cleared.
    step(tex, 3);
    EXPECT_FALSE(tex.parts[face.part].uvs_changed.any());

    VertexAnims va = vertex_anims(f.level, mesh);
    step(va, 0);
    const auto& link = va.color_links.at(40).front();
    const auto& part = va.parts[link.part];
    // Unlike the texture step at tick 0, this one does change data, because the mesh was built
    // with the vertex at rest.
    EXPECT_TRUE(part.positions_changed.any());
    EXPECT_TRUE(part.colors_changed.any());
    EXPECT_NEAR(part.positions[link.vertex][2], 0.32f, EPS);
    // The scale includes the division by 255, and the doubling if this copy belongs to a textured
    // face.
    const float scale = link.scale;
    EXPECT_NEAR(part.colors[link.vertex][0], std::pow(150 * scale, 2.2f), EPS);
    step(va, 32);  // a whole turn later: the same values
    EXPECT_FALSE(va.parts[link.part].positions_changed.any());

    WaterAnims wa = water_anims(f.level, mesh);
    step(wa, 4);
    const std::uint16_t v15 = s.desc.quads[15].vertices[0];
    const auto& wl = wa.water_links.at(v15).front();
    EXPECT_TRUE(wa.parts[wl.part].uvs_changed.any());
    // Multiplying by the atlas width gives texels again; page_x shifts the page-relative 64 + 31
    // to the page's place in the atlas.
    EXPECT_NEAR(wa.parts[wl.part].uvs[wl.vertex][0] * wa.atlas_size[0], 64 + 31 + wl.page_x, 1e-2f);
    EXPECT_NEAR(wa.parts[wl.part].colors[wl.vertex][0], std::pow(2.0f * 127 / 255.0f, 2.2f), EPS);
}

TEST(Sky, VerticesInFaceOrderWithLinearColours) {
    const auto level = support::parse_lev(support::build_lev(support::scene_level_spec().desc).bytes);
    ASSERT_TRUE(level.skybox);
    const auto sky = render::sky::sky_vertices(*level.skybox);
    // Two triangles with three vertices of their own each, so index 3 is the first corner of the
    // second face. The assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(sky.positions.size(), 6u);
    EXPECT_NEAR(sky.colors[0][0], 0.216f, 1e-3f);  // sRGB 128
    EXPECT_NEAR(sky.colors[1][0], 1.0f, EPS);
    EXPECT_NEAR(sky.colors[1][1], 0.0f, EPS);
    EXPECT_NEAR(sky.colors[3][2], 1.0f, EPS);  // list 3's face starts with vertex 2 (blue)
    EXPECT_NEAR(sky.radius, 300.0f, 1e-3f);
    EXPECT_EQ(render::sky::sky_vertices({}).positions.size(), 0u);
}

}  // namespace
