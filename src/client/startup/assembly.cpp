#include "client/startup/assembly.hpp"

#include <fmt/format.h>

#include <iostream>

#include "client/scene/animation.hpp"
#include "client/effects/clock.hpp"
#include "client/effects/heat.hpp"
#include "client/data/assets.hpp"
#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "client/data/maps.hpp"
#include "client/scene/banner.hpp"
#include "client/console/command/plugin.hpp"
#include "client/console/settings.hpp"
#include "client/common/console.hpp"
#include "client/console/plugin.hpp"
#include "client/console/window.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/overlay.hpp"
#include "client/drive/plugin.hpp"
#include "client/startup/crash.hpp"
#include "client/startup/hud_plugins.hpp"
#include "client/startup/locate.hpp"
#include "client/drive/tick.hpp"
#include "client/startup/executor.hpp"
#include "client/effects/explosion.hpp"
#include "client/hud/place.hpp"
#include "client/hud/pomru_icon.hpp"
#include "client/effects/projectile.hpp"
#include "client/scene/racer_pack.hpp"
#include "client/tools/fly.hpp"
#include "client/effects/fx.hpp"
#include "client/effects/plugin.hpp"
#include "client/hud/names.hpp"
#include "client/kart/assembly.hpp"
#include "client/learned/stages.hpp"
#include "client/scene/spider.hpp"
#include "client/menus/pause/plugin.hpp"
#include "client/common/font.hpp"
#include "client/startup/frame.hpp"
#include "client/tools/mesh_stats.hpp"
#include "client/tools/nav.hpp"
#include "client/tools/nav_edit.hpp"
#include "client/tools/probe.hpp"
#include "client/scene/loading.hpp"
#include "client/lobby/choices.hpp"
#include "client/lobby/hud.hpp"
#include "client/tracks/drop_map.hpp"
#include "client/lobby/plugin.hpp"
#include "client/menus/lobby_list.hpp"
#include "client/startup/systems.hpp"
#include "client/common/pixel.hpp"
#include "client/scene/props.hpp"
#include "client/scene/mesh_options.hpp"
#include "client/scene/control.hpp"
#include "client/scene/kart_scene.hpp"
#include "client/scene/level.hpp"
#include "client/scene/race_setup.hpp"
#include "client/scene/rebuild.hpp"
#include "client/common/sky.hpp"
#include "client/sound/sound.hpp"
#include "client/tracks/track_picture/capture.hpp"
#include "client/scene/unlit.hpp"
#include "client/common/version.hpp"
#include "client/startup/window_icon.hpp"
#include "engine/audio/audio.hpp"
#include "engine/default_plugins.hpp"
#include "engine/diagnostics/frame_time.hpp"
#include "engine/log/log.hpp"
#include "engine/render/camera.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "engine/window/plugin.hpp"
#include "loader/dram.hpp"
#include "util/panic.hpp"

namespace client::assembly {

namespace {

bool not_driving(engine::World& world) { return !drive::drive_exists(world); }

// Advances the race that presentation reads while nobody drives it.
void step_scene_race(engine::Ctx& ctx) {
    auto* session = ctx.try_res<drive::RaceSession>();
    const auto* level = ctx.try_res<scene::LoadedLevel>();
    if (!session || !session->rollback || !level) return;
    (void)ctx.res_mut<drive::RaceSession>().rollback->advance(level->level);
}

// The start-up pack's models as the resources of the crate explosions, kart assembly, the fruit
// counter and the race objects, then its fonts; the object models' pictures come from the level's
// VRAM picture, which holds the shared pictures they sample.
void insert_pack_models(engine::World& world, first_loads::PackLoads pack) {
    if (pack.crate_explosion && !pack.crate_explosion->lods.empty())
        world.insert_resource(explosion::ExplosionModel{std::move(pack.crate_explosion->lods.front()), std::nullopt, {}});
    world.insert_resource(scene::Masks{std::move(pack.masks)});
    world.insert_resource(scene::Shields{std::move(pack.shields)});
    world.insert_resource(pomru_icon::PomruModel{std::move(pack.pomru.lods)});

    projectile::ObjectModels objects;
    const loader::vram::Vram& vram = world.resource<scene::LevelVram>().vram;
    auto& images = world.resource_mut<engine::Assets<engine::Image>>();
    for (std::size_t i = 0; i < pack.weapons.size(); ++i) {
        // The two crate mines are turned outward and culled.
        const bool outward = i == 4 || i == 5;
        if (pack.weapons[i]) objects.slots[i] = projectile::prepare_model(*pack.weapons[i], outward, vram, images);
    }
    if (pack.zinglor) objects.slots[projectile::SLOT_ZINGLOR] = projectile::prepare_model(*pack.zinglor, false, vram, images);
    world.insert_resource(std::move(objects));

    world.insert_resource(font::FontAtlases{std::move(pack.big_font), std::move(pack.small_font), {}});
}

}  // namespace

void add_race_plugins(engine::App& app) {
    app.add_plugin(drive::DrivePlugin{});
    app.add_plugin(effects::RaceEffectsPlugin{});
    app.add_plugin(names::NamesPlugin{});
    app.add_plugin(kart::KartPlugin{});
    app.add_plugin(spider::SpiderPlugin{});
    app.add_plugin(learned::LearnedPlugin{});
    app.add_plugin(fx::FxPlugin{});
}

loader::model::Model racer_body(const loader::prepared::DiscFiles& files, std::uint32_t racer) {
    auto body = loader::dram::Dram::parse(assets::read_disc_file(files, loader::prepared::PreparedFile::racer(racer)));
    if (!body) util::panic(fmt::format("parse DRAM file: {:?}", body.error()));
    auto model = loader::model::Model::parse(body->payload, 0);
    if (!model) util::panic(fmt::format("parse racer model: {:?}", model.error()));
    return *std::move(model);
}

engine::WindowSettings window_settings(const config::Config& config, std::string title) {
    engine::WindowSettings w;
    w.title = std::move(title);
    w.width = 1280;
    w.height = 720;
    w.min_width = 180;
    w.min_height = 120;
    w.resizable = true;
    w.present_mode = config::present_mode(config.vsync);
    return w;
}

void assemble(engine::App& app, config::Config config, Loads loads, bool headless, const StepProbe& probe) {
    using engine::Schedule;
    const auto step = [&](std::string_view name) {
        if (probe) probe(name, app);
    };
    engine::World& world = app.world();

    // 2. The standard set with our log and window settings.
    step("default_plugins");
    engine::log::LogPlugin log;
    log.custom_layer = console::capture_log_layer;
    engine::PluginGroup standard = engine::default_plugins().set(std::move(log));
    if (headless) standard.disable<engine::WindowPlugin>();
    else standard.set(engine::WindowPlugin(window_settings(config, loads.title)));
    app.add_plugins(std::move(standard));
    // 3.
    step("window_icon");
    app.add_plugin(window_icon::WindowIconPlugin{});
    // 4-5. The embedded monospace fonts are the engine's text defaults already.
    // 6.
    if (loads.pack) {
        auto digits = place::add_big_digits(std::move(loads.pack->big_digits),
                                            world.resource_mut<engine::Assets<engine::Image>>());
        if (!digits) util::panic(fmt::format("racer pack has the big digits: {:?}", digits.error()));
        world.insert_resource(*std::move(digits));
    }
    app.insert_resource(engine::ClearColor{engine::LinearRgba::from_srgb(0.05f, 0.06f, 0.1f, 1.0f)});
    world.insert_resource(std::move(loads.level));
    world.insert_resource(std::move(loads.vram));
    if (loads.pack) insert_pack_models(world, std::move(*loads.pack));
    // 7.
    step("font");
    app.add_plugin(font::FontPlugin{});
    step("pixel");
    app.add_plugin(pixel::PixelPlugin{});
    // 8.
    world.insert_resource(scene::SceneChoice{loads.racer, true});
    world.init_resource<resources::MeshOptions>();
    world.init_resource<resources::CrateBias>();
    world.insert_resource(scene::CurrentTrack{0});
    // 9. Groups 1-7; the wheels (5) and the hiding of what belongs to a hidden kart (7) come with
    //    the kart plugin.
    app.add_systems(Schedule::Startup, engine::systems(&scene::spawn_level, &scene::build_kart_scene).chain());
    app.add_systems(Schedule::Update, &frame::log_mesh_counts);
    app.add_systems(Schedule::PreUpdate, engine::SystemConfigs(&scene::update_scene).after(&command::edit_line));
    app.add_systems(Schedule::Last, &frame::limit_frame_rate);
    app.add_systems(Schedule::PostUpdate,
                    engine::systems(&props::face_camera, &props::update_reflections).chain().before(engine::transform_propagate));
    // 10.
    step("frame_time_diagnostics");
    app.add_plugin(engine::FrameTimeDiagnosticsPlugin{});
    // 11. Blending is a field of our materials, so the subtractive one needs no plugin.
    step("sky");
    app.add_plugin(sky::SkyPlugin{});
    app.add_plugin(drop_map::DropMapPlugin{loads.files ? loads.files->image : std::nullopt});
    step("unlit");
    app.add_plugin(unlit::UnlitPlugin{});
    // 12.
    world.insert_resource(engine::FixedTime{engine::Duration{FIXED_STEP_NS}});
    // 13. Groups 8 and 9, as far as their systems exist. Group 8 follows the drive tick, which is
    //     registered after it, so that the props show the race of this step and not the one
    //     before; its crates are shown before the crate explosions (in the bodies' place) read them.
    app.add_systems(Schedule::FixedUpdate,
                    engine::systems(&animation::animate_textures, &animation::animate_vertices, &animation::animate_water,
                                    &animation::animate_models, &banner::wave_banner,
                                    engine::SystemConfigs(&step_scene_race).run_if(&not_driving), &props::update_props,
                                    &props::show_fruit, &props::update_crates, &animation::count_fixed_ticks)
                        .chain()
                        .after(drive::slot(drive::FixedSlot::Tick))
                        .before(drive::slot(drive::FixedSlot::Bodies)));
    app.add_systems(Schedule::Update,
                    engine::systems(&props::spin_fruit, &props::crate_materials, &props::interpolate_props,
                                    &props::move_path_hazards)
                        .chain());
    // 14.
    if (loads.racer_pack) scene::insert_racer_pack(world, std::move(*loads.racer_pack));
    else world.insert_resource(scene::RacerModels{{loads.racer_body}});
    // 15. The network service has the loaded relays before any system runs: a lobby started in the
    // first frame (a command that came in before it) reads them before the settings' own system
    // would have written them, later in that frame.
    config::write_relays(config);
    world.insert_resource(std::move(config));
    world.insert_resource(frame::FrameLimiter{});
    // 16. The one-shot systems, in the order whose positions scene control relies on.
    scene::SceneSystems systems;
    systems.always.push_back(app.register_system(&scene::spawn_level));
    systems.always.push_back(app.register_system(&scene::build_kart_scene));
    systems.always.push_back(app.register_system(&console::spawn_console));
    systems.in_race.push_back(app.register_system(&drive::overlay::spawn_overlay));
    systems.in_race.push_back(app.register_system(&lobby::hud::spawn_waiting_hud));
    systems.in_race.push_back(app.register_system(&nav::spawn_race_text));
    systems.in_viewer.push_back(app.register_system(&probe::spawn_probe_text));
    systems.in_viewer.push_back(app.register_system(&nav::spawn_viewer_text));
    // 17.
    if (headless) app.add_plugin(engine::audio::AudioPlugin{engine::audio::Backend::Null});
    if (loads.files) {
        world.insert_resource(scene::RacerSource{[files = *loads.files](std::uint32_t racer) {
            return assets::read_racer(racer, files);
        }});
    }
    world.insert_resource(loads.files ? sound::set_up(*loads.files)
                                      : sound::SoundEngine{howl::SharedEngine(howl::Engine{}), {}});
    // 18. The race this machine drives; the drive tick sets it up from the level's starts.
    world.insert_resource(scene::new_race(world.resource<scene::LoadedLevel>().level, loads.racer_body, loads.racer));
    // 19.
    step("drive");
    add_race_plugins(app);
    step("sound");
    app.add_plugin(sound::SoundPlugin{});
    step("lobby");
    app.add_plugin(lobby::LobbyPlugin{});
    step("loading");
    app.add_plugin(loading::LoadingPlugin{});
    step("console");
    app.add_plugin(console::ConsolePlugin{});
    step("command");
    app.add_plugin(command::CommandPlugin{});
    step("pause");
    app.add_plugin(pause::PausePlugin{});
    // The effects settings came with the race's plugins.
    step("fx");
    step("hud");
    app.add_plugin(hud::HudPlugins{});
    step("config");
    app.add_plugin(config::ConfigPlugin{});
    // The developer tools: their builds find `SceneSystems` missing (it goes in at 24), so their
    // one-shot spawners are the ones registered above.
    step("probe");
    app.add_plugin(probe::ProbePlugin{});
    step("nav");
    app.add_plugin(nav::NavPlugin{});
    step("nav_edit");
    app.add_plugin(nav_edit::NavEditPlugin{});
    // 20.
    app.add_plugin(track_picture::TrackPicturePlugin{});
    app.add_plugin(mesh_stats::MeshStatsPlugin{});
    // 21.
    app.add_systems(Schedule::Update, engine::SystemConfigs(&fly::fly_camera).run_if(&not_driving));
    // 22.
    world.init_resource<scene::Picked>();
    // 23.
    app.add_systems(Schedule::Update, engine::systems(&scene::debug_level_actions, &main::cycle_racer));
    app.add_systems(Schedule::Update, engine::SystemConfigs(&lobby::apply_choices).after(&main::cycle_racer));
    // 24.
    world.insert_resource(std::move(systems));
    // 25.
    step("executor");
    executor::choose(app, loads.multi);
}

Loads start_up(config::Config& config) {
    // 3. May end the process with exit code 1 when the user cancels the dialog.
    disc::locate(config);
    // 4. Temporaries of writers that died (a killed earlier start) go first. Without the files the
    //    first loads would fail over something the player has to mend (the image, the folder), so
    //    such a fault ends start-up with its one message.
    disc::sweep_leftovers(disc::prepared_dir());
    loader::prepared::Made made;
    if (auto fault = disc::prepare(disc::located(), std::cerr, &made)) disc::end_for_fault(*fault);
    // 5. A track whose level does not parse leaves the others to race on, unless it is track 0.
    if (auto fault = maps::make_builtin_maps(disc::located())) {
        // Nothing made from a damaged image is kept.
        if (const auto* image = std::get_if<disc::ImageFault>(&*fault); image && image->damaged_sector) {
            loader::prepared::remove_written(made);
        }
        disc::end_for_fault(*fault);
    }
    // 6. The catalogue takes the maps that steps 3 and 5 decoded.
    maps::load_catalogue();
    // 7. Track 0, the configured racer, then what the HUD and the race objects take from the
    //    start-up pack (racer 0's).
    Loads loads;
    loads.files = disc::located();
    assets::LoadedTrack track = assets::load_level(0);
    loads.level = scene::LoadedLevel{std::move(track.level), 0};
    loads.vram = scene::LevelVram{std::move(track.dram), std::move(track.vram)};
    first_loads::StartRacer racer = first_loads::load_start_racer(config, *loads.files, std::cerr);
    loads.racer = racer.racer;
    loads.racer_pack = std::move(racer.pack);
    loads.racer_body = loads.racer_pack->model;
    loads.pack = first_loads::load_startup_pack(*loads.files);
    loads.title = first_loads::window_title(maps::track_name(0), loads.racer);
    return loads;
}

int run(config::Config config, Loads loads) {
    engine::App app;
    assemble(app, std::move(config), std::move(loads));
    return crash::run_app(app);
}

}  // namespace client::assembly
