/*
 * Carries text from components to drawable quads in two passes around UI layout. The first gathers
 * an entity's spans, shapes them and attaches the result together with an object that layout can
 * ask for the text's size. The second breaks the shaped text into lines at the node's content
 * width and looks up each glyph in the atlas. Both passes collect the entities to update before
 * they insert components, and use change ticks to leave out texts with nothing new.
 */
#include "engine/text/plugin.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/system.hpp"
#include "engine/render/image.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"

namespace engine::text {

namespace {

// The size of shaped text for a given width, for layout.
class TextMeasure final : public ui::Measure {
public:
    // Copies the options and shares the shaped text, so measuring does not depend on the Text
    // component staying where it is.
    TextMeasure(std::shared_ptr<const ShapedText> shaped, const Text& text)
        : shaped_(std::move(shaped)), justify_(text.justify), linebreak_(text.linebreak), line_height_(text.line_height) {}
    glm::vec2 measure(std::optional<float> width, float available) const override {
        PlaceOptions o;
        // A given width wins; otherwise the available space is the limit, and infinite space means
        // no limit.
        o.width = width ? width : (std::isinf(available) ? std::nullopt : std::optional<float>(available));
        o.justify = justify_;
        o.linebreak = linebreak_;
        o.line_height = line_height_;
        o.measure_only = true;
        return place(*shaped_, o).size;
    }

private:
    std::shared_ptr<const ShapedText> shaped_;
    Justify justify_;
    LineBreak linebreak_;
    float line_height_;
};

float text_scale_factor(const World& w) {
    const Window* win = w.try_resource<Window>();
    return win ? win->effective_scale_factor() : 1.0f;
}

// What the last run shaped with. Font generations start at 1, so the zero here makes the first run
// shape every text.
struct TextState {
    float scale_factor = 0.0f;
    std::uint64_t fonts = 0;
};

}  // namespace

void shape_texts(World& world, std::uint64_t since) {
    const World& w = world;
    const Fonts* fonts = w.try_resource<Fonts>();
    if (!fonts) return;
    auto& state = world.init_resource<TextState>();
    const float sf = text_scale_factor(w);
    // Shaping depends on the scale, and a handle that fell back to the default font may have its
    // own by now, so either change reshapes everything.
    const bool all = state.scale_factor != sf || state.fonts != fonts->generation();
    state.scale_factor = sf;
    state.fonts = fonts->generation();

    // A set, so a text with several changed child spans is shaped once.
    std::set<Entity> dirty;
    for (auto [e, t] : Query<Entity, const Text>(world)) {
        if (all || w.ticks<Text>(e).changed > since || w.ticks<Children>(e).changed > since || !w.has<ShapedTextData>(e))
            dirty.insert(e);
    }
    // Editing a child's span leaves the parent's Text unchanged, so the parent is found through
    // ChildOf. Only direct children count, as in the gathering below.
    for (auto [span, up] : Query<const TextSpan, const ChildOf, Changed<TextSpan>>(world, since, world.change_tick()))
        if (w.has<Text>(up.parent)) dirty.insert(up.parent);
    std::vector<TextSpan> spans;
    for (Entity e : dirty) {
        const Text& t = *w.get<Text>(e);
        spans = t.spans;
        if (const Children* ch = w.get<Children>(e))
            for (Entity c : ch->entities)
                if (const TextSpan* s = w.get<TextSpan>(c)) spans.push_back(*s);
        auto shaped = std::make_shared<const ShapedText>(shape(*fonts, spans, sf));
        ShapedTextData data{shaped, {}};
        // Same order as the shaped spans, own ones first and then the children's, because a
        // glyph's span number indexes this list.
        for (const auto& s : spans) data.styles.push_back(s.style);
        world.insert(e, ui::ContentSize{std::make_shared<TextMeasure>(shaped, t)});
        world.insert(e, std::move(data));
    }
}

void place_texts(World& world, std::uint64_t since) {
    const World& w = world;
    const Fonts* fonts = w.try_resource<Fonts>();
    auto* atlas = world.try_resource<GlyphAtlas>();
    auto* images = world.try_resource<Assets<Image>>();
    if (!fonts || !atlas || !images) return;
    std::vector<Entity> dirty;
    for (auto [e, t, node, data] : Query<Entity, const Text, const ui::ComputedNode, const ShapedTextData>(world))
        if (w.ticks<ui::ComputedNode>(e).changed > since || w.ticks<ShapedTextData>(e).changed > since ||
            !w.has<TextQuads>(e))
            dirty.push_back(e);
    for (Entity e : dirty) {
        const Text& t = *w.get<Text>(e);
        const ui::ComputedNode& node = *w.get<ui::ComputedNode>(e);
        const ShapedTextData& data = *w.get<ShapedTextData>(e);
        // Both x and y come off the width, so they are the two horizontal sides: 200 wide with
        // borders 2 and 2 and padding 8 and 8 leaves 180.
        const float content_w = node.size.x - node.border.x - node.border.y - node.padding.x - node.padding.y;
        PlaceOptions o;
        // Borders and padding can exceed a small node's width.
        o.width = std::max(0.0f, content_w);
        o.justify = t.justify;
        o.linebreak = t.linebreak;
        o.line_height = t.line_height;
        TextLayoutInfo info = place(*data.shaped, o);
        TextQuads q;
        q.styles = data.styles;
        q.size = info.size;
        q.backgrounds = std::move(info.backgrounds);
        const float sf = data.shaped->scale_factor;
        for (const PlacedGlyph& g : info.glyphs) {
            const TextStyle& style = data.styles[g.span];
            // At the size the text was shaped at, so that bitmaps and pens agree.
            const float px = usable_size(style.size) * sf;
            // The atlas would raise a zero size to one pixel, and grow below would be 0 / 0.
            if (px <= 0.0f) continue;
            const AtlasGlyph& a = atlas->glyph(*fonts, *images, style.font, g.index, px);
            if (a.size.x == 0) continue;
            GlyphQuad quad;
            quad.pen = g.pen;
            quad.span = g.span;
            // Above the raster limit the bitmap is drawn scaled.
            const float grow = px / std::min(px, GlyphAtlas::max_raster_px);
            // At 512 px the atlas holds 256 px, so grow is 2 and a bearing of (10, 180) becomes an
            // offset of (20, -360). The sign flips because bearings count upwards and offsets
            // downwards.
            quad.offset = {static_cast<int>(std::lround(a.bearing.x * grow)), static_cast<int>(std::lround(-a.bearing.y * grow))};
            quad.size = {static_cast<unsigned>(std::lround(a.size.x * grow)), static_cast<unsigned>(std::lround(a.size.y * grow))};
            const float inv = 1.0f / static_cast<float>(GlyphAtlas::page_size);
            quad.uv_min = glm::vec2(a.origin) * inv;
            quad.uv_max = glm::vec2(a.origin + a.size) * inv;
            // The glyph's page number becomes an image id, so readers of the quads do not need the
            // atlas.
            quad.page = atlas->pages()[a.page].id();
            q.glyphs.push_back(quad);
        }
        // Inserted even without glyphs, or the test for missing TextQuads would pick the text
        // again on every run.
        world.insert(e, std::move(q));
    }
}

namespace {
void shape_system(World& world, Ctx& ctx) { shape_texts(world, ctx.last_run()); }
void place_system(World& world, Ctx& ctx) { place_texts(world, ctx.last_run()); }
}  // namespace

void TextPlugin::build(App& app) {
    app.init_resource<Fonts>();
    app.init_resource<GlyphAtlas>();
    app.add_systems(Schedule::PostUpdate, SystemConfigs(&shape_system).in_set(ui::UiSystems::Prepare));
    // Line width comes from the node size that layout computes; placed earlier, the quads would
    // follow the previous size.
    app.add_systems(Schedule::PostUpdate, SystemConfigs(&place_system).after(ui::UiSystems::Layout));
}

}  // namespace engine::text
