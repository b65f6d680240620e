/*
 * Walks the `UiStack` from back to front and turns each visible node's parts into textured quads,
 * using the boxes, clips and transforms that layout left in `ComputedNode`. `build_ui_passes`
 * picks a `PassBuilder` by camera and scale factor, and `to_target` applies the node's transform.
 * `PassBuilder::quad` then scales to physical pixels, clips, and appends to the current batch or
 * opens a new one. Quads are blended in the order they are added, so the order of the calls is the
 * order of the layers.
 */
#include "engine/ui/draw.hpp"

#include <algorithm>
#include <cmath>

#include "engine/render/camera.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/node.hpp"

namespace engine::ui {

namespace {

struct PassBuilder {
    render::UiPass pass;
    float sf = 1.0f;

    // A quad: `r` in target logical space, uv over it, clipped by `clip` (target logical space).
    void quad(Rect r, glm::vec2 uv0, glm::vec2 uv1, const LinearRgba& c, const std::optional<Rect>& clip,
              std::uint64_t image, std::uint64_t material, UiBlend blend, bool physical = false) {
        // Glyph quads arrive already snapped to physical pixels and must not be scaled twice. The
        // clip is logical in both cases.
        if (!physical) r = {r.min * sf, r.max * sf};
        if (r.max.x <= r.min.x || r.max.y <= r.min.y) return;
        if (clip) {
            const Rect k{clip->min * sf, clip->max * sf};
            const Rect cut{glm::max(r.min, k.min), glm::min(r.max, k.max)};
            if (cut.max.x <= cut.min.x || cut.max.y <= cut.min.y) return;
            const glm::vec2 span = r.max - r.min;
            // The cut as fractions of the quad: clipping 0..100 at 25 gives 0.25, so a uv range of
            // 0..1 becomes 0.25..1.
            const glm::vec2 t0 = (cut.min - r.min) / span, t1 = (cut.max - r.min) / span;
            const glm::vec2 d = uv1 - uv0;
            // `uv1` goes first because both lines need the old `uv0`.
            uv1 = uv0 + d * t1;
            uv0 = uv0 + d * t0;
            r = cut;
        }
        // A material quad gets a batch of its own, even after one with the same material.
        if (pass.batches.empty() || pass.batches.back().image != image || pass.batches.back().material != material ||
            pass.batches.back().blend != blend || material != 0) {
            render::UiBatch b;
            b.image = image;
            b.material = material;
            b.blend = blend;
            b.first_index = static_cast<std::uint32_t>(pass.indices.size());
            pass.batches.push_back(b);
        }
        const auto base = static_cast<std::uint32_t>(pass.vertices.size());
        const glm::vec4 col{c.r, c.g, c.b, c.a};
        pass.vertices.resize(base + 4);
        // Taken after the resize, which may move the vertices; the same holds for the indices
        // below.
        render::UiVertex* v = &pass.vertices[base];
        v[0] = {r.min, uv0, col};
        v[1] = {{r.max.x, r.min.y}, {uv1.x, uv0.y}, col};
        v[2] = {r.max, uv1, col};
        v[3] = {{r.min.x, r.max.y}, {uv0.x, uv1.y}, col};
        const std::size_t at = pass.indices.size();
        pass.indices.resize(at + 6);
        std::uint32_t* ix = &pass.indices[at];
        // Two triangles, 0-1-2 and 0-2-3, over corners that run from the top left by way of the
        // top right.
        ix[0] = base, ix[1] = base + 1, ix[2] = base + 2, ix[3] = base, ix[4] = base + 2, ix[5] = base + 3;
        pass.batches.back().index_count += 6;
    }
};

// A point 5 with scale 2 and translation 10 lands at 20.
Rect to_target(const ComputedNode& n, Rect r) {
    return {n.translation + n.scale * r.min, n.translation + n.scale * r.max};
}

}  // namespace

std::vector<render::UiPass> build_ui_passes(const World& world) {
    std::vector<PassBuilder> passes;
    const UiStack* stack = world.try_resource<UiStack>();
    if (!stack) return {};
    const auto* images = world.try_resource<Assets<Image>>();
    // The reference holds until another pass is added, so it is fetched once per node and not kept
    // beyond that.
    auto builder = [&](const ComputedNode& n) -> PassBuilder& {
        // Nodes with the same camera but another scale factor need their own pass, since `sf` is
        // fixed for a builder. Passes come out in the order in which their first node is drawn.
        for (auto& p : passes)
            if (p.pass.camera == n.camera && p.sf == n.scale_factor) return p;
        passes.emplace_back();
        // Most nodes draw a background and a border: room for that many quads up front.
        passes.back().pass.vertices.reserve(stack->nodes.size() * 4 * 5);
        passes.back().pass.indices.reserve(stack->nodes.size() * 6 * 5);
        passes.back().pass.camera = n.camera;
        passes.back().sf = n.scale_factor;
        return passes.back();
    };
    // The stores are looked up once; each node then costs a few probes of them.
    const auto* computed = world.try_storage<ComputedNode>();
    const auto* shadows = world.try_storage<BoxShadow>();
    const auto* backgrounds = world.try_storage<BackgroundColor>();
    const auto* borders = world.try_storage<BorderColor>();
    const auto* image_nodes = world.try_storage<ImageNode>();
    const auto* texts = world.try_storage<text::TextQuads>();
    const auto* materials = world.try_storage<MaterialNode>();
    // A component type without a store counts as absent on every node.
    auto find = [](const auto* store, Entity e) { return store ? store->get(e) : nullptr; };
    if (!computed) return {};
    for (Entity e : stack->nodes) {
        const ComputedNode* n = computed->get(e);
        if (!n || !n->visible) continue;
        PassBuilder& pb = builder(*n);
        const Rect box = n->rect();
        const glm::vec2 zero{0.0f}, one{1.0f};
        // The shadow is the box itself moved by the offset, drawn first so that the rest covers
        // it.
        if (const BoxShadow* s = find(shadows, e))
            pb.quad(to_target(*n, {box.min + s->offset, box.max + s->offset}), zero, one, s->color, n->clip, 0, 0,
                    UiBlend::Alpha);
        if (const BackgroundColor* b = find(backgrounds, e))
            pb.quad(to_target(*n, box), zero, one, b->color, n->clip, 0, 0, UiBlend::Alpha);
        if (const BorderColor* bc = find(borders, e)) {
            const glm::vec4 w = n->border;  // left, right, top, bottom
            // Left and right run the full height, and top and bottom fit between them, so that
            // corners are not blended twice with a translucent colour. In a box 100 wide with
            // sides of 2 and 3, the top strip runs from 2 to 97.
            const Rect edges[4] = {
                {box.min, {box.min.x + w.x, box.max.y}},
                {{box.max.x - w.y, box.min.y}, box.max},
                {{box.min.x + w.x, box.min.y}, {box.max.x - w.y, box.min.y + w.z}},
                {{box.min.x + w.x, box.max.y - w.w}, {box.max.x - w.y, box.max.y}},
            };
            for (const Rect& r : edges) pb.quad(to_target(*n, r), zero, one, bc->color, n->clip, 0, 0, UiBlend::Alpha);
        }
        // In these vectors x and z are left and top, y and w are right and bottom.
        const glm::vec2 content_min = box.min + glm::vec2{n->border.x + n->padding.x, n->border.z + n->padding.z};
        const glm::vec2 content_max = box.max - glm::vec2{n->border.y + n->padding.y, n->border.w + n->padding.w};
        if (const ImageNode* img = find(image_nodes, e); img && img->image) {
            const Image* image = images ? images->get(img->image) : nullptr;
            if (image) {
                const glm::vec2 size{static_cast<float>(image->width), static_cast<float>(image->height)};
                Rect src = img->rect.value_or(Rect{zero, size});
                // Source pixels become fractions of the image: 32..64 of 128 is 0.25..0.5.
                glm::vec2 uv0 = src.min / size, uv1 = src.max / size;
                // Swapping the ends mirrors the picture while the quad stays in place.
                if (img->flip_x) std::swap(uv0.x, uv1.x);
                if (img->flip_y) std::swap(uv0.y, uv1.y);
                pb.quad(to_target(*n, {content_min, content_max}), uv0, uv1, img->color, n->clip, img->image.id(), 0,
                        UiBlend::Alpha);
            }
        }
        // Backgrounds go before the glyphs so that the text lies on top of them.
        if (const auto* t = find(texts, e)) {
            for (const auto& bg : t->backgrounds)
                if (bg.span < t->styles.size() && t->styles[bg.span].background)
                    pb.quad(to_target(*n, {content_min + bg.min, content_min + bg.max}), zero, one,
                            *t->styles[bg.span].background, n->clip, 0, 0, UiBlend::Alpha);
            for (const auto& g : t->glyphs) {
                // The pen snaps to a physical pixel, so that bitmaps land on whole pixels.
                const glm::vec2 pen = n->translation + n->scale * (content_min + g.pen);
                // The pen is rounded before the glyph's own offset is added: 10.3 at factor 1.5 is
                // 15.45, which becomes 15.
                const glm::vec2 at = glm::round(pen * pb.sf) + glm::vec2(g.offset) * n->scale;
                const Rect r{at, at + glm::vec2(g.size) * n->scale};
                const LinearRgba& c = g.span < t->styles.size() ? t->styles[g.span].color : LinearRgba::white();
                pb.quad(r, g.uv_min, g.uv_max, c, n->clip, g.page, 0, UiBlend::Alpha, true);
            }
        }
        // Drawn last, so a material covers the node's own image and text, but not its children,
        // which come later in the stack.
        if (const MaterialNode* m = find(materials, e); m && m->material) {
            const auto* mats = world.try_resource<Assets<UiMaterial>>();
            const UiMaterial* mat = mats ? mats->get(m->material) : nullptr;
            if (mat)
                pb.quad(to_target(*n, box), zero, one, LinearRgba::white(), n->clip, mat->texture ? mat->texture.id() : 0,
                        m->material.id(), mat->blend);
        }
    }
    std::vector<render::UiPass> out;
    for (auto& p : passes) out.push_back(std::move(p.pass));
    return out;
}

}  // namespace engine::ui
