/*
 * Drives the Level and Viewer commands through debug_level_actions and looks at the scene that
 * results. The fixture spawns a race scene from a small built level; a test then writes a command,
 * runs the system once and reads the toasts it caused. A change rebuilds the scene through the
 * registered scene systems, so the tests count cameras to see that the old scene went and a single
 * new one came. A rebuild also leaves the Loading resource behind, which a test must remove
 * itself.
 */
#include <gtest/gtest.h>

#include "client/common/command.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/tools/fly.hpp"
#include "client/scene/loading.hpp"
#include "client/scene/level.hpp"
#include "client/scene/rebuild.hpp"
#include "client/common/toast.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "support/scene_level.hpp"

namespace client::scene {
namespace {

// w refers to the world inside app, so app has to be declared first, and a copied SceneApp would
// still point at the old world.
struct SceneApp {
    engine::App app;
    engine::World& w = app.world();
    // Remembers how far the toasts were read, so act() returns just the new ones.
    std::uint64_t toast_cursor = 0;
    engine::SystemId actions;

    SceneApp() {
        app.add_plugin(engine::RenderPlugin{});
        const auto f = support::load_scene(support::drivable_lev_spec(), {});
        w.insert_resource(LoadedLevel{f.level, 0});
        w.insert_resource(LevelVram{f.dram, support::scene_vram()});
        w.insert_resource(resources::MeshOptions{});
        w.insert_resource(SceneChoice{0, true});
        SceneSystems systems;
        // Registered under always, so a rebuild spawns the level in race mode and in the viewer
        // alike.
        systems.always.push_back(w.register_system(&spawn_level));
        w.insert_resource(systems);
        actions = w.register_system(&debug_level_actions);
        // Spawns the first scene, which is why a fresh SceneApp already has a chase camera.
        run_scene_system(w, true);
    }
    // Commands written before the call are handled in the same run, which the two-command case
    // relies on.
    std::vector<toast::Toast> act(command::Action a) {
        w.write(a);
        w.run_system(actions);
        std::vector<toast::Toast> out;
        for (const auto& t : w.read<toast::Toast>(toast_cursor)) out.push_back(t);
        return out;
    }
    // Counts the entities that have every one of the given components.
    template <class... T>
    std::size_t count() {
        std::size_t n = 0;
        for ([[maybe_unused]] auto [e] : engine::Query<engine::Entity, engine::With<T>...>(w)) ++n;
        return n;
    }
};

TEST(SceneOptions, StatusReportChangesNothing) {
    SceneApp s;
    const std::size_t entities = s.w.entity_count();
    // A Level command without an option just reports. The equal entity count shows that no rebuild
    // took place.
    const auto toasts = s.act(command::Level{});
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Level: hidden off, cull on, colors hi, crate fixup on");
    EXPECT_EQ(toasts[0].duration_ms, 3000u);
    EXPECT_EQ(s.w.entity_count(), entities);
}

TEST(SceneOptions, ViewerToggleStartsTheFlyCameraWhereTheChaseCameraWas) {
    SceneApp s;
    ASSERT_EQ(s.count<drive::follow::ChaseCamera>(), 1u);
    for (auto [t] : engine::Query<engine::Transform, engine::With<drive::follow::ChaseCamera>>(s.w)) {
        t.translation = {1.0f, 2.0f, 3.0f};
        t.look_at({5.0f, 0.0f, 3.0f});
    }
    // The pose was edited by hand and no app update runs here, so the global transforms must be
    // brought up to date before the command.
    engine::propagate_transforms(s.w);
    auto toasts = s.act(command::Viewer{});
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Viewer");
    EXPECT_FALSE(s.w.resource<SceneChoice>().race);
    EXPECT_EQ(s.count<drive::follow::ChaseCamera>(), 0u);
    EXPECT_FALSE(s.w.contains_resource<ViewerStart>()) << "the level spawn consumes it";
    std::size_t fly = 0;
    for (auto [t, cam] : engine::Query<const engine::Transform, const fly::FlyCamera>(s.w)) {
        ++fly;
        EXPECT_NEAR(t.translation.x, 1.0f, 1e-5f);
        EXPECT_NEAR(t.translation.z, 3.0f, 1e-5f);
        // Turns yaw and pitch back into a view direction. The chase camera looked from (1, 2, 3)
        // to (5, 0, 3), which is (4, -2, 0) with length 4.472, so the parts are 4 / 4.472 = 0.894
        // and -2 / 4.472 = -0.447.
        const glm::vec3 view = fly::orientation(cam.yaw, cam.pitch) * glm::vec3(0, 0, -1);
        EXPECT_NEAR(view.x, 0.894f, 1e-3f);  // toward (5, 0, 3): down and along +x
        EXPECT_NEAR(view.y, -0.447f, 1e-3f);
    }
    EXPECT_EQ(fly, 1u);
    EXPECT_FALSE(s.w.contains_resource<drive::Drive>()) << "the viewer has no race";
    EXPECT_TRUE(s.w.contains_resource<loading::Loading>()) << "every rebuild shows the loading screen";
    // Nothing here ends the loading. Removing it by hand also makes the later check prove that the
    // second rebuild began a new one.
    s.w.remove_resource<loading::Loading>();

    // Back in race mode a new race starts from the level, for the racer of the scene.
    loader::model::Model racer;
    // One empty level of detail is enough for a race to start; the scene's racer 0 picks this only
    // entry.
    racer.lods.resize(1);
    s.w.insert_resource(RacerModels{{racer}});
    toasts = s.act(command::Viewer{});
    EXPECT_TRUE(s.w.contains_resource<drive::Drive>());
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Race");
    EXPECT_TRUE(s.w.resource<SceneChoice>().race);
    EXPECT_EQ(s.count<drive::follow::ChaseCamera>(), 1u);
    EXPECT_EQ(s.count<fly::FlyCamera>(), 0u);
    // The new race stands still until its scene is whole.
    EXPECT_TRUE(s.w.contains_resource<loading::Loading>());
    EXPECT_TRUE(s.w.resource<engine::VirtualTime>().paused);
}

TEST(SceneOptions, LevelOptionRebuildsEvenWithoutChange) {
    SceneApp s;
    // Option 1 with value 0 turns cull off. The same command again changes no value but must still
    // rebuild, with its own toast.
    auto toasts = s.act(command::Level{1, 0});
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Level rebuilt");
    EXPECT_FALSE(s.w.resource<resources::MeshOptions>().cull);
    toasts = s.act(command::Level{1, 0});
    EXPECT_EQ(toasts.size(), 1u);
    EXPECT_EQ(s.count<drive::follow::ChaseCamera>(), 1u) << "one scene after two rebuilds";
    // A level and a viewer command in one frame: two rebuilds, two toasts.
    s.w.write(command::Action{command::Level{2, 1}});
    toasts = s.act(command::Viewer{});
    ASSERT_EQ(toasts.size(), 2u);
    EXPECT_TRUE(s.w.resource<resources::MeshOptions>().colors);
    // The viewer command is the second of the two, so the last rebuild leaves the fly camera.
    EXPECT_EQ(s.count<fly::FlyCamera>(), 1u);
}

}  // namespace
}  // namespace client::scene
