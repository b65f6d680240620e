#pragma once
// The user interface as a tree of entities. An entity with `Node` is a box; its `ChildOf` parent
// (when that is a node too) contains it, and nodes without a node parent are roots, laid out
// against their target: the camera of `UiTargetCamera`, else the `DefaultUiCamera` camera, else
// the window. Sizes are in logical pixels of the target.
//
// Layout follows CSS in the subset below; `ComputedNode` holds the result. What is drawn in a box
// comes from `BackgroundColor`, `BorderColor`, `BoxShadow`, `ImageNode`, text (engine/text) and
// `MaterialNode`; `ZIndex`/`GlobalZIndex` order the drawing; `Visibility` hides (keeping the space)
// and `Display::None` removes from layout.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

#include "engine/assets/assets.hpp"
#include "engine/ecs/entity.hpp"
#include "engine/render/color.hpp"
#include "engine/render/image.hpp"

namespace engine::ui {

// A length: automatic, logical pixels, or a percentage of the reference CSS gives it.
struct Val {
    enum class Kind : std::uint8_t { Auto, Px, Percent };
    Kind kind = Kind::Auto;
    float value = 0.0f;

    static constexpr Val automatic() { return {}; }
    static constexpr Val px(float v) { return {Kind::Px, v}; }
    static constexpr Val percent(float v) { return {Kind::Percent, v}; }
    constexpr bool is_auto() const { return kind == Kind::Auto; }
    friend bool operator==(const Val&, const Val&) = default;
};
constexpr Val px(float v) { return Val::px(v); }
constexpr Val percent(float v) { return Val::percent(v); }

struct UiRect {
    Val left = px(0), right = px(0), top = px(0), bottom = px(0);

    static constexpr UiRect all(Val v) { return {v, v, v, v}; }
    static constexpr UiRect axes(Val horizontal, Val vertical) { return {horizontal, horizontal, vertical, vertical}; }
    friend bool operator==(const UiRect&, const UiRect&) = default;
};

enum class Display : std::uint8_t { Flex, Grid, None };
enum class PositionType : std::uint8_t { Relative, Absolute };
enum class FlexDirection : std::uint8_t { Row, Column };
enum class JustifyContent : std::uint8_t { Start, Center, End };
enum class AlignItems : std::uint8_t { Start, Center, End, Stretch };
enum class OverflowAxis : std::uint8_t { Visible, Clip };

struct Overflow {
    OverflowAxis x = OverflowAxis::Visible;
    OverflowAxis y = OverflowAxis::Visible;
    static constexpr Overflow clip() { return {OverflowAxis::Clip, OverflowAxis::Clip}; }
    friend bool operator==(const Overflow&, const Overflow&) = default;
};

// A grid column: as wide as its content, a fixed width, or a share of what is left (minimum 0).
struct GridTrack {
    enum class Kind : std::uint8_t { Auto, Px, Fr };
    Kind kind = Kind::Auto;
    float value = 0.0f;
    static constexpr GridTrack automatic() { return {}; }
    static constexpr GridTrack px(float v) { return {Kind::Px, v}; }
    static constexpr GridTrack fr(float v) { return {Kind::Fr, v}; }
    friend bool operator==(const GridTrack&, const GridTrack&) = default;
};

struct Node {
    Display display = Display::Flex;
    PositionType position_type = PositionType::Relative;
    // Insets: for absolute boxes against the parent's padding box (or the target for roots); for
    // relative ones a shift from where the flow put them.
    Val left, right, top, bottom;
    Val width, height;
    Val min_width, min_height, max_width, max_height;
    UiRect margin, padding, border;
    FlexDirection flex_direction = FlexDirection::Row;
    JustifyContent justify_content = JustifyContent::Start;
    AlignItems align_items = AlignItems::Stretch;
    float flex_grow = 0.0f;
    float flex_shrink = 1.0f;
    Val flex_basis;
    Val row_gap = px(0), column_gap = px(0);
    // Grid containers: the columns (none: one automatic column); rows are automatic.
    std::vector<GridTrack> grid_template_columns;
    // Grid items: the item takes a row of its own across every column.
    bool grid_span_all_columns = false;
    Overflow overflow;

    friend bool operator==(const Node&, const Node&) = default;
};

// Scroll offset of a clipping node's content, clamped by layout to what the content allows.
struct ScrollPosition {
    glm::vec2 offset{0.0f};
    friend bool operator==(const ScrollPosition&, const ScrollPosition&) = default;
};

// Order among siblings (higher above); ties keep child order.
struct ZIndex {
    std::int32_t value = 0;
};
// Lifts the node and its subtree out of its parent's order into the order of roots.
struct GlobalZIndex {
    std::int32_t value = 0;
};

// Moves the node's drawing and picking (and its subtree's), never its layout: a translation in
// pixels or percent of the node's own size, then a scale about the node's centre.
struct UiTransform {
    Val translate_x = px(0), translate_y = px(0);
    glm::vec2 scale{1.0f};
};

// Draws the root's tree into this camera's target.
struct UiTargetCamera {
    Entity camera;
};

struct BackgroundColor {
    LinearRgba color{0.0f, 0.0f, 0.0f, 0.0f};
};
// One colour for the four border edges.
struct BorderColor {
    LinearRgba color{0.0f, 0.0f, 0.0f, 0.0f};
};
// A copy of the border box offset by `offset` logical pixels, drawn below the node.
struct BoxShadow {
    LinearRgba color{0.0f, 0.0f, 0.0f, 1.0f};
    glm::vec2 offset{0.0f};
};

// An image in the node's content box. `rect` is the source rectangle in pixels (none: the whole
// image); `color` multiplies it, unclamped. A node without a size takes the rectangle's size.
struct Rect {
    glm::vec2 min{0.0f}, max{0.0f};
    glm::vec2 size() const { return max - min; }
    bool contains(glm::vec2 p) const { return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y; }
    friend bool operator==(const Rect&, const Rect&) = default;
};
struct ImageNode {
    Handle<Image> image;
    LinearRgba color = LinearRgba::white();
    std::optional<Rect> rect;
    bool flip_x = false, flip_y = false;
};

// The intrinsic size of a leaf's content (text, images). `width`: the width the content must fit
// when it is known; `available`: the room it may take otherwise (infinity for its widest form, 0
// for its narrowest). Gives the content box size.
class Measure {
public:
    virtual ~Measure() = default;
    virtual glm::vec2 measure(std::optional<float> width, float available) const = 0;
};
struct ContentSize {
    std::shared_ptr<const Measure> measure;
};

// Layout's result. Positions are of the border box in logical pixels of the target with the scroll
// offsets of the ancestors applied, edges rounded to physical pixels.
struct ComputedNode {
    glm::vec2 position{0.0f};
    glm::vec2 size{0.0f};
    // The extent of the children from the padding box's corner, with the end padding: what a
    // scrolling node can show.
    glm::vec2 content_size{0.0f};
    glm::vec4 border{0.0f};   // left, right, top, bottom
    glm::vec4 padding{0.0f};  // left, right, top, bottom
    float scale_factor = 1.0f;
    // Place in the drawing order, 0 at the bottom.
    std::uint32_t stack_index = 0;
    // Layout space to target space: p' = translation + scale * p (the UI transforms of the node and
    // its ancestors).
    glm::vec2 translation{0.0f};
    glm::vec2 scale{1.0f};
    // In target space: the intersection of the ancestors' clips, none when nothing clips.
    std::optional<Rect> clip;
    // Shown: displayed, and not hidden by `Visibility` here or above.
    bool visible = true;
    // The camera whose pass draws it; null for the window pass of its own.
    Entity camera;

    Rect rect() const { return {position, position + size}; }
    // The border box in target space.
    Rect screen_rect() const { return {translation + scale * position, translation + scale * (position + size)}; }
    friend bool operator==(const ComputedNode&, const ComputedNode&) = default;
};

// Resource: every displayed node from the bottom to the top of the drawing order.
struct UiStack {
    std::vector<Entity> nodes;
};

}  // namespace engine::ui
