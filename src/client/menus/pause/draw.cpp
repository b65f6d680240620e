/*
 * Draws the pause menu as one entity tree and keeps it in step with PauseMenu and Config. run_menu
 * builds a PageView on each run while the menu is open and compares it with the Shown component on
 * the tree's root: a difference in view or text scale rebuilds the tree, otherwise the update
 * functions adjust the existing entities. The pointer observers attached while building only write
 * to the PauseMenu and Config resources, and a following run_menu makes the result visible. Rows,
 * about lines and knobs carry their index as a component, which is how the updates find them
 * again.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "client/common/font.hpp"
#include "client/common/menu_audio.hpp"
#include "client/menus/pause/plugin.hpp"
#include "client/menus/public_lobbies.hpp"
#include "client/common/version.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/input/messages.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/node.hpp"
#include "engine/window/window.hpp"

namespace client::pause {

namespace {

namespace ui = engine::ui;
using engine::Entity;
using ui::percent;
using ui::px;

// Top and bottom colours of the menu text: gold for the title and the rows not selected, white for
// the selected row.
constexpr font::Rgb GOLD_TOP{255, 200, 48}, GOLD_BOTTOM{224, 48, 16};
constexpr font::Rgb WHITE_TOP{255, 255, 255}, WHITE_BOTTOM{176, 176, 176};
constexpr float ABOUT_FONT = 5.0f;
// A multiple of the font size: an about line is 5 * 1.2 = 6 pixels high at a vertical scale of 1.
constexpr float LINE_HEIGHT = 1.2f;
// One column more than the longest row, which leaves a spare character's width at the right edge.
constexpr std::size_t ABOUT_COLUMNS = 83;

struct LineLook {
    engine::LinearRgba text;
    engine::LinearRgba background;
};
// Shared by build_tree and update_about so that a line looks the same whether new or refreshed.
// Selection wins over the header colour, and a null row, meaning an unused line, gets the plain
// colour on a clear background.
LineLook line_look(const accordion::VisibleRow* row) {
    if (row != nullptr && row->selected)
        return {engine::LinearRgba::white(), engine::LinearRgba::from_srgb(0.5f, 0.85f, 0.85f, 0.3f)};
    const engine::LinearRgba clear{0.0f, 0.0f, 0.0f, 0.0f};
    if (row != nullptr && row->header) return {engine::LinearRgba::from_srgb(1.0f, 0.72f, 0.3f, 1.0f), clear};
    return {engine::LinearRgba::from_srgb(0.8f, 0.8f, 0.8f, 1.0f), clear};
}

engine::text::TextStyle mono_style(float size, engine::LinearRgba color = engine::LinearRgba::white()) {
    engine::text::TextStyle style;
    style.font = engine::text::FontHandle::default_font();
    style.size = size;
    style.color = color;
    return style;
}

engine::text::Text mono_line(std::string text, float size, engine::LinearRgba color) {
    engine::text::Text t{{{std::move(text), mono_style(size, color)}}};
    // Each line entity has a fixed height, so a wrapped text would run into the line below.
    t.linebreak = engine::text::LineBreak::None;
    return t;
}

font::ZkrText small_text(std::string text, bool selected) {
    return font::ZkrText{std::move(text), std::nullopt, selected ? WHITE_TOP : GOLD_TOP,
                         selected ? WHITE_BOTTOM : GOLD_BOTTOM, 1, 0};
}

// Spawns the whole menu for one view. Sizes are multiplied by the text scale here and are not
// revisited apart from the knobs' offset, which is why a new scale needs a new tree. selected_row
// is the clamped selection from run_menu and may differ from menu.selected.
void build_tree(engine::Ctx& ctx, const PauseMenu& menu, std::uint32_t selected_row, const PageView& view,
                const font::TextScale& scale) {
    const float sx = scale.x, sy = scale.y;
    auto& cmd = ctx.commands();

    ui::Node root;
    root.position_type = ui::PositionType::Absolute;
    root.width = percent(100);
    root.height = percent(100);
    root.justify_content = ui::JustifyContent::Center;
    root.align_items = ui::AlignItems::Center;
    // The index is one below the largest signed 32-bit value, so just one higher layer remains.
    // Shown records what was built for the comparison in run_menu.
    const Entity r = cmd.spawn(root, ui::GlobalZIndex{2147483646}, Shown{view, sx, sy});

    ui::Node panel;
    panel.flex_direction = ui::FlexDirection::Column;
    panel.align_items = ui::AlignItems::Center;
    panel.padding = ui::UiRect{px(12 * sx), px(12 * sx), px(6 * sy), px(6 * sy)};
    panel.border = ui::UiRect{px(sx), px(sx), px(sy), px(sy)};
    const Entity p = cmd.spawn(engine::ChildOf{r}, panel,
                               ui::BackgroundColor{engine::LinearRgba::from_srgb(0.04f, 0.04f, 0.06f, 0.75f)},
                               ui::BorderColor{engine::LinearRgba::from_srgb(0.5f, 0.85f, 0.85f, 1.0f)},
                               ui::BoxShadow{{0.0f, 0.0f, 0.0f, 0.5f}, {4 * sx, 4 * sy}});

    ui::Node title;
    title.margin.bottom = px(4 * sy);
    cmd.spawn(engine::ChildOf{p}, title, font::ZkrText{view.title, std::nullopt, GOLD_TOP, GOLD_BOTTOM, 0, 0});

    if (menu.page == Page::About && menu.about) {
        const auto& a = *menu.about;
        ui::Node version;
        version.margin.bottom = px(4 * sy);
        cmd.spawn(engine::ChildOf{p}, version,
                  mono_line(about_line(), ABOUT_FONT * sy, line_look(nullptr).text));
        ui::Node box;
        box.margin.bottom = px(4 * sy);
        const Entity b = cmd.spawn(engine::ChildOf{p}, box);
        ui::Node column;
        column.flex_direction = ui::FlexDirection::Column;
        // Every row is at most 82 characters; the widths are the font's own advances, which a
        // guessed cell size would undercut (the embedded face's is 0.6 of its size).
        const auto* window = ctx.try_res<engine::Window>();
        const engine::text::TextSpan widest{std::string(ABOUT_COLUMNS, '0'), mono_style(ABOUT_FONT * sy)};
        column.width = px(engine::text::line_width(ctx.try_res<engine::text::Fonts>(), widest,
                                                   window ? window->effective_scale_factor() : 1.0f));
        // The height follows the number of line slots, not the rows in use, so the panel keeps its
        // size as sections open and close. Ten slots at a vertical scale of 2 take 10 * 1.2 * 5 *
        // 2 = 120 pixels.
        column.height = px(static_cast<float>(a.rows) * LINE_HEIGHT * ABOUT_FONT * sy);
        column.overflow = ui::Overflow::clip();
        const Entity c = cmd.spawn(engine::ChildOf{b}, column);
        const auto rows = a.visible_rows();
        // Every slot gets an entity, blank ones included, because update_about only refills lines
        // and never spawns them. The index is the slot on screen, not a position in the full text.
        for (std::size_t i = 0; i < a.rows; ++i) {
            const accordion::VisibleRow* vr = i < rows.size() ? &rows[i] : nullptr;
            const LineLook look = line_look(vr);
            ui::Node line;
            line.width = percent(100);
            line.height = px(LINE_HEIGHT * ABOUT_FONT * sy);
            line.flex_shrink = 0.0f;
            cmd.spawn(engine::ChildOf{c}, line, AboutLine{i},
                      mono_line(vr ? vr->text : std::string(), ABOUT_FONT * sy, look.text),
                      ui::BackgroundColor{look.background}, ui::Pickable{}, about_line_observer(i));
        }
    }

    ui::Node list;
    // The cells fill two columns in the order they are spawned: a label and its value make one
    // grid row. The height limit and the vertical clipping make longer lists scroll.
    list.display = ui::Display::Grid;
    list.grid_template_columns = {ui::GridTrack::automatic(), ui::GridTrack::automatic()};
    list.width = percent(100);
    list.max_height = px(180 * sy);
    list.overflow = ui::Overflow{ui::OverflowAxis::Visible, ui::OverflowAxis::Clip};
    // Starting from the stored offset keeps the list where it was when a change of view rebuilds
    // the tree.
    const Entity l = cmd.spawn(engine::ChildOf{p}, list, List{}, ui::ScrollPosition{{0.0f, menu.scroll}});

    const auto ramp = ctx.try_res<VolumeRamp>();
    for (std::uint32_t i = 0; i < view.rows.size(); ++i) {
        const MenuRow& row = view.rows[i];
        const bool selected = i == selected_row;
        ui::Node cell;
        cell.padding = ui::UiRect{px(0), px(0), px(2 * sy), px(2 * sy)};
        cell.align_items = ui::AlignItems::Center;
        // Both cells carry the same Row index and observer, so either half can be pointed at and
        // both change colour. The text sits one level below the cell, where update_highlight looks
        // for it.
        if (row.value || row.kind == RowKind::Volume) {
            ui::Node label = cell;
            label.padding.right = px(16 * sx);
            const Entity lc = cmd.spawn(engine::ChildOf{l}, label, Row{i}, ui::Pickable{}, row_observer(i));
            cmd.spawn(engine::ChildOf{lc}, ui::Node{}, small_text(row.label, selected));
            const Entity vc = cmd.spawn(engine::ChildOf{l}, cell, Row{i}, ui::Pickable{}, row_observer(i));
            if (row.kind == RowKind::Volume) {
                ui::Node bar;
                bar.width = px(160 * sx);
                bar.height = px(10 * sy);
                ui::ImageNode image;
                if (ramp != nullptr) image.image = ramp->image;
                const Entity bn = cmd.spawn(engine::ChildOf{vc}, bar, image, ui::Pickable{}, volume_bar_observer(row.number));
                ui::Node knob;
                knob.position_type = ui::PositionType::Absolute;
                // The knob is 12 high on a bar of 10, so it starts one unit above the bar to stand
                // out equally at both edges.
                knob.top = px(-sy);
                // Only a starting value: update_knobs moves the knob to its volume on the first
                // run that keeps this tree.
                knob.left = px(0);
                knob.width = px(5 * sx);
                knob.height = px(12 * sy);
                knob.border = ui::UiRect{px(sx), px(sx), px(sy), px(sy)};
                cmd.spawn(engine::ChildOf{bn}, knob, Knob{row.number}, ui::BackgroundColor{engine::LinearRgba::white()},
                          ui::BorderColor{{0.0f, 0.0f, 0.0f, 1.0f}});
            } else {
                cmd.spawn(engine::ChildOf{vc}, ui::Node{}, small_text(*row.value, selected));
            }
        } else {
            cell.justify_content = ui::JustifyContent::Center;
            // Without the span a lone label would take one column and shift the pairs after it out
            // of line.
            cell.grid_span_all_columns = true;
            const Entity c = cmd.spawn(engine::ChildOf{l}, cell, Row{i}, ui::Pickable{}, row_observer(i));
            cmd.spawn(engine::ChildOf{c}, ui::Node{}, small_text(row.label, selected));
        }
    }
}

// Recolours the texts directly below each Row cell. Children without a ZkrText, such as a volume
// bar, are skipped, and a text is written only when its colours differ.
void update_highlight(engine::Ctx& ctx, std::uint32_t selected) {
    auto texts = ctx.query<engine::Mut<font::ZkrText>>();
    for (auto [row, children] : ctx.query<const Row, const engine::Children>()) {
        const bool on = row.index == selected;
        for (Entity child : children.entities) {
            auto t = texts.get(child);
            if (!t) continue;
            auto& text = std::get<0>(*t);
            const font::Rgb top = on ? WHITE_TOP : GOLD_TOP, bottom = on ? WHITE_BOTTOM : GOLD_BOTTOM;
            if (text.read().top != top || text.read().bottom != bottom) {
                text->top = top;
                text->bottom = bottom;
            }
        }
    }
}

// The accordion is not an input of build_page, so its hovering, opening and scrolling cannot cause
// a rebuild and are copied into the line slots here. Slots beyond the visible rows are blanked.
void update_about(engine::Ctx& ctx, const accordion::Accordion& a) {
    const auto rows = a.visible_rows();
    for (auto [line, text, bg] :
         ctx.query<const AboutLine, engine::Mut<engine::text::Text>, engine::Mut<ui::BackgroundColor>>()) {
        const accordion::VisibleRow* vr = line.row < rows.size() ? &rows[line.row] : nullptr;
        const LineLook look = line_look(vr);
        // The conditional yields a temporary string in both cases, and binding it to the reference
        // keeps it alive to the end of the loop body.
        const std::string& want = vr ? vr->text : std::string();
        const auto& span = text.read().spans;
        if (span.empty()) continue;
        if (span[0].text != want) text->spans[0].text = want;
        if (!(text.read().spans[0].style.color == look.text)) text->spans[0].style.color = look.text;
        if (!(bg.read().color == look.background)) bg->color = look.background;
    }
}

// Working copy of three PauseMenu fields, which lets run_menu compare before it touches the
// resource.
struct Scroll {
    std::uint32_t selected = 0;
    float scroll = 0.0f;
    bool moved = false;
};

// Clamps the list's offset to its content and, after a move, first brings the selected row into
// view. It needs computed layout sizes, so it runs only on a tree kept from an earlier run.
void update_scroll(engine::Ctx& ctx, Scroll& menu) {
    for (auto [node, pos] : ctx.query<engine::With<List>, const ui::ComputedNode, engine::Mut<ui::ScrollPosition>>()) {
        const float h = node.size.y - node.border[2] - node.border[3];
        // A list with no height yet is left alone, with moved still set, so the request is met
        // once the layout exists.
        if (h <= 0.0f) continue;
        const float c = node.content_size.y;
        // Adding the current offset back gives the top of the unscrolled content, against which
        // row positions do not depend on scrolling.
        const float content_top = node.position.y + node.border[2] - pos.read().offset.y;
        if (menu.moved) {
            for (auto [row, cell] : ctx.query<const Row, const ui::ComputedNode>()) {
                if (row.index != menu.selected) continue;
                const float t = cell.position.y - content_top;
                const float b = t + cell.size.y;
                // Moves by the least amount that shows the row. With h = 100 and offset 0, a row
                // from 130 to 150 gives 50; from offset 50, a row from 20 to 40 gives 20. The top
                // edge is applied last, so a row taller than the list shows its start.
                menu.scroll = std::min(std::max(menu.scroll, b - h), t);
                break;
            }
            menu.moved = false;
        }
        // Content shorter than the list gives an upper limit of 0 instead of a negative one, which
        // clamp does not allow.
        menu.scroll = std::clamp(menu.scroll, 0.0f, std::max(0.0f, c - h));
        if (pos.read().offset.y != menu.scroll) pos->offset.y = menu.scroll;
    }
}

// The knob is 5 wide on a bar of 160, so its left edge travels 155. The division is on integers:
// volume 50 gives 7750 / 100 = 77 before scaling, and values above 100 are held at the right end.
void update_knobs(engine::Ctx& ctx, const config::Config& config, float sx) {
    for (auto [knob, node] : ctx.query<const Knob, engine::Mut<ui::Node>>()) {
        const std::uint32_t v = knob.slider == 0 ? config.volume_fx : knob.slider == 1 ? config.volume_music : config.volume_voice;
        const ui::Val left = px(static_cast<float>(std::min<std::uint32_t>(v, 100) * 155 / 100) * sx);
        if (!(node.read().left == left)) node->left = left;
    }
}

}  // namespace

std::string about_line() {
    if (version::SOURCE.empty()) return fmt::format("brumak {}, GPL-3.0-or-later", version::VERSION);
    return fmt::format("brumak {}, GPL-3.0-or-later, source {}", version::VERSION, version::SOURCE);
}

// Takes the hit position measured from the bar's centre, -0.5 to 0.5 across its width, and places
// the middle of the knob there, hence the 2.5. The centre gives (80 - 2.5) / 155 = 50 percent. The
// outer ends give -2 and 102 after rounding, so the clamp must come before the narrowing cast.
std::uint8_t bar_volume(float hit_x) {
    const double c = (static_cast<double>(hit_x) + 0.5) * 160.0;
    const double v = std::round((c - 2.5) / 155.0 * 100.0);
    return static_cast<std::uint8_t>(std::clamp(v, 0.0, 100.0));
}

// The row is captured by value because the handler outlives the loop that made it. Pointing at a
// row selects it without setting moved, so the list does not scroll under the pointer. A touch
// counts as a click when it is released.
ui::OnPointer row_observer(std::uint32_t row) {
    return {[row](engine::World& world, const ui::PointerEvent& e) {
        auto* menu = world.try_resource<PauseMenu>();
        if (menu == nullptr) return;
        using K = ui::PointerEvent::Kind;
        const bool touch = e.pointer.kind == ui::PointerId::Kind::Touch;
        if (e.kind == K::Over) {
            if (menu->selected != row) world.resource_mut<PauseMenu>().selected = row;
        } else if ((e.kind == K::Click && e.button == engine::input::MouseButton::Left) || (e.kind == K::Release && touch)) {
            world.resource_mut<PauseMenu>().clicked = row;
        }
    }};
}

ui::OnPointer about_line_observer(std::size_t row) {
    return {[row](engine::World& world, const ui::PointerEvent& e) {
        auto* menu = world.try_resource<PauseMenu>();
        // The about state is optional, so an event that arrives without it is dropped.
        if (menu == nullptr || !menu->about) return;
        using K = ui::PointerEvent::Kind;
        const bool touch = e.pointer.kind == ui::PointerId::Kind::Touch;
        if (e.kind == K::Over) {
            world.resource_mut<PauseMenu>().about->hover(row);
        } else if ((e.kind == K::Click && e.button == engine::input::MouseButton::Left) || (e.kind == K::Release && touch)) {
            const auto* sounds = world.try_resource<MenuSounds>();
            // With no MenuSounds resource the click gets a null audio pointer.
            world.resource_mut<PauseMenu>().about->click(row, sounds ? sounds->audio.get() : nullptr);
        }
    }};
}

// Sets the volume on a left press and while dragging, and for touch also on release. A mouse
// release changes nothing, as the press and the moves have already set the value.
ui::OnPointer volume_bar_observer(std::uint8_t slider) {
    return {[slider](engine::World& world, const ui::PointerEvent& e) {
        using K = ui::PointerEvent::Kind;
        const bool touch = e.pointer.kind == ui::PointerId::Kind::Touch;
        bool set = false;
        if (e.kind == K::Press) set = e.button == engine::input::MouseButton::Left;
        else if (e.kind == K::Release) set = touch;
        else if (e.kind == K::Move) {
            const auto* mouse = world.try_resource<engine::input::Mouse>();
            set = touch || (mouse != nullptr && mouse->buttons.pressed(engine::input::MouseButton::Left));
        }
        auto* config = world.try_resource<config::Config>();
        if (!set || config == nullptr || world.try_resource<PauseMenu>() == nullptr) return;
        const std::uint8_t v = bar_volume(e.hit.x);
        // A drag sends many moves that round to the same percentage; leaving here keeps them from
        // writing the config and setting dirty.
        if (volume(*config, slider) == v) return;
        volume(world.resource_mut<config::Config>(), slider) = v;
        world.resource_mut<PauseMenu>().dirty = true;
    }};
}

// Decides between keeping, rebuilding and removing the tree, then updates a kept one. Pointer
// handlers may have changed the menu since the last run, so it starts from the current resource
// values.
void run_menu(engine::Ctx& ctx) {
    const auto* menu_now = ctx.try_res<PauseMenu>();
    const auto* config = ctx.try_res<config::Config>();
    if (menu_now == nullptr || config == nullptr) return;
    const font::TextScale scale = ctx.try_res<font::TextScale>() ? ctx.res<font::TextScale>() : font::TextScale{};
    std::optional<PageView> view;
    if (menu_now->open) {
        // Stands in as an empty set of lobbies when the resource is absent; being static, it is
        // made once.
        static const public_lobbies::PublicLobbies none;
        const auto* lobbies = ctx.try_res<public_lobbies::PublicLobbies>();
        view = build_page(lobby_view(ctx.try_res<lobby::Lobby>()), menu_now->page, menu_now->rebinding,
                          lobbies ? *lobbies : none, *config);
    }
    bool kept = false;
    for (auto [e, shown] : ctx.query<Entity, const Shown>()) {
        // At most one tree survives: the first that matches. A closed menu has no view, so every
        // tree is despawned.
        if (!kept && view && shown.scale_x == scale.x && shown.scale_y == scale.y && shown.view == *view)
            kept = true;
        else
            ctx.commands().despawn_with_descendants(e);
    }
    if (!view) return;
    // The menu is marked changed only when this did change it.
    Scroll menu{menu_now->selected, menu_now->scroll, menu_now->moved};
    const auto rows = static_cast<std::uint32_t>(view->rows.size());
    // The page may have fewer rows than before. The zero case is separate because rows - 1 would
    // wrap around.
    menu.selected = std::min(menu.selected, rows == 0 ? 0u : rows - 1);
    if (!kept) {
        // A new tree has no computed layout, so the scroll request and the knob positions wait for
        // the next run.
        build_tree(ctx, *menu_now, menu.selected, *view, scale);
    } else {
        update_highlight(ctx, menu.selected);
        if (menu_now->page == Page::About && menu_now->about) update_about(ctx, *menu_now->about);
        update_scroll(ctx, menu);
        update_knobs(ctx, *config, scale.x);
    }
    if (menu.selected != menu_now->selected || menu.scroll != menu_now->scroll || menu.moved != menu_now->moved) {
        auto& m = ctx.res_mut<PauseMenu>();
        m.selected = menu.selected;
        m.scroll = menu.scroll;
        m.moved = menu.moved;
    }
}

}  // namespace client::pause
