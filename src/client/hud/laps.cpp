/*
 * Builds and refreshes the race clock, the lap rows and the lap counter. The first update that
 * finds neither block spawns both hidden and stops; later ones toggle their visibility, rebuild
 * the lap rows when their number changes, and rewrite the texts from the viewed racer's lap
 * figures. Marker components tie each text entity to the figure it shows.
 */
#include "client/hud/laps.hpp"

#include <fmt/format.h>

#include "client/common/figures.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"

namespace client::laps {

namespace {

using engine::ui::px;

engine::ui::Node column(engine::ui::AlignItems align) {
    engine::ui::Node n;
    n.flex_direction = engine::ui::FlexDirection::Column;
    n.row_gap = px(3);
    n.align_items = align;
    return n;
}

}  // namespace

engine::ui::Node row_node(std::size_t lap) {
    engine::ui::Node n;
    if (lap < 3) return n;
    // The standings board's first portrait stands right under the third row: the rows past it go
    // in a second column beside the first three, clear of the board and its names.
    n.position_type = engine::ui::PositionType::Absolute;
    // Absolute placement takes these rows out of the column's flow. Index 3 lands at top 0, level
    // with the first row, and index 4 one pitch lower at 27.
    n.left = px(SECOND_COLUMN);
    n.top = px(ROW_PITCH * static_cast<float>(lap - 3));
    return n;
}

namespace {

// Spawns the two blocks hidden, so nothing shows before update_laps has found a running race. The
// lap rows' container starts empty and is filled there.
void spawn_blocks(engine::Commands& cmd) {
    using font::FontKind;
    engine::ui::Node time = column(engine::ui::AlignItems::Start);
    time.position_type = engine::ui::PositionType::Absolute;
    time.left = px(20);
    time.top = px(9);
    const engine::Entity tb = cmd.spawn(TimeBlock{}, time, engine::Visibility::Hidden);
    cmd.spawn(engine::ChildOf{tb}, engine::ui::Node{}, hud::hud_text("Time", FontKind::Small, hud::ORANGE_TOP, hud::ORANGE_BOTTOM));
    cmd.spawn(engine::ChildOf{tb}, Total{}, engine::ui::Node{},
              hud::hud_text("0:00:00", FontKind::Big, hud::ORANGE_TOP, hud::ORANGE_BOTTOM));
    engine::ui::Node rows = column(engine::ui::AlignItems::Stretch);
    rows.margin.top = px(3);
    cmd.spawn(engine::ChildOf{tb}, LapRows{}, rows);
    engine::ui::Node lap = column(engine::ui::AlignItems::End);
    lap.position_type = engine::ui::PositionType::Absolute;
    lap.right = px(40);
    lap.top = px(9);
    // The left side stays automatic so that the right offset alone places the block and its width
    // follows its content.
    lap.left = engine::ui::Val::automatic();
    const engine::Entity lb = cmd.spawn(LapBlock{}, lap, engine::Visibility::Hidden);
    cmd.spawn(engine::ChildOf{lb}, engine::ui::Node{}, hud::hud_text("Lap", FontKind::Small, hud::WHITE_TOP, hud::WHITE_BOTTOM));
    cmd.spawn(engine::ChildOf{lb}, LapCount{}, engine::ui::Node{}, hud::hud_text("", FontKind::Big, hud::WHITE_TOP, hud::WHITE_BOTTOM));
}

}  // namespace

// Runs every update. It needs a race session and a lobby, and leaves the blocks as they are when
// either is missing.
void update_laps(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    if (session == nullptr || ctx.try_res<lobby::Lobby>() == nullptr) return;
    // Spawning happens only when both blocks are gone, so a single remaining block does not bring
    // a second pair.
    if (ctx.query<engine::Entity, engine::With<TimeBlock>>().count() == 0 &&
        ctx.query<engine::Entity, engine::With<LapBlock>>().count() == 0) {
        spawn_blocks(ctx.commands());
        // The spawns are only queued, so filling them in waits for a later run.
        return;
    }
    const bool racing = hud::current_race(ctx) != nullptr;
    // Visibility is settled before the return below, so the blocks also get hidden when the race
    // is over.
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<TimeBlock>>()) vis.set_if_neq(hud::shown_if(racing));
    for (auto [vis] : ctx.query<engine::Mut<engine::Visibility>, engine::With<LapBlock>>()) vis.set_if_neq(hud::shown_if(racing));
    if (!racing) return;
    const auto v = hud::viewed(ctx);
    // The viewed slot indexes the lap records, so a slot past their end stops the update here and
    // the old texts stay.
    if (!v || v->slot >= v->race.records.lap_times.size()) return;
    const LapFigures f = lap_figures(v->race, v->slot);
    auto lap_rows = ctx.query<engine::Entity, engine::Mut<LapRows>, engine::Opt<const engine::Children>>();
    if (lap_rows.count() == 1) {
        auto [e, rows, children] = lap_rows.single();
        // The container remembers how many rows it was built for. Rows are replaced only when that
        // number differs; otherwise the text loop below is enough.
        if (rows.read().rows != f.times.size()) {
            rows.write().rows = f.times.size();
            auto& cmd = ctx.commands();
            // The container has no children component before its first rows, hence the null check.
            if (children != nullptr)
                for (engine::Entity c : children->entities) cmd.despawn_with_descendants(c);
            for (std::size_t i = 0; i < f.times.size(); ++i) {
                const engine::Entity row = cmd.spawn(engine::ChildOf{e}, row_node(i));
                engine::ui::Node label;
                label.min_width = px(84);
                cmd.spawn(engine::ChildOf{row}, RowLabel{i}, label,
                          hud::hud_text(fmt::format("L{}", i + 1), font::FontKind::Small, hud::RED_TOP, hud::RED_BOTTOM));
                cmd.spawn(engine::ChildOf{row}, RowTime{i}, engine::ui::Node{},
                          hud::hud_text(time_text(f.times[i]), font::FontKind::Small, hud::WHITE_TOP, hud::WHITE_BOTTOM));
            }
        }
    }
    // One pass over every text of this kind: the optional markers pick the figure, and a text with
    // none of them, such as the block titles, is left alone.
    for (auto [text, total, count, label, time] :
         ctx.query<engine::Mut<font::ZkrText>, engine::Opt<const Total>, engine::Opt<const LapCount>, engine::Opt<const RowLabel>,
                   engine::Opt<const RowTime>>()) {
        if (total != nullptr) hud::set_text(text, time_text(f.total));
        else if (count != nullptr) hud::set_text(text, f.counter);
        else if (label != nullptr) hud::set_text(text, fmt::format("L{}", label->lap + 1));
        else if (time != nullptr) hud::set_text(text, time->lap < f.times.size() ? time_text(f.times[time->lap]) : std::string());
    }
}

void LapsPlugin::build(engine::App& app) { app.add_systems(engine::Schedule::Update, update_laps); }

}  // namespace client::laps
