/*
 * Builds the console's UI nodes and keeps them in step with the log. `spawn_console` lays out a
 * tree of marked nodes; `show_log` finds the log area by its marker and rebuilds its rows through
 * `spawn_log_rows` when the log or the scroll position changes. Text nodes carry their full colour
 * in `Ink` and their time in `Born`, from which `fade_lines` works out the strength on each run
 * without a rebuild. `Console` is the shared state: `offset` counts the lines scrolled back,
 * `active_at` and `held_at` drive the fading. `show_portraits` fills in the icons, which start out
 * undisplayed.
 */
#include "client/console/window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "client/console/command/line.hpp"
#include "client/console/command/nodes.hpp"
#include "client/common/console.hpp"
#include "client/console/plugin.hpp"
#include "client/common/portrait_row.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/node.hpp"

namespace client::console {

namespace {

using engine::ui::px;
using engine::ui::percent;

float clamp01(float x) { return std::min(1.0f, std::max(0.0f, x)); }

const engine::LinearRgba BLACK{0.0f, 0.0f, 0.0f, 1.0f};
const engine::LinearRgba GREY = engine::LinearRgba::from_srgb(0.6f, 0.6f, 0.6f);

// Scales only the alpha, so a line turns transparent without its colour shifting towards black.
engine::LinearRgba faded(engine::LinearRgba c, float factor) {
    c.a *= factor;
    return c;
}

engine::text::TextStyle style_of(const LogSpan& span, float factor) {
    engine::text::TextStyle style;
    style.font = span.bold ? engine::text::FontHandle::mono_bold() : engine::text::FontHandle::default_font();
    style.size = TEXT_SIZE;
    style.color = faded(span.color.to_linear(), factor);
    return style;
}

// What the log area last showed.
struct Shown {
    engine::Entity area;
    std::uint32_t generation = 0;
    std::size_t offset = 0;
    // False until the first build, so that the zeros above are not taken for a log already shown.
    bool valid = false;
};

}  // namespace

// The larger of two ramps wins, so either the line's age or a recent hold keeps it up. A line born
// at 10 has 0.5 left at 70.5 and nothing at 71; if the view was held at 70.5, the second ramp
// still gives 1 then. An infinite `born` clamps to 1 and never fades.
float line_factor(float born, float held_at, float now) {
    return std::max(clamp01(born + (LINE_HOLD_SECS + 1.0f) - now), clamp01(held_at + 1.0f - now));
}

// With `active_at` at 100 the result is 1 until 102, 0.5 at 102.5 and 0 from 103 on.
float window_fade(float active_at, float now) { return clamp01(active_at + 3.0f - now); }

void spawn_console(engine::Ctx& ctx) {
    auto& cmd = ctx.commands();
    engine::ui::Node window;
    window.position_type = engine::ui::PositionType::Absolute;
    window.left = px(20);
    window.bottom = px(40);
    window.width = percent(40);
    window.min_width = px(480);
    window.flex_direction = engine::ui::FlexDirection::Column;
    // The greatest index keeps the console above the rest of the UI. It starts hidden;
    // `fade_lines` then decides whether it shows.
    const engine::Entity root = cmd.spawn(ConsoleWindow{}, window, engine::ui::GlobalZIndex{std::numeric_limits<std::int32_t>::max()},
                                          engine::Visibility::Hidden);

    engine::ui::Node area;
    area.height = px(300);
    area.width = percent(100);
    area.padding = engine::ui::UiRect::all(px(6));
    area.flex_direction = engine::ui::FlexDirection::Column;
    // Rows stack up from the bottom edge, and what exceeds the fixed height is clipped at the top,
    // so the latest rows stay in view.
    area.justify_content = engine::ui::JustifyContent::End;
    area.overflow = engine::ui::Overflow::clip();
    cmd.spawn(engine::ChildOf{root}, LogArea{}, area, engine::ui::BackgroundColor{{0.0f, 0.0f, 0.0f, 0.25f}});

    engine::ui::Node input;
    input.width = percent(100);
    input.flex_direction = engine::ui::FlexDirection::Column;
    // The row has a visibility of its own, so the log can be on screen while the input stays
    // hidden.
    const engine::Entity row = cmd.spawn(engine::ChildOf{root}, command::InputRow{}, input, engine::Visibility::Hidden);

    engine::ui::Node holder;
    holder.position_type = engine::ui::PositionType::Absolute;
    holder.left = px(0);
    holder.right = px(0);
    // A bottom of 100% puts the holder's lower edge on the row's upper edge: the panels grow
    // upwards over the log and take no room in the column.
    holder.bottom = percent(100);
    holder.flex_direction = engine::ui::FlexDirection::Column;
    const engine::Entity over = cmd.spawn(engine::ChildOf{row}, holder);

    engine::ui::Node panel;
    panel.padding = engine::ui::UiRect::all(px(8));
    panel.display = engine::ui::Display::None;
    const engine::Entity track_panel =
        cmd.spawn(engine::ChildOf{over}, command::TrackPanel{}, panel, engine::ui::BackgroundColor{BLACK});
    cmd.spawn(engine::ChildOf{track_panel}, command::TrackImage{}, engine::ui::ImageNode{}, engine::ui::Node{});

    engine::ui::Node list;
    list.display = engine::ui::Display::None;
    // The first column is as wide as its widest entry, the second takes the remaining width.
    list.grid_template_columns = {engine::ui::GridTrack::automatic(), engine::ui::GridTrack::fr(1)};
    list.row_gap = px(6);
    list.column_gap = px(16);
    list.padding = engine::ui::UiRect::axes(px(8), px(4));
    cmd.spawn(engine::ChildOf{over}, command::Suggestions{}, list, engine::ui::BackgroundColor{BLACK});

    engine::ui::Node command_row;
    command_row.align_items = engine::ui::AlignItems::Center;
    const engine::Entity crow = cmd.spawn(engine::ChildOf{row}, command_row, engine::ui::BackgroundColor{BLACK});
    engine::ui::Node text_node;
    text_node.padding = engine::ui::UiRect::all(px(8));
    const engine::text::TextStyle style{engine::text::FontHandle::default_font(), 20.0f, engine::LinearRgba::white(), {}};
    // The command line is one text block: the prompt is its first span and the three child spans
    // continue it in the order they are spawned, so the order of these calls is the order on
    // screen.
    const engine::Entity text =
        cmd.spawn(engine::ChildOf{crow}, command::CommandText{}, text_node, engine::text::Text{{{"> ", style}}});
    auto cursor_style = style;
    cursor_style.background = engine::LinearRgba{0.0f, 0.0f, 0.0f, 0.0f};
    cmd.spawn(engine::ChildOf{text}, command::CursorSpan{}, engine::text::TextSpan{"", cursor_style});
    cmd.spawn(engine::ChildOf{text}, command::AfterSpan{}, engine::text::TextSpan{"", style});
    auto ghost_style = style;
    ghost_style.color = GREY;
    cmd.spawn(engine::ChildOf{text}, command::GhostSpan{}, engine::text::TextSpan{"", ghost_style});
    engine::ui::Node icon;
    icon.width = px(25);
    icon.height = px(22);
    icon.display = engine::ui::Display::None;
    cmd.spawn(engine::ChildOf{crow}, command::OfferIcon{}, SmallPortrait{}, engine::ui::ImageNode{}, icon);
}

// The first span becomes the text node itself and the others its child spans, so a line wraps as
// one text. A line without spans queues nothing, which also guards the call of `front()`.
void spawn_log_rows(engine::Commands& cmd, engine::Entity area, const Log& line, float factor) {
    if (line.spans.empty()) return;
    engine::Entity parent = area;
    engine::ui::Node text_node;
    if (line.speaker) {
        engine::ui::Node row;
        row.column_gap = px(6);
        row.flex_shrink = 0.0f;
        parent = cmd.spawn(engine::ChildOf{area}, row);
        engine::ui::Node icon;
        icon.width = px(25);
        icon.height = px(22);
        icon.flex_shrink = 0.0f;
        // Undisplayed until `show_portraits` has put a picture in it.
        icon.display = engine::ui::Display::None;
        engine::ui::ImageNode image;
        image.color = faded(engine::LinearRgba::white(), factor);
        cmd.spawn(engine::ChildOf{parent}, ChatIcon{}, Born{line.born}, SmallPortrait{std::size_t{*line.speaker}}, image,
                  icon);
        // From a basis of 0 the text grows into the width the icon leaves, and the zero minimum
        // lets it shrink and wrap where its content would otherwise push the row wider.
        text_node.flex_grow = 1.0f;
        text_node.flex_shrink = 1.0f;
        text_node.flex_basis = px(0);
        text_node.min_width = px(0);
    } else {
        text_node.flex_shrink = 0.0f;
    }
    const LogSpan& first = line.spans.front();
    engine::text::Text text{{{first.text, style_of(first, factor)}}};
    // `Ink` keeps the colour at full strength: fading the already faded style colour would
    // compound with every run.
    const engine::Entity node =
        cmd.spawn(engine::ChildOf{parent}, text_node, std::move(text), Ink{first.color.to_linear()}, Born{line.born});
    for (std::size_t i = 1; i < line.spans.size(); ++i) {
        const LogSpan& span = line.spans[i];
        cmd.spawn(engine::ChildOf{node}, engine::text::TextSpan{span.text, style_of(span, factor)},
                  Ink{span.color.to_linear()}, Born{line.born});
    }
}

void fade_lines(engine::Ctx& ctx) {
    const float now = now_secs(ctx);
    const auto* line = ctx.try_res<command::CommandLine>();
    const bool open = line != nullptr && line->open;
    auto* console_ptr = ctx.try_res<Console>();
    if (console_ptr == nullptr) return;
    if (open || console_ptr->offset > 0) {
        Console& console = ctx.res_mut<Console>();
        // An open command line or a scrolled-back view counts as activity for the background. Only
        // scrolling back holds the lines, so old lines still fade while the command line is merely
        // open.
        console.active_at = now;
        if (console.offset > 0) console.held_at = now;
    }
    const Console& console = ctx.res<Console>();
    const float w = window_fade(console.active_at, now);
    // The newest line stands last and the strength never falls as `born` rises, so the last line
    // alone tells whether one of them is still visible.
    const bool some_visible =
        !console.lines.empty() && line_factor(console.lines.back().born, console.held_at, now) > 0.0f;
    const engine::Visibility wanted = (!some_visible && w <= 0.0f) ? engine::Visibility::Hidden : engine::Visibility::Inherited;
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<ConsoleWindow>>()) vis.set_if_neq(wanted);
    for (auto [bg] : ctx.query<engine::Mut<engine::ui::BackgroundColor>, engine::With<LogArea>>()) {
        // Here and below a value is written only when it differs, so nodes resting at full or zero
        // strength are left alone.
        if (bg.read().color.a != 0.25f * w) bg->color = {0.0f, 0.0f, 0.0f, 0.25f * w};
    }
    for (auto [ink, born, text] : ctx.query<const Ink, const Born, engine::Mut<engine::text::Text>>()) {
        const auto c = faded(ink.color, line_factor(born.secs, console.held_at, now));
        if (!text.read().spans.empty() && !(text.read().spans[0].style.color == c)) text->spans[0].style.color = c;
    }
    for (auto [ink, born, span] : ctx.query<const Ink, const Born, engine::Mut<engine::text::TextSpan>>()) {
        const auto c = faded(ink.color, line_factor(born.secs, console.held_at, now));
        if (!(span.read().style.color == c)) span->style.color = c;
    }
    for (auto [born, image] : ctx.query<const Born, engine::Mut<engine::ui::ImageNode>, engine::With<ChatIcon>>()) {
        const auto c = faded(engine::LinearRgba::white(), line_factor(born.secs, console.held_at, now));
        if (!(image.read().color == c)) image->color = c;
    }
}

void show_log(engine::Ctx& ctx) {
    engine::Entity area;
    std::size_t areas = 0;
    std::vector<engine::Entity> old_rows;
    for (auto [e, children] : ctx.query<engine::Entity, engine::Opt<const engine::Children>, engine::With<LogArea>>()) {
        area = e;
        ++areas;
        old_rows = children ? children->entities : std::vector<engine::Entity>{};
    }
    if (areas != 1) return;
    const Console& console = ctx.res<Console>();
    Shown& shown = ctx.local<Shown>();
    // Fading changes none of these values, so it never causes a rebuild.
    if (shown.valid && shown.area == area && shown.generation == console.generation && shown.offset == console.offset) return;
    shown = {area, console.generation, console.offset, true};
    const float now = now_secs(ctx);
    auto& cmd = ctx.commands();
    // The list was taken before the spawns below, so only rows of the earlier build are removed.
    for (const engine::Entity child : old_rows) cmd.despawn_with_descendants(child);
    const std::size_t n = console.lines.size();
    const std::size_t end = n - std::min(console.offset, n);
    const std::size_t start = end > ROWS_SHOWN ? end - ROWS_SHOWN : 0;
    for (std::size_t i = start; i < end; ++i) {
        // Rows start at their present strength, so a rebuild does not flash old lines at full
        // colour.
        spawn_log_rows(cmd, area, console.lines[i], line_factor(console.lines[i].born, console.held_at, now));
    }
    if (console.offset > 0) {
        // The infinite birth time keeps this marker at full strength in `fade_lines` too. It comes
        // in addition to the log lines chosen above.
        const Log newer{{LogSpan{fmt::format("-- {} newer --", console.offset), LABEL_GREY, false}},
                        std::numeric_limits<float>::infinity(),
                        {}};
        spawn_log_rows(cmd, area, newer, 1.0f);
    }
}

void show_portraits(engine::Ctx& ctx) {
    std::optional<engine::Handle<engine::Image>> sheet;
    if (const auto* cached = ctx.try_res<PortraitSheet>()) sheet = cached->image;
    for (auto [portrait, image, node] :
         ctx.query<const SmallPortrait, engine::ui::ImageNode, engine::ui::Node, engine::Changed<SmallPortrait>>()) {
        // The sheet is cut once, from the level's picture memory, the first time a portrait needs it.
        const auto* vram = ctx.try_res<scene::LevelVram>();
        // Once set, `sheet` serves the remaining portraits of this run as well, so the picture is
        // not cut again for each.
        if (portrait.racer && !sheet && vram != nullptr && ctx.try_res<engine::Assets<engine::Image>>() != nullptr)
            sheet = portrait_row::portrait_image(ctx.commands(), nullptr, vram->vram, ctx.res_mut<engine::Assets<engine::Image>>());
        if (!portrait.racer || !sheet) {
            node.display = engine::ui::Display::None;
            continue;
        }
        // The sheet is a column of cells 43 wide and 25 high, one per racer. Racer 3 takes y from
        // 75 to 100; an index above 15 is held at 15, which takes 375 to 400.
        const float k = static_cast<float>(std::min<std::size_t>(*portrait.racer, 15));
        image.image = *sheet;
        image.rect = engine::ui::Rect{{0.0f, 25.0f * k}, {43.0f, 25.0f * k + 25.0f}};
        node.display = engine::ui::Display::Flex;
    }
}

}  // namespace client::console
