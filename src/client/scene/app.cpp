/*
 * Loads track 0, stores its level and memory images as resources, then adds the plugins, the
 * per-frame systems and a one-shot list whose sole entry is spawn_level. The first build runs last
 * because spawn_level reads LoadedLevel, LevelVram and MeshOptions, which must be in the world by
 * then.
 */
#include "client/scene/app.hpp"

#include "client/scene/animation.hpp"
#include "client/data/assets.hpp"
#include "client/common/command_line.hpp"
#include "client/tools/fly.hpp"
#include "client/scene/props.hpp"
#include "client/scene/mesh_options.hpp"
#include "client/scene/control.hpp"
#include "client/scene/level.hpp"
#include "client/scene/rebuild.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"

namespace client::scene {

void add_level_scene(engine::App& app, std::uint32_t racer) {
    engine::World& world = app.world();
    assets::LoadedTrack track = assets::load_level(0);
    world.insert_resource(LoadedLevel{std::move(track.level), 0});
    world.insert_resource(LevelVram{std::move(track.dram), std::move(track.vram)});
    world.init_resource<resources::MeshOptions>();
    world.init_resource<resources::CrateBias>();
    world.insert_resource(CurrentTrack{0});
    // False selects the free-flying viewer: spawn_level copies this flag and builds the fly camera
    // instead of the race cameras.
    world.insert_resource(SceneChoice{racer, false});
    app.add_plugin(sky::SkyPlugin{});
    app.add_plugin(animation::AnimationPlugin{});
    app.add_plugin(props::PropPlugin{});
    app.add_systems(engine::Schedule::Update, &fly::fly_camera);
    app.add_systems(engine::Schedule::Update, &debug_level_actions);
    // update_scene takes the picks out of this resource, so it has to exist even while nothing is
    // picked.
    world.init_resource<Picked>();
    // After the command line's keys, so that typing into it never steps the track.
    app.add_systems(engine::Schedule::PreUpdate, engine::SystemConfigs(&update_scene).after(command::line_editing()));
    SceneSystems systems;
    systems.always.push_back(app.register_system(&spawn_level));
    world.insert_resource(std::move(systems));
    run_scene_system(world, false);
}

}  // namespace client::scene
