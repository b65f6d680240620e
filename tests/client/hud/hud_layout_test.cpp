// The HUD's texts where a race puts them at the same time, laid out by the engine in a window of
// 1280 x 720 (and larger, for the debug display) with the synthetic disc's fonts: none stands on
// another.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "client/console/window.hpp"
#include "client/data/config.hpp"
#include "client/drive/overlay.hpp"
#include "client/drive/tick.hpp"
#include "client/lobby/hud.hpp"
#include "engine/diagnostics/frame_time.hpp"
#include "net/names.hpp"
#include "client/startup/first_loads.hpp"
#include "engine/ui/layout.hpp"
#include "engine/ui/node.hpp"
#include "engine/ui/picking.hpp"
#include "loader/prepared.hpp"
#include "race/race.hpp"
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
    explicit LaidOut(float width = 1280.0f, float height = 720.0f) {
        auto& win = app.world().resource_mut<engine::Window>();
        win.physical_width = static_cast<std::uint32_t>(width);
        win.physical_height = static_cast<std::uint32_t>(height);
        app.world().insert_resource(client::pixel::TargetSize{static_cast<std::uint32_t>(width / 2), static_cast<std::uint32_t>(height / 2),
                                                              width, height, 1, 2});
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

// The notice of a brain that could not be read comes at the race start, while the start lights
// are down: its row stands below them and clear of the standings board, inside the window, however
// long the file's path and the reason are.
TEST(HudLayout, TheUnreadableBrainToastStandsClearOfTheStartLightsAndTheBoard) {
    const std::string headline = "BRAIN_POLICY could not be read: the built-in brain drives the bots\n";
    const std::string brains = "/home/player/brains/";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"missing", "Reading the policy " + brains + "fast.safetensors: No such file or directory"},
        {"a long path and reason",
         "Reading the policy " + brains + "chain-boost-v2-after-three-thousand-races.safetensors: not a safetensors "
         "file: its header runs past the end"},
        {"a name without spaces longer than a row",
         "Reading the policy " + brains + std::string(90, 'x') + ".safetensors: not a safetensors file: too short"},
        // A character the game's font lacks: the engine's wider font draws the notice.
        {"in the engine's font",
         "Reading the policy " + brains + "ren\xc3\xa9" "e-chain-boost-v2-after-three-thousand-races.safetensors: not a "
         "safetensors file: its header runs past the end"},
    };
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        LaidOut h;
        h.app.add_plugin(engine::text::TextPlugin{});  // shapes the engine's text, for its size
        h.lay_out(20);  // the lamps have slid down and stand at their place
        const auto lamps = h.boxes<client::lights::Light>("lamp");
        ASSERT_EQ(lamps.size(), 4u);
        h.app.world().write(client::drive::unreadable_brain_toast(headline + why));
        h.lay_out();
        const auto rows = h.boxes<client::toast::Showing>("toast");
        ASSERT_EQ(rows.size(), 1u);
        std::vector<std::pair<Rect, std::string>> lines;
        for (auto [e] : engine::Query<Entity, engine::With<client::toast::Showing>>(h.app.world()))
            lines = h.texts_under(e);
        std::sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first.min.y < b.first.min.y; });
        std::string shown;
        for (const auto& [r, text] : lines) shown += text;
        std::string said = client::toast::bitmap_lines(why) ? headline + why : std::string();
        std::erase_if(said, [](char c) { return c == ' ' || c == '\n'; });
        std::erase_if(shown, [](char c) { return c == ' ' || c == '\n'; });
        EXPECT_EQ(shown, said) << "every character of the notice is shown, in order";
        auto board = h.boxes<client::leaderboard::Row>("portrait");
        for (auto& b : h.boxes<client::leaderboard::PlaceLabel>("place digit")) board.push_back(b);
        ASSERT_FALSE(board.empty());
        const Rect& row = rows[0].first;
        EXPECT_GE(row.min.x, 0.0f) << where(row);
        EXPECT_LE(row.max.x, 1280.0f) << where(row);
        EXPECT_LE(row.max.y, 720.0f) << where(row);
        for (const auto& [l, what] : lamps) EXPECT_FALSE(overlap(row, l)) << where(row) << " on a " << what << " " << where(l);
        for (const auto& [b, what] : board) EXPECT_FALSE(overlap(row, b)) << where(row) << " on a " << what << " " << where(b);
    }
}

// How far apart two boxes stand: the larger of their horizontal and vertical gaps (negative when
// they overlap).
float apart(const Rect& a, const Rect& b) {
    return std::max(std::max(a.min.x, b.min.x) - std::min(a.max.x, b.max.x), std::max(a.min.y, b.min.y) - std::min(a.max.y, b.max.y));
}

// The debug display at its longest beside the finish of a race, at every window size the HUD is laid
// out for, with the speedometer shown and with the minimap: every flag of the speed line with its
// widest figures, the longest public lobby name, the network line of a race of eight with wide
// figures and the reward. None of its texts comes within 12 px (a space of the engine's 20 px face,
// more than one of its own) of anything else the HUD draws (a text, a picture, a toast's panel), of
// the console's corner, which is drawn over the HUD, or of the window's edge. A window of 720 lines
// leaves the column room below the toasts of a finish of four with two desynchronisations on the
// network line (a third raises it into them), one of 900 lines of six with one for every slot.
// With the debug display off its column holds nothing.
TEST(HudLayout, TheDebugDisplayAtItsLongestStandsClearOfTheHud) {
    struct Size {
        float w, h;
        std::size_t finishers;  // the finish toasts a window of this height leaves room for
        std::uint32_t desyncs;  // and the desynchronisations the network line reports
    };
    for (const Size size : {Size{1280, 720, 4, 2}, Size{1600, 900, 6, race::MAX_KARTS}, Size{1920, 1080, 8, race::MAX_KARTS},
                            Size{2560, 1440, 8, race::MAX_KARTS}})
        for (const bool speedometer : {true, false}) {
            SCOPED_TRACE(fmt::format("{} x {}, {}", size.w, size.h, speedometer ? "speedometer" : "minimap"));
            LaidOut h(size.w, size.h);
            auto& w = h.app.world();
            client::config::Config config;
            config.debug_hud = true;
            w.insert_resource(config);
            engine::FrameTimeDiagnostics diagnostics{engine::Diagnostic(1, 1.0), engine::Diagnostic(1, 1.0), 0};
            diagnostics.fps.add(9999.9);
            diagnostics.frame_time_ms.add(999.99);
            w.insert_resource(std::move(diagnostics));
            w.resource_mut<client::speedometer::ShowSpeedometer>().show = speedometer;
            w.resource_mut<client::lobby::Lobby>().public_name = std::string(net::names::LOBBY_NAME_CHARS, 'W');
            h.app.add_plugin(engine::text::TextPlugin{});
            h.app.add_systems(engine::Schedule::Startup, client::drive::overlay::spawn_overlay);
            h.app.add_systems(engine::Schedule::Startup, client::console::spawn_console);
            h.app.add_systems(engine::Schedule::Update, client::drive::overlay::show_debug_hud);
            h.app.add_systems(engine::Schedule::Update, client::drive::overlay::show_reserves);
            h.app.add_systems(engine::Schedule::Update, client::lobby::placing::show_placing);
            // The drive tick's network line at its longest (watching a race of eight that has not
            // begun, the widest figures, a desynchronisation reported for every slot) and the policy
            // bots' reward, as they write them.
            client::lobby::LobbyRace net_race;
            net_race.characters.assign(race::MAX_KARTS, 0);
            net_race.keys.assign(race::MAX_KARTS, "");
            net_race.own_slot = race::MAX_KARTS;
            net_race.view_slot = race::MAX_KARTS - 1;
            net_race.rollbacks = net_race.rollback_ticks = std::numeric_limits<std::uint32_t>::max();
            for (std::uint32_t k = 0; k < size.desyncs; ++k)
                net_race.mismatches.push_back({client::lobby::Mismatch::Kind::HashesDiffer, 0, 0, k, std::numeric_limits<std::uint32_t>::max()});
            constexpr auto most = std::numeric_limits<std::uint32_t>::max();
            const std::string net_line = client::drive::status_text(net_race, race::MAX_KARTS, most, most);
            h.app.add_systems(engine::Schedule::Update, [net_line](engine::Ctx& ctx) {
                const bool on = client::drive::overlay::debug_on(ctx);
                client::drive::overlay::write_net_status(ctx, on ? net_line : "");
                client::drive::overlay::write_reward(ctx, on ? "Brain reward: -1234.5 (click to reset)" : "");
            });
            auto& lr = *w.resource_mut<client::lobby::Lobby>().race;
            lr.running = true;
            lr.fresh = false;
            lr.own_slot = 0;
            auto& d = h.race().karts[0].driver;
            d.speed_approx = std::numeric_limits<std::int16_t>::min();
            d.phys_state = vehicle::PhysState::PowerSlide;
            d.actions_flag_set = vehicle::ACTION_FINISHED;  // in the air, and in
            d.wall_rub_timer = 1;
            d.turbo_meter_room_left = std::numeric_limits<std::int16_t>::min();
            d.num_boosts_success = std::numeric_limits<std::int8_t>::min();
            d.last_drift_end = vehicle::DriftEnd::SwitchWayLimit;  // as long as the longest
            d.reserves = std::numeric_limits<std::int16_t>::min();
            d.driver_rank = static_cast<std::int16_t>(size.finishers - 1);
            h.lay_out();
            w.write(client::toast::Toast{"+0:19.07", 3000, {1.0f, 0.3f, 0.3f}, 28.0f});
            for (std::size_t k = 0; k < size.finishers; ++k)
                w.write(client::toast::Toast{fmt::format("Fake Dusko (bot) finished {}", k + 1), 4000, {1.0f, 0.9f, 0.2f}, 28.0f});
            h.lay_out();

            std::vector<std::pair<Rect, std::string>> debug;
            for (auto [e, node, text] : engine::Query<Entity, const ComputedNode, const engine::text::Text>(w)) {
                if (!node.visible || text.spans.empty() || text.spans[0].text.empty()) continue;
                if (!w.has<client::drive::overlay::Hud>(e) && !w.has<client::drive::overlay::NetHud>(e) &&
                    !w.has<client::drive::overlay::RewardHud>(e) && !w.has<client::drive::overlay::ReservesHud>(e))
                    continue;
                debug.emplace_back(node.screen_rect(), text.spans[0].text);
            }
            ASSERT_EQ(debug.size(), 4u) << "the readout, the network line, the reward and the reserves";
            const auto is_debug = [&](Entity e) {
                for (; e != Entity{}; e = w.has<engine::ChildOf>(e) ? std::as_const(w).get<engine::ChildOf>(e)->parent : Entity{})
                    if (w.has<client::drive::overlay::DebugColumn>(e) || w.has<client::drive::overlay::ReservesHud>(e)) return true;
                return false;
            };
            // The other racers' names float under the HUD, over their karts.
            const auto is_name = [&](Entity e) {
                for (; e != Entity{}; e = w.has<engine::ChildOf>(e) ? std::as_const(w).get<engine::ChildOf>(e)->parent : Entity{})
                    if (w.has<client::names::OverheadName>(e)) return true;
                return false;
            };
            std::vector<std::pair<Rect, std::string>> others;
            for (auto [e, node] : engine::Query<Entity, const ComputedNode>(w)) {
                if (!node.visible || node.size.x <= 0.0f || node.size.y <= 0.0f || is_debug(e) || is_name(e)) continue;
                const auto* t = std::as_const(w).get<client::font::ZkrText>(e);
                const auto* text = std::as_const(w).get<engine::text::Text>(e);
                if (t && !t->text.empty()) others.emplace_back(node.screen_rect(), t->text);
                else if (text && !text->spans.empty() && !text->spans[0].text.empty()) others.emplace_back(node.screen_rect(), text->spans[0].text);
                else if (w.has<engine::ui::ImageNode>(e)) others.emplace_back(node.screen_rect(), "a picture");
                else if (w.has<client::toast::Showing>(e)) others.emplace_back(node.screen_rect(), "a toast's panel");
            }
            // The console's window, hidden while it has no line to show, stands there all the same.
            for (auto [node] : engine::Query<const ComputedNode, engine::With<client::console::ConsoleWindow>>(w))
                others.emplace_back(node.screen_rect(), "the console's corner");
            std::size_t toasts = 0;
            for (const auto& [r, what] : others) toasts += what == "a toast's panel" ? 1 : 0;
            EXPECT_EQ(toasts, size.finishers + 1);
            for (const auto& [r, text] : debug) {
                EXPECT_GE(r.min.x, 12.0f) << text;
                EXPECT_GE(r.min.y, 12.0f) << text;
                EXPECT_LE(r.max.x, size.w - 12.0f) << text;
                for (const auto& [o, what] : others)
                    EXPECT_GE(apart(r, o), 12.0f) << "\"" << text << "\" " << where(r) << " and " << what << " " << where(o);
                for (const auto& [o, what] : debug) {
                    if (what == text) continue;
                    EXPECT_GE(apart(r, o), 0.0f) << "\"" << text << "\" " << where(r) << " on \"" << what << "\" " << where(o);
                }
            }

            w.resource_mut<client::config::Config>().debug_hud = false;
            h.lay_out();
            for (auto [node] : engine::Query<const ComputedNode, engine::With<client::drive::overlay::DebugColumn>>(w))
                EXPECT_LT(node.size.y, 1.0f) << "the debug column holds lines with the display off";
        }
}

// The figures the debug column's changing lines show, as the drive tick and the policy bots write them.
struct Figures {
    int n = 0;
};

// Each line of the debug column is laid out at the width of its node, which the layout snaps to
// whole pixels: where the column begins at a fraction of a pixel (43 % of 1920 is 825.6), a line
// sized to its own text came out up to a pixel narrower than the text, and its last word broke onto
// a second line over the line below. Whatever the figures, at every window size, no line's text
// takes more room than its node.
TEST(HudLayout, EveryLineOfTheDebugColumnHoldsItsWholeText) {
    for (const float width : {1280.0f, 1600.0f, 1920.0f, 2560.0f}) {
        SCOPED_TRACE(fmt::format("{} px wide", width));
        LaidOut h(width, width * 9.0f / 16.0f);
        auto& w = h.app.world();
        client::config::Config config;
        config.debug_hud = true;
        w.insert_resource(config);
        w.insert_resource(Figures{});
        h.app.add_plugin(engine::text::TextPlugin{});
        h.app.add_systems(engine::Schedule::Startup, client::drive::overlay::spawn_overlay);
        h.app.add_systems(engine::Schedule::Update, [](engine::Ctx& ctx) {
            const int n = ctx.res<Figures>().n;
            client::drive::overlay::write_reward(ctx, fmt::format("Brain reward: {:.1f} (click to reset)", n * 13.7 - 30.2));
            client::drive::overlay::write_net_status(ctx, fmt::format("NET {} you p0/1  predicting 0  rollbacks {} (0 ticks)", n * 37, n / 7));
        });
        for (int n = 0; n < 40; ++n) {
            w.resource_mut<Figures>().n = n;
            h.lay_out();
            for (auto [node, quads, t] : engine::Query<const ComputedNode, const engine::text::TextQuads, const engine::text::Text>(w))
                if (!t.spans.empty() && (t.spans[0].text.starts_with("Brain") || t.spans[0].text.starts_with("NET"))) {
                    EXPECT_LE(quads.size.y, node.size.y + 1.0f) << "\"" << t.spans[0].text << "\" takes " << quads.size.y << " px in a line of "
                                                               << node.size.y;
                }
        }
    }
}

}  // namespace
