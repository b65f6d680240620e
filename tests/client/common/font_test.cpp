/*
 * Checks how a text scale is chosen from a height and how a text node becomes glyph children. The
 * layout tests share a fixture whose world holds a scale, two hand-made atlases and a registered
 * layout system. Nothing is laid out until a test runs that system, so each test spawns or edits
 * its texts first, runs it, then reads nodes and children back.
 */
#include <gtest/gtest.h>

#include "client/common/font.hpp"
#include "engine/engine.hpp"
#include "engine/render/image.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"

namespace {

using client::font::TextScale;
using client::font::ZkrText;
using engine::Entity;

TEST(TextScale, WholePhysicalPixelsNarrowerThanHigh) {
    struct Case {
        std::uint32_t height;
        float sf;
        TextScale want;
    };
    // The expected y is height / 240 rounded down, so 1199 gives 4 and 1200 gives 5; x is two
    // thirds of y, rounded to a whole pixel. Division by sf comes last: 720 at 1.5 is 2 and 3
    // physical pixels, each then divided by 1.5.
    for (const Case& c : {Case{479, 1, {1, 1}}, Case{480, 1, {1, 2}}, Case{720, 1, {2, 3}}, Case{1199, 1, {3, 4}},
                          Case{1200, 1, {3, 5}}, Case{1440, 1, {4, 6}}, Case{2160, 1, {6, 9}},
                          Case{720, 1.5f, {2.0f / 1.5f, 2.0f}}}) {
        SCOPED_TRACE(c.height);
        const TextScale s = client::font::text_scale_for(c.height, c.sf);
        EXPECT_NEAR(s.x, c.want.x, 1e-5);
        EXPECT_NEAR(s.y, c.want.y, 1e-5);
    }
}

// A font of three glyphs with known cells: glyph 0 ("0") ink 1..4 of 6, glyphs 10 and 11 ("A",
// "B") ink 0..3 of 5; 16 rows.
render::font::FontAtlas test_atlas() {
    render::font::FontAtlas a;
    // Cells start 6 pixels apart, so twelve of them fill the 72-pixel width. Later assertions
    // depend on this: "A", glyph 10, is sampled from x 60 to 63.
    for (int g = 0; g < 12; ++g) a.glyphs.push_back({g == 0 ? 1u : 0u, g == 0 ? 4u : 3u, 6u * g, g == 0 ? 6u : 5u, 16});
    a.width = 72;
    a.height = 16;
    a.pixels.assign(72 * 16 * 4, 255);
    a.digit_width = 3;
    return a;
}

class ZkrTexts : public ::testing::Test {
protected:
    ZkrTexts() {
        world.init_resource<engine::Assets<engine::Image>>();
        world.insert_resource(TextScale{2, 3});
        client::font::FontAtlases atlases;
        atlases.big = test_atlas();
        atlases.small = test_atlas();
        atlases.small.is_small = true;
        world.insert_resource(std::move(atlases));
        layout = world.register_system(&client::font::layout_text_nodes);
    }
    Entity text(ZkrText t) { return world.spawn(engine::ui::Node{}, std::move(t)); }
    // Returns copies in child order, and an empty vector when the entity has no Children.
    std::vector<engine::ui::Node> glyphs(Entity e) const {
        std::vector<engine::ui::Node> out;
        if (auto* c = std::as_const(world).get<engine::Children>(e))
            for (Entity g : c->entities) out.push_back(*std::as_const(world).get<engine::ui::Node>(g));
        return out;
    }
    engine::World world;
    engine::SystemId layout;
};

TEST_F(ZkrTexts, GlyphChildrenBoldCopiesAndSize) {
    Entity e = text({"AB", std::nullopt, {128, 128, 128}, {128, 128, 128}, 0, 2});
    world.run_system(layout);
    // Glyphs at 0 and 4; six children, bold copies first, each copy one font pixel further right,
    // every glyph pushing the next by `bold`.
    auto nodes = glyphs(e);
    ASSERT_EQ(nodes.size(), 6u);
    // The 4 is the ink width of "A", 3, plus a gap of 1. The last term in each bracket is the 2
    // pixels of bold carried over from "A", and the outer factor is the x scale.
    const std::vector<float> lefts = {2 * 2, 1 * 2, 0 * 2, (4 + 2 + 2) * 2, (4 + 1 + 2) * 2, (4 + 0 + 2) * 2};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(nodes[i].left.value, lefts[i]);
        EXPECT_FLOAT_EQ(nodes[i].width.value, 3 * 2);
        EXPECT_FLOAT_EQ(nodes[i].height.value, 16 * 3);
    }
    const auto& node = *std::as_const(world).get<engine::ui::Node>(e);
    EXPECT_FLOAT_EQ(node.width.value, (7 + 2 * 2) * 2);  // plain width 7, 4 font pixels of bold
    EXPECT_FLOAT_EQ(node.height.value, 16 * 3);
    // The plain copy samples the glyph's inked rectangle of the tinted atlas.
    auto* children = std::as_const(world).get<engine::Children>(e);
    const auto* img = std::as_const(world).get<engine::ui::ImageNode>(children->entities[2]);
    ASSERT_TRUE(img->rect.has_value());
    EXPECT_EQ(img->rect->min, (glm::vec2{60, 0}));
    EXPECT_EQ(img->rect->max, (glm::vec2{63, 16}));

    // An empty text: no children, width 0, one line high.
    world.get<ZkrText>(e)->text = "  ";
    world.run_system(layout);
    EXPECT_TRUE(glyphs(e).empty());
    EXPECT_FLOAT_EQ(std::as_const(world).get<engine::ui::Node>(e)->width.value, 0);
    // Only the text entity is left, so the six earlier glyph children were despawned and not
    // merely detached.
    EXPECT_EQ(world.entity_count(), 1u);
}

TEST_F(ZkrTexts, TintedAtlasesAreSharedAndOwnScalesKeepTheirLayout) {
    Entity a = text({"A", std::nullopt, {255, 0, 0}, {0, 0, 255}, 1, 0});
    text({"B", std::nullopt, {255, 0, 0}, {0, 0, 255}, 1, 0});
    Entity own = text({"A", std::pair{1.0f, 1.0f}, {1, 2, 3}, {4, 5, 6}, 0, 0});
    world.run_system(layout);
    // Three texts need just two tinted atlases, because the first two use the same colours.
    EXPECT_EQ(world.resource<client::font::FontAtlases>().tinted.size(), 2u);
    // The child lists are copied before the second run, since that run replaces the children of a.
    const auto own_child = std::as_const(world).get<engine::Children>(own)->entities;
    const auto a_child = std::as_const(world).get<engine::Children>(a)->entities;
    world.resource_mut<TextScale>() = {1, 2};
    world.run_system(layout);
    EXPECT_EQ(std::as_const(world).get<engine::Children>(own)->entities, own_child);  // not laid out again
    EXPECT_NE(std::as_const(world).get<engine::Children>(a)->entities, a_child);
    EXPECT_FLOAT_EQ(glyphs(a)[0].height.value, 16 * 2);
}

}  // namespace
