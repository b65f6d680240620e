/*
 * Computes the box of every UI node by the rules of CSS flexbox and grid, and writes
 * `ComputedNode` and `UiStack` for drawing. `layout_ui` returns early when nothing it reads has
 * changed. Otherwise it flattens the tree into `Layout`, places each root, walks the items parents
 * first for scrolling, transforms and clips, and derives the drawing order. In `Layout`, `size_of`
 * only asks for a size while `place` fixes one; both go through `compute`, which recurses through
 * `flex` or `grid`. `measure_images` has to run earlier, because leaf boxes are sized from
 * `ContentSize`.
 */
#include "engine/ui/layout.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include <glm/glm.hpp>

#include "engine/assets/assets.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/ecs/system.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"

namespace engine::ui {

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
using OptF = std::optional<float>;

struct Size {
    float w = 0.0f, h = 0.0f;
};
// An empty side means that the size is not known yet, which also makes percentages of it
// unresolvable.
struct OptSize {
    OptF w, h;
};
struct Edges {
    float l = 0.0f, r = 0.0f, t = 0.0f, b = 0.0f;
    float horizontal() const { return l + r; }
    float vertical() const { return t + b; }
};

// 25 percent of 200 is 50. A percentage without a basis gives no value, just like an automatic
// size, and the callers then fall back to content.
[[gnu::always_inline]] inline OptF resolve(Val v, OptF basis) {
    if (v.kind == Val::Kind::Px) return v.value;
    if (v.kind == Val::Kind::Percent && basis) return *basis * v.value / 100.0f;
    return std::nullopt;
}
[[gnu::always_inline]] inline float resolve_or_zero(Val v, OptF basis) { return resolve(v, basis).value_or(0.0f); }
// All four sides use the same basis. Callers pass the containing width, so vertical padding and
// margins in percent follow the width too, as in CSS.
[[gnu::always_inline]] inline Edges resolve_edges(const UiRect& r, OptF basis, bool non_negative) {
    Edges e{resolve_or_zero(r.left, basis), resolve_or_zero(r.right, basis), resolve_or_zero(r.top, basis),
            resolve_or_zero(r.bottom, basis)};
    if (non_negative) e = {std::max(e.l, 0.0f), std::max(e.r, 0.0f), std::max(e.t, 0.0f), std::max(e.b, 0.0f)};
    return e;
}
// CSS: the minimum wins over the maximum.
float clamp_size(float v, OptF lo, OptF hi) {
    // With a minimum of 50 and a maximum of 30 the result is 50, because the minimum is applied
    // last.
    if (hi) v = std::min(v, *hi);
    if (lo) v = std::max(v, *lo);
    return v;
}

enum class Axes : std::uint8_t { Both, OnlyWidth, OnlyHeight };

// One node of the flattened tree. The pointers borrow from the world's stores, so `Node` and
// `ContentSize` must not be changed while a layout is in progress.
struct Item {
    Entity entity;
    const Node* node = nullptr;
    const Measure* measure = nullptr;
    std::uint32_t first_child = 0;  // into Layout::kids_
    std::uint32_t child_count = 0;
    // Index into `items`, or -1 for a root.
    std::int32_t parent = -1;
    // Results of placing: border box relative to the parent's border box, and the size.
    glm::vec2 pos{0.0f};
    Size size;
    // Filled in by the placing pass alone; sizing passes work with their own local copies.
    Edges padding, border;
    // Also false when an ancestor is not displayed.
    bool displayed = true;
    // Sizing memo: the same question is asked several times while the parent flexes.
    struct Memo {
        OptSize known, parent;
        float avail = 0.0f;
        Size result;
        Axes own = Axes::Both;
        bool used = false;
    };
    // Four answers are kept and the oldest is overwritten first. A miss costs time but does not
    // change the result.
    std::array<Memo, 4> memo{};
    std::uint8_t memo_next = 0;
};

// Two missing values are equal; a missing one and a zero are not.
bool same(OptF a, OptF b) { return a.has_value() == b.has_value() && (!a || *a == *b); }

// Sizes and places a tree held in two flat arrays. Both must be complete, with `node` set on each
// item, before `place_root` is called, since the methods hold references into `items` across
// recursion. Sizes are border boxes and positions are relative to the parent's border box.
class Layout {
public:
    std::vector<Item> items;
    std::vector<std::uint32_t> kids;  // children indices, grouped per parent

    // Border-box size of item i. `known`: sizes the parent imposes; `parent`: the containing
    // block's content size for percentages; `avail`: room for content-based widths.
    // `own`: the box's own width/height/minimum/maximum on the axes it names hold; an axis left out
    // measures the content alone (a flex item's automatic minimum asks that way).
    Size size_of(std::uint32_t i, OptSize known, OptSize parent, float avail, Axes own = Axes::Both) {
        Item& it = items[i];
        // The room is ignored in the comparison when the width is known, because `compute` then
        // takes the room from that width. This lets repeated questions during flexing hit the
        // memo.
        for (auto& m : it.memo)
            if (m.used && m.own == own && same(m.known.w, known.w) && same(m.known.h, known.h) &&
                same(m.parent.w, parent.w) && same(m.parent.h, parent.h) && (m.avail == avail || (known.w && m.known.w)))
                return m.result;
        Size s = compute(i, known, parent, avail, false, own);
        auto& slot = it.memo[it.memo_next];
        it.memo_next = static_cast<std::uint8_t>((it.memo_next + 1) % it.memo.size());
        slot = {known, parent, avail, s, own, true};
        return s;
    }

    // Lays out the children of i inside its final border-box size.
    void place(std::uint32_t i, Size size, OptSize parent) {
        // The position is not set here: the caller writes it after this returns, once it knows
        // where the box goes.
        items[i].size = size;
        // Calls `compute` directly, because an answer from the memo would skip placing the
        // children. Both sides are given, so the box's own style does not replace them and the
        // returned size is not needed.
        compute(i, OptSize{size.w, size.h}, parent, size.w, true);
    }

    // A root against the target's logical size.
    void place_root(std::uint32_t i, Size target) {
        const Node& n = *items[i].node;
        OptSize parent{target.w, target.h};
        Edges m = resolve_edges(n.margin, target.w, false);
        if (n.position_type == PositionType::Absolute) {
            // An absolute root uses the whole target as its containing box.
            place_absolute(i, 0.0f, 0.0f, target.w, target.h);
            return;
        }
        OptSize known = style_size(n, parent);
        // Roots are not stretched: an automatic width takes what the content wants within the
        // target less the margins.
        Size s = fit_content(i, known, parent, target.w - m.horizontal());
        place(i, s, parent);
        items[i].pos = {m.l, m.t};
        shift_relative(i, parent);
    }

private:
    static OptSize style_size(const Node& n, OptSize parent) {
        return {resolve(n.width, parent.w), resolve(n.height, parent.h)};
    }

    // The width an automatic box takes when it is not stretched: its widest content, but not wider
    // than the room unless its narrowest content needs it.
    Size fit_content(std::uint32_t i, OptSize known, OptSize parent, float avail) {
        if (!known.w) {
            // Infinite room asks for the widest content and zero room for the narrowest. With room
            // 200, content of 150 gives 150, and content of 120 to 300 gives 200. If the narrowest
            // is 250, the box is 250 and overflows.
            float widest = size_of(i, known, parent, inf).w;
            float w = widest;
            if (widest > avail) w = std::max(size_of(i, known, parent, 0.0f).w, avail);
            known.w = w;
        }
        // The height is asked for after the width is settled, since wrapped content gets taller as
        // it gets narrower.
        Size s = size_of(i, known, parent, *known.w);
        return {*known.w, known.h ? *known.h : s.h};
    }

    void shift_relative(std::uint32_t i, OptSize parent) {
        const Node& n = *items[i].node;
        if (n.position_type != PositionType::Relative) return;
        // Left wins over right, and top over bottom below. The shift is added after the box has
        // been placed, so its siblings do not move.
        if (OptF l = resolve(n.left, parent.w)) items[i].pos.x += *l;
        else if (OptF r = resolve(n.right, parent.w)) items[i].pos.x -= *r;
        if (OptF t = resolve(n.top, parent.h)) items[i].pos.y += *t;
        else if (OptF b = resolve(n.bottom, parent.h)) items[i].pos.y -= *b;
    }

    // An absolute box inside the padding box (x, y, w, h) of its parent, positions relative to the
    // parent's border box.
    void place_absolute(std::uint32_t i, float x, float y, float w, float h) {
        const Node& n = *items[i].node;
        OptSize cb{w, h};
        Edges m = resolve_edges(n.margin, w, false);
        OptF l = resolve(n.left, w), r = resolve(n.right, w), t = resolve(n.top, h), b = resolve(n.bottom, h);
        OptSize known = style_size(n, cb);
        // Opposite insets stretch an automatic side: with a width of 200, left 10 and right 20,
        // and no margins, the box is 170 wide.
        if (!known.w && l && r) known.w = std::max(0.0f, w - *l - *r - m.horizontal());
        if (!known.h && t && b) known.h = std::max(0.0f, h - *t - *b - m.vertical());
        // Clamped before measuring, so that the content is laid out at the width the box will
        // have. The second clamp below is for sizes that came from the content.
        if (known.w) known.w = clamp_size(*known.w, resolve(n.min_width, w), resolve(n.max_width, w));
        if (known.h) known.h = clamp_size(*known.h, resolve(n.min_height, h), resolve(n.max_height, h));
        Size s = fit_content(i, known, cb, std::max(0.0f, w - l.value_or(0.0f) - r.value_or(0.0f) - m.horizontal()));
        s.w = clamp_size(s.w, resolve(n.min_width, w), resolve(n.max_width, w));
        s.h = clamp_size(s.h, resolve(n.min_height, h), resolve(n.max_height, h));
        place(i, s, cb);
        // Left wins, then right, and with neither the box starts at the corner of the padding box.
        // In a width of 200, right 10 and a box of 50 put it at 140. The vertical line works the
        // same way.
        float px = l ? x + *l + m.l : r ? x + w - *r - m.r - s.w : x + m.l;
        float py = t ? y + *t + m.t : b ? y + h - *b - m.b - s.h : y + m.t;
        items[i].pos = {px, py};
    }

    // Sizing (perform = false) or sizing and placing the children (perform = true, known complete).
    Size compute(std::uint32_t i, OptSize known, OptSize parent, float avail, bool perform, Axes own = Axes::Both) {
        // `items` does not grow during layout, so this reference stays valid through the recursion
        // below.
        Item& it = items[i];
        const Node& n = *it.node;
        Edges pad = resolve_edges(n.padding, parent.w, true);
        Edges bor = resolve_edges(n.border, parent.w, true);
        // Must happen before `flex` and `grid` run, as they read the border back to place absolute
        // children.
        if (perform) {
            it.padding = pad;
            it.border = bor;
        }
        Edges pb{pad.l + bor.l, pad.r + bor.r, pad.t + bor.t, pad.b + bor.b};
        OptSize style = style_size(n, parent);
        const bool own_w = own != Axes::OnlyHeight, own_h = own != Axes::OnlyWidth;
        // Dropping the own size here makes the box measure its content on that axis; the limits
        // are skipped by the same flags below.
        if (!own_w) style.w.reset();
        if (!own_h) style.h.reset();
        // A size imposed by the parent wins over the node's own style.
        if (!known.w && style.w) known.w = style.w;
        if (!known.h && style.h) known.h = style.h;
        // Known sizes include padding and border: 100 with 24 of edges leaves 76 for the content,
        // and never less than zero.
        OptSize inner{known.w ? OptF(std::max(0.0f, *known.w - pb.horizontal())) : std::nullopt,
                      known.h ? OptF(std::max(0.0f, *known.h - pb.vertical())) : std::nullopt};
        // Infinite room stays infinite after the subtraction, and zero room stays zero, so both
        // special questions reach the children unchanged.
        const float inner_avail = inner.w ? *inner.w : std::max(0.0f, avail - pb.horizontal());

        bool has_flow = false;
        for (std::uint32_t k = 0; k < it.child_count; ++k)
            if (in_flow(kids[it.first_child + k])) has_flow = true;
        Size content;
        // A node whose children are all absolute or not displayed is sized like a leaf. Its
        // measure counts only in this case; in-flow children take its place.
        if (!has_flow) {
            if (it.measure) {
                glm::vec2 m = it.measure->measure(inner.w, inner.w ? *inner.w : inner_avail);
                content = {m.x, m.y};
            }
        } else if (n.display == Display::Grid) {
            content = grid(i, inner, inner_avail, perform, pb);
        } else {
            content = flex(i, inner, inner_avail, perform, pb);
        }
        Size out{known.w ? *known.w : content.w + pb.horizontal(), known.h ? *known.h : content.h + pb.vertical()};
        if (own_w) out.w = clamp_size(out.w, resolve(n.min_width, parent.w), resolve(n.max_width, parent.w));
        if (own_h) out.h = clamp_size(out.h, resolve(n.min_height, parent.h), resolve(n.max_height, parent.h));
        // Applied after the limits, so even a smaller maximum cannot make the box narrower than
        // its padding and border.
        out.w = std::max(out.w, pb.horizontal());
        out.h = std::max(out.h, pb.vertical());
        // `flex` and `grid` place the absolute children themselves after the flow; this covers
        // nodes that go through neither.
        if (perform && !has_flow) place_absolutes(i, bor, out);
        return out;
    }

    void place_absolutes(std::uint32_t i, const Edges& bor, Size size) {
        const Item& it = items[i];
        // Absolute children are measured against the padding box: the border is taken off, the
        // padding is not.
        float w = std::max(0.0f, size.w - bor.horizontal()), h = std::max(0.0f, size.h - bor.vertical());
        for (std::uint32_t k = 0; k < it.child_count; ++k) {
            std::uint32_t c = kids[it.first_child + k];
            if (items[c].displayed && items[c].node->position_type == PositionType::Absolute)
                place_absolute(c, bor.l, bor.t, w, h);
        }
    }

    bool in_flow(std::uint32_t c) const {
        return items[c].displayed && items[c].node->position_type == PositionType::Relative;
    }

    // One flex item. `basis` is its starting main size, `hypo` that size within its limits, and
    // `target` the size after flexing. All are border-box sizes without margins, so margins are
    // added wherever sums are made. `style_cross` is empty for an automatic cross size.
    struct FlexLine {
        std::uint32_t item;
        Edges margin;
        float basis, hypo, target, min_main, max_main;
        OptF style_cross, min_cross, max_cross;
        float cross = 0.0f;
        bool frozen = false;
    };

    // The content size of a flex container (inner sizes given where known).
    Size flex(std::uint32_t i, OptSize inner, float avail, bool perform, const Edges& pb) {
        const Node& n = *items[i].node;
        const bool row = n.flex_direction == FlexDirection::Row;
        // The code below is written once for both directions: main is the width in a row and the
        // height in a column.
        auto main_of = [row](Size s) { return row ? s.w : s.h; };
        auto cross_of = [row](Size s) { return row ? s.h : s.w; };
        OptF inner_main = row ? inner.w : inner.h;
        OptF inner_cross = row ? inner.h : inner.w;
        OptF pct_w = inner.w;
        // A percentage gap counts as zero while the main size is unknown.
        const float gap = resolve_or_zero(row ? n.column_gap : n.row_gap, inner_main);

        std::vector<FlexLine> line;
        line.reserve(items[i].child_count);
        for (std::uint32_t k = 0; k < items[i].child_count; ++k) {
            std::uint32_t c = kids[items[i].first_child + k];
            if (!in_flow(c)) continue;
            const Node& cn = *items[c].node;
            FlexLine f{};
            f.item = c;
            f.margin = resolve_edges(cn.margin, pct_w, false);
            const float m_cross = row ? f.margin.vertical() : f.margin.horizontal();
            OptSize cstyle = style_size(cn, inner);
            OptF style_main = row ? cstyle.w : cstyle.h;
            f.style_cross = row ? cstyle.h : cstyle.w;
            OptF min_main = row ? resolve(cn.min_width, inner.w) : resolve(cn.min_height, inner.h);
            OptF max_main = row ? resolve(cn.max_width, inner.w) : resolve(cn.max_height, inner.h);
            f.min_cross = row ? resolve(cn.min_height, inner.h) : resolve(cn.min_width, inner.w);
            f.max_cross = row ? resolve(cn.max_height, inner.h) : resolve(cn.max_width, inner.w);
            // What the item's cross size is known to be before flexing, for measuring its content.
            OptF known_cross = f.style_cross;
            if (!known_cross && n.align_items == AlignItems::Stretch && inner_cross)
                known_cross = std::max(0.0f, *inner_cross - m_cross);
            if (known_cross) known_cross = clamp_size(*known_cross, f.min_cross, f.max_cross);
            auto measure_main = [&](float room, Axes own = Axes::Both) {
                // The main side is left empty, which is the question; the cross side is given when
                // known, as it decides how content wraps.
                OptSize k = row ? OptSize{std::nullopt, known_cross} : OptSize{known_cross, std::nullopt};
                float child_avail = row ? room : (known_cross ? *known_cross : std::max(0.0f, avail - m_cross));
                return main_of(size_of(c, k, inner, child_avail, own));
            };
            // Zero room means that an ancestor is asking for the narrowest size, so the children
            // must answer that question too. Any other room asks for their widest content, and
            // shrinking brings it down later.
            const float content_room = avail == 0.0f ? 0.0f : inf;
            // Order of preference: the flex basis, the item's own main size, then its content. A
            // percentage basis in a container of unknown size falls through to the next choice.
            if (OptF b = resolve(cn.flex_basis, inner_main)) f.basis = *b;
            else if (style_main) f.basis = *style_main;
            else f.basis = measure_main(content_room);
            // The automatic minimum: the narrowest content, unless the item clips on this axis.
            OptF auto_min;
            const bool clips = (row ? cn.overflow.x : cn.overflow.y) == OverflowAxis::Clip;
            if (!min_main && !clips) {
                // Of the content alone: the item's own main size is the other half of the minimum.
                const Axes content_only = row ? Axes::OnlyHeight : Axes::OnlyWidth;
                // In a row, zero room gives the narrowest width. In a column `measure_main` does
                // not use the room, and the answer is the content's height at the known or
                // available width.
                float content_min = row ? measure_main(0.0f, content_only) : measure_main(inf, content_only);
                // Content that needs 80 in an item with a width of 50 gives a minimum of 50, so
                // the item does not have to be larger than its style asks.
                auto_min = style_main ? std::min(content_min, *style_main) : content_min;
                if (max_main) auto_min = std::min(*auto_min, *max_main);
            }
            // An explicit minimum replaces the automatic one, and a clipping item may shrink to
            // zero.
            f.min_main = min_main ? *min_main : auto_min.value_or(0.0f);
            f.max_main = max_main.value_or(inf);
            f.hypo = clamp_size(f.basis, f.min_main, f.max_main);
            line.push_back(f);
        }
        // The empty case is separate because `size() - 1` is unsigned and would wrap around.
        const float gaps = line.empty() ? 0.0f : gap * static_cast<float>(line.size() - 1);
        auto outer_main = [row](const FlexLine& f, float v) { return v + (row ? f.margin.horizontal() : f.margin.vertical()); };

        float main_size;
        // With a known main size the items must fit it; otherwise the container is as long as its
        // items, their margins and the gaps.
        if (inner_main) {
            main_size = *inner_main;
        } else {
            float sum = gaps;
            for (auto& f : line) sum += outer_main(f, f.hypo);
            // Within the container's own limits (border box to content box).
            OptF lo = row ? resolve(n.min_width, std::nullopt) : resolve(n.min_height, std::nullopt);
            OptF hi = row ? resolve(n.max_width, std::nullopt) : resolve(n.max_height, std::nullopt);
            const float pbm = row ? pb.horizontal() : pb.vertical();
            // The limits are border-box values while `sum` is content. A minimum of 100 with 20 of
            // padding becomes 80. Percentages have no basis here and set no limit.
            if (lo) lo = *lo - pbm;
            if (hi) hi = *hi - pbm;
            main_size = clamp_size(sum, lo, hi);
        }
        // From here on `target` holds the main sizes; the cross sizes below depend on it.
        resolve_flexible(line, main_size - gaps, row);

        // Cross sizes.
        float line_cross = 0.0f;
        for (auto& f : line) {
            const float m_cross = row ? f.margin.vertical() : f.margin.horizontal();
            if (f.style_cross) {
                f.cross = clamp_size(*f.style_cross, f.min_cross, f.max_cross);
            } else if (n.align_items == AlignItems::Stretch && inner_cross) {
                f.cross = clamp_size(std::max(0.0f, *inner_cross - m_cross), f.min_cross, f.max_cross);
            } else {
                // Measured at the flexed main size, so that text in a shrunken item gets the
                // height its wrapped lines need.
                OptSize k = row ? OptSize{f.target, std::nullopt} : OptSize{std::nullopt, f.target};
                float child_avail = row ? f.target : (inner.w ? std::max(0.0f, *inner.w - m_cross) : avail);
                f.cross = clamp_size(cross_of(size_of(f.item, k, inner, child_avail)), f.min_cross, f.max_cross);
            }
            line_cross = std::max(line_cross, f.cross + m_cross);
        }
        float cross_size = inner_cross ? *inner_cross : line_cross;
        // With no given cross size the largest item sets it, and automatic items stretch to it
        // afterwards. This needs the complete `line_cross`, hence a second pass.
        if (!inner_cross) {
            for (auto& f : line)
                if (!f.style_cross && n.align_items == AlignItems::Stretch)
                    f.cross = clamp_size(std::max(0.0f, cross_size - (row ? f.margin.vertical() : f.margin.horizontal())),
                                         f.min_cross, f.max_cross);
        }
        Size content = row ? Size{main_size, cross_size} : Size{cross_size, main_size};
        // A sizing question ends here. Nothing above has changed the items except their memos.
        if (!perform) return content;

        float used = gaps;
        for (auto& f : line) used += outer_main(f, f.target);
        // Negative when the items overflow. Centred items then stick out on both sides and
        // end-aligned ones at the start.
        float free = main_size - used;
        float cursor = n.justify_content == JustifyContent::Start ? 0.0f
                       : n.justify_content == JustifyContent::Center ? free / 2.0f
                                                                    : free;
        // The container's size is now final, so percentages that were unknown while sizing can be
        // resolved by the children.
        OptSize inner_final{content.w, content.h};
        for (auto& f : line) {
            const float m_start = row ? f.margin.l : f.margin.t;
            const float m_end = row ? f.margin.r : f.margin.b;
            const float mc_start = row ? f.margin.t : f.margin.l;
            const float mc_total = row ? f.margin.vertical() : f.margin.horizontal();
            // In a cross size of 100, an item of 40 with margins of 10 leaves 50; centred, it
            // starts at 25 plus its leading margin.
            float cross_free = cross_size - f.cross - mc_total;
            float cross_pos = n.align_items == AlignItems::Center ? cross_free / 2.0f
                              : n.align_items == AlignItems::End  ? cross_free
                                                                  : 0.0f;
            float main_pos = cursor + m_start;
            // Moves past the whole outer size and one gap, after `main_pos` has been taken from
            // the old cursor.
            cursor += m_start + f.target + m_end + gap;
            Size s = row ? Size{f.target, f.cross} : Size{f.cross, f.target};
            place(f.item, s, inner_final);
            glm::vec2 p = row ? glm::vec2{main_pos, cross_pos + mc_start} : glm::vec2{cross_pos + mc_start, main_pos};
            // `pb` turns a position in the content box into one in the parent's border box, which
            // is what `Item::pos` holds.
            items[f.item].pos = {pb.l + p.x, pb.t + p.y};
            shift_relative(f.item, inner_final);
        }
        // Comes after the flow because absolute children need the container's final size and take
        // no part in it.
        place_absolutes(i, items[i].border, {content.w + pb.horizontal(), content.h + pb.vertical()});
        return content;
    }

    // The flexible-length resolution of CSS for one line; `room` excludes the gaps.
    void resolve_flexible(std::vector<FlexLine>& line, float room, bool row) const {
        auto outer = [row](const FlexLine& f) { return row ? f.margin.horizontal() : f.margin.vertical(); };
        float sum_hypo = 0.0f;
        for (auto& f : line) sum_hypo += f.hypo + outer(f);
        // One direction is chosen for the whole line from the clamped sizes, and it does not
        // change during the rounds.
        const bool grow = sum_hypo < room;
        auto grow_of = [&](const FlexLine& f) { return std::max(0.0f, items[f.item].node->flex_grow); };
        auto shrink_of = [&](const FlexLine& f) { return std::max(0.0f, items[f.item].node->flex_shrink); };
        for (auto& f : line) {
            f.target = f.hypo;
            const float factor = grow ? grow_of(f) : shrink_of(f);
            // Items that cannot take part keep their clamped size: those with factor zero, and
            // those whose limit already moved them against the direction. When growing, a basis of
            // 100 held to a maximum of 80 stays at 80.
            f.frozen = factor == 0.0f || (grow && f.basis > f.hypo) || (!grow && f.basis < f.hypo);
        }
        float initial_free = room;
        for (auto& f : line) initial_free -= outer(f) + (f.frozen ? f.target : f.basis);
        // A round normally freezes at least one item, so one round more than there are items is
        // enough; the bound also ends the loop in every other case.
        for (std::size_t round = 0; round <= line.size(); ++round) {
            float free = room, sum_factors = 0.0f, sum_scaled = 0.0f;
            bool any = false;
            for (auto& f : line) {
                // Frozen items take their final size out of the room, the others their basis, so
                // each round shares out what is really left.
                free -= outer(f) + (f.frozen ? f.target : f.basis);
                if (f.frozen) continue;
                any = true;
                sum_factors += grow ? grow_of(f) : shrink_of(f);
                // Shrinking is weighted by the basis so that small items do not vanish first.
                // Bases of 100 and 300 with equal factors and 40 too much lose 10 and 30.
                sum_scaled += shrink_of(f) * f.basis;
            }
            if (!any) break;
            // Factors that add up to less than 1 use just that part of the space: a single item
            // with grow 0.5 and 100 free takes 50.
            if (sum_factors < 1.0f) {
                const float scaled = initial_free * sum_factors;
                if (std::abs(scaled) < std::abs(free)) free = scaled;
            }
            float violation = 0.0f;
            for (auto& f : line) {
                if (f.frozen) continue;
                float t = f.basis;
                // With 60 free and factors 1 and 2, the items gain 20 and 40.
                if (grow && sum_factors > 0.0f) t += free * grow_of(f) / sum_factors;
                else if (!grow && sum_scaled > 0.0f) t += free * shrink_of(f) * f.basis / sum_scaled;
                const float clamped = std::max(0.0f, clamp_size(t, f.min_main, f.max_main));
                // Sums what the limits added or took away. A positive total means that minimums
                // used more space than was shared out, a negative one that maximums used less.
                violation += clamped - t;
                f.target = clamped;
            }
            // Freeze the items that hit a limit the way the total went (all of them at zero).
            for (auto& f : line) {
                if (f.frozen) continue;
                // The unclamped size is worked out again because `target` now holds the clamped
                // one. The formula must match the loop above, or the comparison below would freeze
                // the wrong items.
                float t = f.basis;
                if (grow && sum_factors > 0.0f) t += free * grow_of(f) / sum_factors;
                else if (!grow && sum_scaled > 0.0f) t += free * shrink_of(f) * f.basis / sum_scaled;
                if (violation == 0.0f || (violation > 0.0f && f.target > t) || (violation < 0.0f && f.target < t))
                    f.frozen = true;
            }
        }
    }

    // Grid: the columns are tracks, the rows are automatic.
    Size grid(std::uint32_t i, OptSize inner, float avail, bool perform, const Edges& pb) {
        const Node& n = *items[i].node;
        // A copy, so that a node without a template can be given one automatic column without
        // changing the node.
        std::vector<GridTrack> cols = n.grid_template_columns;
        if (cols.empty()) cols.push_back(GridTrack::automatic());
        const std::size_t nc = cols.size();
        const float col_gap = resolve_or_zero(n.column_gap, inner.w);
        const float row_gap = resolve_or_zero(n.row_gap, inner.h);

        struct Cell {
            std::uint32_t item;
            std::size_t row, col;
            bool span_all;
            Edges margin;
        };
        std::vector<Cell> cells;
        // The cursor for automatic placement: items fill the columns from left to right, then go
        // on in the next row.
        std::size_t r = 0, c = 0;
        for (std::uint32_t k = 0; k < items[i].child_count; ++k) {
            std::uint32_t ch = kids[items[i].first_child + k];
            if (!in_flow(ch)) continue;
            const Node& cn = *items[ch].node;
            Edges m = resolve_edges(cn.margin, inner.w, false);
            if (cn.grid_span_all_columns && nc > 1) {
                // A spanning item starts on a fresh row and leaves the rest of a started row
                // empty.
                if (c != 0) {
                    ++r;
                    c = 0;
                }
                cells.push_back({ch, r, 0, true, m});
                ++r;
            } else {
                // In a grid of one column a spanning item is an ordinary cell; the flag then just
                // selects the total width, which equals the column's.
                cells.push_back({ch, r, c, nc == 1 && cn.grid_span_all_columns, m});
                if (++c == nc) {
                    ++r;
                    c = 0;
                }
            }
        }
        // A partly filled row counts too: five items in two columns end at row 2, column 1, which
        // makes three rows.
        const std::size_t nr = cells.empty() ? 0 : (c == 0 ? r : r + 1);

        // Columns: fixed, then automatic ones from their items' content, then shares of the rest.
        std::vector<float> width(nc, 0.0f), limit(nc, 0.0f);
        float fr_total = 0.0f;
        for (std::size_t k = 0; k < nc; ++k) {
            // For automatic columns `width` starts as the narrowest content and `limit` as the
            // widest. A fixed column has both equal, so it does not grow.
            if (cols[k].kind == GridTrack::Kind::Px) width[k] = limit[k] = cols[k].value;
            if (cols[k].kind == GridTrack::Kind::Fr) fr_total += std::max(0.0f, cols[k].value);
        }
        // The outer width that an item asks of its column for a given room, with zero for the
        // narrowest and infinity for the widest.
        auto contribution = [&](const Cell& cell, float room) {
            const Node& cn = *items[cell.item].node;
            OptSize k{resolve(cn.width, inner.w), resolve(cn.height, inner.h)};
            return size_of(cell.item, k, inner, room).w + cell.margin.horizontal();
        };
        std::vector<float> fr_content(nc, 0.0f);
        bool any_fr = false;
        for (std::size_t k = 0; k < nc; ++k) any_fr = any_fr || cols[k].kind == GridTrack::Kind::Fr;
        // These point into `cells`, which must not grow after this.
        std::vector<const Cell*> spanning, across_fr;
        for (const Cell& cell : cells) {
            if (cell.span_all && nc > 1) {
                // A cell across flexible columns leaves the automatic ones to their own cells and
                // waits for the flexible shares, as in CSS grid.
                (any_fr ? across_fr : spanning).push_back(&cell);
                continue;
            }
            const GridTrack& t = cols[cell.col];
            if (t.kind == GridTrack::Kind::Auto) {
                width[cell.col] = std::max(width[cell.col], contribution(cell, 0.0f));
                limit[cell.col] = std::max(limit[cell.col], contribution(cell, inf));
            } else if (t.kind == GridTrack::Kind::Fr && !inner.w) {
                // The content of fractional columns matters only without a given width; otherwise
                // they simply share what is left.
                fr_content[cell.col] = std::max(fr_content[cell.col], contribution(cell, avail == 0.0f ? 0.0f : inf));
            }
        }
        const float gaps_w = nc > 1 ? col_gap * static_cast<float>(nc - 1) : 0.0f;
        // Cells across every column size the automatic ones after the single cells have, spreading
        // what the columns alone lack evenly over them: a page of spanning rows only would
        // otherwise collapse to the padding of its box.
        std::size_t autos_spanned = 0;
        for (std::size_t k = 0; k < nc; ++k) autos_spanned += cols[k].kind == GridTrack::Kind::Auto;
        if (autos_spanned > 0) {
            const auto share = static_cast<float>(autos_spanned);
            for (const Cell* cell : spanning) {
                float base = gaps_w, grown = gaps_w;
                for (std::size_t k = 0; k < nc; ++k) {
                    base += width[k];
                    grown += limit[k];
                }
                // Suppose two automatic columns are 30 and 50 wide with a gap of 10, and the cell
                // needs 130. The columns cover 90, so each gets 20 and they end at 50 and 70. The
                // widest content is spread over the limits in the same way.
                const float narrowest = contribution(*cell, 0.0f), widest = contribution(*cell, inf);
                for (std::size_t k = 0; k < nc; ++k) {
                    if (cols[k].kind != GridTrack::Kind::Auto) continue;
                    if (narrowest > base) width[k] += (narrowest - base) / share;
                    if (widest > grown) limit[k] += (widest - grown) / share;
                    // Keeps the limit from falling below the width, which the growing step and the
                    // next spanning cell rely on.
                    limit[k] = std::max(limit[k], width[k]);
                }
            }
        }
        float fixed = gaps_w;
        for (std::size_t k = 0; k < nc; ++k) fixed += width[k];
        OptF room = inner.w;
        // Infinity and zero are questions about content and not real room, so they leave `room`
        // empty.
        if (!room && avail != inf && avail != 0.0f) room = avail;
        // Grow the automatic columns towards their widest content while there is room.
        float extra = room ? std::max(0.0f, *room - fixed) : inf;
        // Columns are served from left to right: with 50 to give and wants of 40 and 30, they get
        // 40 and 10.
        for (std::size_t k = 0; k < nc; ++k) {
            if (cols[k].kind != GridTrack::Kind::Auto) continue;
            const float want = std::max(0.0f, limit[k] - width[k]);
            // When the narrowest size is asked for, the columns stay at their minimum.
            const float give = avail == 0.0f && !inner.w ? 0.0f : std::min(want, extra);
            width[k] += give;
            extra -= give;
        }
        // Fractional columns come after the automatic ones have grown, so they share what those
        // leave over.
        if (fr_total > 0.0f) {
            float used = gaps_w;
            for (std::size_t k = 0; k < nc; ++k)
                if (cols[k].kind != GridTrack::Kind::Fr) used += width[k];
            if (inner.w) {
                // With 300 in all and 100 used, columns of 1 and 3 fractions get 50 and 150.
                const float left = std::max(0.0f, *inner.w - used);
                for (std::size_t k = 0; k < nc; ++k)
                    if (cols[k].kind == GridTrack::Kind::Fr) width[k] = left * std::max(0.0f, cols[k].value) / fr_total;
            } else {
                // No definite width: the share that gives every fractional column its content, and
                // every cell across them what the other columns leave it.
                float per_fr = 0.0f;
                // Content of 60 in a column of 1 and of 90 in a column of 2 asks for 60 and 45 per
                // fraction. The larger wins, so the columns become 60 and 120 and both contents
                // fit.
                for (std::size_t k = 0; k < nc; ++k)
                    if (cols[k].kind == GridTrack::Kind::Fr && cols[k].value > 0.0f)
                        per_fr = std::max(per_fr, fr_content[k] / cols[k].value);
                // A spanning cell needs its width less the other columns and gaps, divided over
                // all the fractions.
                for (const Cell* cell : across_fr)
                    per_fr = std::max(per_fr, (contribution(*cell, avail == 0.0f ? 0.0f : inf) - used) / fr_total);
                for (std::size_t k = 0; k < nc; ++k)
                    if (cols[k].kind == GridTrack::Kind::Fr) width[k] = per_fr * std::max(0.0f, cols[k].value);
            }
        } else if (inner.w) {
            // Automatic columns stretch over what is left.
            std::size_t autos = 0;
            float used = gaps_w;
            for (std::size_t k = 0; k < nc; ++k) {
                used += width[k];
                if (cols[k].kind == GridTrack::Kind::Auto) ++autos;
            }
            // The rest is split evenly, whatever the columns' content. Fixed columns keep their
            // width, and without automatic ones the space stays empty at the right.
            if (autos > 0 && *inner.w > used)
                for (std::size_t k = 0; k < nc; ++k)
                    if (cols[k].kind == GridTrack::Kind::Auto) width[k] += (*inner.w - used) / static_cast<float>(autos);
        }
        std::vector<float> col_x(nc, 0.0f);
        float total_w = 0.0f;
        for (std::size_t k = 0; k < nc; ++k) {
            // `total_w` includes the gaps but none after the last column, so it is also the width
            // of a spanning cell.
            col_x[k] = total_w;
            total_w += width[k] + (k + 1 < nc ? col_gap : 0.0f);
        }

        // Rows: the tallest item at its cell's width.
        auto cell_width = [&](const Cell& cell) { return cell.span_all ? total_w : width[cell.col]; };
        // Without a width of its own an item fills its cell less its margins. Measuring and
        // placing both use this, so the heights found below hold for the final width.
        auto item_width = [&](const Cell& cell) {
            const Node& cn = *items[cell.item].node;
            OptF w = resolve(cn.width, inner.w);
            return w ? *w : std::max(0.0f, cell_width(cell) - cell.margin.horizontal());
        };
        std::vector<float> row_h(nr, 0.0f);
        std::vector<float> item_h(cells.size(), 0.0f);
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const Cell& cell = cells[k];
            const Node& cn = *items[cell.item].node;
            const float w = item_width(cell);
            // The width is settled first, as the height of wrapped text depends on it.
            OptSize known{w, resolve(cn.height, inner.h)};
            item_h[k] = size_of(cell.item, known, inner, w).h;
            row_h[cell.row] = std::max(row_h[cell.row], item_h[k] + cell.margin.vertical());
        }
        float total_h = 0.0f;
        std::vector<float> row_y(nr, 0.0f);
        for (std::size_t k = 0; k < nr; ++k) {
            row_y[k] = total_h;
            total_h += row_h[k] + (k + 1 < nr ? row_gap : 0.0f);
        }
        // A given size wins over the sum of the tracks; the tracks may then overflow or leave
        // space.
        Size content{inner.w ? *inner.w : total_w, inner.h ? *inner.h : total_h};
        if (!perform) return content;

        OptSize inner_final{content.w, content.h};
        for (std::size_t k = 0; k < cells.size(); ++k) {
            const Cell& cell = cells[k];
            const Node& cn = *items[cell.item].node;
            const float w = item_width(cell);
            float h = item_h[k];
            // What the tallest item of the row leaves over. It goes into the height when
            // stretching, half of it above when centring, and all of it above when aligning to the
            // end.
            const float free = row_h[cell.row] - h - cell.margin.vertical();
            float y = 0.0f;
            // An item with a height of its own is not stretched and stays at the top of its row.
            if (!resolve(cn.height, inner.h) && n.align_items == AlignItems::Stretch) h = std::max(0.0f, h + free);
            else if (n.align_items == AlignItems::Center) y = free / 2.0f;
            else if (n.align_items == AlignItems::End) y = free;
            place(cell.item, {w, h}, inner_final);
            const float x = cell.span_all ? 0.0f : col_x[cell.col];
            items[cell.item].pos = {pb.l + x + cell.margin.l, pb.t + row_y[cell.row] + y + cell.margin.t};
            shift_relative(cell.item, inner_final);
        }
        place_absolutes(i, items[i].border, {content.w + pb.horizontal(), content.h + pb.vertical()});
        return content;
    }
};

struct Target {
    Entity camera;
    TargetInfo info;
};

// The change signature of everything layout reads that a tick cannot show.
struct UiLayoutState {
    // The sum over all stores that `note` visits. A removed component leaves no newer tick behind,
    // so a differing sum is what reveals it.
    std::uint64_t removals = 0;
    std::vector<std::pair<Entity, TargetInfo>> targets;
};

// Adds one component type to the change check. Whatever `layout_ui` reads from the world needs a
// call of this, or changes to it would not cause a new layout.
template <class T>
void note(const World& w, std::uint64_t since, bool& changed, std::uint64_t& removals) {
    if (auto* s = w.try_storage<T>()) {
        if (s->newest_change() > since) changed = true;
        removals += s->removals();
    }
}

TargetInfo window_info(const World& w) {
    if (const Window* win = w.try_resource<Window>())
        return {{win->physical_width, win->physical_height}, win->effective_scale_factor()};
    // Without a window the target is empty, but the factor stays 1 so that it can be divided by.
    return {{0, 0}, 1.0f};
}

Target target_of(const World& w, Entity camera) {
    const Camera* cam = camera.is_null() ? nullptr : w.get<Camera>(camera);
    // A null entity, or one without a `Camera`, draws to the window under the null camera.
    if (!cam) return {Entity::null(), window_info(w)};
    if (const auto* img = std::get_if<ImageTarget>(&cam->target)) {
        const auto* images = w.try_resource<Assets<Image>>();
        const Image* image = images ? images->get(img->image) : nullptr;
        // Images are measured in their own pixels at factor 1; one that is not found gives an
        // empty target.
        return {camera, {{image ? image->width : 0u, image ? image->height : 0u}, 1.0f}};
    }
    return {camera, window_info(w)};
}

Rect intersect(const std::optional<Rect>& a, const Rect& b) {
    if (!a) return b;
    // Rectangles that do not meet give an empty one and not an inverted one: 0..10 with 20..30
    // becomes 20..20.
    Rect r{glm::max(a->min, b.min), glm::max(glm::min(a->max, b.max), glm::max(a->min, b.min))};
    return r;
}

// Rounds in physical pixels and returns logical ones: 10.3 at factor 2 is 20.6, then 21, which is
// 10.5.
float round_to(float v, float sf) { return std::round(v * sf) / sf; }

}  // namespace

bool layout_ui(World& world, std::uint64_t since) {
    const World& w = world;
    auto* nodes = w.try_storage<Node>();
    if (!nodes) return false;

    // Cameras that UI may draw through, and the default one.
    Entity default_camera;
    // The first active camera that the query yields is used when several carry the marker.
    for (auto [e, cam] : Query<Entity, const Camera, With<DefaultUiCamera>>(world))
        if (cam.active && default_camera.is_null()) default_camera = e;

    // A `since` of 0 forces a layout. The return value tells whether one was done.
    bool changed = since == 0;
    std::uint64_t removals = 0;
    note<Node>(w, since, changed, removals);
    note<ChildOf>(w, since, changed, removals);
    note<Children>(w, since, changed, removals);
    note<ContentSize>(w, since, changed, removals);
    note<ScrollPosition>(w, since, changed, removals);
    note<ZIndex>(w, since, changed, removals);
    note<GlobalZIndex>(w, since, changed, removals);
    note<Visibility>(w, since, changed, removals);
    note<UiTransform>(w, since, changed, removals);
    note<UiTargetCamera>(w, since, changed, removals);
    note<Camera>(w, since, changed, removals);
    note<DefaultUiCamera>(w, since, changed, removals);

    // Roots in a fixed order (by id), each with its target.
    std::vector<Entity> roots;
    for (Entity e : nodes->entities()) {
        const ChildOf* up = w.get<ChildOf>(e);
        // A node is also a root when its parent is gone or is not a UI node.
        if (!up || !w.alive(up->parent) || !w.has<Node>(up->parent)) roots.push_back(e);
    }
    std::sort(roots.begin(), roots.end());
    std::vector<std::pair<Entity, TargetInfo>> targets;
    std::vector<Target> root_targets;
    for (Entity r : roots) {
        const UiTargetCamera* tc = w.get<UiTargetCamera>(r);
        Target t = target_of(w, tc ? tc->camera : default_camera);
        root_targets.push_back(t);
        // Kept for the comparison below, so that a resized window or image, or a new scale factor,
        // also causes a layout.
        targets.emplace_back(t.camera, t.info);
    }
    auto& state = world.init_resource<UiLayoutState>();
    auto same_targets = [&] {
        if (targets.size() != state.targets.size()) return false;
        for (std::size_t k = 0; k < targets.size(); ++k)
            if (targets[k].first != state.targets[k].first || targets[k].second.size != state.targets[k].second.size ||
                targets[k].second.scale_factor != state.targets[k].second.scale_factor)
                return false;
        return true;
    };
    if (!changed && removals == state.removals && same_targets()) return false;
    // Stored only when a layout follows, so the next call compares with the state that the current
    // boxes were made from.
    state.removals = removals;
    state.targets = targets;

    // The tree, depth first from each root, children in order.
    Layout lay;
    // The store's size bounds the number of items, since a tree holds each node once.
    lay.items.reserve(nodes->size());
    std::vector<std::uint32_t> root_items;
    {
        for (Entity r : roots) {
            root_items.push_back(static_cast<std::uint32_t>(lay.items.size()));
            // Breadth per parent keeps each parent's children contiguous in `kids`.
            std::vector<std::uint32_t> queue;
            Item root;
            root.entity = r;
            lay.items.push_back(root);
            queue.push_back(static_cast<std::uint32_t>(lay.items.size() - 1));
            // The queue grows inside the loop, so it is walked by index. The items are indexed
            // afresh as well, because adding children may move them.
            for (std::size_t q = 0; q < queue.size(); ++q) {
                const std::uint32_t idx = queue[q];
                const Entity e = lay.items[idx].entity;
                const Node* n = w.get<Node>(e);
                const ContentSize* cs = w.get<ContentSize>(e);
                lay.items[idx].node = n;
                lay.items[idx].measure = cs && cs->measure ? cs->measure.get() : nullptr;
                const std::int32_t parent = lay.items[idx].parent;
                // The parent was handled earlier in the queue, so its flag is final and passes
                // down to the whole subtree.
                lay.items[idx].displayed = n->display != Display::None && (parent < 0 || lay.items[parent].displayed);
                lay.items[idx].first_child = static_cast<std::uint32_t>(lay.kids.size());
                if (const Children* ch = w.get<Children>(e)) {
                    for (Entity c : ch->entities) {
                        if (!w.has<Node>(c)) continue;
                        // More items than there are nodes means that some node was reached twice;
                        // without this check the queue would grow without end.
                        if (lay.items.size() > nodes->size()) util::panic("the UI hierarchy has a cycle");
                        Item it;
                        it.entity = c;
                        it.parent = static_cast<std::int32_t>(idx);
                        lay.items.push_back(it);
                        const auto ci = static_cast<std::uint32_t>(lay.items.size() - 1);
                        lay.kids.push_back(ci);
                        queue.push_back(ci);
                    }
                }
                // Nothing else appends to `kids` while this node is handled, so its children form
                // one contiguous range.
                lay.items[idx].child_count = static_cast<std::uint32_t>(lay.kids.size()) - lay.items[idx].first_child;
            }
        }
    }

    for (std::size_t k = 0; k < root_items.size(); ++k) {
        const std::uint32_t r = root_items[k];
        if (!lay.items[r].displayed) continue;
        const TargetInfo& info = root_targets[k].info;
        const float sf = info.scale_factor > 0.0f ? info.scale_factor : 1.0f;
        // Layout works in logical pixels: a target 1920 wide at factor 1.5 is laid out as 1280.
        lay.place_root(r, {static_cast<float>(info.size.x) / sf, static_cast<float>(info.size.y) / sf});
    }

    // Absolute placement, scrolling, transforms, clips and visibility, parents before children
    // (items are stored that way).
    struct Derived {
        glm::vec2 abs{0.0f};  // unrounded border-box corner in layout space, scroll applied
        glm::vec2 scroll{0.0f};
        // The transforms gathered from the root down: a layout point p is drawn at translation +
        // scale * p.
        glm::vec2 translation{0.0f}, scale{1.0f};
        // `child_clip` is what this node passes on, while `clip` is what it is cut by itself. A
        // clipping node therefore does not cut its own border.
        std::optional<Rect> child_clip;
        std::optional<Rect> clip;
        bool visible = true;
        float sf = 1.0f;
        Entity camera;
    };
    std::vector<Derived> d(lay.items.size());
    std::size_t root_no = 0;
    for (std::uint32_t i = 0; i < lay.items.size(); ++i) {
        Item& it = lay.items[i];
        Derived& me = d[i];
        if (it.parent < 0) {
            // Roots were appended in the order of `root_targets`, so a counter is enough to pair
            // them.
            me.sf = root_targets[root_no].info.scale_factor > 0.0f ? root_targets[root_no].info.scale_factor : 1.0f;
            me.camera = root_targets[root_no].camera;
            ++root_no;
            me.abs = it.pos;
            me.visible = true;
        } else {
            const Derived& up = d[static_cast<std::size_t>(it.parent)];
            me.sf = up.sf;
            me.camera = up.camera;
            // The parent's scroll moves its children but not the parent's own box.
            me.abs = up.abs + it.pos - up.scroll;
            me.translation = up.translation;
            me.scale = up.scale;
            me.clip = up.child_clip;
            me.visible = up.visible;
        }
        // An explicit `Visible` shows a node even under a hidden parent; without it the parent's
        // state, copied above, stays.
        if (const Visibility* v = w.get<Visibility>(it.entity)) {
            if (*v == Visibility::Hidden) me.visible = false;
            else if (*v == Visibility::Visible) me.visible = true;
        }
        if (!it.displayed) {
            me.visible = false;
            // Its descendants are not displayed either, so the fields left unset here do not reach
            // a visible box.
            continue;
        }
        const Node& n = *it.node;
        // Content extent, for scrolling and for readers.
        glm::vec2 extent{0.0f};
        for (std::uint32_t k = 0; k < it.child_count; ++k) {
            const Item& c = lay.items[lay.kids[it.first_child + k]];
            if (!c.displayed) continue;
            // Child positions count from the border box; taking off the border measures them from
            // the padding box, the area that scrolls.
            extent = glm::max(extent, c.pos + glm::vec2{c.size.w, c.size.h} - glm::vec2{it.border.l, it.border.t});
        }
        const glm::vec2 padding_box{it.size.w - it.border.horizontal(), it.size.h - it.border.vertical()};
        // The trailing padding is added so that it still shows when the box is scrolled to its
        // end.
        glm::vec2 content{extent.x > 0.0f ? extent.x + it.padding.r : 0.0f, extent.y > 0.0f ? extent.y + it.padding.b : 0.0f};
        if (const ScrollPosition* sp = w.get<ScrollPosition>(it.entity)) {
            // Content of 500 in a box of 200 can scroll from 0 to 300; content that fits cannot
            // scroll.
            glm::vec2 most = glm::max(content - padding_box, glm::vec2{0.0f});
            glm::vec2 off = glm::clamp(sp->offset, glm::vec2{0.0f}, most);
            // An axis that does not clip does not scroll.
            if (n.overflow.x != OverflowAxis::Clip) off.x = 0.0f;
            if (n.overflow.y != OverflowAxis::Clip) off.y = 0.0f;
            me.scroll = off;
            // The clamped offset is written back, so that a reader sees what is really shown. An
            // equal value is not written again.
            world.set_if_neq(it.entity, ScrollPosition{off});
        }
        if (const UiTransform* t = w.get<UiTransform>(it.entity)) {
            const glm::vec2 size{it.size.w, it.size.h};
            const glm::vec2 centre = me.abs + size * 0.5f;
            const glm::vec2 shift{resolve_or_zero(t->translate_x, size.x), resolve_or_zero(t->translate_y, size.y)};
            // Keeps the centre in place while scaling: a box from 0 to 100 at scale 2 gets an
            // offset of -50, so 50 stays at 50 and 100 goes to 150.
            const glm::vec2 own_offset = centre - t->scale * centre + shift;
            // The translation goes first because it needs the parent's scale; the next line
            // replaces that scale with the combined one.
            me.translation = me.translation + me.scale * own_offset;
            me.scale = me.scale * t->scale;
        }
        if (n.overflow.x == OverflowAxis::Clip || n.overflow.y == OverflowAxis::Clip) {
            // The children are cut at the inside of the border, so they may still cover the
            // padding.
            const glm::vec2 lo = me.abs + glm::vec2{it.border.l, it.border.t};
            const glm::vec2 hi = lo + padding_box;
            // Infinite bounds leave an axis that does not clip open. The corners use the transform
            // updated above, so the clip follows the drawn box.
            Rect r{glm::vec2{-inf}, glm::vec2{inf}};
            if (n.overflow.x == OverflowAxis::Clip) {
                r.min.x = me.translation.x + me.scale.x * lo.x;
                r.max.x = me.translation.x + me.scale.x * hi.x;
            }
            if (n.overflow.y == OverflowAxis::Clip) {
                r.min.y = me.translation.y + me.scale.y * lo.y;
                r.max.y = me.translation.y + me.scale.y * hi.y;
            }
            me.child_clip = intersect(me.clip, r);
        } else {
            me.child_clip = me.clip;
        }
        (void)content;
    }

    // Drawing order: roots and lifted nodes by (global z, z), then each subtree by z among siblings.
    std::vector<std::uint32_t> order;
    {
        struct Lifted {
            std::int32_t global, local;
            std::uint32_t item;
        };
        std::vector<Lifted> lifted;
        for (std::uint32_t i = 0; i < lay.items.size(); ++i) {
            const Item& it = lay.items[i];
            if (!it.displayed) continue;
            const GlobalZIndex* g = w.get<GlobalZIndex>(it.entity);
            // A node below a root is lifted only by a `GlobalZIndex`; the others are reached
            // through their parents.
            if (it.parent >= 0 && !g) continue;
            const ZIndex* z = w.get<ZIndex>(it.entity);
            // `ZIndex` counts here only for roots. On other nodes it orders siblings, which
            // happens in `emit`.
            lifted.push_back({g ? g->value : 0, it.parent < 0 && z ? z->value : 0, i});
        }
        // Stable, so entries with equal values keep the order they have in `items`.
        std::stable_sort(lifted.begin(), lifted.end(), [](const Lifted& a, const Lifted& b) {
            return a.global != b.global ? a.global < b.global : a.local < b.local;
        });
        std::vector<std::uint32_t> siblings;
        // Writes a node before its children, so the children are drawn over it. The lambda is
        // passed to itself because it cannot name itself for the recursion.
        auto emit = [&](auto& self, std::uint32_t i) -> void {
            order.push_back(i);
            const Item& it = lay.items[i];
            std::vector<std::pair<std::int32_t, std::uint32_t>> kids;
            for (std::uint32_t k = 0; k < it.child_count; ++k) {
                const std::uint32_t c = lay.kids[it.first_child + k];
                // Lifted children are left out, as they have their own entry in `lifted` and would
                // otherwise be drawn twice.
                if (!lay.items[c].displayed || w.has<GlobalZIndex>(lay.items[c].entity)) continue;
                const ZIndex* z = w.get<ZIndex>(lay.items[c].entity);
                kids.emplace_back(z ? z->value : 0, c);
            }
            std::stable_sort(kids.begin(), kids.end(), [](auto& a, auto& b) { return a.first < b.first; });
            for (auto [z, c] : kids) self(self, c);
        };
        for (const Lifted& l : lifted) emit(emit, l.item);
    }
    std::vector<std::uint32_t> stack_index(lay.items.size(), 0);
    for (std::uint32_t k = 0; k < order.size(); ++k) stack_index[order[k]] = k;

    for (std::uint32_t i = 0; i < lay.items.size(); ++i) {
        const Item& it = lay.items[i];
        const Derived& me = d[i];
        ComputedNode out;
        out.scale_factor = me.sf;
        out.camera = me.camera;
        out.visible = me.visible;
        // Nodes that are not displayed get a `ComputedNode` with default boxes, so no old size
        // remains.
        if (it.displayed) {
            const glm::vec2 lo{round_to(me.abs.x, me.sf), round_to(me.abs.y, me.sf)};
            // Both corners are rounded, not the size, so that neighbours share an edge. A box at
            // 10.4 with a width of 20.3 covers 10 to 31, and the next one, at 30.7, starts at 31.
            const glm::vec2 hi{round_to(me.abs.x + it.size.w, me.sf), round_to(me.abs.y + it.size.h, me.sf)};
            out.position = lo;
            out.size = hi - lo;
            out.border = {it.border.l, it.border.r, it.border.t, it.border.b};
            out.padding = {it.padding.l, it.padding.r, it.padding.t, it.padding.b};
            glm::vec2 extent{0.0f};
            for (std::uint32_t k = 0; k < it.child_count; ++k) {
                const Item& c = lay.items[lay.kids[it.first_child + k]];
                if (c.displayed)
                    extent = glm::max(extent, c.pos + glm::vec2{c.size.w, c.size.h} - glm::vec2{it.border.l, it.border.t});
            }
            out.content_size = {extent.x > 0.0f ? extent.x + it.padding.r : 0.0f,
                                extent.y > 0.0f ? extent.y + it.padding.b : 0.0f};
            out.stack_index = stack_index[i];
            out.translation = me.translation;
            out.scale = me.scale;
            out.clip = me.clip;
        }
        // An equal value is not written, so a node whose box stayed the same is not marked as
        // changed.
        world.set_if_neq(it.entity, out);
    }
    UiStack stack;
    stack.nodes.reserve(order.size());
    for (std::uint32_t i : order) stack.nodes.push_back(lay.items[i].entity);
    // Replaces the whole stack, which `build_ui_passes` walks from first to last.
    world.insert_resource(std::move(stack));
    return true;
}

namespace {
// An image's content: its source rectangle (or the whole image), keeping its aspect when one side is
// given.
class ImageMeasure final : public Measure {
public:
    explicit ImageMeasure(glm::vec2 size) : size_(size) {}
    glm::vec2 measure(std::optional<float> width, float) const override {
        // A 200 by 100 image given a width of 50 is 25 high. The test keeps an empty image from
        // dividing by zero; it then measures its own size.
        if (width && size_.x > 0.0f) return {*width, *width * size_.y / size_.x};
        return size_;
    }
    // Lets `measure_images` tell whether the measure is still up to date.
    glm::vec2 size() const { return size_; }

private:
    glm::vec2 size_;
};
}  // namespace

void measure_images(World& world) {
    const World& w = world;
    const auto* images = w.try_resource<Assets<Image>>();
    // New measures are collected first and inserted after the loop, because inserting components
    // while a query runs over the world could disturb it.
    std::vector<std::pair<Entity, glm::vec2>> changed;
    for (auto [e, img] : Query<Entity, const ImageNode, With<Node>>(world)) {
        glm::vec2 size{0.0f};
        // The absolute value allows a rectangle whose corners are swapped. An image that is not
        // found leaves the size at zero.
        if (img.rect) size = glm::abs(img.rect->size());
        else if (const Image* i = images && img.image ? images->get(img.image) : nullptr)
            size = {static_cast<float>(i->width), static_cast<float>(i->height)};
        const ContentSize* cs = w.get<ContentSize>(e);
        const auto* mine = cs ? dynamic_cast<const ImageMeasure*>(cs->measure.get()) : nullptr;
        if (cs && !mine) continue;  // the node measures something else (text)
        // Replaced only when the size differs; an insertion each frame would count as a change and
        // make every frame lay out again.
        if (!mine || mine->size() != size) changed.emplace_back(e, size);
    }
    for (auto [e, size] : changed) world.insert(e, ContentSize{std::make_shared<ImageMeasure>(size)});
}

// The tick of this system's last run is the point from which `layout_ui` looks for changes.
void layout_system(World& world, Ctx& ctx) { layout_ui(world, ctx.last_run()); }

void UiPlugin::build(App& app) {
    // Measures must be in place before layout reads them, or a new image would be laid out with
    // its old size.
    app.configure_sets(Schedule::PostUpdate, SetConfig(UiSystems::Prepare).before(UiSystems::Layout));
    app.configure_sets(Schedule::PostUpdate, SetConfig(UiSystems::Layout).after(transform_propagate));
    app.add_systems(Schedule::PostUpdate, SystemConfigs(&measure_images).in_set(UiSystems::Prepare));
    app.add_systems(Schedule::PostUpdate, SystemConfigs(&layout_system).in_set(UiSystems::Layout));
}

}  // namespace engine::ui
