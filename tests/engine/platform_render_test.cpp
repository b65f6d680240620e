/*
 * Tests the parts of assets, rendering and input that can be computed without a window or a GPU.
 * Tests build their own values and call the functions directly, so they share no state and can run
 * in any order. Asset tests follow handles and version numbers, camera tests follow points through
 * projection and back and draws into a sorted plan, and input tests feed raw presses and axis
 * values. Depth is reversed throughout: 1 at the near plane, falling towards 0 with distance.
 */
#include <gtest/gtest.h>

#include <glm/gtc/matrix_transform.hpp>

#include "engine/assets/assets.hpp"
#include "engine/input/button_input.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/packet.hpp"

namespace engine {
namespace {

TEST(PlatformAssets, HandlesKeepAssetsAliveAndVersionsCountChanges) {
    Assets<Mesh> meshes;
    auto a = meshes.add(Mesh{});
    auto b = meshes.add(Mesh{});
    const auto b_id = b.id();
    EXPECT_NE(a.id(), b_id);
    EXPECT_EQ(meshes.version(a.id()), 1u);
    // Asking for mutable access is what counts as a change: a new asset has version 1, and this
    // call makes it 2.
    meshes.get_mut(a)->indices = {0};
    EXPECT_EQ(meshes.version(a.id()), 2u);
    auto a2 = a;  // a second strong handle
    a = {};
    b = {};
    // Dropping the last handle is not enough to see the removal; collect() finds assets without
    // handles. a2 still holds the first mesh, so only b's goes.
    meshes.collect();
    EXPECT_TRUE(meshes.contains(a2.id()));
    EXPECT_FALSE(meshes.contains(b_id));
    EXPECT_EQ(meshes.take_removed(), std::vector<std::uint64_t>{b_id});
    // Taking the list also empties it, so a removal is reported once.
    EXPECT_TRUE(meshes.take_removed().empty());
}

TEST(PlatformRender, MeshValidation) {
    Mesh m;
    m.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    m.indices = {0, 1, 2};
    EXPECT_TRUE(m.validate());
    // One colour for three positions is refused, while no colours at all is fine, as the first
    // check shows.
    m.colors = {glm::vec4(1)};
    EXPECT_FALSE(m.validate());
    m.colors.clear();
    // Three vertices allow indices 0 to 2, so 3 points past the end.
    m.indices = {0, 1, 3};
    EXPECT_FALSE(m.validate());
    // Two indices do not make up a whole triangle.
    m.indices = {0, 1};
    EXPECT_FALSE(m.validate());
}

TEST(PlatformRender, ReverseZProjections) {
    const TargetInfo target{{200, 100}, 1.0f};
    auto depth = [&](const Projection& p, float z) {
        // The view looks down -z, so points in front of the camera have a negative z.
        glm::vec4 c = clip_from_view(p, target) * glm::vec4(0, 0, z, 1);
        return c.z / c.w;
    };
    EXPECT_FLOAT_EQ(depth(Perspective{0.8f, 0.5f}, -0.5f), 1.0f);
    // Without a far plane the depth is near / distance: 0.5 / 50 = 0.01.
    EXPECT_FLOAT_EQ(depth(Perspective{0.8f, 0.5f}, -50.0f), 0.01f);
    // A finite far plane: depth 1 at the near plane, 0 at the far one, below 0 beyond it.
    EXPECT_NEAR(depth(Perspective{0.8f, 0.5f, 100.0f}, -0.5f), 1.0f, 1e-6f);
    EXPECT_NEAR(depth(Perspective{0.8f, 0.5f, 100.0f}, -100.0f), 0.0f, 1e-6f);
    EXPECT_LT(depth(Perspective{0.8f, 0.5f, 100.0f}, -101.0f), 0.0f);
    EXPECT_FLOAT_EQ(depth(Orthographic{1.0f, 0.0f, 100.0f}, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(depth(Orthographic{1.0f, 0.0f, 100.0f}, -100.0f), 0.0f);
    // Orthographic: one unit per logical pixel; y up in the world is up on screen (y down in clip).
    glm::vec4 corner = clip_from_view(Orthographic{}, {{200, 100}, 2.0f}) * glm::vec4(50, 25, 0, 1);
    // 200 pixels at scale 2 are 100 logical ones, 50 to each side of the centre, so x = 50 lands
    // on the right edge; likewise y = 25 on the top edge.
    EXPECT_FLOAT_EQ(corner.x, 1.0f);
    EXPECT_FLOAT_EQ(corner.y, -1.0f);
}

TEST(PlatformRender, ViewportPointsAndRays) {
    // A camera at (0, 0, 10) looking down -z, 90 degrees high, on a 200 x 100 target at scale 2
    // (100 x 50 logical pixels).
    const engine::TargetInfo target{{200, 100}, 2.0f};
    const glm::mat4 at = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 0.0f, 10.0f));
    // The same checks run with and without a far plane, since both kinds of projection must agree
    // on where a point shows.
    for (const engine::Projection& p : {engine::Projection{engine::Perspective{1.5707964f, 0.1f, std::nullopt}},
                                        engine::Projection{engine::Perspective{1.5707964f, 0.1f, 50.0f}}}) {
        const auto centre = engine::world_to_viewport(p, target, at, {0.0f, 0.0f, 0.0f});
        ASSERT_TRUE(centre);
        EXPECT_NEAR(centre->x, 50.0f, 1e-3f);
        EXPECT_NEAR(centre->y, 25.0f, 1e-3f);
        // 10 units away the half height is 10: y = 5 is a quarter of the height above the centre.
        const auto up = engine::world_to_viewport(p, target, at, {5.0f, 5.0f, 0.0f});
        ASSERT_TRUE(up);
        EXPECT_NEAR(up->x, 62.5f, 1e-3f);  // aspect 2: x spans 20 units each side
        // In logical pixels: 5 of 20 units is a quarter of the half width, 50 + 12.5, and 5 of 10
        // is half of the half height, 25 - 12.5.
        EXPECT_NEAR(up->y, 12.5f, 1e-3f);
        EXPECT_FALSE(engine::world_to_viewport(p, target, at, {0.0f, 0.0f, 20.0f})) << "behind";
        // The camera is at z = 10 with its near plane 0.1 ahead, at 9.9; this point is only 0.05
        // away.
        EXPECT_FALSE(engine::world_to_viewport(p, target, at, {0.0f, 0.0f, 9.95f})) << "before the near plane";
        // The ray through a pixel passes through the point that shows there.
        const auto ray = engine::viewport_to_world(p, target, at, *up);
        ASSERT_TRUE(ray);
        EXPECT_NEAR(glm::length(ray->direction), 1.0f, 1e-5f);
        // Solves the ray for z = 0, the plane the original point lies in.
        const float t = (0.0f - ray->origin.z) / ray->direction.z;
        const glm::vec3 hit = ray->origin + t * ray->direction;
        EXPECT_NEAR(hit.x, 5.0f, 1e-2f);
        EXPECT_NEAR(hit.y, 5.0f, 1e-2f);
        // The ray starts on the near plane, 10 - 0.1, and not at the camera itself.
        EXPECT_NEAR(ray->origin.z, 9.9f, 1e-3f);
    }
    // The point is 55 units from the camera, and the far plane is at 50.
    EXPECT_FALSE(engine::world_to_viewport(engine::Perspective{1.5707964f, 0.1f, 50.0f}, target, at, {0.0f, 0.0f, -45.0f}))
        << "beyond the far plane";
}

TEST(PlatformRender, PlanFiltersLayersAndSortsTransparentStably) {
    Assets<Mesh> meshes;
    Assets<Material> materials;
    Mesh tri;
    tri.positions = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    tri.indices = {0, 1, 2};
    auto mesh = meshes.add(tri);
    auto opaque = materials.add(Material{});
    Material t;
    t.blend = BlendMode::Add;
    auto transparent = materials.add(t);
    auto at = [](float z) { return glm::translate(glm::mat4(1.0f), glm::vec3(0, 0, z)); };
    render::FramePacket p;
    // The packet only points at the asset stores, so they have to outlive it.
    p.meshes = &meshes;
    p.materials = &materials;
    p.draws = {
        {mesh.id(), transparent.id(), at(-5), RenderLayers{}},         // 0
        {mesh.id(), opaque.id(), at(-1), RenderLayers{}},              // 1
        {mesh.id(), transparent.id(), at(-9), RenderLayers{}},         // 2
        {mesh.id(), transparent.id(), at(-5), RenderLayers{}},         // 3, ties with 0
        {mesh.id(), opaque.id(), at(-1), RenderLayers::layer(3)},      // 4, other layer
        {mesh.id(), opaque.id(), at(-2), RenderLayers{0b1001}},        // 5, layers 0 and 3
        {0, opaque.id(), at(-2), RenderLayers{}},                      // no mesh
    };
    render::CameraView cam;
    auto plan = render::plan_camera(p, cam);
    std::vector<std::size_t> order;
    // Plan entries point into p.draws, so subtracting its start gives the index; p.draws must not
    // be resized while the plan is in use.
    for (auto& d : plan) order.push_back(std::size_t(d.item - p.draws.data()));
    // Opaque draws come first in packet order, 1 and 5. Transparent ones follow from far to near:
    // 2 at distance 9, then 0 and 3, which tie at 5 and keep their packet order. Item 4 shares no
    // layer with the default camera, and the entry with mesh id 0 is skipped.
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 5, 2, 0, 3}));

    std::vector<render::CameraView> cams(3);
    cams[0].order = 2;
    cams[1].order = -1;
    cams[2].order = 2;
    // Two cameras have order 2; the different msaa tells them apart, to show that the sort keeps
    // equal ones in place.
    cams[2].msaa = 4;
    render::sort_cameras(cams);
    EXPECT_EQ(cams[0].order, -1);
    EXPECT_EQ(cams[1].msaa, 1u);
    EXPECT_EQ(cams[2].msaa, 4u);
}

TEST(PlatformInput, ButtonInputFlags) {
    enum class B { X, Y };
    input::ButtonInput<B, 2> in;
    in.press(B::X);
    EXPECT_TRUE(in.pressed(B::X) && in.just_pressed(B::X));
    // This stands for the end of a frame: the "just" flags go, while X stays held.
    in.clear_just();
    in.press(B::X);  // held: no second "just"
    EXPECT_FALSE(in.just_pressed(B::X));
    in.release(B::X);
    in.press(B::Y);
    in.release(B::Y);  // pressed and released in one frame: both show
    EXPECT_TRUE(in.just_released(B::X));
    EXPECT_TRUE(in.just_pressed(B::Y) && in.just_released(B::Y) && !in.pressed(B::Y));
    in.clear_just();
    in.press(B::Y);
    in.release_all();
    // release_all() marks only buttons that were still held. X had been released before the last
    // clear_just(), so it is not reported again.
    EXPECT_TRUE(in.just_released(B::Y) && !in.pressed(B::Y) && !in.just_released(B::X));
}

TEST(PlatformInput, AxisValues) {
    EXPECT_FLOAT_EQ(input::stick_value(32767, false), 1.0f);
    // The raw range reaches one further below zero than above, yet the result has to stop at -1.
    EXPECT_FLOAT_EQ(input::stick_value(-32768, false), -1.0f);
    EXPECT_FLOAT_EQ(input::stick_value(-32768, true), 1.0f);  // SDL's y grows downwards
    EXPECT_FLOAT_EQ(input::stick_value(1000, false), 0.0f);   // inside the dead zone
    EXPECT_FLOAT_EQ(input::trigger_value(32767), 1.0f);
    EXPECT_FLOAT_EQ(input::trigger_value(0), 0.0f);
}

TEST(PlatformRender, VertexChangesChainUntilTheMeshIsTouchedOtherwise) {
    Assets<Mesh> meshes;
    Mesh m;
    m.positions.assign(10, glm::vec3(0.0f));
    auto h = meshes.add(m);
    const std::uint64_t v0 = meshes.version(h.id());
    change_vertices(meshes, h, {2, 4}, {}, {});
    // The second call extends the first one's record, as no other change came between: base stays
    // at v0, and the positions range from the first call is kept beside the new colours range.
    Mesh* mesh = change_vertices(meshes, h, {}, {7, 9}, {1, 2});
    ASSERT_TRUE(mesh->changes);
    EXPECT_EQ(mesh->changes->base, v0);
    // The record describes the mesh only while its version equals the current one; a mismatch
    // means something else changed since.
    EXPECT_EQ(mesh->changes->version, meshes.version(h.id()));
    EXPECT_EQ(mesh->changes->positions.first, 2u);
    EXPECT_EQ(mesh->changes->colors.end, 9u);
    // Any other change leaves the record behind; the next partial change starts a new one.
    meshes.get_mut(h);
    const std::uint64_t v1 = meshes.version(h.id());
    mesh = change_vertices(meshes, h, {5, 6}, {}, {});
    // The new record starts from the version after the outside change, and the old ranges are
    // dropped, so no colours are marked.
    EXPECT_EQ(mesh->changes->base, v1);
    EXPECT_EQ(mesh->changes->positions.first, 5u);
    EXPECT_FALSE(mesh->changes->colors.any());
}

}  // namespace
}  // namespace engine
