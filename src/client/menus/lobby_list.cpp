// The race first: the network headers bring the terminal macros, which clash with its names.
#include "client/drive/drive.hpp"
#include "client/menus/lobby_list.hpp"

#include <fmt/format.h>

#include "client/common/font.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/portrait_row.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/node.hpp"

namespace client::lobby_list {

namespace {

using engine::ui::px;

// The panel's text scale: 2 logical pixels wide, 3 high per font pixel.
constexpr float SX = 2.0f, SY = 3.0f;

engine::ui::Node at(float left, float top) {
    engine::ui::Node n;
    n.position_type = engine::ui::PositionType::Absolute;
    n.left = px(left);
    n.top = px(top);
    return n;
}

}  // namespace

// A null lobby, one without a net, or one with a race gives an empty List, which show_roster takes
// as no panel. Rows keep the roster's order, and me is the index of the first entry flagged you.
List gather(const lobby::Lobby* l) {
    List list;
    if (!l || !l->net || l->race) return list;
    for (std::size_t i = 0; i < l->roster.size(); ++i) {
        const auto& e = l->roster[i];
        list.players.push_back({e.name, e.character, e.key});
        if (e.you && !list.me) list.me = i;
    }
    for (const auto& [name, key] : l->watchers) list.spectators.push_back({name, key});
    // With no racing players the bot fields keep their defaults, so a panel of spectators alone
    // shows no bot lines and is not rebuilt when the bot settings change.
    if (!list.players.empty()) {
        const std::size_t n = list.players.size();
        // The test for 8 comes first because 8 - n is unsigned and would wrap for a larger roster.
        // With 3 players and a bot count of 6 the free places decide: min(6, 5) = 5.
        list.bots = n >= 8 ? 0 : std::min<std::uint32_t>(l->lobby_bots.count, static_cast<std::uint32_t>(8 - n));
        const char* level = l->lobby_bots.level == 80 ? "easy" : l->lobby_bots.level == 240 ? "hard" : "medium";
        list.bots_text = fmt::format("{}, {}", level, l->lobby_bots.retail ? "retail" : "brain");
    }
    return list;
}

// Sums in font pixels and scales by SY. For 2 players the rows stand at 36 and 120, the bot lines
// at 240 and 276, and the spectators from 312 in steps of 27; without bots the spectators start at
// 240. Both bot lines are set together, so show_roster tests bots_line alone.
Places places(const List& list) {
    Places p;
    const auto n = static_cast<float>(list.players.size());
    for (std::size_t i = 0; i < list.players.size(); ++i) p.rows.push_back(SY * (28.0f * static_cast<float>(i) + 12.0f));
    float s = 28.0f * n + 24.0f;
    if (list.bots > 0) {
        p.bots_line = SY * s;
        s += 12.0f;
        p.kind_line = SY * s;
        s += 12.0f;
    }
    for (std::size_t k = 0; k < list.spectators.size(); ++k) p.spectators.push_back(SY * (s + 9.0f * static_cast<float>(k)));
    return p;
}

// Compares a fresh List with the one stored on each panel root. An equal panel stays untouched; a
// differing one is despawned with its children and built anew.
void show_roster(engine::Ctx& ctx) {
    List list = gather(ctx.try_res<lobby::Lobby>());
    bool same = false;
    for (auto [e, shown] : ctx.query<engine::Entity, const List>()) {
        if (shown == list) {
            same = true;
            continue;
        }
        ctx.commands().despawn_with_descendants(e);
    }
    if (same || (list.players.empty() && list.spectators.empty())) return;
    const auto* vram = ctx.try_res<scene::LevelVram>();
    // Portrait rows need the LevelVram and the image assets. Until both exist nothing is spawned
    // and a later run tries again; a panel of spectators alone does not wait.
    if (!list.players.empty() && (vram == nullptr || ctx.try_res<engine::Assets<engine::Image>>() == nullptr)) return;
    auto& cmd = ctx.commands();
    const Places where = places(list);
    const engine::Entity root = cmd.spawn(at(0.0f, 36.0f));
    cmd.spawn(engine::ChildOf{root}, at(40.0f, 6.0f),
              font::ZkrText{"PLAYERS IN LOBBY:", std::pair{SX, SY}, {255, 200, 48}, {224, 48, 16}, 1, 0});
    if (!list.players.empty()) {
        const auto sheet = portrait_row::portrait_image(cmd, ctx.try_res<portrait_row::PortraitSheet>(), vram->vram,
                                                        ctx.res_mut<engine::Assets<engine::Image>>());
        for (std::size_t i = 0; i < list.players.size(); ++i) {
            const auto& row = list.players[i];
            // The row is passed in font pixels, so the SY that places applied is divided out
            // again: 120 / 3 = 40 for the second player.
            const engine::Entity p = portrait_row::spawn_portrait(cmd, root, sheet, row.racer, where.rows[i] / SY);
            if (i == 0) portrait_row::spawn_zkr_text(cmd, p, true);
            // The own name differs in its colour only: it keeps the row's one line and its height.
            portrait_row::spawn_player_row(cmd, p, row.name, row.key,
                                           list.me == i ? hud::srgb(1.0f, 0.9f, 0.2f) : engine::LinearRgba::white());
        }
    }
    if (where.bots_line) {
        cmd.spawn(engine::ChildOf{root}, at(40.0f, *where.bots_line),
                  font::ZkrText{list.bots == 1 ? std::string("+1 bot") : fmt::format("+{} bots", list.bots), std::pair{SX, SY},
                                {255, 255, 255}, {176, 176, 176}, 1, 0});
        cmd.spawn(engine::ChildOf{root}, at(40.0f, *where.kind_line),
                  font::ZkrText{list.bots_text, std::pair{SX, SY}, {255, 248, 96}, {216, 168, 16}, 1, 0});
    }
    for (std::size_t k = 0; k < list.spectators.size(); ++k) {
        engine::text::TextStyle grey;
        grey.size = 12.0f;
        grey.color = hud::srgb(0.8f, 0.8f, 0.8f);
        engine::ui::Node n = at(40.0f, where.spectators[k]);
        n.padding.left = px(4);
        n.padding.right = px(4);
        n.padding.top = px(1);
        n.padding.bottom = px(1);
        cmd.spawn(engine::ChildOf{root}, n, engine::ui::BackgroundColor{hud::srgb(0.1f, 0.1f, 0.1f, 0.9f)},
                  engine::text::Text{{{fmt::format("{} (spectator)", list.spectators[k].name), grey}}});
    }
    // Comes last because the move empties list, which the loops above still read. Without this
    // component the next run would not find the panel and would add another.
    cmd.entity(root).insert(std::move(list));
}

void LobbyListPlugin::build(engine::App& app) {
    app.add_systems(engine::Schedule::Update, engine::SystemConfigs(&show_roster).run_if([](engine::World& w) {
        return drive::drive_exists(w);
    }));
}

}  // namespace client::lobby_list
