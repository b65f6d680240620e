/*
 * Turns ZkrText components into glyph images under their UI nodes. In each PostUpdate, TextScale
 * is first fitted to the window; then the texts that changed are laid out again, along with those
 * lacking a scale of their own if TextScale moved. Laying out sets the node's size, drops the old
 * children and spawns new ones that share a tinted atlas kept in FontAtlases.
 */
#include "client/common/font.hpp"

#include <cmath>
#include <vector>

#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"

namespace client::font {

// Whole physical pixels are chosen first and divided by the scale factor last, so the logical
// result still lands on whole pixels. A height of 1080 gives y = floor(4.5) = 4 and x =
// round(2.67) = 3; at scale factor 2 that is returned as 1.5 by 2.
TextScale text_scale_for(std::uint32_t physical_height, float scale_factor) {
    const float y = std::max(1.0f, std::floor(static_cast<float>(physical_height) / 240.0f));
    const float x = std::max(1.0f, std::round(y / 1.5f));  // std::round takes halves away from zero
    const float sf = scale_factor > 0.0f ? scale_factor : 1.0f;
    return {x / sf, y / sf};
}

// Compares before writing, because a moved changed tick makes layout_text_nodes rebuild every text
// without its own scale.
void update_text_scale(engine::Ctx& ctx) {
    const auto* window = ctx.try_res<engine::Window>();
    if (!window) return;
    const TextScale want = text_scale_for(window->physical_height, window->effective_scale_factor());
    if (ctx.res<TextScale>() != want) ctx.res_mut<TextScale>() = want;
}

namespace {

const engine::Handle<engine::Image>& tinted_atlas(FontAtlases& atlases, engine::Assets<engine::Image>& images,
                                                  const ZkrText& t) {
    // The key holds the colours as well as the font, so texts with equal tints share one image,
    // and each new colour pair adds an entry that stays.
    const auto key = std::tuple{t.font, t.top, t.bottom};
    auto it = atlases.tinted.find(key);
    if (it != atlases.tinted.end()) return it->second;
    const auto& atlas = t.font == 0 ? atlases.big : atlases.small;
    // A 0 by 0 atlas becomes a single transparent pixel.
    auto image = engine::Image::rgba(std::max(atlas.width, 1u), std::max(atlas.height, 1u),
                                     atlas.width > 0 && atlas.height > 0 ? render::font::tint_atlas(atlas, t.top, t.bottom)
                                                                         : std::vector<std::uint8_t>(4, 0),
                                     engine::Sampler::nearest());
    return atlases.tinted.emplace(key, images.add(std::move(*image))).first->second;
}

}  // namespace

void layout_text_nodes(engine::World& world, engine::Ctx& ctx) {
    const engine::World& w = world;
    auto* atlases = world.try_resource<FontAtlases>();
    auto* images = world.try_resource<engine::Assets<engine::Image>>();
    if (!atlases || !images) return;
    const TextScale scale = w.resource<TextScale>();
    const bool rescaled = w.resource_changed_tick<TextScale>() > ctx.last_run();
    // Gathered before any work, since the second loop spawns and despawns entities and must not do
    // so while the query is being walked.
    std::vector<engine::Entity> due;
    for (auto [e, t] : engine::Query<engine::Entity, const ZkrText>(world))
        if (w.ticks<ZkrText>(e).changed > ctx.last_run() || (rescaled && !t.scale)) due.push_back(e);

    for (engine::Entity e : due) {
        const ZkrText t = *w.get<ZkrText>(e);
        const float sx = t.scale ? t.scale->first : scale.x;
        const float sy = t.scale ? t.scale->second : scale.y;
        const auto& atlas = t.font == 0 ? atlases->big : atlases->small;
        const render::font::TextLayout layout = render::font::layout_text(atlas, t.text);
        const engine::Handle<engine::Image> image = tinted_atlas(*atlases, *images, t);

        // Starts from the existing node so that only width and height change and the owner's
        // placement survives.
        engine::ui::Node node = w.get<engine::ui::Node>(e) ? *w.get<engine::ui::Node>(e) : engine::ui::Node{};
        const auto count = static_cast<float>(layout.glyphs.size());
        // Every glyph is widened by the bold count: 5 glyphs of total width 40 with bold 1 at sx 2
        // give (40 + 5) * 2 = 90.
        node.width = engine::ui::px((static_cast<float>(layout.width) + static_cast<float>(t.bold) * count) * sx);
        node.height = engine::ui::px(static_cast<float>(layout.line_height) * sy);
        world.set_if_neq(e, std::move(node));

        // All children of a text go, not just glyphs, so nothing else should be parented to it.
        if (const auto* children = w.get<engine::Children>(e)) {
            const std::vector<engine::Entity> old = children->entities;
            for (engine::Entity c : old) world.despawn_with_descendants(c);
        }
        for (std::size_t j = 0; j < layout.glyphs.size(); ++j) {
            const auto& g = layout.glyphs[j];
            // k is signed because the loop ends at -1. With bold 1, the third glyph (j = 2) at pos
            // 16 gets copies at 19 and 18 font pixels, the j * bold part making room for the
            // earlier glyphs' extra copies.
            for (int k = t.bold; k >= 0; --k) {
                engine::ui::Node n;
                n.position_type = engine::ui::PositionType::Absolute;
                n.left = engine::ui::px(static_cast<float>(g.pos + static_cast<std::uint32_t>(k) + j * t.bold) * sx);
                n.top = engine::ui::px(0);
                n.width = engine::ui::px(static_cast<float>(g.glyph.ink()) * sx);
                n.height = engine::ui::px(static_cast<float>(g.glyph.height) * sy);
                engine::ui::ImageNode img;
                img.image = image;
                // Cuts only the inked columns, in atlas pixels; the same coordinates serve each
                // tint because a tinted image keeps the atlas's size.
                img.rect = engine::ui::Rect{{static_cast<float>(g.glyph.x + g.glyph.left), 0.0f},
                                            {static_cast<float>(g.glyph.x + g.glyph.right), static_cast<float>(g.glyph.height)}};
                world.spawn(std::move(n), std::move(img), engine::ChildOf{e});
            }
        }
    }
}

void FontPlugin::build(engine::App& app) {
    app.insert_resource(TextScale{});
    // A text needs a node to stand in; a default one comes with it when it has none.
    app.world().observe<engine::OnAdd, ZkrText>([](engine::World& w, engine::Entity e) {
        if (!w.has<engine::ui::Node>(e)) w.insert(e, engine::ui::Node{});
    });
    // Chained so that a resized window's new scale reaches the glyphs in the same frame.
    app.add_systems(engine::Schedule::PostUpdate,
                    engine::systems(&update_text_scale, &layout_text_nodes).chain().before(engine::ui::UiSystems::Prepare));
}

}  // namespace client::font
