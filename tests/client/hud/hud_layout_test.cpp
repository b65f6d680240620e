// The HUD's texts where a race puts them at the same time, laid out by the engine in a window of
// 1280 x 720 with the synthetic disc's fonts: none stands on another.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client/lobby/hud.hpp"
#include "client/startup/first_loads.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "loader/prepared.hpp"
#include "support/hud_world.hpp"
#include "support/support.hpp"
#include "test_disc/game_files.hpp"
#include "vehicle/driver.hpp"

namespace {

using engine::Entity;
using engine::ui::ComputedNode;
using engine::ui::Rect;

bool overlap(const Rect& a, const Rect& b) {
    return a.min.x < b.max.x && b.min.x < a.max.x && a.min.y < b.max.y && b.min.y < a.max.y;
}

struct LaidOut : support::HudWorld {
    support::TempDir dir;
    LaidOut() {
        loader::prepared::DiscFiles files{dir / "disc", std::nullopt};
        support::write_file(files.dir / "pack/00", test_disc::racer_pack_file());
        support::write_file(files.dir / "shared.vrm", test_disc::shared_vram_file());
        auto pack = client::first_loads::load_startup_pack(files);
        app.world().insert_resource(client::font::FontAtlases{std::move(pack.big_font), std::move(pack.small_font), {}});
        app.add_plugin(client::font::FontPlugin{});
    }
    void lay_out(int frames = 3) {
        for (int i = 0; i < frames; ++i) {
            frame();
            engine::ui::layout_ui(app.world());
        }
    }
    // The shown boxes of the entities with `Marker`, with what they are for a failure's message.
    template <class Marker>
    std::vector<std::pair<Rect, std::string>> boxes(const std::string& what) {
        std::vector<std::pair<Rect, std::string>> out;
        for (auto [e, node] : engine::Query<Entity, const ComputedNode, engine::With<Marker>>(app.world()))
            if (node.visible && node.size.x > 0.0f && node.size.y > 0.0f) out.emplace_back(node.screen_rect(), what);
        return out;
    }
    std::vector<std::pair<Rect, std::string>> texts_under(Entity root) {
        std::vector<std::pair<Rect, std::string>> out;
        auto& w = app.world();
        std::vector<Entity> todo{root};
        while (!todo.empty()) {
            const Entity e = todo.back();
            todo.pop_back();
            const auto* t = std::as_const(w).get<client::font::ZkrText>(e);
            const auto* node = std::as_const(w).get<ComputedNode>(e);
            if (t && node && node->visible && !t->text.empty()) out.emplace_back(node->screen_rect(), t->text);
            if (const auto* c = std::as_const(w).get<engine::Children>(e))
                for (Entity k : c->entities) todo.push_back(k);
        }
        return out;
    }
};

std::string where(const Rect& r) { return fmt::format("({}, {})-({}, {})", r.min.x, r.min.y, r.max.x, r.max.y); }

// Every finish of a race of eight announced while this player's placing stands: the column of
// toasts starts below the placing, and before the finish it stands at its own place.
TEST(HudLayout, TheFinishToastsStandClearOfThePlacing) {
    LaidOut h;
    h.app.add_systems(engine::Schedule::Update, client::lobby::placing::show_placing);
    auto& w = h.app.world();
    auto& lr = *w.resource_mut<client::lobby::Lobby>().race;
    lr.running = true;
    lr.fresh = false;
    lr.own_slot = 0;
    const auto toast = [&](std::size_t k) {
        w.write(client::toast::Toast{fmt::format("{} (bot) finished {}", "VELMOROX", k + 1), 4000, {1.0f, 0.9f, 0.2f}, 28.0f});
    };
    toast(0);
    h.lay_out();
    const auto before = h.boxes<client::toast::Showing>("toast");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_NEAR(before[0].first.min.y, 117.9f, 0.5f);

    h.race().karts[0].driver.actions_flag_set |= vehicle::ACTION_FINISHED;
    h.race().karts[0].driver.driver_rank = 7;
    for (std::size_t k = 1; k < 8; ++k) toast(k);
    h.lay_out();
    std::vector<std::pair<Rect, std::string>> placing;
    for (auto [e] : engine::Query<Entity, engine::With<client::lobby::placing::Placing>>(w))
        for (auto& t : h.texts_under(e)) placing.push_back(t);
    ASSERT_EQ(placing.size(), 1u);
    EXPECT_EQ(placing[0].second, "You came in 8th");
    const auto rows = h.boxes<client::toast::Showing>("toast");
    ASSERT_EQ(rows.size(), 8u);
    for (const auto& [r, what] : rows)
        EXPECT_FALSE(overlap(r, placing[0].first)) << what << " " << where(r) << " under the placing " << where(placing[0].first);
    // Below it, and still inside the window.
    for (const auto& [r, what] : rows) EXPECT_LE(r.max.y, 720.0f);
}

// Races of up to twenty laps (a cup's most): no lap row stands on a portrait of the standings board
// or on its place digits.
TEST(HudLayout, TheLapRowsStandClearOfTheStandingsBoard) {
    for (const std::uint8_t laps : {std::uint8_t{3}, std::uint8_t{5}, std::uint8_t{20}}) {
        SCOPED_TRACE(fmt::format("{} laps", laps));
        LaidOut h;
        h.race().records.laps = laps;
        h.lay_out();
        auto& d = h.race().karts[0].driver;
        d.lap_index = static_cast<std::uint8_t>(laps - 1);
        h.race().records.lap_times[0].assign(laps - 1u, 31'234);
        h.lay_out();
        std::vector<std::pair<Rect, std::string>> rows;
        for (auto [e] : engine::Query<Entity, engine::With<client::laps::LapRows>>(h.app.world()))
            for (auto& t : h.texts_under(e)) rows.push_back(t);
        ASSERT_EQ(rows.size(), 2u * laps);
        auto board = h.boxes<client::leaderboard::Row>("portrait");
        for (auto& b : h.boxes<client::leaderboard::PlaceLabel>("place digit")) board.push_back(b);
        ASSERT_EQ(board.size(), 8u);
        for (const auto& [r, text] : rows) {
            EXPECT_LE(r.max.y, 720.0f) << text;
            for (const auto& [b, what] : board) EXPECT_FALSE(overlap(r, b)) << text << " " << where(r) << " on a " << what << " " << where(b);
        }
    }
}

}  // namespace
