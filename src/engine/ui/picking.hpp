#pragma once
// Pointer picking of UI nodes. Nodes opt in with `Pickable`. In PreUpdate, for the mouse and every
// touch finger, the topmost pickable node under the pointer (by the drawing order, inside its clips
// and as its UI transforms move it) is the pointer's target, and these events go to it:
//   Over / Out   the target changed
//   Move         the pointer moved over the target
//   Press        a button went down (a finger touched)
//   Release      a button went up (a finger lifted)
//   Click        a release over the node the press went to
// Each event is a `PointerEvent` message and a call of the target's `OnPointer`. Events do not
// bubble to parents. Only nodes drawn into the window are picked.
#include <cstdint>
#include <functional>

#include <glm/vec2.hpp>

#include "engine/app/app.hpp"
#include "engine/ecs/world.hpp"
#include "engine/input/messages.hpp"

namespace engine::ui {

struct Pickable {};

struct PointerId {
    enum class Kind : std::uint8_t { Mouse, Touch };
    Kind kind = Kind::Mouse;
    std::uint64_t finger = 0;
    friend bool operator==(const PointerId&, const PointerId&) = default;
};

struct PointerEvent {
    enum class Kind : std::uint8_t { Over, Out, Press, Release, Click, Move };
    Entity target;
    Kind kind = Kind::Move;
    PointerId pointer;
    input::MouseButton button = input::MouseButton::Left;  // touches press Left
    glm::vec2 position{0.0f};  // logical pixels of the window
    // Where on the node: -0.5 at its left/top edge, 0.5 at its right/bottom edge.
    glm::vec2 hit{0.0f};
};

// Called for every event whose target is this node.
struct OnPointer {
    std::function<void(World&, const PointerEvent&)> fn;
};

// The topmost pickable node under a point (logical pixels of the window); null when none.
Entity pick(const World& world, glm::vec2 point);

// The PreUpdate pass (callable directly in tests).
void pick_pointers(World& world);

class PickingPlugin : public Plugin {
public:
    void build(App& app) override;
};

}  // namespace engine::ui
