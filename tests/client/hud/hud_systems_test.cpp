// HUD systems in the headless race: the board's order and rebuilds, ping texts, the minimap's
// dots when the race shrinks, the tracker after a scene wipe and the speedometer's toggle.
#include <gtest/gtest.h>

#include "client/data/config.hpp"
#include "client/drive/overlay.hpp"
#include "client/common/portrait_row.hpp"
#include "engine/ui/node.hpp"
#include "engine/input/keyboard.hpp"
#include "support/hud_world.hpp"

namespace {

using engine::Entity;
using support::HudWorld;

std::vector<std::pair<std::uint64_t, float>> pulses(HudWorld& h) {
    std::vector<std::pair<std::uint64_t, float>> out;
    for (auto [row] : engine::Query<const client::leaderboard::Row>(h.app.world())) out.emplace_back(row.slot, row.pulse);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(HudSystems, OnlyTheOvertakerPulsesAndNewCharactersRebuildTheBoard) {
    HudWorld h;
    // The first order after the build lifts the leaders; their pulses die down within 0.4 s.
    for (int i = 0; i < 20; ++i) h.frame();
    // Slot 6 (rank 1) passes slot 7 (rank 0).
    h.race().karts[6].driver.driver_rank = 0;
    h.race().karts[7].driver.driver_rank = 1;
    h.frame();
    for (auto [slot, pulse] : pulses(h)) {
        if (slot == 6) EXPECT_GT(pulse, 0.8f);
        else EXPECT_EQ(pulse, 0.0f) << slot;
    }
    // Two finished: labels 1 and 2 orange-red.
    h.race().karts[6].driver.actions_flag_set = client::hud::ACTION_FINISHED;
    h.race().karts[7].driver.actions_flag_set = client::hud::ACTION_FINISHED;
    h.frame();
    for (auto [label, text] : engine::Query<const client::leaderboard::PlaceLabel, const client::font::ZkrText>(h.app.world()))
        EXPECT_EQ(text.top, label.place < 2 ? (client::font::Rgb{255, 112, 32}) : (client::font::Rgb{255, 255, 255})) << label.place;
    // Another character for one player: a new board.
    const auto before = engine::Query<Entity, engine::With<client::leaderboard::Board>>(h.app.world()).single();
    h.app.world().resource_mut<client::lobby::Lobby>().race->characters[3] = 12;
    h.frame();
    h.frame();
    const auto after = engine::Query<Entity, engine::With<client::leaderboard::Board>>(h.app.world()).single();
    EXPECT_NE(std::get<0>(before), std::get<0>(after));
    EXPECT_EQ(h.count<client::leaderboard::Row>(), 8u);
    // A spectator sees the watched racer in yellow.
    auto& lr = *h.app.world().resource_mut<client::lobby::Lobby>().race;
    lr.own_slot = 99;
    lr.view_slot = 5;
    h.frame();
    for (auto [tag, text] : engine::Query<const client::leaderboard::NameTag, const engine::text::Text>(h.app.world()))
        EXPECT_EQ(text.spans.at(0).style.color != engine::LinearRgba::white(), tag.slot == 5) << tag.slot;
    // ... and the label names the watched racer.
    bool labelled = false;
    for (auto [l, c] : engine::Query<Entity, const engine::Children, engine::With<client::names::WatchingLabel>>(h.app.world()))
        for (Entity e : c.entities)
            if (const auto* t = std::as_const(h.app.world()).get<engine::text::Text>(e))
                labelled = t->spans.at(0).text == "f\nR1 / L1: change the camera";
    EXPECT_TRUE(labelled);
    // Ending the race takes the board and the tags away.
    h.app.world().resource_mut<client::lobby::Lobby>().race.reset();
    h.frame();
    EXPECT_EQ(h.count<client::leaderboard::Board>(), 0u);
    EXPECT_EQ(h.count<client::names::OverheadName>(), 0u);
    EXPECT_EQ(h.visibility<client::laps::TimeBlock>(), engine::Visibility::Hidden);
    EXPECT_EQ(h.visibility<client::place::PlaceHud>(), engine::Visibility::Hidden);
}

TEST(HudSystems, PingAndPathMarks) {
    HudWorld h;
    auto& lobby = h.app.world().resource_mut<client::lobby::Lobby>();
    lobby.ping_smoothed["b"] = std::chrono::nanoseconds(1'999'900'000);
    lobby.route["b"] = false;
    lobby.route["c"] = true;  // a path but no round trip: no label
    h.app.world().insert_resource(client::config::Config{});
    for (int i = 0; i < 3; ++i) h.frame();
    const auto labels = [&] {
        std::map<std::string, std::pair<std::string, bool>> out;
        for (auto [label, text, node] :
             engine::Query<const client::portrait_row::PingLabel, const engine::text::Text, const engine::ui::Node>(h.app.world()))
            out[label.key] = {text.spans.at(0).text, node.display != engine::ui::Display::None};
        return out;
    };
    const auto spans = [&] {
        std::map<std::string, std::string> out;
        for (auto [route, span] : engine::Query<const client::portrait_row::RouteSpan, const engine::text::TextSpan>(h.app.world()))
            out[route.key] = span.text;
        return out;
    };
    auto l = labels();
    EXPECT_EQ(l["b"], (std::pair<std::string, bool>{"1999 ms", true}));
    EXPECT_EQ(l["c"], (std::pair<std::string, bool>{"", false}));
    EXPECT_EQ(spans()["b"], "");
    h.app.world().resource_mut<client::config::Config>().debug_hud = true;
    h.frame();
    EXPECT_EQ(spans()["b"], " D");
    EXPECT_EQ(spans()["c"], " R");
}

TEST(HudSystems, DotsFollowTheKartCountAndTheTrackerComesBackAfterAWipe) {
    HudWorld h;
    for (int i = 0; i < 3; ++i) h.frame();
    EXPECT_EQ(h.count<client::minimap::Dot>(), 8u);
    h.race().karts.resize(4);
    h.race().records.lap_times.resize(4);
    h.frame();
    EXPECT_EQ(h.count<client::minimap::Dot>(), 4u);
    // A scene wipe: every tracker entity goes; they come back with the same meshes.
    const auto meshes = h.app.world().resource<client::tracker::TrackerMeshes>().arrow_mesh;
    for (auto [e] : engine::Query<Entity, engine::With<client::tracker::Part>>(h.app.world())) h.app.world().despawn(e);
    h.frame();
    EXPECT_EQ(h.count<client::tracker::Part>(), 2u);
    EXPECT_EQ(h.app.world().resource<client::tracker::TrackerMeshes>().arrow_mesh, meshes);
}

TEST(HudSystems, SpeedometerToggle) {
    HudWorld h;
    h.app.world().insert_resource(client::config::Config{});
    h.app.world().init_resource<engine::input::Keyboard>();
    h.race().countdown_start = 1000;  // before the countdown the key does nothing
    const auto press = [&] {
        h.app.world().resource_mut<engine::input::Keyboard>().press(engine::KeyCode::KeyH);
        h.frame();
        h.app.world().resource_mut<engine::input::Keyboard>().release(engine::KeyCode::KeyH);
        h.app.world().resource_mut<engine::input::Keyboard>().clear_just();
    };
    press();
    EXPECT_FALSE(h.app.world().resource<client::speedometer::ShowSpeedometer>().show);
    h.race().countdown_start = 0;
    press();
    EXPECT_TRUE(h.app.world().resource<client::speedometer::ShowSpeedometer>().show);
    h.app.world().resource_mut<client::pause::PauseMenu>().open = true;
    press();
    EXPECT_TRUE(h.app.world().resource<client::speedometer::ShowSpeedometer>().show);
}

}  // namespace

namespace {

std::array<float, 2> fruit_centre(HudWorld& h) {
    for (auto [fly, node] : engine::Query<const client::pomru_icon::FlyingPomru, const engine::ui::Node>(h.app.world()))
        return {node.left.value + fly.size[0] / 2.0f, node.top.value + fly.size[1] / 2.0f};
    return {-1.0f, -1.0f};
}

TEST(HudSystems, FruitFliesFromAboveTheKartOncePerFruit) {
    HudWorld h;
    h.frame();
    h.frame();
    auto& d = h.race().karts[0].driver;
    // A pickup of three: each counted fruit restarts the flight from the same start point.
    std::vector<std::array<float, 2>> starts;
    for (int fruit = 3; fruit >= 1; --fruit) {
        d.pickup_pomru_collected = fruit;
        d.pickup_pomru_cooldown = 5;
        h.frame();
        starts.push_back(fruit_centre(h));
        d.pickup_pomru_cooldown = 0;
        h.frame();
        const auto at_counter = fruit_centre(h);
        EXPECT_NEAR(at_counter[0], 640.0f + 136.0f, 0.01f);
        EXPECT_NEAR(at_counter[1], 51.0f, 0.01f);
    }
    // The kart stands at the window's middle column; the start is 60 pixels above its point.
    EXPECT_NEAR(starts[0][0], 640.0f, 0.5f);
    for (const auto& s : starts) {
        EXPECT_NEAR(s[0], starts[0][0], 1e-3);
        EXPECT_NEAR(s[1], starts[0][1], 1e-3);
    }
    EXPECT_EQ(h.visibility<client::pomru_icon::FlyingPomru>(), engine::Visibility::Inherited);
    d.pickup_pomru_collected = 0;
    h.frame();
    EXPECT_EQ(h.visibility<client::pomru_icon::FlyingPomru>(), engine::Visibility::Hidden);
}

}  // namespace
