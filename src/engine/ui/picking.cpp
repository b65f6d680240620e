/*
 * Turns mouse and touch input into pointer events on UI nodes, using the boxes and drawing order
 * that layout stored. The pass snapshots the frame's pointers, compares each with the hover and
 * press state kept in a world resource, and queues the events that follow from the difference.
 * Delivery comes last because callbacks receive the mutable World and could otherwise change nodes
 * in the middle of hit testing. The pass runs in PreUpdate and layout in PostUpdate, so hits are
 * tested against the last finished layout.
 */
#include "engine/ui/picking.hpp"

#include <vector>

#include "engine/ecs/system.hpp"
#include "engine/render/camera.hpp"
#include "engine/ui/node.hpp"

namespace engine::ui {

namespace {

// A camera entity that no longer has a Camera counts as not drawn to the window, so its nodes
// can't be hit.
bool drawn_to_window(const World& w, const ComputedNode& n) {
    if (n.camera.is_null()) return true;
    const Camera* cam = w.get<Camera>(n.camera);
    return cam && std::holds_alternative<WindowTarget>(cam->target);
}

// With a box 200 wide starting at x = 100, p.x = 150 gives 50 / 200 - 0.5 = -0.25. An axis of zero
// size gives 0 instead of a division by zero. The result isn't clamped: an Out event can lie
// beyond -0.5..0.5.
glm::vec2 hit_of(const World& w, Entity e, glm::vec2 p) {
    const ComputedNode* n = w.get<ComputedNode>(e);
    if (!n) return {};
    const Rect r = n->screen_rect();
    const glm::vec2 size = r.size();
    return {size.x > 0 ? (p.x - r.min.x) / size.x - 0.5f : 0.0f, size.y > 0 ? (p.y - r.min.y) / size.y - 0.5f : 0.0f};
}

// What the picking pass remembers between frames.
struct PickingState {
    struct Pointer {
        PointerId id;
        Entity hovered;
        glm::vec2 position{0.0f};
        // Per button, the node that was under the pointer at the press; null when there was none
        // or after the release.
        std::array<Entity, input::MOUSE_BUTTON_COUNT> pressed{};
        bool seen = false;
    };
    std::vector<Pointer> pointers;
};

void send(World& world, PointerEvent ev) {
    world.write(ev);
    if (const OnPointer* cb = std::as_const(world).get<OnPointer>(ev.target)) {
        auto fn = cb->fn;  // the callback may change the node
        if (fn) fn(world, ev);
    }
}

}  // namespace

Entity pick(const World& world, glm::vec2 point) {
    const UiStack* stack = world.try_resource<UiStack>();
    if (!stack) return {};
    // Walking from the top makes the first match the answer. Nodes without Pickable are passed
    // over, so a plain label doesn't block the button beneath it.
    for (auto it = stack->nodes.rbegin(); it != stack->nodes.rend(); ++it) {
        if (!world.has<Pickable>(*it)) continue;
        const ComputedNode* n = world.get<ComputedNode>(*it);
        if (!n || !n->visible || !drawn_to_window(world, *n)) continue;
        // Box, clip and point are all in target space. The right and bottom edges are excluded, so
        // boxes meeting at x = 100 don't both contain that point.
        if (!n->screen_rect().contains(point)) continue;
        if (n->clip && !n->clip->contains(point)) continue;
        return *it;
    }
    return {};
}

void pick_pointers(World& world) {
    const World& w = world;
    auto& state = world.init_resource<PickingState>();
    for (auto& p : state.pointers) p.seen = false;

    struct Now {
        PointerId id;
        std::optional<glm::vec2> position;
        std::vector<std::pair<input::MouseButton, bool>> changes;  // (button, pressed)
    };
    std::vector<Now> now;
    if (const input::Mouse* mouse = w.try_resource<input::Mouse>()) {
        Now m{{PointerId::Kind::Mouse, 0}, mouse->position, {}};
        for (std::size_t b = 0; b < input::MOUSE_BUTTON_COUNT; ++b) {
            const auto button = static_cast<input::MouseButton>(b);
            // The press is queued before the release, so a click that fits within one frame still
            // yields Press, Release and Click.
            if (mouse->buttons.just_pressed(button)) m.changes.emplace_back(button, true);
            if (mouse->buttons.just_released(button)) m.changes.emplace_back(button, false);
        }
        now.push_back(std::move(m));
    }
    if (const input::Touches* touches = w.try_resource<input::Touches>()) {
        for (const input::Touch& t : touches->fingers) {
            Now f{{PointerId::Kind::Touch, t.id}, t.position, {}};
            if (t.just_pressed) f.changes.emplace_back(input::MouseButton::Left, true);
            if (t.just_released) f.changes.emplace_back(input::MouseButton::Left, false);
            now.push_back(std::move(f));
        }
    }

    std::vector<PointerEvent> events;
    for (const Now& n : now) {
        PickingState::Pointer* p = nullptr;
        for (auto& q : state.pointers)
            if (q.id == n.id) p = &q;
        if (!p) {
            // The push may move the vector's storage, so p is taken afterwards and looked up anew
            // for each pointer. A null hovered node makes first contact an Over, not a Move.
            state.pointers.push_back({n.id, {}, n.position.value_or(glm::vec2{0.0f}), {}, false});
            p = &state.pointers.back();
        }
        p->seen = true;
        const bool lifted = n.id.kind == PointerId::Kind::Touch && !n.changes.empty() && !n.changes.back().second;
        // A pointer without a position has no target, which sends Out to the node it was over;
        // that event carries the last known position.
        const Entity target = n.position ? pick(w, *n.position) : Entity{};
        const glm::vec2 pos = n.position.value_or(p->position);
        auto event = [&](PointerEvent::Kind kind, Entity on, input::MouseButton button = input::MouseButton::Left) {
            events.push_back({on, kind, n.id, button, pos, hit_of(w, on, pos)});
        };
        // Out is queued before Over, and a despawned node gets no Out. A node sliding under a
        // resting pointer gets Over without Move.
        if (p->hovered != target) {
            if (!p->hovered.is_null() && w.alive(p->hovered)) event(PointerEvent::Kind::Out, p->hovered);
            if (!target.is_null()) event(PointerEvent::Kind::Over, target);
            p->hovered = target;
        } else if (!target.is_null() && n.position && *n.position != p->position) {
            event(PointerEvent::Kind::Move, target);
        }
        for (auto [button, down] : n.changes) {
            auto& pressed = p->pressed[static_cast<std::size_t>(button)];
            if (down) {
                pressed = target;
                if (!target.is_null()) event(PointerEvent::Kind::Press, target, button);
            } else {
                if (!target.is_null()) event(PointerEvent::Kind::Release, target, button);
                // Pressing on A and releasing on B sends Release to B and no Click.
                if (!target.is_null() && pressed == target) event(PointerEvent::Kind::Click, target, button);
                pressed = {};
            }
        }
        p->position = pos;
        // A lifted finger leaves whatever it was over.
        if (lifted && !p->hovered.is_null()) {
            event(PointerEvent::Kind::Out, p->hovered);
            p->hovered = {};
        }
    }
    // Dropping absent pointers keeps old finger ids from piling up. This is the last use of state
    // before callbacks can change the world.
    std::erase_if(state.pointers, [](const PickingState::Pointer& p) { return !p.seen; });
    // Liveness is checked per event because an earlier callback may have despawned a later target.
    for (const PointerEvent& ev : events)
        if (world.alive(ev.target)) send(world, ev);
}

void PickingPlugin::build(App& app) {
    app.add_message<PointerEvent>();
    app.add_systems(Schedule::PreUpdate, SystemConfigs(&pick_pointers));
}

}  // namespace engine::ui
