// The assembled application's level hazards and props: the bodies follow the race of their own
// step, ride their paths by the fixed clock's overstep, and face the camera where they should.
#include "assembly_fixture.hpp"

namespace {

using namespace client;
using namespace assembly_fixture;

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
