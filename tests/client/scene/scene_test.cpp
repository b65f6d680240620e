/*
 * Tests the way from level data to a scene that can be drawn: mesh parts become materials and
 * entities, the sky gets its own camera, and spawn_level_scene puts these together with the
 * cameras and animation resources. The spawn functions fill the asset stores at once but only
 * queue their entities, so a test must apply the queue before it queries the world. Later tests
 * let the animation system change a spawned mesh and move the fly camera by one step. Poses and
 * colours are compared with small tolerances because they come from float arithmetic.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <glm/gtc/quaternion.hpp>

#include "client/scene/animation.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/tools/fly.hpp"
#include "client/scene/level.hpp"
#include "client/common/mesh_parts.hpp"
#include "client/common/sky.hpp"
#include "client/kart/submerge.hpp"
#include "engine/ecs/query.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "support/scene_level.hpp"

namespace client::scene {
namespace {

using render::mesh::MeshPart;

// The smallest part that counts as drawable: three vertices with a colour and a uv each, and one
// triangle.
MeshPart triangle() {
    MeshPart p;
    p.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    p.colors.assign(3, {1, 1, 1, 1});
    p.uvs.assign(3, {0, 0});
    p.indices = {0, 1, 2};
    return p;
}

// What a spawn function needs, without an app. commands refers to world and queue, so both must be
// declared before it.
struct Stores {
    engine::World world;
    engine::CommandQueue queue;
    engine::Commands commands{world, queue};
    engine::Assets<engine::Mesh> meshes;
    engine::Assets<engine::Material> materials;
    engine::Assets<engine::Image> images;
    SpawnStores stores() { return {meshes, materials}; }
    // Until this runs, spawned entities and inserted resources are not in the world.
    void apply() { queue.apply(world); }
};

// Parts come in groups of four: part % 4 picks the blend mode (Mask, Blend, Add, Subtract) and
// part / 4 picks the group's bias.
TEST(SceneMeshParts, BlendModesAndGroupBiases) {
    struct Case {
        std::vector<std::int32_t> biases;
        std::size_t part;
        engine::BlendMode blend;
        float depth_bias;
    };
    engine::Material base;
    base.depth_bias = 0.0f;
    // The depth bias is the group's bias times -8. Part 4 is in group 1, so -4000 gives 32000;
    // part 5 with -3997 gives 31976; part 2 is in group 0, so 5 gives -40. Part 7 is in group 1,
    // for which the list {5} has no entry.
    const Case cases[] = {
        {{0, -4000}, 4, engine::BlendMode::Mask, 32000.0f},
        {{0, -3997}, 5, engine::BlendMode::Blend, 31976.0f},
        {{5}, 2, engine::BlendMode::Add, -40.0f},
        {{5}, 7, engine::BlendMode::Subtract, 0.0f},  // no group entry: no bias
        {{}, 3, engine::BlendMode::Subtract, 0.0f},
    };
    for (const Case& c : cases) {
        const engine::Material m = part_material(base, c.part, c.biases);
        EXPECT_EQ(m.blend, c.blend) << c.part;
        EXPECT_NEAR(m.depth_bias, c.depth_bias, 1e-3f) << c.part;
    }

    // Only parts with indices become entities; the others give no handle.
    Stores s;
    // Parts 0 and 1 stay empty, so part 2 is the single one with a triangle.
    std::vector<MeshPart> parts(4);
    parts[2] = triangle();
    parts[3].positions = {{0, 0, 0}};  // vertices but no triangles
    const auto handles = spawn_mesh_parts(std::move(parts), {}, base, engine::Transform{}, std::nullopt, s.commands, s.stores(), 0);
    s.apply();
    // The result keeps one place per part, empty ones included, so a handle's index is still its
    // part number.
    ASSERT_EQ(handles.size(), 4u);
    EXPECT_FALSE(handles[0]);
    EXPECT_TRUE(handles[2]);
    EXPECT_FALSE(handles[3]);
    std::size_t entities = 0;
    for (auto [mesh, material, layers] : engine::Query<const engine::Mesh3d, const engine::MeshMaterial, const engine::RenderLayers>(s.world)) {
        ++entities;
        EXPECT_EQ(mesh.mesh, handles[2]);
        // Part 2 keeps the blend mode of its own index, although it is the first one spawned.
        EXPECT_EQ(s.materials.get(material.material)->blend, engine::BlendMode::Add);
        EXPECT_EQ(layers, engine::RenderLayers::layer(0));
    }
    EXPECT_EQ(entities, 1u);
    // The last argument is the render layer, and 64 is out of range.
    EXPECT_ANY_THROW(spawn_mesh_parts({triangle()}, {}, base, engine::Transform{}, std::nullopt, s.commands, s.stores(), 64));
}

TEST(SceneMeshParts, MeshFromPart) {
    engine::Mesh mesh;
    // Empty input still gives a usable mesh: four vertices joined by two triangles that share the
    // edge 1-2.
    mesh_from_part(mesh, {}, {}, {});
    EXPECT_EQ(mesh.positions.size(), 4u);
    EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{0, 2, 1, 1, 2, 3}));
    std::vector<render::mesh::Vec3> six(6, {1, 2, 3});
    std::vector<render::mesh::Vec4> colours(6, {1, 1, 1, 1});
    std::vector<render::mesh::Vec2> uvs(6, {0, 0});
    // Writes into the mesh filled above. Six vertices, not ten, show that the old content is
    // replaced and not added to.
    mesh_from_part(mesh, six, colours, uvs);
    EXPECT_EQ(mesh.positions.size(), 6u);
    // No indices are passed in; the six vertices get one each, making two separate triangles.
    EXPECT_EQ(mesh.indices.size(), 6u);
    EXPECT_TRUE(mesh.validate());
}

// Runs with and without a material, since a piece without one must be spawned with no MeshMaterial
// component at all.
TEST(SceneMeshParts, SubmergedPiecesStartHiddenUnderTheKart) {
    Stores s;
    const engine::Entity kart = s.world.spawn(engine::Transform{});
    engine::Mesh body = to_mesh(triangle());
    for (const bool with_material : {true, false}) {
        std::optional<engine::Handle<engine::Material>> material;
        if (with_material) material = s.materials.add(engine::Material{});
        // The body mesh is copied into the store under a new handle, so a piece can be changed
        // without touching the body.
        const auto [mesh, e] = submerge::spawn_piece({s.meshes, body, s.commands, kart, material}, engine::RenderLayers::layer(1));
        // The entity id is known at once, but its components arrive with the queue.
        s.apply();
        EXPECT_EQ(s.meshes.get(mesh)->positions.size(), 3u);
        EXPECT_NE(mesh, engine::Handle<engine::Mesh>{});
        EXPECT_EQ(*s.world.get<engine::Visibility>(e), engine::Visibility::Hidden);
        EXPECT_EQ(s.world.get<engine::ChildOf>(e)->parent, kart);
        EXPECT_EQ(*s.world.get<engine::RenderLayers>(e), engine::RenderLayers::layer(1));
        EXPECT_EQ(s.world.has<engine::MeshMaterial>(e), with_material);
    }
}

// The far plane is twice the sky's radius but at least 1000. Level units are hundredths, so 30000
// along one axis is a radius of 300, and 2 * 300 = 600 stays below the minimum.
TEST(SceneSky, MeshColoursAndTheRaisedFarPlane) {
    auto desc = support::scene_level_spec().desc;
    const auto level = support::parse_lev(support::build_lev(desc).bytes);
    Stores s;
    engine::Perspective p{RACE_FOV, SCENE_NEAR, SCENE_FAR};
    // The projection is passed by reference, and its far plane is set in place during the call.
    sky::spawn_sky(s.commands, s.stores(), *level.skybox, std::nullopt, p);
    s.apply();
    EXPECT_NEAR(*p.far, 1000.0f, 1e-3f) << "a radius of 300 leaves 1000";

    std::size_t cameras = 0;
    for (auto [camera, layers] : engine::Query<const engine::Camera, const engine::RenderLayers, engine::With<sky::SkyCamera>>(s.world)) {
        ++cameras;
        // Order -1 draws the sky before the main camera at order 0. The separate layer keeps the
        // sky's mesh to this camera.
        EXPECT_EQ(camera.order, -1);
        EXPECT_EQ(layers, engine::RenderLayers::layer(2));
        EXPECT_EQ(camera.clear.color, engine::LinearRgba::black());
    }
    EXPECT_EQ(cameras, 1u);
    for (auto [mesh] : engine::Query<const engine::Mesh3d>(s.world)) {
        const engine::Mesh* m = s.meshes.get(mesh.mesh);
        ASSERT_EQ(m->positions.size(), 6u);
        // Two faces without shared vertices, so the indices simply count up.
        EXPECT_EQ(m->indices, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
        EXPECT_NEAR(m->colors[0].r, 0.216f, 1e-3f);
    }

    // A sky reaching past 500 units raises the far plane to twice its radius.
    loader::level::Skybox far_sky;
    // The far corner is 300 units out on each axis, a radius of 300 * sqrt(3) = 519.6, so the far
    // plane moves to 1039.2.
    far_sky.vertices = {{{0, 0, 0}, {0, 0, 0}}, {{30000, 30000, 30000}, {0, 0, 0}}, {{0, 100, 0}, {0, 0, 0}}};
    far_sky.faces[7] = {{0, 1, 2}};
    engine::Perspective q{RACE_FOV, SCENE_NEAR, SCENE_FAR};
    sky::spawn_sky(s.commands, s.stores(), far_sky, std::nullopt, q);
    // No apply() is needed here: the call itself has set the far plane.
    EXPECT_NEAR(*q.far, 2.0f * 300.0f * std::sqrt(3.0f), 1e-2f);
    engine::Perspective unchanged{RACE_FOV, SCENE_NEAR, SCENE_FAR};
    // A sky without vertices has no radius and leaves the far plane alone.
    sky::spawn_sky(s.commands, s.stores(), loader::level::Skybox{}, std::array<std::uint8_t, 3>{255, 0, 0}, unchanged);
    EXPECT_NEAR(*unchanged.far, 1000.0f, 1e-3f);
}

TEST(SceneSky, FollowsTheMainCameraRotationOnly) {
    engine::App app;
    app.add_plugin(engine::TransformPlugin{});
    app.add_plugin(sky::SkyPlugin{});
    engine::World& w = app.world();
    engine::Camera main;
    engine::Transform t = engine::Transform::from_xyz(5, 6, 7);
    t.rotation = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
    // Uneven and mirrored on y. The sky camera must still get a pure rotation, so the scale may
    // not leak into it; the direction and the unit length below check that.
    t.scale = {2.0f, -1.0f, 3.0f};
    w.spawn(main, t);
    engine::Camera overlay;
    // A second camera that is not turned. If the sky followed it instead, the dot product below
    // would be cos(0.5) = 0.878 and not 1.
    overlay.order = 1;
    w.spawn(overlay, engine::Transform{});
    const engine::Entity sky_camera = w.spawn(sky::SkyCamera{}, engine::Camera{}, engine::Transform::from_xyz(1, 1, 1));
    // Two updates, so that the global transform worked out in the first can reach the sky camera
    // by the second.
    app.update();
    app.update();
    const engine::Transform& st = *w.get<engine::Transform>(sky_camera);
    // The position stays as spawned: a sky that moved with the camera's place would show parallax.
    EXPECT_NEAR(st.translation.x, 1.0f, 1e-6f);
    const glm::vec3 fwd = st.rotation * glm::vec3(0, 0, -1);
    const glm::vec3 want = glm::angleAxis(0.5f, glm::vec3(0, 1, 0)) * glm::vec3(0, 0, -1);
    // abs() accepts the opposite direction too, as the mirrored scale makes the sign a matter of
    // how the rotation is taken out.
    EXPECT_NEAR(std::abs(glm::dot(fwd, want)), 1.0f, 1e-4f);
    EXPECT_NEAR(glm::length(st.rotation), 1.0f, 1e-5f);
}

// Without a ViewerStart the pose comes from the level's first start position; with one, from the
// given transform.
TEST(SceneLevel, FlyStartPoses) {
    auto desc = support::drivable_lev_spec();
    desc.starts[0].first = {100, 200, -300};
    const auto level = support::parse_lev(support::build_lev(desc).bytes);
    const FlyPose plain = fly_start(level, std::nullopt);
    // Start positions are in hundredths with z reversed: 100 becomes 1 and -300 becomes 3. The
    // height 200 becomes 5 and not 2, so the camera does not begin on the start point itself.
    EXPECT_NEAR(plain.transform.translation.x, 1.0f, 1e-5f);
    EXPECT_NEAR(plain.transform.translation.y, 5.0f, 1e-5f);
    EXPECT_NEAR(plain.transform.translation.z, 3.0f, 1e-5f);
    // With no camera to take over from, the view is tilted a little down.
    EXPECT_NEAR(plain.pitch, -0.3f, 1e-6f);

    ViewerStart start;
    EXPECT_NEAR(fly_start(level, start).yaw, 0.0f, 1e-6f);
    // A quarter turn about the vertical axis must come out as yaw alone, with no pitch mixed in.
    start.rotation = glm::angleAxis(std::numbers::pi_v<float> / 2, glm::vec3(0, 1, 0));
    const FlyPose turned = fly_start(level, start);
    EXPECT_NEAR(turned.yaw, std::numbers::pi_v<float> / 2, 1e-5f);
    EXPECT_NEAR(turned.pitch, 0.0f, 1e-5f);
    // Yaw and pitch rebuild the same view direction.
    start.rotation = fly::orientation(0.7f, -0.4f);
    const FlyPose both = fly_start(level, start);
    EXPECT_NEAR(both.yaw, 0.7f, 1e-4f);
    EXPECT_NEAR(both.pitch, -0.4f, 1e-4f);
}

// Spawns the same level as a race and as a viewer. The animation resources, the session and the
// meshes must be there in both, while the cameras differ.
TEST(SceneLevel, SpawnsPartsAnimationsSkyAndCameras) {
    const auto s = support::scene_level_spec();
    const auto f = support::load_scene(s.desc, s.slots);
    const LoadedLevel loaded{f.level, 3};
    const LevelVram vram{f.dram, support::scene_vram()};
    for (const bool race : {true, false}) {
        SCOPED_TRACE(race);
        // New stores for each mode, so the counts do not include the other mode's scene.
        Stores st;
        LevelSceneInputs in{loaded, vram};
        in.race = race;
        in.options.cull = false;
        spawn_level_scene(st.commands, st.stores(), st.images, in);
        st.apply();
        EXPECT_TRUE(st.world.contains_resource<animation::TextureAnims>());
        EXPECT_TRUE(st.world.contains_resource<animation::VertexAnims>());
        EXPECT_TRUE(st.world.contains_resource<animation::WaterAnims>());
        EXPECT_TRUE(st.world.contains_resource<drive::RaceSession>());
        EXPECT_EQ(st.world.resource<animation::LevelTick>().value, 0u);
        // Groups 0, -4000: seven non-empty level parts and two water parts, plus the sky.
        std::size_t meshes = 0;
        // An entity whose mesh handle is still empty is not counted.
        for (auto [m] : engine::Query<const engine::Mesh3d>(st.world)) meshes += m.mesh ? 1 : 0;
        EXPECT_EQ(meshes, 4u + 2 + 1);
        std::vector<std::int32_t> orders;
        for (auto [camera] : engine::Query<const engine::Camera>(st.world)) orders.push_back(camera.order);
        std::sort(orders.begin(), orders.end());
        // The viewer has the sky camera at -1 and the fly camera at 0. A race adds two more
        // cameras, at 1 and 3, that draw later.
        EXPECT_EQ(orders, race ? (std::vector<std::int32_t>{-1, 0, 1, 3}) : (std::vector<std::int32_t>{-1, 0}));
        std::size_t chase = 0, fly = 0;
        for (auto [camera] : engine::Query<const engine::Camera, engine::With<drive::follow::ChaseCamera>>(st.world)) {
            ++chase;
            // The sky is drawn first, so clearing the colour here would wipe it out.
            EXPECT_EQ(camera.clear.kind, engine::ClearColorConfig::Kind::None) << "the sky camera clears";
        }
        for (auto [camera, fc] : engine::Query<const engine::Camera, const fly::FlyCamera>(st.world)) {
            ++fly;
            EXPECT_NEAR(fc.speed, 10.0f, 1e-6f);
        }
        EXPECT_EQ(chase, race ? 1u : 0u);
        EXPECT_EQ(fly, race ? 0u : 1u);
    }
}

// Takes one animated face from the spawned level, moves the level clock to the next frame and
// checks that the uvs in the stored mesh follow.
TEST(SceneAnimation, StepsWriteChangedVerticesIntoTheMeshes) {
    const auto s = support::scene_level_spec();
    const auto f = support::load_scene(s.desc, s.slots);
    const LoadedLevel loaded{f.level, 0};
    const LevelVram vram{f.dram, support::scene_vram()};
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    engine::World& w = app.world();
    engine::CommandQueue queue;
    engine::Commands commands(w, queue);
    LevelSceneInputs in{loaded, vram};
    in.race = false;
    spawn_level_scene(commands, {w.resource_mut<engine::Assets<engine::Mesh>>(), w.resource_mut<engine::Assets<engine::Material>>()},
                      w.resource_mut<engine::Assets<engine::Image>>(), in);
    // The animation resources are queued as well, so they can be read only after this.
    queue.apply(w);
    const auto& tex = w.resource<animation::TextureAnims>();
    // A face names its mesh part and first vertex; the part leads to the mesh handle that was
    // given out at spawn.
    const auto face = tex.anims.animated_faces.at(0);
    const auto handle = tex.meshes.at(face.part);
    // Kept as a plain number, because the system changes this same mesh in place.
    const float before = w.resource<engine::Assets<engine::Mesh>>().get(handle)->uvs[face.first_vertex].x;
    // The animation takes its frame from this tick. Nothing advances it here, so the test sets it.
    w.resource_mut<animation::LevelTick>().value = 1;  // frame 1: the green column
    const auto id = w.register_system(&animation::animate_textures);
    w.run_system(id);
    const float after = w.resource<engine::Assets<engine::Mesh>>().get(handle)->uvs[face.first_vertex].x;
    EXPECT_GT(after, before);
    // The first vertex must sit exactly at the u that the rect of frame 1 begins with, not just
    // somewhere further right.
    EXPECT_NEAR(after, tex.anims.animated_textures[0].uv_rects[1][0], 1e-6f);
}

TEST(FlyCamera, LookAndMove) {
    // One step of one second at speed 1, so moved reads directly as a distance.
    struct Case {
        const char* name;
        fly::FlyInput input;
        float pitch;  // starting pitch
        glm::vec3 moved;  // after one second at speed 1
        float pitch_after;
    };
    // W and Space together give (0, 1, -1), which is scaled to length 1. Each part is then
    // sqrt(0.5) = 0.707, so a diagonal is no faster than a straight move.
    const float r = std::sqrt(0.5f);
    fly::FlyInput w_space;
    w_space.forward = w_space.up = true;
    fly::FlyInput w_s;
    w_s.forward = w_s.back = true;
    fly::FlyInput boost_right;
    boost_right.right = boost_right.boost = true;
    fly::FlyInput look_down;
    look_down.look = true;
    // Moving the mouse down lowers the pitch. From -1.5 this much motion would go past -1.55,
    // where the pitch is held, short of straight down at -1.571.
    look_down.motion = {0.0f, 100.0f};
    // The same motion with the button up, so only the button decides whether the view turns.
    fly::FlyInput still_look = look_down;
    still_look.look = false;
    // Tried at pitch -1: the move must still be (0, 1, 0) and not follow the camera's tilted up
    // axis.
    fly::FlyInput space;
    space.up = true;
    const Case cases[] = {
        {"W and Space: diagonal at speed", w_space, 0.0f, {0, r, -r}, 0.0f},
        {"W and S cancel", w_s, 0.0f, {0, 0, 0}, 0.0f},
        {"ControlLeft boosts 4 times", boost_right, 0.0f, {4, 0, 0}, 0.0f},
        {"looking down stops at the limit", look_down, -1.5f, {0, 0, 0}, -1.55f},
        {"no look button: no turn", still_look, 0.2f, {0, 0, 0}, 0.2f},
        {"Space rises along the world vertical", space, -1.0f, {0, 1, 0}, -1.0f},
    };
    for (const Case& c : cases) {
        // The fields are yaw, pitch and speed.
        fly::FlyCamera cam{0.0f, c.pitch, 1.0f};
        engine::Transform t;
        fly::fly_step(cam, t, c.input, 1.0f);
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(t.translation[k], c.moved[k], 1e-5f) << c.name;
        EXPECT_NEAR(cam.pitch, c.pitch_after, 1e-6f) << c.name;
    }
    // The system: a held right button turns by the frame's mouse motion.
    {
        engine::World world;
        world.insert_resource(engine::input::Keyboard{});
        engine::input::Mouse mouse;
        // Without the held button the motion set below would be ignored.
        mouse.buttons.press(engine::input::MouseButton::Right);
        mouse.motion = {100.0f, 0.0f};
        world.insert_resource(mouse);
        const engine::Entity e = world.spawn(fly::FlyCamera{}, engine::Transform{});
        world.run_system(world.register_system(&fly::fly_camera));
        // 100 of motion to the right gives -0.3, or 0.003 per unit; a positive yaw turns left.
        EXPECT_NEAR(world.get<fly::FlyCamera>(e)->yaw, -0.3f, 1e-6f);
    }
    // W while looking down descends.
    fly::FlyInput w;
    w.forward = true;
    fly::FlyCamera cam{0.0f, -1.0f, 1.0f};
    engine::Transform t;
    fly::fly_step(cam, t, w, 1.0f);
    // Forward follows the pitch, unlike Space: at -1 one second lowers the camera by sin(1) =
    // 0.841.
    EXPECT_LT(t.translation.y, -0.8f);
}

}  // namespace
}  // namespace client::scene
