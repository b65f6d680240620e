/*
 * Checks what a frame hands to the renderer, mostly by running an app against a NullBackend whose
 * recorded draws, cameras and removed meshes can be read back. Those tests spawn entities through
 * Fixture, call app.update() and then inspect the backend, since nothing is recorded before the
 * update. The line test calls render::extract on the world directly, and the look_at test needs
 * only a Transform.
 */
#include <gtest/gtest.h>

#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"

namespace engine {
namespace {

struct Fixture {
    App app;
    std::shared_ptr<render::NullBackend> backend = std::make_shared<render::NullBackend>();

    Fixture() {
        // The plugin goes in first: the next lines fetch RenderBackend and the asset stores as
        // existing resources.
        app.add_plugin(RenderPlugin{});
        app.world().resource_mut<RenderBackend>().backend = backend;
        mesh = assets<Mesh>().add(Mesh{});
        material = assets<Material>().add(Material{});
    }
    template <class T>
    Assets<T>& assets() {
        return app.world().resource_mut<Assets<T>>();
    }
    Entity mesh_entity(Transform t, std::optional<Entity> parent = {}) {
        Entity e = app.world().spawn(Mesh3d{mesh}, MeshMaterial{material}, t);
        if (parent) app.world().insert(e, ChildOf{*parent});
        return e;
    }
    // These strong handles keep the shared mesh and material alive as long as the fixture,
    // whatever happens to the entities.
    Handle<Mesh> mesh;
    Handle<Material> material;
};

TEST(PlatformExtract, TransformsComposeAndHiddenParentsHideChildren) {
    Fixture f;
    World& w = f.app.world();
    Entity root = f.mesh_entity(Transform::from_xyz(1, 0, 0));
    Entity child = f.mesh_entity(Transform::from_xyz(0, 2, 0), root);
    Entity hidden = w.spawn(Transform::from_xyz(0, 0, 5), Visibility::Hidden);
    f.mesh_entity(Transform{}, hidden);                                      // inherits hidden
    Entity shown = f.mesh_entity(Transform::from_xyz(0, 0, 1), hidden);     // overrides it
    w.insert(shown, Visibility::Visible);
    Transform scaled;
    scaled.scale = glm::vec3(2.0f);
    // Inserting replaces the whole component, so the root's translation is lost here and has to be
    // set again on the next line.
    w.insert(root, scaled);  // scale the root: the child's offset doubles
    w.get<Transform>(root)->translation = {1, 0, 0};
    f.app.update();

    // Root, child and shown are drawn. The hidden parent has no mesh, and its plain child inherits
    // the hiding.
    ASSERT_EQ(f.backend->draws.size(), 3u);
    // The root's scale applies to the child's offset before its translation: (1, 0, 0) + 2 * (0,
    // 2, 0) = (1, 4, 0).
    EXPECT_EQ(glm::vec3(w.get<GlobalTransform>(child)->matrix[3]), glm::vec3(1, 4, 0));
    // Hiding does not stop transforms from passing down: the hidden parent's z of 5 plus 1 gives
    // 6.
    EXPECT_EQ(glm::vec3(w.get<GlobalTransform>(shown)->matrix[3]), glm::vec3(0, 0, 6));
    EXPECT_FALSE(visible_in_hierarchy(w, w.spawn(Visibility::Hidden)));
}

TEST(PlatformExtract, CamerasSortedWithTheirClearsAndLayers) {
    Fixture f;
    World& w = f.app.world();
    w.insert_resource(ClearColor{{0.1f, 0.2f, 0.3f, 1.0f}});
    auto target = f.assets<Image>().add(Image::target(8, 8));
    Camera late;
    late.order = 3;
    late.target = ImageTarget{target};
    late.clear = ClearColorConfig::load();
    Camera early;
    early.order = -1;
    early.target = ImageTarget{target};
    Camera custom;
    custom.order = 0;
    custom.target = ImageTarget{target};
    custom.clear = ClearColorConfig::custom({1, 0, 0, 1});
    Camera off = custom;
    off.active = false;
    Camera on_window;  // no Window resource: nothing to draw to
    w.spawn(late, Transform::from_xyz(0, 0, 4), RenderLayers::layer(6));
    w.spawn(early);
    w.spawn(custom);
    w.spawn(off);
    w.spawn(on_window);
    f.app.update();

    const auto& cams = f.backend->cameras;
    // Five cameras are spawned, but the inactive one and the one without a window drop out. The
    // rest come sorted by order, -1, 0, 3, and not as spawned.
    ASSERT_EQ(cams.size(), 3u);
    EXPECT_EQ(cams[0].order, -1);
    // This camera sets no clear of its own, so it takes the ClearColor resource.
    EXPECT_EQ(cams[0].clear, (LinearRgba{0.1f, 0.2f, 0.3f, 1.0f}));
    EXPECT_EQ(cams[1].clear, (LinearRgba{1, 0, 0, 1}));
    // An empty clear is how load() arrives: the target keeps what earlier cameras drew.
    EXPECT_EQ(cams[2].clear, std::nullopt);
    EXPECT_EQ(cams[2].layers, RenderLayers::layer(6));
    // glm matrices are indexed by column first, so [3][2] is the z of the translation.
    EXPECT_EQ(cams[2].world_from_view[3][2], 4.0f);
}

TEST(PlatformExtract, DroppedAssetsAreReportedToTheBackend) {
    Fixture f;
    auto mesh = f.assets<Mesh>().add(Mesh{});
    // The id is copied now because the handle is emptied below, and the id is what the backend
    // gets.
    const auto id = mesh.id();
    Entity e = f.app.world().spawn(Mesh3d{mesh}, MeshMaterial{f.material});
    mesh = {};
    f.app.update();
    EXPECT_TRUE(f.backend->removed_meshes.empty());  // the entity still holds it
    // The entity held the last strong handle, so the next update reports the mesh as removed.
    f.app.world().despawn(e);
    f.app.update();
    EXPECT_EQ(f.backend->removed_meshes, std::vector<std::uint64_t>{id});
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST(PlatformTransform, LookAtTurnsMinusZTowardsTheTarget) {
    struct Case {
        glm::vec3 from, to, forward;
    };
    const Case cases[] = {
        {{0, 0, 10}, {0, 0, 0}, {0, 0, -1}},
        {{10, 0, 0}, {0, 0, 0}, {-1, 0, 0}},
        {{0, 3, 0}, {0, 3, -7}, {0, 0, -1}},
        {{1, 1, 1}, {2, 2, 1}, glm::normalize(glm::vec3(1, 1, 0))},
        {{0, 10, 0}, {0, 0, 0}, {0, -1, 0}},  // straight down: along the up direction
        {{0, 0, 0}, {0, 4, 0}, {0, 1, 0}},
    };
    for (const Case& c : cases) {
        Transform t = Transform::from_xyz(c.from.x, c.from.y, c.from.z);
        t.look_at(c.to);
        // A w of 0 keeps the translation out, leaving only the direction.
        const glm::vec3 forward = glm::vec3(t.matrix() * glm::vec4(0, 0, -1, 0));
        EXPECT_NEAR(glm::distance(forward, c.forward), 0.0f, 1e-5f);
        const glm::vec3 up = glm::vec3(t.matrix() * glm::vec4(0, 1, 0, 0));
        // Looking straight up or down makes the up axis horizontal, so zero has to be allowed.
        EXPECT_GE(up.y, 0.0f);  // not upside down
        // When the view direction is parallel to the up direction their cross product is zero; a
        // rotation built from it would fail these length checks.
        EXPECT_NEAR(glm::length(t.rotation), 1.0f, 1e-5f);  // a rotation, nothing squashed
        EXPECT_NEAR(glm::length(up), 1.0f, 1e-5f);
    }
}

}  // namespace
}  // namespace engine

namespace engine {
namespace {

TEST(PlatformExtract, LineGroupsGoOutOnceWithTheirSettings) {
    App app;
    app.add_plugin(RenderPlugin{});
    World& w = app.world();
    Lines& lines = w.resource_mut<Lines>();
    lines.line({0, 0, 0}, {1, 0, 0}, LinearRgba::white(), LinearRgba::black());
    LineGroup& marks = lines.group("marks");
    marks.config.width = 4.0f;
    marks.config.layer = 1;
    marks.line({0, 0, 0}, {0, 1, 0}, LinearRgba{1, 0, 0, 0.5f});
    LineGroup& off = lines.group("off");
    off.config.enabled = false;
    // The disabled group gets a segment as well, so its absence from the packet comes from the
    // flag and not from being empty.
    off.line({0, 0, 0}, {0, 0, 1}, LinearRgba::white());

    const render::FramePacket p = render::extract(w);
    ASSERT_EQ(p.lines.size(), 2u);
    EXPECT_FALSE(p.lines[0].layers.has_value());  // the default group: every perspective camera
    ASSERT_EQ(p.lines[1].segments.size(), 1u);
    EXPECT_FLOAT_EQ(p.lines[1].width, 4.0f);
    EXPECT_EQ(p.lines[1].layers, RenderLayers::layer(1));
    // A line given one colour uses it at both ends, so the second end has the alpha of 0.5 too.
    EXPECT_FLOAT_EQ(p.lines[1].segments[0].color_b.a, 0.5f);

    // Drawn once: the next frame has nothing until systems add again; the settings stay.
    EXPECT_TRUE(render::extract(w).lines.empty());
    ASSERT_NE(w.resource<Lines>().find("marks"), nullptr);
    EXPECT_FLOAT_EQ(w.resource<Lines>().find("marks")->config.width, 4.0f);
}

}  // namespace
}  // namespace engine
