/*
 * Draws the racers' names over their karts in a lobby race, and a label while the view is on
 * another slot. show_names does it all in one pass: it clears everything when there is no race,
 * spawns a hidden tag for each slot that lacks one, updates the label, then projects each kart's
 * position through the chase camera to place and scale its tag. A tag is a root node with one
 * green text and eight black copies around it. Those children are filled in only while the tag is
 * visible.
 */
#include "client/hud/names.hpp"

#include <fmt/format.h>

#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/common/figures.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/pose.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/layout.hpp"
#include "engine/window/window.hpp"

namespace client::names {

namespace {

using engine::ui::px;

constexpr float TAG_SIZE = 16.0f;
constexpr float LABEL_SIZE = 20.0f;
// Above the race's white flash (-2), below every HUD text.
constexpr std::int32_t NAMES_Z = -1;

// Makes text with exactly one span, the one that set_text later rewrites.
engine::text::Text text_of(const std::string& s, float size, engine::LinearRgba colour) {
    engine::text::TextStyle style;
    style.size = size;
    style.color = colour;
    engine::text::Text t{{{s, style}}};
    t.linebreak = engine::text::LineBreak::None;
    return t;
}

// Replaces only the words of the first span, so the size and colour given by text_of survive. An
// empty text first gets a span with default style.
void set_text(engine::text::Text& t, const std::string& s) {
    if (!t.spans.empty() && t.spans[0].text == s) return;
    if (t.spans.empty()) t.spans.emplace_back();
    t.spans[0].text = s;
}

}  // namespace

void show_names(engine::Ctx& ctx) {
    const lobby::LobbyRace* r = hud::current_race(ctx);
    auto& cmd = ctx.commands();
    if (r == nullptr) {
        // Tags and label go with their descendants, or the text children would be left behind.
        for (auto [e] : ctx.query<engine::Entity, engine::With<OverheadName>>()) cmd.despawn_with_descendants(e);
        for (auto [e] : ctx.query<engine::Entity, engine::With<WatchingLabel>>()) cmd.despawn_with_descendants(e);
        return;
    }
    const std::size_t n = hud::slot_count(*r);
    // Marks the slots that already have a tag, so each slot gets one only once. Tags at or beyond
    // n are kept and hidden further down.
    std::vector<bool> tagged(n, false);
    for (auto [tag] : ctx.query<const OverheadName>())
        if (tag.slot < n) tagged[tag.slot] = true;
    const engine::LinearRgba green = hud::srgb(0.45f, 1.0f, 0.35f);
    for (std::size_t s = 0; s < n; ++s) {
        if (tagged[s]) continue;
        engine::ui::Node root = hud::absolute(px(0), px(0));
        // The side padding moves the green text 9 pixels in. The outline copies are absolute and
        // skip the padding, so they start at left 9 themselves to line up with it.
        root.padding = {px(9), px(9), px(0), px(0)};
        // Under the HUD's roots (z 0): a name floating over the finish toasts or the time block
        // must not cover what the player reads there.
        const engine::Entity e = cmd.spawn(OverheadName{s}, root, engine::ui::UiTransform{engine::ui::percent(-50), engine::ui::percent(-100)},
                                           engine::ui::GlobalZIndex{NAMES_Z}, engine::Visibility::Hidden);
        for (const auto& d : OUTLINE_DIRECTIONS)
            cmd.spawn(engine::ChildOf{e}, NameOutline{d}, hud::absolute(px(9), px(0)), text_of("", TAG_SIZE, engine::LinearRgba::black()));
        cmd.spawn(engine::ChildOf{e}, NameText{}, engine::ui::Node{}, text_of("", TAG_SIZE, green));
    }
    // While the player's own slot is viewed the label is emptied rather than despawned, so the
    // entity can be reused.
    const std::string label = r->view_slot == r->own_slot
                                  ? std::string()
                                  : fmt::format("{}\nR1 / L1: change the camera", hud::slot_name(*r, r->view_slot));
    auto labels = ctx.query<engine::Entity, engine::Opt<const engine::Children>, engine::With<WatchingLabel>>();
    if (labels.count() == 0) {
        engine::ui::Node node = hud::absolute(px(0), {}, {}, px(60));
        // A box of full width with centred content keeps the label in the middle whatever the
        // length of the name.
        node.width = engine::ui::percent(100);
        node.justify_content = engine::ui::JustifyContent::Center;
        const engine::Entity l = cmd.spawn(WatchingLabel{}, node, engine::Visibility::Inherited);
        cmd.spawn(engine::ChildOf{l}, engine::ui::Node{}, text_of(label, LABEL_SIZE, engine::LinearRgba::white()));
    } else {
        auto texts = ctx.query<engine::Mut<engine::text::Text>>();
        for (auto [l, children] : labels)
            if (children != nullptr)
                for (engine::Entity c : children->entities)
                    if (auto t = texts.get(c)) {
                        auto& [text] = *t;
                        // Compared through read() first, because taking write() for the same words
                        // would mark the text as changed on every frame.
                        if (text.read().spans.empty() || text.read().spans[0].text != label) set_text(text.write(), label);
                    }
    }

    // Where each slot's kart stands.
    std::vector<std::optional<glm::vec3>> karts(n);
    for (auto [slot, at] : ctx.query<const kart::KartSlot, const engine::GlobalTransform, engine::Without<drive::follow::ChaseCamera>>())
        if (slot.value < n) karts[slot.value] = at.translation();
    const auto* target = ctx.try_res<pixel::TargetSize>();
    auto cams = ctx.query<const engine::Camera, const engine::Transform, engine::With<drive::follow::ChaseCamera>>();
    std::optional<std::pair<engine::Camera, engine::Transform>> camera;
    // With no chase camera, or more than one, camera stays empty and all tags are hidden below.
    if (cams.count() == 1) {
        auto [c, t] = cams.single();
        camera = std::pair{c, t};
    }
    auto children_of = ctx.query<const engine::Children>();
    auto texts = ctx.query<engine::Mut<engine::text::Text>, engine::Mut<engine::ui::Node>, engine::Opt<const NameOutline>>();
    for (auto [e, tag, node, transform, vis] :
         ctx.query<engine::Entity, const OverheadName, engine::ui::Node, engine::ui::UiTransform, engine::Mut<engine::Visibility>>()) {
        const std::size_t s = tag.slot;
        // The gone list may be shorter than the slot count; a slot past its end counts as still
        // racing.
        const bool gone = s < r->gone.size() && r->gone[s];
        // The test of s against n has to stand before karts[s], which holds only n entries. The
        // viewed racer gets no tag.
        if (s == r->view_slot || s >= n || !karts[s] || gone || !camera || target == nullptr) {
            vis.set_if_neq(engine::Visibility::Hidden);
            continue;
        }
        const engine::Transform& cam = camera->second;
        // The anchor lies 0.6 world units above the kart's origin.
        const glm::vec3 point = *karts[s] + glm::vec3(0.0f, 0.6f, 0.0f);
        const glm::vec3 forward = cam.rotation * glm::vec3(0.0f, 0.0f, -1.0f);
        const glm::vec3 up = cam.rotation * glm::vec3(0.0f, 1.0f, 0.0f);
        // Distance along the view direction, not straight to the kart, divided by 0.01: a point 5
        // units ahead gives 500, and one behind the camera gives a negative number.
        const float d = glm::dot(point - cam.translation, forward) / 0.01f;
        // Target size in logical pixels: 1920 at a scale factor of 2 gives 960.
        const glm::vec2 size = glm::vec2(static_cast<float>(target->width), static_cast<float>(target->height)) / target->scale_factor;
        const engine::GlobalTransform at{cam.matrix()};
        const auto a = hud::project(camera->first, at, size, target->scale_factor, point);
        // A second point, 0.13 units further along the camera's own up, measures how large things
        // look at that depth. Using the camera's up keeps the length from shrinking when the
        // camera tilts or rolls.
        const auto b = hud::project(camera->first, at, size, target->scale_factor, point + up * 0.13f);
        if (!depth_shown(d) || !a || !b) {
            vis.set_if_neq(engine::Visibility::Hidden);
            continue;
        }
        const glm::vec2 wa = hud::target_to_window(*a, *target), wb = hud::target_to_window(*b, *target);
        // The on-screen length of that 0.13 unit step sets the tag's scale, so a distant kart gets
        // a smaller name.
        const float scale = tag_scale(glm::distance(wa, wb));
        node.left = px(wa.x);
        node.top = px(wa.y - 4.0f);
        transform.scale = glm::vec2(scale);
        // Scaling about the centre lifts the lower edge, and this shift brings it back. At scale
        // 0.5 the translation is -75%: the full box would reach 25% below the anchor, and halving
        // it pulls its lower edge up by just that much.
        transform.translate_y = engine::ui::percent(-100.0f + 50.0f * (1.0f - scale));
        vis.set_if_neq(engine::Visibility::Inherited);
        const std::string name = hud::slot_name(*r, s);
        if (auto c = children_of.get(e))
            for (engine::Entity child : std::get<0>(*c).entities)
                if (auto t = texts.get(child)) {
                    auto& [text, child_node, outline] = *t;
                    if (text.read().spans.empty() || text.read().spans[0].text != name) set_text(text.write(), name);
                    if (outline != nullptr) {
                        // Dividing by the scale cancels the shrinking, so the outline stays 2
                        // pixels wide on screen: at scale 0.5 the offset is 4 before the tag is
                        // scaled. The 9 is the root's side padding.
                        const engine::ui::Val left = px(9.0f + 2.0f * outline->offset[0] / scale);
                        const engine::ui::Val top = px(2.0f * outline->offset[1] / scale);
                        if (child_node.read().left != left || child_node.read().top != top) {
                            child_node.write().left = left;
                            child_node.write().top = top;
                        }
                    }
                }
    }
}

void NamesPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::PostUpdate,
                    engine::system(show_names)
                        .after(engine::transform_propagate)
                        .before(engine::ui::UiSystems::Prepare)
                        .run_if([](engine::World& w) { return drive::drive_exists(w); }));
}

}  // namespace client::names
