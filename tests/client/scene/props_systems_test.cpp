/*
 * Checks per-frame prop behaviour in two ways. Interpolation, the fruit clock and the fruit pose
 * are called directly and compared with hand-worked numbers. The reflection and crate-material
 * systems run inside a small app: a test spawns entities, registers the system once, runs it by
 * id, and reads components, materials or toasts back from the world.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "client/common/command.hpp"
#include "client/scene/props.hpp"
#include "client/scene/mesh_options.hpp"
#include "client/common/toast.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"

namespace client::props {
namespace {

TEST(PropSystems, InterpolationAndJumps) {
    engine::Transform a, b;
    a.translation = {0, 0, 0};
    b.translation = {4, 0, 0};
    b.rotation = glm::angleAxis(1.0f, glm::vec3(0, 1, 0));
    const engine::Transform half = interpolate(a, b, 0.5f);
    EXPECT_NEAR(half.translation.x, 2.0f, 1e-6f);
    EXPECT_NEAR(glm::angle(half.rotation), 0.5f, 1e-4f);
    // A step of 4 units is blended and one of 5.1 is not, so the cut-off lies between them. Past
    // it the rotation is no longer blended either: the result has b's full angle of 1.0 instead of
    // 0.5.
    b.translation = {5.1f, 0, 0};  // a teleport: shown at once
    EXPECT_NEAR(interpolate(a, b, 0.5f).translation.x, 5.1f, 1e-6f);
    EXPECT_NEAR(glm::angle(interpolate(a, b, 0.5f).rotation), 1.0f, 1e-4f);
}

TEST(PropSystems, FruitClockAndPose) {
    // The clock remembers its last value, so the order of these calls matters. Frame 10 with
    // fraction 0.2 would give 10.2, but 10.5 was already shown and is held. Only a lower frame
    // number, as in 11 to 3, moves it back.
    FruitClock clock;
    EXPECT_NEAR(clock.advance(10, 0.5f), 10.5f, 1e-6f);
    EXPECT_NEAR(clock.advance(10, 0.2f), 10.5f, 1e-6f) << "never backwards within a race";
    EXPECT_NEAR(clock.advance(11, 0.1f), 11.1f, 1e-5f);
    EXPECT_NEAR(clock.advance(3, 0.0f), 3.0f, 1e-6f) << "a rewind starts from its frame";

    FruitBody body;
    body.translation = {1, 2, 3};
    const engine::Transform quarter = fruit_pose(body, 15.0f);
    // Turning +x by 90 degrees about +y gives -z, which fixes the direction of the spin as well as
    // its speed. The height bobs on a separate period of 55 frames.
    const glm::vec3 x = quarter.rotation * glm::vec3(1, 0, 0);
    EXPECT_NEAR(x.z, -1.0f, 1e-5f);  // a quarter turn every 15 frames
    EXPECT_NEAR(quarter.translation.y, 2.0f + 0.1f * std::sin(2.0f * std::numbers::pi_v<float> * 15.0f / 55.0f), 1e-5f);
    EXPECT_NEAR(quarter.translation.x, 1.0f, 1e-6f);
}

TEST(PropSystems, ReflectionsMirrorAndFollowVisibility) {
    engine::App app;
    app.add_plugin(engine::TransformPlugin{});
    engine::World& w = app.world();
    engine::Transform t = engine::Transform::from_xyz(1, 3, 2);
    t.rotation = glm::quat(0.5f, 0.5f, 0.5f, 0.5f);
    const engine::Entity source = w.spawn(t, engine::Visibility::Hidden);
    const engine::Entity copy = w.spawn(Reflection{source, 1.0f}, engine::Transform{}, engine::Visibility::Inherited);
    const auto id = w.register_system(&update_reflections);
    w.run_system(id);
    const auto& r = *w.get<engine::Transform>(copy);
    // The mirror height is 1 and the source stands at 3, so the copy lands at 2 x 1 - 3 = -1.
    // Flipping scale.y alone would not mirror a turned body, hence the negated x and z of the
    // rotation.
    EXPECT_NEAR(r.translation.y, -1.0f, 1e-6f);
    EXPECT_NEAR(r.scale.y, -1.0f, 1e-6f);
    EXPECT_NEAR(r.rotation.x, -0.5f, 1e-6f);
    EXPECT_NEAR(r.rotation.y, 0.5f, 1e-6f);
    EXPECT_NEAR(r.rotation.z, -0.5f, 1e-6f);
    EXPECT_EQ(*w.get<engine::Visibility>(copy), engine::Visibility::Hidden);
}

TEST(PropSystems, CrateBiasCommand) {
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    engine::World& w = app.world();
    w.insert_resource(resources::CrateBias{});
    auto& materials = w.resource_mut<engine::Assets<engine::Material>>();
    const auto crate_material = materials.add(engine::Material{});
    const auto other_material = materials.add(engine::Material{});
    const engine::Entity crate = w.spawn(CrateBody{0}, engine::Transform{});
    w.spawn(engine::ChildOf{crate}, engine::MeshMaterial{crate_material});
    w.spawn(engine::MeshMaterial{other_material});
    const auto id = w.register_system(&crate_materials);
    // The cursor outlives each call of run, so a call returns just the toasts written since the
    // one before it.
    std::uint64_t cursor = 0;
    auto run = [&](std::optional<float> v) {
        w.write(command::Action{command::CrateBias{v}});
        w.run_system(id);
        std::vector<std::string> texts;
        for (const auto& t : w.read<toast::Toast>(cursor)) texts.push_back(t.text);
        return texts;
    };
    // An empty value asks for the current bias and changes nothing; a number is stored in the
    // resource and written to materials found under a CrateBody. The second mesh has no such
    // parent and keeps 0.
    EXPECT_EQ(run(std::nullopt), (std::vector<std::string>{"Crate depth bias: 100000"}));
    EXPECT_EQ(run(250.5f), (std::vector<std::string>{"Crate depth bias set to 250.5"}));
    EXPECT_NEAR(w.resource<engine::Assets<engine::Material>>().get(crate_material)->depth_bias, 250.5f, 1e-6f);
    EXPECT_NEAR(w.resource<engine::Assets<engine::Material>>().get(other_material)->depth_bias, 0.0f, 1e-6f);
    EXPECT_NEAR(w.resource<resources::CrateBias>().bias, 250.5f, 1e-6f);
}

}  // namespace
}  // namespace client::props
