/*
 * Keeps a standings board in step with the current race. build_board spawns one portrait, name and
 * row per slot and rebuilds them when the racers change; order_rows compares the stored order with
 * the race's standings and slides the portraits to their places. The other systems refresh damage
 * tints, names and name colours on the entities already there. Rows and name tags carry the
 * racer's slot, not the place, so they stay valid when the order changes.
 */
#include "client/hud/leaderboard.hpp"

#include <cmath>

#include <fmt/format.h>

#include "client/common/figures.hpp"
#include "client/drive/race_view.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/portrait_row.hpp"
#include "client/common/scene.hpp"
#include "engine/text/plugin.hpp"

namespace client::leaderboard {

using engine::ui::px;

void build_board(engine::Ctx& ctx) {
    const lobby::LobbyRace* r = hud::current_race(ctx);
    const auto characters = r != nullptr ? hud::slot_characters(*r) : std::vector<std::uint8_t>{};
    for (auto [e, board] : ctx.query<engine::Entity, const Board>()) {
        // A board is kept only while its keys and characters both match the race. Otherwise it is
        // despawned, and that comes before the checks below, so a board without a race goes away
        // even though no new one can be built.
        if (r != nullptr && board.keys == r->keys && board.characters == characters) return;
        ctx.commands().despawn_with_descendants(e);
    }
    const auto* vram = ctx.try_res<scene::LevelVram>();
    if (r == nullptr || vram == nullptr || ctx.try_res<engine::Assets<engine::Image>>() == nullptr) return;
    auto& cmd = ctx.commands();
    const auto sheet = portrait_row::portrait_image(cmd, ctx.try_res<portrait_row::PortraitSheet>(), vram->vram,
                                                    ctx.res_mut<engine::Assets<engine::Image>>());
    const engine::Entity root = cmd.spawn(hud::absolute(px(0), px(0)));
    Board board{r->keys, characters, {}};
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const engine::Entity p = portrait_row::spawn_portrait(cmd, root, sheet, characters[i], 57.0f + 27.0f * static_cast<float>(i));
        // The row's y leaves out the 57 lines of top margin that the portrait position includes;
        // order_rows adds them back.
        cmd.entity(p).insert(Row{i, 27.0f * static_cast<float>(i), 0.0f});
        if (i == 0) portrait_row::spawn_zkr_text(cmd, p, false);
        const engine::Entity name = portrait_row::spawn_player_row(cmd, p, hud::slot_name(*r, i), hud::slot_key(*r, i));
        cmd.entity(name).insert(NameTag{i});
        // The board starts in slot order, and order_rows sorts it once the standings differ.
        board.order.push_back(i);
    }
    // A place number stands on its portrait's top right corner, a line in: at the portrait's top or
    // a line above it, its top rows met the name under the portrait above (and the first the time
    // block's third lap row).
    for (std::size_t k = 0; k < std::min<std::size_t>(characters.size(), 4); ++k)
        cmd.spawn(engine::ChildOf{root}, PlaceLabel{k}, hud::absolute(px(104), px(3.0f * (58.0f + 27.0f * static_cast<float>(k)))),
                  hud::hud_text(fmt::format("{}", k + 1), font::FontKind::Small, hud::WHITE_TOP, hud::WHITE_BOTTOM));
    // The board goes onto the root last because the loop above is still filling its order.
    cmd.entity(root).insert(std::move(board));
}

// Takes the standings from the rollback race, recolours the place numbers, then moves each
// portrait towards its place.
void order_rows(engine::Ctx& ctx) {
    const auto* session = ctx.try_res<drive::RaceSession>();
    if (session == nullptr || !session->rollback) return;
    const race::Race& race = session->rollback->race();
    auto boards = ctx.query<engine::Mut<Board>>();
    auto it = boards.begin();
    if (it == boards.end()) return;
    auto [board] = *it;
    // While the board and the race differ in size the old order stays, since its slots would not
    // match the karts.
    if (board.read().order.size() == race.karts.size()) {
        auto now = standings_order(race.karts);
        if (now != board.read().order) {
            // Overtakers are found by comparing the old order with the new, so this must come
            // before the order is replaced.
            const auto up = overtakers(board.read().order, now);
            for (auto [row] : ctx.query<Row>())
                if (std::find(up.begin(), up.end(), row.slot) != up.end()) row.pulse = 1.0f;
            board.write().order = std::move(now);
        }
    }
    std::uint64_t finished = 0;
    // Counts the karts whose finished flag is set; each place number's colours are chosen from its
    // place and this count.
    for (const auto& k : race.karts) finished += (k.driver.actions_flag_set & hud::ACTION_FINISHED) != 0;
    for (auto [label, text] : ctx.query<const PlaceLabel, engine::Mut<font::ZkrText>>()) {
        const auto [top, bottom] = place_label_colours(label.place, finished);
        if (text.read().top != top || text.read().bottom != bottom) {
            text.write().top = top;
            text.write().bottom = bottom;
        }
    }
    const auto* time = ctx.try_res<engine::VirtualTime>();
    const float dt = time != nullptr ? time->delta_secs() : 0.0f;
    const auto& order = board.read().order;
    for (auto [row, node, vis] : ctx.query<Row, engine::ui::Node, engine::Mut<engine::Visibility>>()) {
        auto at = std::find(order.begin(), order.end(), row.slot);
        // A slot missing from the order keeps its last position and visibility.
        if (at == order.end()) continue;
        const auto j = static_cast<std::size_t>(at - order.begin());
        // Exponential easing covers the same distance over a given time at any frame rate: a frame
        // of 1/60 s closes about 18% of the gap.
        row.y += (27.0f * static_cast<float>(j) - row.y) * (1.0f - std::exp(-12.0f * dt));
        // A full pulse of 1 dies away in 0.4 seconds.
        row.pulse = std::max(0.0f, row.pulse - 2.5f * dt);
        // Game lines are 3 pixels high and columns 2 pixels wide: a row at rest stands at left 40,
        // one at full pulse at 58.
        node.top = px(3.0f * (row.y + 57.0f));
        node.left = px(2.0f * (20.0f + 9.0f * row.pulse));
        // Rows past fourth place are hidden but still eased, so they slide in from the right
        // height when they move up.
        vis.set_if_neq(hud::shown_if(j < 4));
    }
}

// Tints each portrait from its kart's damage timer. Tint 128 maps to a factor of 1.0 and 64 to
// 0.5.
void row_portraits(engine::Ctx& ctx) {
    const auto v = hud::viewed(ctx);
    if (!v) return;
    for (auto [row, image] : ctx.query<const Row, engine::Mut<engine::ui::ImageNode>>()) {
        // The board may hold more slots than the viewed race has karts; those portraits keep their
        // colour.
        if (row.slot >= v->race.karts.size()) continue;
        const auto t = damage_tint(v->race.karts[row.slot].driver.damage_color_timer);
        const engine::LinearRgba c{static_cast<float>(t[0]) / 128.0f, static_cast<float>(t[1]) / 128.0f,
                                   static_cast<float>(t[2]) / 128.0f, 1.0f};
        if (image.read().color != c) image.write().color = c;
    }
}

void name_texts(engine::Ctx& ctx) {
    const lobby::LobbyRace* r = hud::current_race(ctx);
    if (r == nullptr) return;
    for (auto [tag, text] : ctx.query<const NameTag, engine::Mut<engine::text::Text>>()) {
        const std::string name = hud::slot_name(*r, tag.slot);
        if (text.read().spans.empty() || text.read().spans[0].text != name) {
            // The first span has to exist before it is indexed on the next line.
            if (text.read().spans.empty()) text.write().spans.emplace_back();
            text.write().spans[0].text = name;
        }
    }
}

// Marks the highlighted slot's name in yellow and the others in white. A text without a span is
// skipped until name_texts has given it one.
void name_colours(engine::Ctx& ctx) {
    const lobby::LobbyRace* r = hud::current_race(ctx);
    if (r == nullptr) return;
    const std::uint32_t lit = hud::highlighted_slot(*r);
    for (auto [tag, text] : ctx.query<const NameTag, engine::Mut<engine::text::Text>>()) {
        const engine::LinearRgba c = tag.slot == lit ? hud::srgb(1.0f, 0.9f, 0.2f) : engine::LinearRgba::white();
        if (!text.read().spans.empty() && text.read().spans[0].style.color != c) text.write().spans[0].style.color = c;
    }
}

void LeaderboardPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::Update,
                    engine::systems(build_board, order_rows, row_portraits, name_texts, name_colours).run_if(hud::while_driving()));
}

}  // namespace client::leaderboard
