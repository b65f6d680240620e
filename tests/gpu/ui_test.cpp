#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "engine/engine.hpp"
#include "engine/render/plugin.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/draw.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "ui_fixture.hpp"

namespace gpu_test {
namespace {

const std::uint32_t uv_test_frag[] = {
#include "shaders/uv_test.frag.spv.inc"
};

using namespace engine::ui;

TEST_F(UiGpuTest, TextEqualsFreeTypeBitmapsAtTheShapedPens) {
    World& world = *owned;
    auto t = ui_target(96, 40);
    Entity e = node(abs_box(3, 5, 90, 30));
    const std::string text = "Ag#";
    world.insert(e, engine::text::Text{{{text, {engine::text::FontHandle::default_font(), 20}}}});
    draw(t);
    // The expected picture, from FreeType directly at the pens of the placed text.
    const auto& quads = *std::as_const(world).get<engine::text::TextQuads>(e);
    ASSERT_EQ(quads.glyphs.size(), 3u);
    FT_Library lib;
    ASSERT_EQ(FT_Init_FreeType(&lib), 0);
    auto font = engine::text::embedded_mono_regular();
    FT_Face face;
    ASSERT_EQ(FT_New_Memory_Face(lib, font.data(), static_cast<FT_Long>(font.size()), 0, &face), 0);
    FT_Set_Char_Size(face, 0, 20 * 64, 72, 72);
    std::vector<float> want(96 * 40, 0.0f);
    for (std::size_t i = 0; i < text.size(); ++i) {
        ASSERT_EQ(FT_Load_Char(face, static_cast<FT_ULong>(text[i]), FT_LOAD_DEFAULT), 0);
        ASSERT_EQ(FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL), 0);
        const FT_Bitmap& bm = face->glyph->bitmap;
        const glm::vec2 pen = glm::round(glm::vec2{3, 5} + quads.glyphs[i].pen);
        EXPECT_NEAR(quads.glyphs[i].pen.x, 12.0f * static_cast<float>(i), 0.01);
        for (unsigned y = 0; y < bm.rows; ++y)
            for (unsigned x = 0; x < bm.width; ++x) {
                const int px_ = static_cast<int>(pen.x) + face->glyph->bitmap_left + static_cast<int>(x);
                const int py_ = static_cast<int>(pen.y) - face->glyph->bitmap_top + static_cast<int>(y);
                if (px_ >= 0 && py_ >= 0 && px_ < 96 && py_ < 40)
                    want[py_ * 96 + px_] = bm.buffer[y * bm.pitch + x] / 255.0f;
            }
    }
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    int inked = 0, bad = 0;
    for (std::uint32_t y = 0; y < 40; ++y)
        for (std::uint32_t x = 0; x < 96; ++x) {
            const float a = want[y * 96 + x];
            inked += a > 0.5f;
            if (!near(x, y, {a, a, a})) ++bad;
        }
    EXPECT_GT(inked, 60);
    EXPECT_EQ(bad, 0);
}

TEST_F(UiGpuTest, TintAboveOneClippingAndGlobalZIndex) {
    World& world = *owned;
    auto t = ui_target(64, 64);
    // A 25 % grey image tinted by 3 comes out at 75 %.
    const std::uint8_t grey = encode(0.25f);
    auto tex = world.resource<Assets<Image>>().add(Image::solid(2, 2, grey, grey, grey, 255));
    Entity img = node(abs_box(0, 0, 16, 16));
    world.insert(img, ImageNode{tex, {3.0f, 3.0f, 3.0f, 1.0f}});
    // A clipping parent: its child's red background is cut at the parent's edge (x 40).
    Node clip = abs_box(20, 0, 20, 20);
    clip.overflow = Overflow::clip();
    Entity parent = node(clip);
    Entity child = node(abs_box(0, 0, 40, 20), parent);
    world.insert(child, BackgroundColor{{1, 0, 0, 1}});
    // Two overlapping roots: the first spawned is lifted above the other.
    Entity top = node(abs_box(0, 30, 30, 30));
    world.insert(top, BackgroundColor{{0, 1, 0, 1}});
    world.insert(top, GlobalZIndex{5});
    Entity below = node(abs_box(10, 40, 30, 20));
    world.insert(below, BackgroundColor{{0, 0, 1, 1}});
    draw(t);
    EXPECT_TRUE(near(8, 8, {0.75f, 0.75f, 0.75f}));
    EXPECT_TRUE(near(30, 10, {1, 0, 0}));
    EXPECT_TRUE(near(45, 10, {0, 0, 0}));
    EXPECT_TRUE(near(20, 45, {0, 1, 0}));
    EXPECT_TRUE(near(35, 45, {0, 0, 1}));
}

TEST_F(UiGpuTest, MaterialsSeeUvAndUniformAndBlendPremultiplied) {
    World& world = *owned;
    auto shader = std::make_shared<const std::vector<std::uint32_t>>(std::begin(uv_test_frag), std::end(uv_test_frag));
    auto t = ui_target(64, 64, LinearRgba::white());
    // The uniform's colour (0.25, 0, 0, 0.5) over white, premultiplied on top, by alpha below.
    for (UiBlend blend : {UiBlend::Premultiplied, UiBlend::Alpha}) {
        UiMaterial m;
        m.fragment = shader;
        m.blend = blend;
        const float tint[4] = {0.25f, 0.0f, 0.0f, 0.5f};
        m.uniform.resize(sizeof tint);
        std::memcpy(m.uniform.data(), tint, sizeof tint);
        auto mat = world.resource<Assets<UiMaterial>>().add(std::move(m));
        Entity e = node(abs_box(0, blend == UiBlend::Alpha ? 32 : 0, 64, 32));
        world.insert(e, MaterialNode{mat});
    }
    draw(t);
    // uv at pixel centres: (x + 0.5) / 64, (y + 0.5) / 32.
    EXPECT_TRUE(near(8, 8, {8.5f / 64, 8.5f / 32, 0}));
    EXPECT_TRUE(near(40, 24, {40.5f / 64, 24.5f / 32, 0}));
    EXPECT_TRUE(near(60, 16, {0.75f, 0.5f, 0.5f}));
    EXPECT_TRUE(near(60, 48, {0.625f, 0.5f, 0.5f}));
}

// A race start replaces the level's pictures, meshes and the loading screen's material: once
// nothing holds them and the frames that drew them are done, the renderer holds nothing for them,
// and showing the like again comes back to the same figures.
TEST_F(UiGpuTest, WhatNothingHoldsIsFreedOnceItsFramesAreDone) {
    World& world = *owned;
    auto t = ui_target(32, 32);
    Material opaque;
    opaque.cull = CullMode::None;
    const auto mat = world.resource<Assets<Material>>().add(opaque);
    const auto shader = std::make_shared<const std::vector<std::uint32_t>>(std::begin(uv_test_frag), std::end(uv_test_frag));
    draw(t);
    std::optional<gpu::Renderer::LiveCounts> before;
    for (int round = 0; round < 3; ++round) {
        const auto was = renderer_->live_counts();
        std::vector<Entity> shown_by;
        {
            UiMaterial m;
            m.fragment = shader;
            m.uniform.resize(16);
            shown_by.push_back(node(abs_box(0, 0, 16, 16)));
            world.insert(shown_by.back(), MaterialNode{world.resource<Assets<UiMaterial>>().add(std::move(m))});
            shown_by.push_back(node(abs_box(16, 16, 16, 16)));
            world.insert(shown_by.back(), ImageNode{world.resource<Assets<Image>>().add(Image::solid(2, 2, 0, 255, 0, 255))});
            Mesh quad;
            quad.positions = {{-4, -4, -1}, {4, -4, -1}, {4, 4, -1}};
            quad.indices = {0, 1, 2};
            shown_by.push_back(
                world.spawn(Mesh3d{world.resource<Assets<Mesh>>().add(std::move(quad))}, MeshMaterial{mat}, GlobalTransform{}));
        }
        // Both frames in flight draw them.
        draw(t);
        draw(t);
        const auto shown = renderer_->live_counts();
        EXPECT_EQ(shown.ui_materials, was.ui_materials + 1) << round;
        EXPECT_EQ(shown.images, was.images + 1) << round;
        EXPECT_EQ(shown.meshes, was.meshes + 1) << round;
        for (Entity e : shown_by) world.despawn(e);
        // The frame that notices, one more for each frame in flight, and one so that every round
        // starts on the same frame in flight (each makes its staging memory when first used).
        for (int i = 0; i < 4; ++i) draw(t);
        const auto after = renderer_->live_counts();
        EXPECT_EQ(after.ui_materials, 0u) << round;
        EXPECT_EQ(after.images, 1u) << round;  // the target
        EXPECT_EQ(after.meshes, 0u) << round;
        // The first round also made what drawing of each kind needs once.
        if (before) {
            EXPECT_EQ(after, *before) << round;
        }
        before = after;
    }
}

}  // namespace
}  // namespace gpu_test
