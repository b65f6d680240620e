// The assembled application's race and viewer as a player sees them: a lobby race's start lights
// and its wait for a late player, the names over the karts, the rebuilds behind the loading screen
// and the effects panel in the race and the viewer.
#include "assembly_fixture.hpp"

namespace {

using namespace client;
using namespace assembly_fixture;

// The start lights of a lobby race slide in as its countdown runs: before the start signal the
// race stands at its first frame and the row stays out of the window, however far the fixed clock
// has gone past that frame; once the race runs, the row slides in.
TEST(Assembly, TheStartLightsWaitForTheStartSignal) {
    // Updates of a third of a step: the fixed clock stands at changing places between its steps.
    Assembled assembled(race_loads(0), engine::Duration{11'111'111});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    start_lobby_race_of_two(app, false);
    const auto row = [&] {
        std::optional<std::pair<engine::Visibility, float>> out;
        for (auto [node, visibility] : engine::Query<const engine::ui::Node, const engine::Visibility, engine::With<lights::Lights>>(w))
            out = std::pair{visibility, node.top.value};
        return out;
    };
    for (int i = 0; i < 12; ++i) {
        app.update();
        ASSERT_TRUE(w.resource<drive::RaceSession>().rollback);
        EXPECT_EQ(w.resource<drive::RaceSession>().rollback->frame(), 0u);
        ASSERT_TRUE(row()) << "update " << i;
        EXPECT_EQ(row()->first, engine::Visibility::Hidden) << "update " << i << ", top " << row()->second;
    }
    w.resource_mut<lobby::Lobby>().race->running = true;
    std::vector<float> tops;
    for (int i = 0; i < 9; ++i) {
        app.update();
        ASSERT_TRUE(row());
        if (row()->first != engine::Visibility::Hidden) tops.push_back(row()->second);
    }
    EXPECT_GT(w.resource<drive::RaceSession>().rollback->frame(), 0u);
    ASSERT_GE(tops.size(), 3u) << "the row never slid in";
    EXPECT_TRUE(std::is_sorted(tops.begin(), tops.end())) << "the row slid back";
    EXPECT_GT(tops.back(), tops.front());
}

// A lobby race that waits for a late player shows a still picture, as a frozen race does: this
// machine's kart, the race camera and the start lights sliding out stand where the newest step put
// them, however far the fixed clock goes past it, and go on from there once the late pads come.
TEST(Assembly, ALobbyRaceWaitingForALatePlayerHoldsItsPicture) {
    assembly::Loads loads = race_loads(0);
    loads.racer_body = support::racer_model();
    Assembled assembled(std::move(loads), engine::Duration{33'333'333});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    start_lobby_race_of_two(app, true);
    // This kart drives off at the start signal; the other's pads stop at frame 80, so from frame
    // 141, while the lights slide out, the race waits for it.
    w.init_resource<engine::input::Gamepads>();
    w.resource_mut<engine::input::Keyboard>().press(engine::KeyCode::ArrowUp);
    const auto give_pads = [&](std::uint32_t first, std::uint32_t end) {
        w.resource_mut<lobby::Lobby>().race->pads.push_back(
            lobby::PadEntry{1, first, std::vector<race::Pad>(end - first, race::make_pad(race::PAD_GAS))});
    };
    give_pads(0, 80);
    const auto frame = [&] { return w.resource<drive::RaceSession>().rollback->frame(); };
    for (int i = 0; i < 400 && !(w.resource<drive::RaceSession>().rollback && frame() == 141); ++i) app.update();
    ASSERT_EQ(frame(), 141u);

    using Picture = std::map<std::string, std::vector<glm::vec3>>;
    const auto picture = [&] {
        Picture p;
        for (auto [slot, t] : engine::Query<const kart::KartSlot, const engine::Transform, engine::With<kart::KartMotion>>(w))
            p["kart " + std::to_string(slot.value)].push_back(t.translation);
        for (auto [t] : engine::Query<const engine::Transform, engine::With<drive::follow::ChaseCamera>>(w)) {
            p["camera"].push_back(t.translation);
            p["camera"].push_back(t.rotation * glm::vec3(0.0f, 0.0f, -1.0f));
        }
        for (auto [node, visibility] : engine::Query<const engine::ui::Node, const engine::Visibility, engine::With<lights::Lights>>(w))
            if (visibility != engine::Visibility::Hidden) p["lights"].push_back(glm::vec3(node.top.value));
        return p;
    };

    // Updates of a third of a step from here: the fixed clock stands at changing places between
    // the steps it does not take.
    w.resource_mut<engine::TimeUpdate>().manual = engine::Duration{11'111'111};
    for (int i = 0; i < 3; ++i) app.update();
    const Picture held = picture();
    std::set<std::string> shown;
    for (const auto& [name, points] : held)
        if (!points.empty()) shown.insert(name);
    EXPECT_EQ(shown, (std::set<std::string>{"kart 0", "camera", "lights"}));
    for (int i = 0; i < 12; ++i) {
        app.update();
        EXPECT_EQ(moved(held, picture()), std::set<std::string>{}) << "update " << i << " of the wait";
    }
    ASSERT_EQ(frame(), 141u);

    // The pads come: from the picture held, the kart drives on and never swings back.
    give_pads(80, 400);
    std::vector<float> gone;
    for (int i = 0; i < 12; ++i) {
        app.update();
        gone.push_back(glm::distance(picture()["kart 0"].at(0), held.at("kart 0").at(0)));
    }
    EXPECT_GT(frame(), 141u);
    EXPECT_TRUE(std::is_sorted(gone.begin(), gone.end())) << ::testing::PrintToString(gone);
    EXPECT_GT(gone.back(), gone.front());
}

// A tag stands over its kart where this frame draws it, not where the last frame did.
TEST(Assembly, OverheadNamesFollowTheKartInTheSameFrame) {
    Assembled assembled(race_loads(0), engine::Duration{33'333'333});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    start_lobby_race_of_two(app, false);
    const auto camera = engine::Query<const engine::Transform, engine::With<drive::follow::ChaseCamera>>(w);
    ASSERT_EQ(camera.count(), 1u);
    const engine::Transform eye = std::get<0>(camera.single());
    const glm::vec3 ahead = eye.rotation * glm::vec3(0.0f, 0.0f, -1.0f);
    const glm::vec3 at = eye.translation + ahead * 8.0f;
    const engine::Entity other = w.spawn(kart::KartSlot{1}, engine::Transform::from_xyz(at.x, at.y, at.z), engine::GlobalTransform{});
    app.update();  // the tag is made
    app.update();  // and placed
    const auto tag_and_wanted = [&] {
        float left = -1.0f;
        for (auto [tag, node] : engine::Query<const names::OverheadName, const engine::ui::Node>(w))
            if (tag.slot == 1 && node.left.kind == engine::ui::Val::Kind::Px) left = node.left.value;
        auto [cam, at] = engine::Query<const engine::Camera, const engine::Transform, engine::With<drive::follow::ChaseCamera>>(w).single();
        const auto& target = w.resource<pixel::TargetSize>();
        const glm::vec2 size = glm::vec2(float(target.width), float(target.height)) / target.scale_factor;
        const auto p = hud::project(cam, engine::GlobalTransform{at.matrix()}, size, target.scale_factor,
                                    w.get<engine::Transform>(other)->translation + glm::vec3(0.0f, 0.6f, 0.0f));
        return std::pair{left, p ? hud::target_to_window(*p, target).x : -2.0f};
    };
    const auto [before, wanted_before] = tag_and_wanted();
    EXPECT_NEAR(before, wanted_before, 0.5f);
    // Sideways, in one frame.
    w.get<engine::Transform>(other)->translation += eye.rotation * glm::vec3(1.5f, 0.0f, 0.0f);
    app.update();
    const auto [after, wanted_after] = tag_and_wanted();
    EXPECT_GT(wanted_after - wanted_before, 20.0f);
    EXPECT_NEAR(after, wanted_after, 0.5f);
}

// The effects panel's WEATHER row switches the level's rain streaks.
TEST(Assembly, TheWeatherSwitchGatesTheRain) {
    Assembled assembled(race_loads(0), engine::Duration{33'333'333});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    // Three falling drops in place of the level's dry sky, after the tick and before the drawing.
    app.add_systems(engine::Schedule::Update, engine::system([](engine::Ctx& ctx) {
                                                  auto& weather = ctx.res_mut<drive::Drive>().weather;
                                                  drive::RainDrop d;
                                                  d.visible = 1;
                                                  d.head = {0, 100, 0};
                                                  weather.rain_prev = weather.rain = {d, d, d};
                                              }).before(drive::slot(drive::UpdateSlot::Weather)));
    std::size_t drawn = 0;
    app.add_systems(engine::Schedule::PostUpdate, [&drawn](engine::Ctx& ctx) {
        const auto* group = ctx.res<engine::Lines>().find(weather::WEATHER_GIZMOS);
        drawn = group != nullptr ? group->segments.size() : 0;
    });
    app.update();
    EXPECT_EQ(drawn, 3u);
    w.resource_mut<fx::Effects>().weather = false;
    app.update();
    EXPECT_EQ(drawn, 0u);
}

// Each rebuild of the scene, from a level option or either way between race and viewer, begins
// the loading screen, and the screen goes again (here the race has no kart to wait for: it gives up).
TEST(Assembly, EveryRebuildBeginsTheLoadingScreen) {
    Assembled assembled(race_loads(0), engine::Duration{33'333'333});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    const auto settle = [&] {
        for (int i = 0; i < 200 && w.contains_resource<loading::Loading>(); ++i) app.update();
        return !w.contains_resource<loading::Loading>();
    };
    ASSERT_TRUE(settle());
    for (const command::Action& action : {command::Action{command::Level{1, 0}}, command::Action{command::Viewer{}},
                                         command::Action{command::Level{2, 1}}, command::Action{command::Viewer{}}}) {
        w.write(action);
        app.update();
        EXPECT_TRUE(w.contains_resource<loading::Loading>()) << action.index();
        EXPECT_TRUE(settle()) << action.index();
    }
    EXPECT_TRUE(w.resource<scene::SceneChoice>().race);
}

// The effects panel and its commands work in the viewer, which has no race record.
TEST(Assembly, TheEffectsPanelWorksInTheViewer) {
    Assembled assembled(race_loads(0), engine::Duration{33'333'333});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    w.write(command::Action{command::Viewer{}});
    for (int i = 0; i < 10; ++i) app.update();
    ASSERT_FALSE(w.contains_resource<drive::Drive>());
    w.write(command::Action{command::Fx{command::FxKind::Panel, 0, 1.0f}});
    w.write(command::Action{command::Fx{command::FxKind::Weather, 0, 1.0f}});
    w.write(command::Action{command::Fx{command::FxKind::Speed, 0, 0.5f}});
    app.update();
    app.update();
    const auto& fx = w.resource<fx::Effects>();
    EXPECT_TRUE(fx.panel);
    EXPECT_FALSE(fx.weather);
    EXPECT_FLOAT_EQ(fx.speed, 0.5f);
    EXPECT_EQ((engine::Query<engine::Entity, engine::With<fx::Panel>>(w).count()), 1u);
}

// The effects panel's FLASH works in the viewer as in a race: the screen goes white at once and
// fades to nothing over about a second of fixed steps, since no race steps it there.
TEST(Assembly, TheFlashShowsAndFadesInTheViewer) {
    Assembled assembled(race_loads(0), engine::Duration{33'333'333});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    w.write(command::Action{command::Viewer{}});
    for (int i = 0; i < 10; ++i) app.update();
    ASSERT_FALSE(w.contains_resource<drive::Drive>());
    const auto alpha = [&]() -> std::optional<float> {
        for (auto [bg] : engine::Query<const engine::ui::BackgroundColor, engine::With<flash::Overlay>>(w)) return bg.color.a;
        return std::nullopt;
    };
    app.update();
    ASSERT_TRUE(alpha());
    EXPECT_EQ(*alpha(), 0.0f);
    w.write(command::Action{command::Fx{command::FxKind::Flash, 0, 1.0f}});
    std::vector<float> seen;
    for (int i = 0; i < 40; ++i) {
        app.update();
        seen.push_back(alpha().value_or(-1.0f));
    }
    const auto brightest = std::max_element(seen.begin(), seen.end());
    EXPECT_GT(*brightest, 0.95f);
    EXPECT_TRUE(std::is_sorted(brightest, seen.end(), std::greater<float>()));
    EXPECT_EQ(seen.back(), 0.0f);
}

}  // namespace
