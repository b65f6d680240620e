/*
 * Turns toast messages into rows under one shared column, dims the rows as they run out and
 * removes them. Every update first rewrites console toast actions as toasts, then spawns rows for
 * the toasts, then fades; the three are chained because each works on what the one before
 * produced. A row carries its own expiry and colour, so there is no separate list of shown toasts
 * to keep in step. The column is made with the first toast and is moved afterwards whenever the
 * reserved band changes.
 */
#include "client/common/toast.hpp"

#include <algorithm>
#include <limits>

#include "client/common/command.hpp"
#include "client/common/font.hpp"
#include "client/common/figures.hpp"
#include "engine/text/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"

namespace client::toast {

namespace {

using engine::ui::px;

constexpr float ROW_ALPHA = 0.45f;

engine::LinearRgba linear(const Rgb& c, float alpha) { return engine::LinearRgba::from_srgb(c.r, c.g, c.b, alpha); }

// Its own place, or below the band it keeps clear.
void place(engine::ui::Node& n, const Clear* clear) {
    if (clear != nullptr && clear->band) {
        // The band's top is a percentage and its height is in pixels, so the two cannot be added
        // into one value: the top sets the node's edge and the height becomes padding that pushes
        // the rows down.
        n.top = engine::ui::percent(clear->band->first);
        n.padding.top = px(clear->band->second);
    } else {
        n.top = px(117.9f);
        // Needed when a band goes away, as the padding it left would otherwise still hold the rows
        // down.
        n.padding.top = px(0);
    }
}

engine::Entity column(engine::Ctx& ctx) {
    for (auto [e] : ctx.query<engine::Entity, engine::With<ToastColumn>>()) return e;
    engine::ui::Node n;
    n.position_type = engine::ui::PositionType::Absolute;
    n.left = px(0);
    place(n, ctx.try_res<Clear>());
    n.width = engine::ui::percent(100);
    n.flex_direction = engine::ui::FlexDirection::Column;
    n.align_items = engine::ui::AlignItems::Center;
    n.row_gap = px(4);
    return ctx.commands().spawn(ToastColumn{}, n);
}

// Past the clock's range the toast simply stays.
engine::Duration expiry_after(engine::Duration now, std::uint64_t ms) {
    using Rep = engine::Duration::rep;
    constexpr Rep max = std::numeric_limits<Rep>::max();
    // Whole milliseconds left before the clock's largest value, rounded down. Comparing before
    // adding keeps the signed sum from overflowing, also for a duration near the top of 64 bits.
    const std::uint64_t room = static_cast<std::uint64_t>(max - now.count()) / 1'000'000;
    if (ms > room) return engine::Duration(max);
    return now + std::chrono::milliseconds(ms);
}

}  // namespace

void read_toasts(engine::Ctx& ctx) {
    // A console toast stays 4 seconds, not the struct's default of 3, in white and regular weight.
    for (const command::Action& action : ctx.read<command::Action>())
        if (const auto* t = std::get_if<command::Toast>(&action)) ctx.write(Toast{t->text, 4000, Rgb{}, 28.0f, 0.0f, false});
}

void spawn_toasts(engine::Ctx& ctx) {
    // The messages are collected first so that a frame without any returns before the column is
    // looked up or made.
    std::vector<Toast> toasts;
    for (const Toast& t : ctx.read<Toast>()) toasts.push_back(t);
    if (toasts.empty()) return;
    const engine::Duration now = ctx.res<engine::RealTime>().elapsed;
    const engine::Entity col = column(ctx);
    auto& cmd = ctx.commands();
    for (const Toast& t : toasts) {
        engine::ui::Node row;
        row.flex_direction = engine::ui::FlexDirection::Column;
        row.align_items = engine::ui::AlignItems::Center;
        row.padding = engine::ui::UiRect::axes(px(12), px(4));
        row.margin.top = px(t.margin_top);
        const engine::Entity r = cmd.spawn(engine::ChildOf{col}, row, Showing{expiry_after(now, t.duration_ms), t.color},
                                           engine::ui::BackgroundColor{engine::LinearRgba::from_srgb(0.1f, 0.1f, 0.1f, ROW_ALPHA)});
        // Each bitmap line becomes a child of its own, stacked by the row's column direction.
        // Without bitmap lines the whole text goes into a single engine text child.
        if (auto lines = bitmap_lines(t.text)) {
            const auto [sx, sy] = bitmap_scale(t.size);
            const auto [top, bottom] = tints(t.color.r, t.color.g, t.color.b);
            for (std::string& line : *lines)
                cmd.spawn(engine::ChildOf{r}, engine::ui::Node{},
                          font::ZkrText{std::move(line), std::pair{sx, sy}, top, bottom, 1, t.bold ? std::uint8_t{1} : std::uint8_t{0}});
        } else {
            engine::text::TextStyle style;
            style.font = t.bold ? engine::text::FontHandle::mono_bold() : engine::text::FontHandle::default_font();
            style.size = t.size;
            style.color = linear(t.color, 1.0f);
            cmd.spawn(engine::ChildOf{r}, engine::ui::Node{}, engine::text::Text{{{t.text, style}}});
        }
    }
}

void fade_toasts(engine::Ctx& ctx) {
    const engine::Duration now = ctx.res<engine::RealTime>().elapsed;
    // The first loop copies what the second needs, so the queries over texts and images start only
    // when the one over rows is done.
    struct Row {
        engine::Entity e;
        float k;
        Rgb color;
        std::vector<engine::Entity> children;
    };
    std::vector<Row> rows;
    for (auto [e, showing, bg, children] :
         ctx.query<engine::Entity, const Showing, engine::ui::BackgroundColor, engine::Opt<const engine::Children>>()) {
        // An expiry equal to now counts as over, so the time left below is never negative and its
        // cast to unsigned cannot wrap.
        if (showing.expiry <= now) {
            ctx.commands().despawn_with_descendants(e);
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(showing.expiry - now).count();
        const float k = fade(static_cast<std::uint64_t>(left));
        // Computed from the base alpha, not from the present colour, so that the fade does not
        // compound from frame to frame: k = 0.5 gives 0.225.
        bg.color = engine::LinearRgba::from_srgb(0.1f, 0.1f, 0.1f, ROW_ALPHA * k);
        rows.push_back({e, k, showing.color, children ? children->entities : std::vector<engine::Entity>{}});
    }
    for (const Row& row : rows) {
        auto texts = ctx.query<engine::text::Text>();
        auto glyph_parents = ctx.query<const font::ZkrText, const engine::Children>();
        auto images = ctx.query<engine::ui::ImageNode>();
        for (engine::Entity child : row.children) {
            if (auto t = texts.get(child))
                for (auto& span : std::get<0>(*t).spans) span.style.color = linear(row.color, row.k);
            // Bitmap text is one level deeper: the images are children of the text entity. They
            // get white with only the alpha varied, as the toast's colour went in as the tints at
            // spawn.
            if (auto z = glyph_parents.get(child))
                for (engine::Entity g : std::get<1>(*z).entities)
                    if (auto img = images.get(g)) std::get<0>(*img).color = {1.0f, 1.0f, 1.0f, row.k};
        }
    }
}

void place_column(engine::Ctx& ctx) {
    const auto* clear = ctx.try_res<Clear>();
    for (auto [node] : ctx.query<engine::Mut<engine::ui::Node>, engine::With<ToastColumn>>()) {
        engine::ui::Node n = node.read();
        place(n, clear);
        // Compared as a whole node, so a column whose place has not changed is never written to.
        if (n != node.read()) node.write() = n;
    }
}

void ToastPlugin::build(engine::App& app) {
    app.add_message<Toast>();
    app.add_message<command::Action>();
    app.init_resource<Clear>();
    app.add_systems(engine::Schedule::Update, engine::systems(read_toasts, spawn_toasts, fade_toasts).chain());
    // After every system of the frame has said what it shows, before the layout.
    app.add_systems(engine::Schedule::PostUpdate, engine::SystemConfigs(&place_column).before(engine::ui::UiSystems::Layout));
}

}  // namespace client::toast
