// The application assembled without a window: the order of the plugins and what each sees, the
// starting values, and the race stepping under the drive plugin while the viewer's systems wait.
#include "assembly_fixture.hpp"

namespace {

using namespace client;
using namespace assembly_fixture;

TEST(Assembly, PluginsInOrderEachSeeingWhatCameBefore) {
    engine::App app;
    std::vector<std::string> steps;
    bool drive_saw_all = false, font_saw_config = true;
    assembly::assemble(app, config::Config{}, race_loads(0), true, [&](std::string_view step, engine::App& a) {
        steps.emplace_back(step);
        const engine::World& w = a.world();
        if (step == "font") font_saw_config = w.contains_resource<config::Config>();
        if (step == "drive")
            drive_saw_all = w.contains_resource<config::Config>() && w.contains_resource<sound::SoundEngine>() &&
                            w.contains_resource<drive::Drive>() && w.contains_resource<scene::LoadedLevel>();
    });
    const std::vector<std::string> want = {"default_plugins", "window_icon", "font",    "pixel",   "frame_time_diagnostics",
                                           "sky",             "unlit",       "drive",   "sound",   "lobby",   "loading", "console",
                                           "command",         "pause",       "fx",      "hud",         "config",  "probe",
                                           "nav",             "nav_edit",    "executor"};
    EXPECT_EQ(steps, want);
    EXPECT_TRUE(drive_saw_all);
    EXPECT_FALSE(font_saw_config);
}

TEST(Assembly, UpdateSystemsRunInTheirGroupsOrder) {
    engine::App app;
    assembly::assemble(app, config::Config{}, race_loads(0), true);
    const std::vector<std::string> order = app.schedule(engine::Schedule::Update).order();
    const auto at = [&](auto f) {
        const std::string name = engine::System::describe(reinterpret_cast<const void*>(f), "");
        const auto it = std::find(order.begin(), order.end(), name);
        EXPECT_NE(it, order.end()) << name;
        return it - order.begin();
    };
    // Systems without a constraint between them run in the order they were added: the mesh count
    // line (group 2) before the props (group 9), the free camera (10) and the racer keys (11).
    const auto mesh_counts = at(&frame::log_mesh_counts);
    EXPECT_LT(mesh_counts, at(&props::spin_fruit));
    EXPECT_LT(at(&props::spin_fruit), at(&fly::fly_camera));
    EXPECT_LT(at(&fly::fly_camera), at(&main::cycle_racer));
}

// Each subsystem's plugin adds its own systems to the drive's places: assembled, the race's frame
// runs them in the drive's order, and a plugin left out leaves a system missing.
TEST(Assembly, TheRaceFrameRunsEverySubsystemInTheDrivesOrder) {
    engine::App app;
    assembly::assemble(app, config::Config{}, race_loads(0), true);
    const auto name = [](auto f) { return engine::System::describe(reinterpret_cast<const void*>(f), ""); };
    const auto positions = [&](engine::Schedule schedule, const std::vector<std::string>& names) {
        const std::vector<std::string> order = app.schedule(schedule).order();
        std::vector<std::ptrdiff_t> at;
        for (const auto& n : names) {
            const auto it = std::find(order.begin(), order.end(), n);
            EXPECT_NE(it, order.end()) << n;
            at.push_back(it - order.begin());
        }
        return at;
    };
    const auto in_order = [](const std::vector<std::ptrdiff_t>& at) { return std::is_sorted(at.begin(), at.end()); };
    EXPECT_TRUE(in_order(positions(engine::Schedule::FixedUpdate,
                                   {name(&drive::tick), name(&drive::step_flash), name(&projectile::update_objects),
                                    name(&explosion::spawn_explosions), name(&explosion::animate_explosions)})));
    const std::vector<std::string> chain = {
        name(&kart::despawn_orphans),      name(&kart::animate_bodies),       name(&kart::move_karts),
        name(&submerge::update_submerge),  name(&drive::follow::follow),      name(&drive::debug_commands),
        name(&projectile::place_objects),  name(static_cast<void (*)(engine::Ctx&)>(&drive::rain_streaks)),        name(&weather::set_rain_width),
        name(&weather::draw_rain),         name(&confetti::show_confetti),    name(&drive::spider_threads),
        name(&spider::scale_shadows),      name(&flash::show_flash),          name(&drive::overlay::show_debug_hud),
        name(&drive::overlay::show_pomrus), name(&drive::split_toasts),       name(&drive::overlay::show_reserves),
        name(&drive::overlay::show_reward)};
    EXPECT_TRUE(in_order(positions(engine::Schedule::Update, chain)));
    // The group runs after the kart transforms and the camera.
    for (const auto& member : {name(&mask::place_masks), name(&shield::update_shields), name(&shadow::place_shadows),
                               name(&flame::update_flames), name(&skid::update_marks), name(&fire::update_sprites)}) {
        const auto at = positions(engine::Schedule::Update, {name(&kart::move_karts), name(&drive::follow::follow), member});
        EXPECT_LT(at[0], at[2]) << member;
        EXPECT_LT(at[1], at[2]) << member;
    }
    EXPECT_TRUE(in_order(positions(engine::Schedule::PostUpdate,
                                   {name(&exhaust::update_smoke), name(&engine::propagate_transforms),
                                    name(&names::show_names)})));
    EXPECT_TRUE(in_order(positions(engine::Schedule::PostUpdate,
                                   {name(&exhaust::update_spark_lines), name(&engine::propagate_transforms)})));
    // The tick's stages: the karts' motion follows each stepped frame, and the brain bots are in.
    const auto& stages = app.world().resource<drive::DriveStages>();
    EXPECT_EQ(stages.correction.size(), 1u);
    EXPECT_EQ(stages.set_up.size(), 1u);
    EXPECT_TRUE(stages.brains_setup);
    EXPECT_TRUE(stages.bot_stage);
}

// The reserves readout in the bottom right corner keeps its number on the line of its label
// whatever the number, in a box that stands still as the digits change: the box is as wide as the
// widest readout in the font it is drawn in, and the debug text keeps its distance from it.
TEST(Assembly, TheReservesReadoutFitsOnOneLine) {
    Assembled assembled(race_loads(0), engine::Duration{33'333'333});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    give_window(w);
    w.resource_mut<config::Config>().debug_hud = true;
    for (int i = 0; i < 10; ++i) app.update();
    ASSERT_TRUE(w.resource<drive::RaceSession>().rollback);
    w.resource_mut<engine::TimeUpdate>().manual = engine::Duration{0};  // the race stands
    const auto box = [&] {
        std::optional<engine::ui::ComputedNode> out;
        for (auto [node] : engine::Query<const engine::ui::ComputedNode, engine::With<drive::overlay::ReservesHud>>(w)) out = node;
        return out;
    };
    std::optional<float> left;
    for (const std::int16_t reserves : {std::int16_t{0}, std::int16_t{960}, std::int16_t{2400}, std::int16_t{32767}, std::int16_t{-32768}}) {
        SCOPED_TRACE(reserves);
        w.resource_mut<drive::RaceSession>().rollback->race_mut().karts.at(0).driver.reserves = reserves;
        app.update();
        app.update();
        std::string shown;
        for (auto [t] : engine::Query<const engine::text::Text, engine::With<drive::overlay::ReservesHud>>(w))
            for (const auto& span : t.spans) shown += span.text;
        EXPECT_EQ(shown, "\nReserves: " + std::to_string(reserves));
        const auto node = box();
        ASSERT_TRUE(node);
        // Two lines of the engine's 20 px default: the empty one and the readout; a third is a
        // number broken off its label.
        EXPECT_LT(node->size.y, 2.5f * 1.2f * 20.0f);
        EXPECT_NEAR(node->position.x + node->size.x, 1280.0f - 20.0f, 0.01f);
        // No wider than sixteen characters of a whole em each.
        EXPECT_LT(node->size.x, 16 * 20.0f);
        if (left) {
            EXPECT_NEAR(node->position.x, *left, 0.01f);
        }
        left = node->position.x;
    }
    // The debug text beside it ends 46 px short of the box, so that the two never run together.
    std::optional<engine::ui::ComputedNode> debug;
    for (auto [node] : engine::Query<const engine::ui::ComputedNode, engine::With<drive::overlay::Hud>>(w)) debug = node;
    ASSERT_TRUE(debug && left);
    EXPECT_NEAR(debug->position.x + debug->size.x, *left - 46.0f, 0.51f);
}

// The policy bots' reward shows in the race overlay while the debug display is on, and a click on
// it resets the reward: the overlay is the drive's, the reward and its reset the bots'.
TEST(Assembly, TheAutopilotsRewardShowsAndAClickResetsIt) {
    hud::use_racer_pack_icons({}, {});  // no disc here
    engine::App app;
    config::Config config;
    config.debug_hud = true;
    assembly::assemble(app, std::move(config), race_loads(0), true);
    engine::World& w = app.world();
    w.init_resource<engine::input::Keyboard>();
    w.init_resource<engine::input::Mouse>();
    w.resource_mut<engine::TimeUpdate>().manual = engine::Duration{0};  // no race step
    auto& brains = w.resource_mut<learned::Brains>();
    brains.autopilot_slot = 0;
    brains.bots.emplace_back().slot = 0;
    brains.bots.back().reward = 5.0f;
    app.update();
    std::optional<engine::Entity> shown;
    for (auto [e, t] : engine::Query<engine::Entity, const engine::text::Text, engine::With<drive::overlay::RewardHud>>(w)) {
        ASSERT_FALSE(t.spans.empty());
        EXPECT_EQ(t.spans[0].text, "Brain reward: 5.0 (click to reset)");
        shown = e;
    }
    ASSERT_TRUE(shown);
    const auto click = w.get<engine::ui::OnPointer>(*shown)->fn;
    engine::ui::PointerEvent e;
    e.target = *shown;
    e.kind = engine::ui::PointerEvent::Kind::Click;
    click(w, e);
    EXPECT_EQ(w.resource<learned::Brains>().bots[0].reward, 0.0f);
}

// A lobby started in the very first frame (its command came in before the frame) dials with the
// settings' relays: the network service holds them from the assembly on, not only once the
// settings' own system has run later in that frame.
TEST(Assembly, ALobbyStartedInTheFirstFrameHasTheSettingsRelays) {
    net::set_extra_relays({});
    net::set_relay_only(false);
    config::Config config;
    config.relays = {"http://127.0.0.1:9/"};
    config.relay_only = true;
    hud::use_racer_pack_icons({}, {});  // no disc here
    engine::App app;
    assembly::assemble(app, std::move(config), race_loads(0), true);
    engine::World& w = app.world();
    w.init_resource<engine::input::Keyboard>();
    w.init_resource<engine::input::Mouse>();
    w.resource_mut<engine::TimeUpdate>().manual = engine::Duration{0};
    std::optional<std::vector<std::string>> relays;
    bool relay_only = false;
    w.insert_resource(lobby::commands::StartSeam{[&](std::optional<net::PeerAddr>, bool, std::uint8_t, std::string_view) -> util::Result<net::NetHandle> {
        relays.emplace();
        for (const auto& u : net::relays_from_env()) relays->push_back(u.text());
        relay_only = net::relay_only();
        return util::fail("no network in this test");
    }});
    w.write(command::Action{command::CreateLobby{}});
    app.update();
    hud::forget_racer_pack();
    net::set_extra_relays({});
    net::set_relay_only(false);
    ASSERT_TRUE(relays) << "the lobby was not started";
    EXPECT_EQ(*relays, std::vector<std::string>{"http://127.0.0.1:9/"});
    EXPECT_TRUE(relay_only);
}

TEST(Assembly, TheHudGroupInItsOrder) {
    engine::App app;
    assembly::assemble(app, config::Config{}, race_loads(0), true);
    const std::vector<std::string> want = {
        "client::leaderboard::LeaderboardPlugin", "client::lobby_list::LobbyListPlugin", "client::portrait_row::PortraitRowPlugin",
        "client::lights::LightsPlugin",           "client::place::PlacePlugin",           "client::laps::LapsPlugin",
        "client::weapon::WeaponPlugin",           "client::tracker::TrackerPlugin",       "client::pomru_icon::PomruIconPlugin",
        "client::minimap::MinimapPlugin",         "client::heat::HeatPlugin",             "client::clock::ClockPlugin",
        "client::slide_meter::SlideMeterPlugin",  "client::speedometer::SpeedometerPlugin", "client::toast::ToastPlugin",
        "client::wrong_way::WrongWayPlugin",      "client::version::VersionPlugin"};
    const std::vector<std::string> names = app.plugin_names();
    const auto group = std::find(names.begin(), names.end(), "client::hud::HudPlugins");
    ASSERT_NE(group, names.end());
    EXPECT_EQ(std::vector<std::string>(group + 1, group + 1 + static_cast<std::ptrdiff_t>(std::min(want.size(), static_cast<std::size_t>(names.end() - group - 1)))),
              want);
    // The developer tools follow the settings plugin, the track pictures and mesh counts them.
    const auto at = [&](const char* name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
    EXPECT_LT(at("client::config::ConfigPlugin"), at("client::probe::ProbePlugin"));
    EXPECT_LT(at("client::probe::ProbePlugin"), at("client::nav::NavPlugin"));
    EXPECT_LT(at("client::nav::NavPlugin"), at("client::nav_edit::NavEditPlugin"));
    EXPECT_LT(at("client::nav_edit::NavEditPlugin"), at("client::track_picture::TrackPicturePlugin"));
    EXPECT_LT(at("client::track_picture::TrackPicturePlugin"), at("client::mesh_stats::MeshStatsPlugin"));
    EXPECT_LT(at("client::mesh_stats::MeshStatsPlugin"), static_cast<std::ptrdiff_t>(names.size()));
}

TEST(Assembly, StartingValues) {
    engine::App app;
    config::Config config;
    config.vsync = false;
    assembly::assemble(app, config, race_loads(5), true);
    const engine::World& w = app.world();
    EXPECT_EQ(w.resource<scene::SceneChoice>().racer, 5u);
    EXPECT_TRUE(w.resource<scene::SceneChoice>().race);
    EXPECT_EQ(w.resource<resources::MeshOptions>(), (resources::MeshOptions{false, true, false, true}));
    EXPECT_FLOAT_EQ(w.resource<resources::CrateBias>().bias, 100000.0f);
    EXPECT_EQ(w.resource<scene::CurrentTrack>().id, 0);
    EXPECT_FALSE(w.resource<scene::Picked>().racer);
    EXPECT_FALSE(w.resource<scene::Picked>().track);
    EXPECT_EQ(w.resource<engine::FixedTime>().step, engine::Duration{33'333'333});
    const auto& clear = w.resource<engine::ClearColor>().color;
    EXPECT_NEAR(engine::LinearRgba::linear_to_srgb(clear.r), 0.05f, 1e-4f);
    EXPECT_NEAR(engine::LinearRgba::linear_to_srgb(clear.g), 0.06f, 1e-4f);
    EXPECT_NEAR(engine::LinearRgba::linear_to_srgb(clear.b), 0.1f, 1e-4f);
    EXPECT_NEAR(clear.a, 1.0f, 1e-6f);
    EXPECT_EQ(w.resource<drive::Drive>().racer, 5u);
    // The menus speak through the program's sound engine.
    ASSERT_TRUE(w.contains_resource<MenuSounds>());
    EXPECT_NE(dynamic_cast<sound::EngineMenuAudio*>(w.resource<MenuSounds>().audio.get()), nullptr);

    // The one-shot ids: three for every scene, three for a race, two for the viewer, in order.
    const auto& ids = w.resource<scene::SceneSystems>();
    ASSERT_EQ(ids.always.size(), 3u);
    ASSERT_EQ(ids.in_race.size(), 3u);
    ASSERT_EQ(ids.in_viewer.size(), 2u);
    std::vector<engine::SystemId> all = ids.always;
    all.insert(all.end(), ids.in_race.begin(), ids.in_race.end());
    all.insert(all.end(), ids.in_viewer.begin(), ids.in_viewer.end());
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].index, all[i].index);

    const engine::WindowSettings window = assembly::window_settings(config, "brumak: T, R");
    EXPECT_EQ(window.title, "brumak: T, R");
    EXPECT_EQ(window.width, 1280u);
    EXPECT_EQ(window.height, 720u);
    EXPECT_EQ(window.min_width, 180u);
    EXPECT_EQ(window.min_height, 120u);
    EXPECT_EQ(window.present_mode, engine::PresentMode::AutoNoVsync);
    config.vsync = true;
    EXPECT_EQ(assembly::window_settings(config, "").present_mode, engine::PresentMode::AutoVsync);
}

TEST(Assembly, FirstLoadsBecomeResources) {
    hud::use_racer_pack_icons({}, {});
    assembly::Loads loads = race_loads(0);
    loader::vram::Vram shared = loader::vram::new_vram();
    const auto images = loader::vram::parse_vram_file(test_disc::shared_vram_file());
    ASSERT_TRUE(images);
    for (const auto& image : *images) ASSERT_TRUE(image.upload(shared));
    loads.pack = first_loads::take_pack(*loader::dram::Dram::parse(test_disc::racer_pack_file()), shared);
    assets::RacerPack racer;
    racer.model = loads.racer_body;
    racer.tire_icons.resize(2);
    racer.flame_models.resize(8);
    racer.smoke_icon = loader::icon::Icon{};
    loads.racer_pack = std::move(racer);
    engine::App app;
    assembly::assemble(app, config::Config{}, std::move(loads), true);
    engine::World& w = app.world();
    EXPECT_EQ(w.resource<place::BigDigits>().digits.size(), 8u);
    EXPECT_TRUE(w.contains_resource<explosion::ExplosionModel>());
    EXPECT_EQ(w.resource<scene::Masks>().models[3].id, 64);
    EXPECT_EQ(w.resource<scene::Shields>().models[0].id, 90);
    EXPECT_FALSE(w.resource<pomru_icon::PomruModel>().records.empty());
    const auto& objects = w.resource<projectile::ObjectModels>();
    for (std::size_t slot = 0; slot < projectile::SLOTS; ++slot)
        EXPECT_EQ(objects.slots[slot].has_value(), slot != projectile::SLOT_WAKE) << slot;
    EXPECT_TRUE(objects.slots[4]->outward);
    EXPECT_FALSE(objects.slots[6]->outward);
    EXPECT_GT(w.resource<font::FontAtlases>().big.glyphs.size(), 0u);
    EXPECT_EQ(w.resource<scene::TireIcons>().icons.size(), 2u);
    EXPECT_EQ(w.resource<scene::FlameModels>().models.size(), 8u);
    EXPECT_TRUE(w.resource<scene::KartIcons>().smoke.has_value());
    EXPECT_EQ(w.resource<scene::RacerModels>().models.size(), 1u);
    hud::forget_racer_pack();
}

TEST(Assembly, TheRaceStepsAndTheViewerWaitsUntilDriveGoes) {
    Assembled assembled(race_loads(0), engine::Duration{100'000'000});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    app.update();
    app.update();
    const auto& session = w.resource<drive::RaceSession>();
    ASSERT_TRUE(session.rollback);
    EXPECT_GE(session.rollback->frame(), 3u);
    EXPECT_EQ(session.rollback->race().karts.size(), 1u);

    // A race watched from no seat needs no pads, so either step could move it: the drive's alone
    // moves it one frame a fixed step while the drive is there, the scene's once it goes.
    const auto watched_race = [&] {
        auto& s = w.resource_mut<drive::RaceSession>();
        const std::vector<race::KartSetup> players{race::KartSetup{}};
        s.rollback.emplace(drive::RaceRollback::make(w.resource<scene::LoadedLevel>().level, s.instances, players,
                                                     race::RaceSettings{}, std::nullopt, true));
    };
    const auto steps_and_frames = [&] {
        const std::uint32_t ticks = w.resource<animation::LevelTick>().value;
        const std::uint32_t frame = session.rollback->frame();
        app.update();
        return std::pair{w.resource<animation::LevelTick>().value - ticks, session.rollback->frame() - frame};
    };
    const engine::Entity fly = w.spawn(fly::FlyCamera{}, engine::Transform{});
    w.resource_mut<engine::input::Keyboard>().press(engine::KeyCode::KeyW);
    watched_race();
    const auto [driven_steps, driven_frames] = steps_and_frames();
    EXPECT_GT(driven_steps, 0u);
    EXPECT_EQ(driven_frames, driven_steps);
    EXPECT_EQ(w.get<engine::Transform>(fly)->translation, glm::vec3(0.0f));
    w.remove_resource<drive::Drive>();
    watched_race();
    const auto [scene_steps, scene_frames] = steps_and_frames();
    EXPECT_GT(scene_steps, 0u);
    EXPECT_EQ(scene_frames, scene_steps);
    EXPECT_NE(w.get<engine::Transform>(fly)->translation, glm::vec3(0.0f));

    // The left button turns the viewer's camera until the path editor edits; the right one always.
    w.resource_mut<engine::input::Keyboard>() = engine::input::Keyboard{};
    const auto look = [&](engine::input::MouseButton button, bool editing) {
        w.resource_mut<nav_edit::NavEdit>().editing = editing;
        auto& mouse = w.resource_mut<engine::input::Mouse>();
        mouse.buttons = {};
        mouse.buttons.press(button);
        mouse.motion = glm::vec2(10.0f, 0.0f);
        const float before = w.get<fly::FlyCamera>(fly)->yaw;
        app.update();
        return w.get<fly::FlyCamera>(fly)->yaw != before;
    };
    EXPECT_TRUE(look(engine::input::MouseButton::Left, false));
    EXPECT_FALSE(look(engine::input::MouseButton::Left, true));
    EXPECT_TRUE(look(engine::input::MouseButton::Right, true));
}

}  // namespace
