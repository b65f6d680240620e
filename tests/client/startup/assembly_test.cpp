// The application assembled without a window: the order of the plugins and what each sees, the
// starting values, and the race stepping under the drive plugin while the viewer's systems wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/scene/animation.hpp"
#include "client/startup/assembly.hpp"
#include "client/data/config.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/tick.hpp"
#include "client/tools/fly.hpp"
#include "client/tools/nav_edit.hpp"
#include "client/scene/path_hazards.hpp"
#include "client/common/command.hpp"
#include "client/scene/loading.hpp"
#include "client/lobby/commands.hpp"
#include "net/relays.hpp"
#include "engine/render/lines.hpp"
#include "client/drive/present.hpp"
#include "client/drive/plugin.hpp"
#include "client/drive/debug_commands.hpp"
#include "client/drive/flash_step.hpp"
#include "client/drive/overlay.hpp"
#include "client/learned/brains.hpp"
#include "client/learned/stages.hpp"
#include "engine/text/plugin.hpp"
#include "engine/ui/picking.hpp"
#include "client/drive/hazard_lines.hpp"
#include "client/drive/split_toasts.hpp"
#include "client/drive/systems.hpp"
#include "client/effects/confetti.hpp"
#include "client/effects/fire.hpp"
#include "client/effects/heat.hpp"
#include "client/effects/flash.hpp"
#include "client/kart/assembly.hpp"
#include "client/kart/flame.hpp"
#include "client/kart/mask.hpp"
#include "client/kart/shadow.hpp"
#include "client/kart/shield.hpp"
#include "client/kart/skid.hpp"
#include "client/kart/smoke.hpp"
#include "client/kart/submerge.hpp"
#include "client/scene/spider.hpp"
#include "client/effects/fx.hpp"
#include "client/effects/weather.hpp"
#include "engine/ui/node.hpp"
#include "client/drive/follow.hpp"
#include "client/common/pixel.hpp"
#include "client/common/hud_draw.hpp"
#include "client/common/pose.hpp"
#include "client/common/lobby.hpp"
#include "client/hud/names.hpp"
#include "client/effects/explosion.hpp"
#include "client/common/font.hpp"
#include "client/startup/frame.hpp"
#include "client/startup/systems.hpp"
#include "client/scene/props.hpp"
#include "client/common/racer_pack.hpp"
#include "client/hud/place.hpp"
#include "client/hud/lights.hpp"
#include "client/hud/weapon.hpp"
#include "client/hud/pomru_icon.hpp"
#include "client/effects/projectile.hpp"
#include "client/scene/mesh_options.hpp"
#include "client/scene/control.hpp"
#include "client/scene/rebuild.hpp"
#include "client/sound/sound.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/render/camera.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "engine/window/window.hpp"
#include "instance/touch.hpp"
#include "render/model_mesh.hpp"
#include "render/particles.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/plugin.hpp"
#include "support/hud_vram.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/scene_fixture.hpp"
#include "support/racer_model.hpp"
#include "support/scene_level.hpp"
#include "test_disc/game_files.hpp"

namespace {

using namespace client;

assembly::Loads race_loads(std::uint32_t racer) {
    assembly::Loads loads;
    loads.racer = racer;
    loads.title = "brumak: Test, Racer";
    loads.level = scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0};
    loads.racer_body.lods.resize(1);
    return loads;
}

// The app as the program assembles it, without a disc (the HUD's pictures come from empty tables),
// with a keyboard and a mouse and `step` of time each update.
struct Assembled {
    engine::App app;
    Assembled(assembly::Loads loads, engine::Duration step) {
        hud::use_racer_pack_icons({}, {});
        assembly::assemble(app, config::Config{}, std::move(loads), true);
        engine::World& w = app.world();
        w.init_resource<engine::input::Keyboard>();
        w.init_resource<engine::input::Mouse>();
        w.resource_mut<engine::TimeUpdate>().manual = step;
    }
    Assembled(const Assembled&) = delete;
    Assembled& operator=(const Assembled&) = delete;
    ~Assembled() { hud::forget_racer_pack(); }
};

// The names of what moved from `a` to `b`, pictures of named points (a list that grew or shrank
// moved too).
template <class Point>
std::set<std::string> moved(const std::map<std::string, std::vector<Point>>& a, const std::map<std::string, std::vector<Point>>& b) {
    std::set<std::string> out;
    for (const auto& [name, points] : a) {
        const auto it = b.find(name);
        if (it == b.end() || it->second.size() != points.size()) {
            out.insert(name);
            continue;
        }
        for (std::size_t i = 0; i < points.size(); ++i)
            if (glm::distance(points[i], it->second[i]) > 1e-5f) out.insert(name);
    }
    return out;
}

// A 1280 x 720 window for the app to draw to.
void give_window(engine::World& w) {
    engine::Window window;
    window.physical_width = 1280;
    window.physical_height = 720;
    w.insert_resource(window);
}

// A lobby race of two, "me" and "you", both loaded, on a 1280 x 720 window that has shown two
// frames; `running` once its start signal has come.
void start_lobby_race_of_two(engine::App& app, bool running) {
    engine::World& w = app.world();
    give_window(w);
    app.update();
    app.update();
    lobby::LobbyRace race;
    race.characters = {0, 1};
    race.names = {"me", "you"};
    race.keys = race.names;
    race.loaded = true;
    race.loaded_characters = {0, 1};
    race.running = running;
    w.resource_mut<lobby::Lobby>().race = race;
}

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

// The ring with a barrel and a drum on a four-point path across the road ahead of the start and a
// turtle beside it, assembled as the program does, after `updates` frames of 50 ms.
assembly::Loads hazard_loads() {
    support::LevSpec desc = support::race_ring_lev_spec();
    support::TextureArea area;
    support::add_path_hazards(desc, area, {1100, 0, 600}, {200, 0, 50}, 4, {900, 0, 300});
    support::add_facing_sign(desc, area, {700, 100, 300}, 1024);
    desc.texture_area = area.w.bytes;
    const auto scene = support::load_scene(desc, area.slots);
    assembly::Loads loads = race_loads(0);
    loads.level = scene::LoadedLevel{scene.level, 0};
    loads.vram = scene::LevelVram{scene.dram, support::scene_vram()};
    return loads;
}

struct HazardRace : Assembled {
    // A frame and a half of race time each update: the bodies stand between two points.
    HazardRace(int updates) : Assembled(hazard_loads(), engine::Duration{50'000'000}) {
        for (int i = 0; i < updates; ++i) app.update();
    }
    const instance::LevelInstances& instances() { return app.world().resource<drive::RaceSession>().rollback->race().instances; }
};

// The sign whose model turns toward the camera is drawn parallel to the race camera's view, its
// meshes about its own centre.
TEST(Assembly, CameraFacingPropsTurnWithTheRaceCamera) {
    HazardRace race(12);
    engine::World& w = race.app.world();
    const auto rotation = [](const engine::GlobalTransform& t) { return glm::quat_cast(glm::mat3(t.matrix)); };
    std::optional<glm::quat> camera;
    for (auto [t] : engine::Query<const engine::GlobalTransform, engine::With<drive::follow::ChaseCamera>>(w)) camera = rotation(t);
    ASSERT_TRUE(camera);
    std::size_t signs = 0;
    for (auto [e, t] : engine::Query<engine::Entity, const engine::GlobalTransform, engine::With<props::FacesCamera>>(w)) {
        ++signs;
        EXPECT_NEAR(std::abs(glm::dot(rotation(t), *camera)), 1.0f, 1e-4f);
        EXPECT_LT(glm::distance(t.translation(), glm::vec3(7.0f, 1.0f, 3.0f)), 1e-4f);
        std::size_t meshes = 0;
        for (auto [m, mt, parent] : engine::Query<const engine::Mesh3d, const engine::GlobalTransform, const engine::ChildOf>(w)) {
            if (parent.parent != e) continue;
            ++meshes;
            EXPECT_NEAR(std::abs(glm::dot(rotation(mt), *camera)), 1.0f, 1e-4f);
        }
        EXPECT_GE(meshes, 1u);
    }
    EXPECT_EQ(signs, 1u);
}

// The bodies of the barrel and the drum ride their path between this race frame's point and the
// next one, by the fixed clock's overstep; the turtle's mesh shows its record's frame.
TEST(Assembly, PathHazardsRideTheirPathsAndTurtlesSink) {
    HazardRace race(39);
    engine::World& w = race.app.world();
    const auto& in = race.instances();
    ASSERT_EQ(in.rollers.size(), 1u);
    ASSERT_EQ(in.drums.size(), 1u);
    ASSERT_GT(in.instance_frame, 30u);
    const float h = w.resource<engine::FixedTime>().overstep_fraction();
    ASSERT_GT(h, 0.3f);
    ASSERT_LT(h, 0.7f);
    // The path's points in world units; each turns an eighth of a turn further about the vertical.
    const auto point = [](std::uint64_t k) { return glm::vec3(11.0f + 2.0f * k, 0.0f, 6.0f + 0.5f * k); };
    // The roller visits 0 1 2 3 2 1 0 ...; the drum steps round the four points and stands off them.
    const auto roller_at = [](std::uint64_t t) { return t % 6 <= 3 ? t % 6 : 6 - t % 6; };
    const std::uint64_t t = in.instance_frame, a = roller_at(t), b = roller_at(t + 1);
    const std::uint64_t d0 = in.drums[0].point_index % 4, d1 = (d0 + 1) % 4;
    const glm::vec3 drum_offset(2.73f, 0.0f, -2.72f);
    std::size_t bodies = 0;
    for (auto [rolling, transform] : engine::Query<const props::Rolling, const engine::Transform>(w)) {
        ++bodies;
        const bool roller = rolling.list == 4;
        const std::uint64_t from = roller ? a : d0, to = roller ? b : d1;
        const glm::vec3 want = glm::mix(point(from), point(to), h) + (roller ? glm::vec3(0.0f) : drum_offset);
        EXPECT_LT(glm::distance(transform.translation, want), 1e-3f) << rolling.list;
        // A turn about the vertical between the two points' turns, by the same fraction.
        const glm::quat r = transform.rotation;
        const float turned = 2.0f * std::acos(std::min(1.0f, std::abs(r.w)));
        EXPECT_NEAR(turned, glm::mix(static_cast<float>(from), static_cast<float>(to), h) * 0.7853982f, 1e-3f) << rolling.list;
        EXPECT_NEAR(std::hypot(r.x, r.z), 0.0f, 1e-4f) << rolling.list;
    }
    EXPECT_EQ(bodies, 2u);

    // The turtle has sunk from its first frame: its mesh shows row 0 at the record's frame.
    const auto& turtles = w.resource<props::TurtleProps>().props;
    ASSERT_EQ(turtles.size(), 1u);
    const props::MovingProp& p = turtles[0];
    const std::int16_t frame = in.turtles.at(p.position).anim_frame;
    EXPECT_NE(frame, 0);
    const auto shown = animation::frame_at(p.model.animations, 0, frame);
    ASSERT_TRUE(shown);
    const auto positions = render::mesh::level::model_frame_positions(
        p.model, shown->vertices, render::mesh::level::pack_scale(p.scale[0], p.scale[1], p.scale[2]));
    std::size_t checked = 0;
    for (std::size_t n = 0; n < 4; ++n) {
        if (!p.meshes[n]) continue;
        const auto& mesh = *w.resource<engine::Assets<engine::Mesh>>().get(p.meshes[n]);
        ASSERT_EQ(mesh.positions.size(), positions[n].size());
        for (std::size_t v = 0; v < positions[n].size(); ++v, ++checked) {
            EXPECT_LT(glm::distance(mesh.positions[v], glm::vec3(positions[n][v][0], positions[n][v][1], positions[n][v][2])), 1e-5f);
        }
    }
    EXPECT_EQ(checked, 12u);  // four faces of three corners
}

// One of each level hazard round the ring (a minecart, a spider, a seal, a plant, the teeth, an
// armadillo and a turtle among them), each with a small body to show.
assembly::Loads hazard_ring_loads() {
    support::LevSpec desc = support::hazard_ring_lev_spec();
    support::TextureArea area;
    support::give_instances_bodies(desc, area, support::DRUM_COLOUR);
    desc.texture_area = area.w.bytes;
    const auto scene = support::load_scene(desc, area.slots);
    assembly::Loads loads = race_loads(0);
    loads.level = scene::LoadedLevel{scene.level, 0};
    loads.vram = scene::LevelVram{scene.dram, support::scene_vram()};
    return loads;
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

// A frozen race shows a still picture: the exhaust smoke and spark lines, the particle sprites, the
// heat lenses, the race objects, the rolling hazards, the flash and the held weapon's glints stand
// at the last step as the karts do, however far the fixed clock has gone past it, and move on once
// the race does.
TEST(Assembly, AFrozenRaceHoldsWhatMovesOnFromItsLastStep) {
    // Updates of a third of a step: the fixed clock stands at changing places between its steps.
    assembly::Loads loads = hazard_ring_loads();
    loads.racer_body = support::racer_model();
    Assembled assembled(std::move(loads), engine::Duration{11'111'111});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    give_window(w);
    for (int i = 0; i < 60; ++i) app.update();
    ASSERT_TRUE(w.contains_resource<drive::Drive>());
    std::optional<engine::Entity> kart;
    for (auto [e, slot] : engine::Query<engine::Entity, const kart::KartSlot, engine::With<kart::KartMotion>>(w))
        if (slot.value == 0) kart = e;
    ASSERT_TRUE(kart);

    // A smoke quad and a spark line behind the kart, a fire sprite and a heat lens on it, all
    // moving; a race object's body between two poses; a flash fading.
    namespace pt = render::particles;
    pt::Particle puff;
    puff.mask = 0x27;  // position and scale
    puff.axes[5].value = 4096;
    for (std::size_t a = 0; a < 3; ++a) puff.axes[a].velocity = 2000;
    puff.lifetime = 1000;
    pt::Particle streak = puff;
    streak.flags = 0x1000 | 0x0080;
    pt::Particle lens = puff;
    lens.mask = 0x3F;  // position and the three radii: a heat lens
    for (std::size_t a = 3; a < 6; ++a) lens.axes[a].value = 40 << 8;
    const auto quad_mesh = [&] {
        engine::Mesh m;
        m.positions.assign(256, glm::vec3(0.0f));
        m.colors.assign(256, glm::vec4(0.0f));
        return w.resource_mut<engine::Assets<engine::Mesh>>().add(std::move(m));
    };
    const auto smoke_mesh = quad_mesh(), lines_mesh = quad_mesh();
    w.spawn(exhaust::Smoke{16, 16, 0, 0}, kart::Attached{*kart}, engine::Mesh3d{smoke_mesh}, engine::Transform{});
    w.spawn(exhaust::SparkLines{0}, kart::Attached{*kart}, engine::Mesh3d{lines_mesh}, engine::Transform{});
    const fire::SpriteSet set = fire::sprite_set(w.resource_mut<engine::Assets<engine::Mesh>>(),
                                                 w.resource_mut<engine::Assets<engine::Material>>(),
                                                 w.resource_mut<engine::Assets<engine::Image>>(),
                                                 *engine::Image::rgba(1, 1, {255, 255, 255, 255}), engine::BlendMode::Add);
    w.spawn(fire::FireSprites{}, engine::Mesh3d{set.mesh}, set.transform);
    std::optional<engine::Entity> object;
    const auto moving = [&] {
        w.resource_mut<drive::Particles>().entries = {{0, puff}, {0, streak}};
        auto& level = w.resource_mut<pt::Particles>();
        level.fire_width = level.fire_height = 16;
        level.lists[pt::Particles::FIRE] = {pt::ParticleEntry::spawn(puff)};
        const glm::vec3 at = w.get<engine::Transform>(*kart)->translation * 25600.0f;
        for (std::size_t a = 0; a < 3; ++a) lens.axes[a].value = static_cast<std::int32_t>(at[static_cast<glm::length_t>(a)]);
        level.lists[pt::Particles::HEAT] = {pt::ParticleEntry::spawn(lens)};
        w.resource_mut<flash::Flash>() = {4095, 3000};
        if (!object) return;
        auto& body = *w.get<projectile::Body>(*object);
        body.previous.translation = glm::vec3(0.0f);
        body.current.translation = glm::vec3(1.0f, 0.0f, 0.0f);
    };

    // What is shown, by name.
    using Picture = std::map<std::string, std::vector<glm::vec3>>;
    const auto picture = [&] {
        Picture p;
        const auto& meshes = w.resource<engine::Assets<engine::Mesh>>();
        p["smoke"] = meshes.get(smoke_mesh)->positions;
        p["spark lines"] = meshes.get(lines_mesh)->positions;
        p["fire sprites"] = meshes.get(set.mesh)->positions;
        for (auto [warp] : engine::Query<const heat::HeatWarp>(w))
            for (std::size_t i = 0; i < warp.count * heat::PER_LENS; ++i) p["heat lenses"].push_back(glm::vec3(warp.points[i]));
        if (const auto* t = object ? w.get<engine::Transform>(*object) : nullptr) p["race object"].push_back(t->translation);
        for (auto [rolling, t] : engine::Query<const props::Rolling, const engine::Transform>(w)) p["rolling hazards"].push_back(t.translation);
        for (auto [bg] : engine::Query<const engine::ui::BackgroundColor, engine::With<flash::Overlay>>(w))
            p["flash"].push_back(glm::vec3(bg.color.a));
        for (auto [image, visibility] : engine::Query<const engine::ui::ImageNode, const engine::Visibility, engine::With<client::weapon::Shine>>(w))
            if (visibility != engine::Visibility::Hidden) p["glints"].push_back(glm::vec3(image.color.r, image.color.g, image.color.b));
        return p;
    };
    const std::set<std::string> everything = {"smoke", "spark lines", "fire sprites", "heat lenses", "race object", "rolling hazards", "flash",
                                              "glints"};

    // Running, every one of them moves between two updates within a step; with ten fruit the
    // glints pulse.
    w.resource_mut<drive::RaceSession>().rollback->race_mut().karts.at(0).driver.num_pomrus = 10;
    moving();
    app.update();
    const Picture running = picture();
    app.update();
    const std::set<std::string> running_moved = moved(running, picture());
    for (const char* name : {"smoke", "spark lines", "fire sprites", "heat lenses", "rolling hazards", "glints"})
        EXPECT_TRUE(running_moved.count(name)) << name << " stood still in a running race";

    // Frozen in this update, the race's next step is held: from then on nothing steps the race
    // objects, so this one stays.
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 1, 1.0f}});
    app.update();
    const std::uint32_t frame = w.resource<drive::RaceSession>().rollback->frame();
    object = w.spawn(projectile::Body{}, engine::Transform{});
    moving();
    for (int i = 0; i < 6; ++i) app.update();
    const Picture held = picture();
    std::set<std::string> shown;
    for (const auto& [name, points] : held)
        if (!points.empty()) shown.insert(name);
    EXPECT_EQ(shown, everything);
    for (int i = 0; i < 12; ++i) {
        app.update();
        EXPECT_EQ(moved(held, picture()), std::set<std::string>{}) << "update " << i << " of the frozen race";
    }
    EXPECT_EQ(w.resource<drive::RaceSession>().rollback->frame(), frame);
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 0, 1.0f}});
    for (int i = 0; i < 3; ++i) app.update();
    EXPECT_GT(w.resource<drive::RaceSession>().rollback->frame(), frame);
    EXPECT_TRUE(moved(held, picture()).count("smoke"));
}

// A fruit picked up flies to the counter along its path by the fixed clock's overstep; held in
// flight, the race shows it where its last step left it, as the karts, however far the clock has
// gone past that step.
TEST(Assembly, AFrozenRaceHoldsAFruitInFlight) {
    // Updates of a third of a step: the fixed clock stands at changing places between its steps.
    Assembled assembled(race_loads(0), engine::Duration{11'111'111});
    hud::use_racer_pack_icons({}, {loader::icon::IconGroup{"fruit", 11, {support::HudVram::icon(1, "", 0, 0, 0, 12, 9)}}});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    give_window(w);
    for (int i = 0; i < 60; ++i) app.update();
    ASSERT_TRUE(w.contains_resource<drive::Drive>());
    const auto place = [&]() -> std::optional<glm::vec2> {
        for (auto [node, visibility] :
             engine::Query<const engine::ui::Node, const engine::Visibility, engine::With<pomru_icon::FlyingPomru>>(w))
            if (visibility != engine::Visibility::Hidden) return glm::vec2(node.left.value, node.top.value);
        return std::nullopt;
    };
    const auto in_flight = [&] {
        auto& driver = w.resource_mut<drive::RaceSession>().rollback->race_mut().karts.at(0).driver;
        driver.pickup_pomru_collected = 1;
        driver.pickup_pomru_cooldown = 3;
    };

    // Frozen from the next step on.
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 1, 1.0f}});
    for (int i = 0; i < 3; ++i) app.update();
    const std::uint32_t frame = w.resource<drive::RaceSession>().rollback->frame();
    in_flight();
    for (int i = 0; i < 3; ++i) app.update();
    ASSERT_TRUE(place()) << "no fruit flew";
    const glm::vec2 held = *place();
    for (int i = 0; i < 12; ++i) {
        app.update();
        ASSERT_TRUE(place());
        EXPECT_LT(glm::distance(*place(), held), 1e-3f) << "update " << i << " of the frozen race";
    }
    EXPECT_EQ(w.resource<drive::RaceSession>().rollback->frame(), frame);
    // Running again, it flies on between two updates within a step.
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 0, 1.0f}});
    app.update();
    in_flight();
    app.update();
    ASSERT_TRUE(place());
    const glm::vec2 running = *place();
    app.update();
    ASSERT_TRUE(place());
    EXPECT_GT(glm::distance(*place(), running), 0.01f);
}

// What steps by the fixed clock alone stands with a frozen race as the karts do: the level's
// animated textures and swaying vertices (the water keeps the same count), a crate's explosion and
// the spin of the counter's fruit; all go on once the race runs again.
TEST(Assembly, AFrozenRaceHoldsTheLevelsAnimationsAndExplosions) {
    const auto level = support::scene_level_spec();
    const auto scene = support::load_scene(level.desc, level.slots);
    assembly::Loads loads = race_loads(0);
    loads.level = scene::LoadedLevel{scene.level, 0};
    loads.vram = scene::LevelVram{scene.dram, support::scene_vram()};
    // Updates of a third of a step: a fixed step every third update, the clock between them.
    Assembled assembled(std::move(loads), engine::Duration{11'111'111});
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    give_window(w);
    for (int i = 0; i < 60; ++i) app.update();
    ASSERT_TRUE(w.contains_resource<drive::Drive>());
    const engine::Entity blast = w.spawn(explosion::Explosion{{}, {}, 0, 30'000}, engine::Transform{});
    const engine::Entity counter = w.spawn(pomru_icon::PomruIcon{}, engine::Transform{});

    using Picture = std::map<std::string, std::vector<glm::vec4>>;
    const auto picture = [&] {
        Picture p;
        const auto& meshes = w.resource<engine::Assets<engine::Mesh>>();
        const auto add = [&](const char* name, const engine::Handle<engine::Mesh>& h) {
            const engine::Mesh* m = h ? meshes.get(h) : nullptr;
            if (m == nullptr) return;
            auto& out = p[name];
            for (const auto& v : m->positions) out.emplace_back(v, 0.0f);
            for (const auto& v : m->colors) out.push_back(v);
            for (const auto& v : m->uvs) out.emplace_back(v, 0.0f, 0.0f);
        };
        for (const auto& h : w.resource<animation::TextureAnims>().meshes) add("textures", h);
        for (const auto& h : w.resource<animation::VertexAnims>().meshes) add("vertices", h);
        p["explosion"].emplace_back(static_cast<float>(w.get<explosion::Explosion>(blast)->frame));
        const glm::quat c = w.get<engine::Transform>(counter)->rotation;
        p["counter"].emplace_back(c.x, c.y, c.z, c.w);
        return p;
    };
    const std::set<std::string> everything = {"textures", "vertices", "explosion", "counter"};

    // Running, every one of them moves within one step.
    for (int i = 0; i < 3; ++i) app.update();
    const Picture running = picture();
    for (int i = 0; i < 3; ++i) app.update();
    EXPECT_EQ(moved(running, picture()), everything) << "the fixture shows no animation of some";

    // Frozen from the next step on, through twelve updates of four steps and the clock between.
    w.write(command::Action{command::Fx{command::FxKind::Freeze, 1, 1.0f}});
    for (int i = 0; i < 3; ++i) app.update();
    const std::uint32_t frame = w.resource<drive::RaceSession>().rollback->frame();
    const Picture held = picture();
    for (int i = 0; i < 12; ++i) {
        app.update();
        EXPECT_EQ(moved(held, picture()), std::set<std::string>{}) << "update " << i << " of the frozen race";
    }
    EXPECT_EQ(w.resource<drive::RaceSession>().rollback->frame(), frame);

    w.write(command::Action{command::Fx{command::FxKind::Freeze, 0, 1.0f}});
    for (int i = 0; i < 6; ++i) app.update();
    EXPECT_GT(w.resource<drive::RaceSession>().rollback->frame(), frame);
    EXPECT_EQ(moved(held, picture()), everything);
}

// In each fixed step the props follow the drive tick: after every step each hazard body's pose and
// animation frame, and each turtle's frame, are those of the race as it stands now, as the karts'
// are, not those of the step before.
TEST(Assembly, HazardBodiesShowTheRaceOfTheirOwnStep) {
    Assembled assembled(hazard_ring_loads(), engine::Duration{33'333'333});  // one fixed step an update
    engine::App& app = assembled.app;
    engine::World& w = app.world();
    std::size_t checked = 0, moved = 0, turtles = 0;
    for (int i = 0; i < 90; ++i) {
        app.update();
        const auto& session = w.resource<drive::RaceSession>();
        if (!session.rollback) continue;
        const race::Race& race = session.rollback->race();
        for (const props::MovingProp& p : w.resource<props::HazardProps>().props) {
            const auto view = instance::read_instance(race.instances, static_cast<instance::Kind>(p.list), p.position);
            if (view.status == instance::VIEW_NONE) continue;
            const glm::vec3 now = glm::vec3(static_cast<float>(view.pos[0]), static_cast<float>(view.pos[1]),
                                            static_cast<float>(view.pos[2])) * 0.01f;
            EXPECT_LT(glm::distance(p.current.translation, now), 1e-4f) << "list " << p.list << ", race frame " << race.records.frame;
            EXPECT_EQ(p.tick, static_cast<std::uint16_t>(view.frame)) << "list " << p.list << ", race frame " << race.records.frame;
            ++checked;
            if (glm::distance(p.previous.translation, p.current.translation) > 1e-4f) ++moved;
        }
        for (const props::MovingProp& p : w.resource<props::TurtleProps>().props) {
            EXPECT_EQ(p.tick, static_cast<std::uint16_t>(race.instances.turtles.at(p.position).anim_frame)) << race.records.frame;
            ++turtles;
        }
    }
    EXPECT_GE(w.resource<props::HazardProps>().props.size(), 5u);
    EXPECT_GT(checked, 300u);
    EXPECT_GT(moved, 30u);
    EXPECT_GT(turtles, 0u);
}

}  // namespace
