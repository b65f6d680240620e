#pragma once
// Layout of the node tree (see node.hpp for the model).
//
// The subset of CSS laid out here: display flex | grid | none; border-box sizes (width and height
// include padding and border); px and % lengths (% of the containing block's content box, or its
// padding box for absolute boxes; margins and padding take % of its width); negative margins and
// insets; single-line flex with grow, shrink, basis, gaps, justify and align, and the automatic
// minimum size of flex items (their narrowest content unless they clip); grid columns auto | px |
// minmax(0, fr) with automatic rows and gaps, items placed row by row, an item spanning all
// columns starting a row of its own; absolute boxes against the parent's padding box; roots sized
// like fit-content against their target. Clipping per axis, scrolling, UI transforms and the
// drawing order are worked out in the same pass.
#include "engine/app/app.hpp"
#include "engine/ecs/world.hpp"
#include "engine/render/camera.hpp"

namespace engine::ui {

// PostUpdate sets: Prepare (content sizes of text and images, before layout) then Layout.
struct UiSystems {
    static inline const SystemSet Prepare{"engine::ui::prepare"};
    static inline const SystemSet Layout{"engine::ui::layout"};
};

// The target a root lays out against, for roots that name no camera and when no UI camera exists.
// Found from the cameras and the window; exposed for tests and tools.
struct UiTarget {
    Entity camera;  // null: the window pass
    TargetInfo info;
};

// Lays out every node and writes `ComputedNode` (only where it differs) and `UiStack`. Does
// nothing when no node, hierarchy, content size, scroll, order, transform or target changed since
// `since` (0: always lays out). Returns whether it laid out.
bool layout_ui(World& world, std::uint64_t since = 0);

// Gives image nodes without a size of their own the size of their source rectangle (Prepare).
void measure_images(World& world);

// The system form of layout_ui, comparing with its previous run.
void layout_system(World& world, Ctx& ctx);

// Adds layout to PostUpdate (after transform propagation) and the sets it runs in.
class UiPlugin : public Plugin {
public:
    void build(App& app) override;
};

}  // namespace engine::ui
