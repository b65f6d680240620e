/*
 * Spawns karts into a small engine world and checks the entities, layers, meshes and visibility
 * that come of it, straight after the spawn or after some frames. Spawning records commands in a
 * queue, so the queue has to be applied before the entities of the returned tree can be read.
 * Tests of the kart systems add KartPlugin, steer it through a race session or by changing
 * KartMotion by hand, and then call update, since changes show once a frame has run. The
 * placement, scale and colour functions of masks, flames and shields are also called directly with
 * small numbers.
 */
#include <gtest/gtest.h>

#include "client/drive/drive.hpp"
#include "client/common/icon_picture.hpp"
#include "client/kart/smoke.hpp"
#include "client/kart/assembly.hpp"
#include "client/kart/skid.hpp"
#include "client/kart/wheels.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "support/model_builder.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/scene_fixture.hpp"
#include "support/scene_level.hpp"

namespace {

using namespace client;

loader::icon::Icon icon_of(const support::Placement& p, std::uint8_t w = 32, std::uint8_t h = 32) {
    return support::icon_at(p, w, h);
}

// One untextured triangle whose animation row 0 has `frames` frames moving vertex 0 along x.
loader::model::Model body_model(std::size_t frames) {
    loader::model::Lod lod;
    lod.scale = {4096, 4096, 4096};
    // White, so the burning test can tell the body's own colour from black.
    lod.colours = {0x00FFFFFF};
    const auto vc = [](std::uint32_t slot) { return slot << 16; };
    lod.commands = {vc(1) | (1u << 31), vc(2), vc(3)};
    if (frames == 0) {
        // Without frames the model has no animation rows at all and carries one fixed pose
        // instead.
        lod.frame = loader::model::Frame{{{0, 0, 0}, {100, 0, 0}, {0, 100, 0}}, {}};
    } else {
        lod.animations.resize(1);
        for (std::size_t i = 0; i < frames; ++i) {
            // Vertex 0 sits at ten times the frame number, so its x tells which frame was picked:
            // 20 means frame 2.
            const auto x = static_cast<std::int32_t>(10 * i);
            lod.animations[0].frames.push_back({{{x, 0, 0}, {100, 0, 0}, {0, 100, 0}}, {}});
        }
    }
    loader::model::Model m;
    m.lods = {lod};
    return m;
}

// The app and video memory that the tests spawn karts into. The tests take references into the
// world's resources, so a KartWorld has to outlive them.
struct KartWorld {
    engine::App app;
    loader::vram::Vram vram = support::scene_vram();

    KartWorld() {
        // assets() takes the image, mesh and material stores from the world, and no test inserts
        // them by hand.
        app.add_plugin(engine::RenderPlugin{});
    }
    engine::World& world() { return app.world(); }

    // `r` as the race session the kart systems follow.
    void race_of(race::Race r) {
        drive::RaceSession session;
        // The race is moved into the session. A test that needs a kart of this race has to take it
        // from the stored session afterwards, not from the race it passed in.
        session.rollback.emplace(std::move(r), 1, 0, false);
        world().insert_resource(std::move(session));
    }
    // What spawning a kart takes, spawning through `commands`.
    kart::KartAssets assets(engine::Commands& commands) {
        // Fills in just the stores and the video memory. The caller adds the icons and models of
        // each effect it wants, and an effect left out is not spawned.
        return kart::KartAssets{commands, world().resource_mut<engine::Assets<engine::Image>>(),
                                world().resource_mut<engine::Assets<engine::Mesh>>(),
                                world().resource_mut<engine::Assets<engine::Material>>(), vram};
    }

    // Spawns a five-frame body in slot 3 at (1, 2, 3). Without `sim` the result is a viewer kart,
    // and without `effects` there is neither shadow nor tyre marks, because their icons are
    // missing.
    std::optional<kart::KartTree> spawn(std::size_t tyres, const race::KartSim* sim, bool local, bool effects = true,
                                        std::optional<loader::icon::Icon> smoke = std::nullopt,
                                        std::span<const std::uint8_t> payload = {}) {
        engine::CommandQueue queue;
        engine::Commands commands(world(), queue);
        kart::KartAssets a = assets(commands);
        if (effects) {
            const auto white = icon_of(support::column_placement(support::TPAGE_15BIT, 1), 40, 48);
            a.shadow_icons = {white, white};
            a.tiremark_icon = icon_of(support::column_placement(support::TPAGE_15BIT, 1), 8, 8);
        }
        a.smoke_icon = smoke;
        a.payload = payload;
        std::vector<loader::icon::Icon> icons(tyres, icon_of(support::column_placement(support::TPAGE_15BIT, 2)));
        auto tree = kart::spawn_kart(a, {body_model(5)}, icons, engine::Transform::from_xyz(1, 2, 3), local, 3, sim);
        // Until this runs the entities in `tree` have no components to look at, so it must come
        // before the return.
        queue.apply(world());
        return tree;
    }

    template <class... C>
    std::size_t count() { return engine::Query<engine::Entity, engine::With<C>...>(world()).count(); }
    engine::RenderLayers layers(engine::Entity e) { return *std::as_const(world()).get<engine::RenderLayers>(e); }
};

// The scale 3276 is drawn as 1 and 4096 is the unit length of the normal. The position is left at
// its starting value, the origin, which later checks rely on.
race::KartSim resting_sim() {
    race::KartSim k{};
    k.driver.matrix_facing_dir = math::IDENTITY;
    k.driver.inst_scale_x = k.driver.inst_scale_y = k.driver.inst_scale_z = 3276;
    k.driver.axis_angle3_normal_vec = {0, 4096, 0};
    return k;
}

// Spawns without running a frame, so this is the state the kart systems find at first. The local
// kart is drawn on layer 1, while its shadow and its underwater wheels go on layer 0.
TEST(KartTree, LocalRacingKartAndItsLayers) {
    KartWorld w;
    const race::KartSim sim = resting_sim();
    const auto tree = w.spawn(3, &sim, true);
    ASSERT_TRUE(tree.has_value());
    const engine::World& world = w.world();
    EXPECT_NE(world.get<kart::KartMotion>(tree->root), nullptr);
    EXPECT_NE(world.get<kart::KartRig>(tree->root), nullptr);
    EXPECT_NE(world.get<drive::Kart>(tree->root), nullptr);
    EXPECT_EQ(world.get<kart::KartSlot>(tree->root)->value, 3u);
    // The place comes from the transform passed in. The race record, which says the origin, takes
    // over when the kart systems run.
    EXPECT_EQ(world.get<engine::Transform>(tree->root)->translation, glm::vec3(1, 2, 3));
    // Marked as not built, so that the first frame cannot take the empty rig for a current body.
    EXPECT_EQ(world.get<kart::KartRig>(tree->root)->built, kart::BUILT_NEVER);

    ASSERT_EQ(tree->wheels.size(), 8u);
    for (const engine::Entity e : tree->wheels) {
        const auto& wheel = *world.get<wheels::Wheels>(e);
        EXPECT_EQ(w.layers(e), engine::RenderLayers::layer(wheel.underwater ? 0 : 1));
        ASSERT_EQ(wheel.frames.size(), 3u);
        // The three tyre icons are stacked in one picture, so frame 1 covers the middle third from
        // top to bottom.
        EXPECT_NEAR(wheel.frames[1][0].y, 1.0f / 3.0f, 1e-6f);
        EXPECT_NEAR(wheel.frames[1][3].y, 2.0f / 3.0f, 1e-6f);
    }
    // The body's parts are children on the kart's layer.
    std::size_t parts = 0;
    // Looks at direct children of the root. The shadow is on layer 0 and would fail here, so it
    // cannot be a child and must be removed by other means when the kart goes.
    for (auto [e, parent, layers] : engine::Query<engine::Entity, const engine::ChildOf, const engine::RenderLayers>(w.world())) {
        if (parent.parent != tree->root) continue;
        ++parts;
        EXPECT_EQ(layers, engine::RenderLayers::layer(1));
    }
    // The loop above passes without children too, so their presence needs a check of its own.
    EXPECT_GE(parts, 1u);
    ASSERT_TRUE(tree->shadow.has_value());
    EXPECT_EQ(w.layers(*tree->shadow), engine::RenderLayers::layer(0));
    // Hidden until a frame has worked out where the ground is; otherwise it would flash up in the
    // wrong place.
    EXPECT_EQ(*world.get<engine::Visibility>(*tree->shadow), engine::Visibility::Hidden);
    ASSERT_EQ(tree->marks.size(), 2u);
    EXPECT_EQ(world.get<client::skid::Marks>(tree->marks[1])->kind, 1);
    const auto* mesh = world.resource<engine::Assets<engine::Mesh>>().get(world.get<engine::Mesh3d>(tree->marks[0])->mesh);
    // Room for 32 quads from the start: 32 * 4 = 128 corners and 32 * 6 = 192 indices, two
    // triangles to a quad.
    EXPECT_EQ(mesh->positions.size(), 128u);
    EXPECT_EQ(mesh->indices.size(), 192u);
}

TEST(KartTree, SmokeKindsAndSparkLines) {
    const auto smoke = icon_of(support::column_placement(support::TPAGE_15BIT, 1), 16, 8);
    // Groups 7 and 9 give kinds 1 and 3; group 8 is missing and group 13 is empty.
    support::ByteWriter out;
    // The payload begins with 64 bytes whose last word, at byte 60, is filled in below with the
    // offset of the group table. That offset is known only after the table has been written.
    out.zeros(64);
    const support::Placement p = support::column_placement(support::TPAGE_15BIT, 3);
    // The groups are deliberately out of numeric order, so they have to be found by number and not
    // by place.
    const std::uint32_t header = support::write_icon_group_table(
        out, {{"seven", 7, {{"a", 1, p}}}, {"thirteen", 13, {}}, {"nine", 9, {{"b", 2, p}, {"c", 3, p}}}});
    out.put_u32(60, header);
    const auto kinds = kart::smoke_kinds(smoke, out.bytes);
    // Kind 0 is the smoke picture passed in. The others come from the groups, and a kind without a
    // picture stays empty instead of moving the later ones up.
    EXPECT_TRUE(kinds[0] && kinds[1] && !kinds[2] && kinds[3] && !kinds[4]);
    // Group 9 holds icons 2 and 3, and the first one is taken.
    EXPECT_EQ(kinds[3]->id, 2u);

    const race::KartSim sim = resting_sim();
    struct Case {
        std::vector<std::uint8_t> payload;
        bool local;
        std::size_t smoke;
    };
    // 63 bytes are one too few to hold the word at byte 60, so kind 0 alone is left: 1 * 3 blends
    // = 3 meshes. The full payload has kinds 0, 1 and 3: 3 * 3 = 9.
    for (const Case& c : {Case{std::vector<std::uint8_t>(63, 0), true, 3}, Case{out.bytes, false, 9}}) {
        KartWorld w;
        const auto tree = w.spawn(0, &sim, c.local, true, smoke, c.payload);
        ASSERT_TRUE(tree.has_value());
        const engine::World& world = w.world();
        ASSERT_EQ(tree->smoke.size(), c.smoke);
        ASSERT_EQ(tree->sparks.size(), 2u);
        // Per kind: additive, then blended, then subtractive.
        const engine::BlendMode blends[] = {engine::BlendMode::Add, engine::BlendMode::Blend, engine::BlendMode::Subtract};
        for (std::size_t i = 0; i < tree->smoke.size(); ++i) {
            const engine::Entity e = tree->smoke[i];
            const auto& component = *world.get<exhaust::Smoke>(e);
            // The styles do not count up with the blend order: additive is 1, blended 0 and
            // subtractive 2.
            const std::uint8_t styles[] = {1, 0, 2};
            EXPECT_EQ(component.style, styles[i % 3]);
            // The size is known for kind 0 alone, whose 16 by 8 picture was passed in; the others
            // take theirs from the payload.
            if (component.kind == 0) {
                EXPECT_EQ(component.width, 16);
                EXPECT_EQ(component.height, 8);
            }
            EXPECT_EQ(world.get<kart::Attached>(e)->kart, tree->root);
            EXPECT_EQ(w.layers(e), engine::RenderLayers::layer(c.local ? 1 : 0));
            const auto* material =
                world.resource<engine::Assets<engine::Material>>().get(world.get<engine::MeshMaterial>(e)->material);
            EXPECT_EQ(material->blend, blends[i % 3]);
            const auto* mesh = world.resource<engine::Assets<engine::Mesh>>().get(world.get<engine::Mesh3d>(e)->mesh);
            // 64 particles at most with four corners each.
            EXPECT_EQ(mesh->positions.size(), 256u);
        }
        if (c.smoke == 9) {
            // Kinds with pictures follow one another three meshes at a time, so index 3 begins
            // kind 1.
            EXPECT_EQ(world.get<exhaust::Smoke>(tree->smoke[3])->kind, 1);
        }
        for (std::uint8_t i = 0; i < 2; ++i) {
            const engine::Entity e = tree->sparks[i];
            EXPECT_EQ(world.get<exhaust::SparkLines>(e)->value, i);
            EXPECT_EQ(w.layers(e), engine::RenderLayers::layer(1));  // every kart's
            const auto* mesh = world.resource<engine::Assets<engine::Mesh>>().get(world.get<engine::Mesh3d>(e)->mesh);
            EXPECT_EQ(mesh->positions.size(), 256u);
            // Spark lines are coloured but not textured, so they carry no texture coordinates.
            EXPECT_TRUE(mesh->uvs.empty());
        }
    }
    // Without the smoke picture there is neither smoke nor spark lines.
    KartWorld w;
    // The payload still has its groups here, so it is the missing kind 0 picture that turns
    // everything off.
    const auto tree = w.spawn(0, &sim, true, true, std::nullopt, out.bytes);
    EXPECT_TRUE(tree->smoke.empty());
    EXPECT_TRUE(tree->sparks.empty());
}

TEST(KartTree, ViewerAndOtherRacers) {
    KartWorld w;
    // A viewer kart: root, body and wheels only.
    auto tree = w.spawn(1, nullptr, true);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(tree->wheels.size(), 8u);
    // The shadow and mark icons were supplied, so it is the missing race record that leaves these
    // out.
    EXPECT_FALSE(tree->shadow.has_value());
    EXPECT_TRUE(tree->marks.empty());
    EXPECT_EQ(std::as_const(w.world()).get<kart::KartMotion>(tree->root), nullptr);
    // The marker follows the local flag and not the race record: a viewer kart has it as well.
    EXPECT_NE(std::as_const(w.world()).get<drive::Kart>(tree->root), nullptr);

    // Another racer's kart: everything on layer 0, no local marker; no tyre icons, no wheels.
    const race::KartSim sim = resting_sim();
    tree = w.spawn(0, &sim, false, false);
    ASSERT_TRUE(tree.has_value());
    EXPECT_TRUE(tree->wheels.empty());
    EXPECT_EQ(std::as_const(w.world()).get<drive::Kart>(tree->root), nullptr);
    // This kart does have a race record; what it lacks are the shadow icons.
    EXPECT_FALSE(tree->shadow.has_value());
}

TEST(KartTree, BodyFrameAndPictures) {
    EXPECT_EQ(kart::body_frame(body_model(5).lods[0])->vertices[0][0], 20);  // frame 2 of 5
    EXPECT_EQ(kart::body_frame(body_model(0).lods[0])->vertices[1][0], 100);  // the pose

    const auto vram = support::scene_vram();
    const auto semi_red = icon_of(support::column_placement(support::TPAGE_15BIT, 2));
    const auto green = icon_of(support::column_placement(support::TPAGE_15BIT, 3));
    // Icons are stacked from top to bottom, repeats included: 32 wide and 3 * 32 = 96 high.
    const engine::Image tyres = kart::tyre_image({semi_red, green, semi_red}, vram);
    EXPECT_EQ(tyres.width, 32u);
    EXPECT_EQ(tyres.height, 96u);
    EXPECT_EQ(tyres.pixels[3], 128);                       // semi-transparent on a page of mode 0
    // Row 32 starts the second icon: 32 rows * 32 pixels * 4 bytes, then 3 for alpha or 1 for
    // green.
    EXPECT_EQ(tyres.pixels[(32 * 32) * 4 + 3], 255);       // the green icon below it
    EXPECT_EQ(tyres.pixels[(32 * 32) * 4 + 1], 255);

    // The last argument is the alpha for semi-transparent pixels. Opaque ones keep 255 whatever is
    // passed, as the green icon shows.
    EXPECT_EQ(exhaust::icon_image(semi_red, vram, 128).rgba[3], 128);
    EXPECT_EQ(exhaust::icon_image(semi_red, vram, 255).rgba[3], 255);
    EXPECT_EQ(exhaust::icon_image(green, vram, 128).rgba[3], 255);
    const auto pic = exhaust::icon_image(icon_of(support::column_placement(support::TPAGE_15BIT, 3), 8, 4), vram, 255);
    EXPECT_EQ(pic.width, 8u);
    EXPECT_EQ(pic.height, 4u);
    loader::icon::Icon reversed = green;
    // With two corners swapped the right edge lies left of the left one. The result has to be an
    // empty picture, not a huge size from a wrapped subtraction.
    std::swap(reversed.placement.uv[0], reversed.placement.uv[1]);
    const auto empty = exhaust::icon_image(reversed, vram, 255);
    EXPECT_EQ(empty.width, 0u);
    EXPECT_TRUE(empty.rgba.empty());
}

// Shadow and mark meshes are not children of the kart, so despawning the root does not take them
// along. They refer to their kart through Attached, and a system removes them once it is gone.
TEST(KartTree, OrphansGoWithTheirKart) {
    KartWorld w;
    w.app.add_plugin(kart::KartPlugin{});
    w.world().insert_resource(drive::Drive{});
    w.world().spawn(engine::Camera{}, engine::Transform::from_xyz(0, 1, -5));
    const race::KartSim sim = resting_sim();
    const auto tree = w.spawn(1, &sim, false);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(w.count<kart::Attached>(), 3u);  // shadow and two mark meshes
    w.app.update();
    w.app.update();  // the camera has its world transform from the first frame on
    EXPECT_EQ(w.count<kart::Attached>(), 3u);
    // The kart stands where its race record puts it (the origin) and its front right wheel beside it.
    EXPECT_NEAR(glm::length(std::as_const(w.world()).get<engine::Transform>(tree->root)->translation), 0.0f, 1e-6f);
    // With the kart at the origin and unturned, the wheel's world position is simply its offset
    // from the kart.
    const glm::vec3 front_right = std::as_const(w.world()).get<engine::Transform>(tree->wheels[0])->translation;
    EXPECT_NEAR(front_right.x, 0.2875f, 1e-5f);
    EXPECT_NEAR(front_right.y, 0.1275f, 1e-5f);
    EXPECT_NEAR(front_right.z, 0.3975f, 1e-5f);
    // Removes the root entity alone; everything else has to be cleaned up by the systems in the
    // frames that follow.
    w.world().despawn(tree->root);
    w.app.update();
    EXPECT_EQ(w.count<kart::Attached>(), 0u);
    w.app.update();
    EXPECT_EQ(w.count<wheels::Wheels>(), 0u);  // the wheels follow a frame later
}

}  // namespace

namespace {

TEST(KartTree, HiddenKartHidesWhatItHid) {
    KartWorld w;
    w.app.add_plugin(kart::KartPlugin{});
    w.world().spawn(engine::Camera{}, engine::Transform::from_xyz(0, 1, -5));
    const race::KartSim sim = resting_sim();
    const auto tree = w.spawn(1, &sim, false);
    ASSERT_TRUE(tree.has_value());
    w.app.update();
    w.app.update();
    // Reads the component anew on each call, as the updates in between change it.
    const auto vis = [&](engine::Entity e) { return *std::as_const(w.world()).get<engine::Visibility>(e); };
    const engine::Entity mark = tree->marks[0];
    // Visible at first, so the change to Hidden below really comes from the flag.
    EXPECT_EQ(vis(mark), engine::Visibility::Inherited);

    w.world().get<kart::KartMotion>(tree->root)->hidden = true;
    w.app.update();
    EXPECT_EQ(vis(tree->root), engine::Visibility::Hidden);
    EXPECT_EQ(vis(mark), engine::Visibility::Hidden);
    EXPECT_EQ(vis(tree->wheels[0]), engine::Visibility::Hidden);
    // The tag goes on what was hidden along with the kart and not on the root: 2 + 1 + 8 = 11. It
    // tells the systems what to show again.
    EXPECT_EQ(w.count<kart::HiddenWithKart>(), 2u + 1u + 8u);  // marks, shadow, wheels

    w.world().get<kart::KartMotion>(tree->root)->hidden = false;
    w.app.update();
    EXPECT_EQ(vis(mark), engine::Visibility::Inherited);
    EXPECT_EQ(vis(tree->wheels[0]), engine::Visibility::Inherited);
    // The tags have to go as well, or a later frame would still treat these entities as hidden by
    // their kart.
    EXPECT_EQ(w.count<kart::HiddenWithKart>(), 0u);
}

TEST(KartTree, BurningBodyTurnsBlackAndBack) {
    KartWorld w;
    w.app.add_plugin(kart::KartPlugin{});
    race::KartSim sim = resting_sim();
    // No tyres and no effects: the body is all this test looks at.
    const auto tree = w.spawn(0, &sim, false, false);
    ASSERT_TRUE(tree.has_value());
    w.app.update();
    const auto& rig = *std::as_const(w.world()).get<kart::KartRig>(tree->root);
    // The rig has no mesh until a frame has built the body, so the update has to come first.
    ASSERT_TRUE(rig.meshes[0]);
    const auto colour = [&] {
        // Looks the mesh up through the rig each time, so it also finds the right one if a rebuild
        // puts a new mesh in its place.
        return w.world().resource<engine::Assets<engine::Mesh>>().get(rig.meshes[0])->colors.at(0);
    };
    const glm::vec4 own = colour();
    EXPECT_GT(own.r, 0.5f);
    w.world().get<kart::KartMotion>(tree->root)->burning = true;
    w.app.update();
    // The pose is the same as before, so a change of the burning flag must be enough to renew the
    // colours.
    EXPECT_EQ(colour(), glm::vec4(0, 0, 0, 1));
    w.world().get<kart::KartMotion>(tree->root)->burning = false;
    w.app.update();
    EXPECT_EQ(colour(), own);
}

}  // namespace

#include "client/scene/kart_scene.hpp"
#include "client/common/scene.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

TEST(KartScene, StartTransformAndMarks) {
    loader::level::Level level =
        support::parse_lev(support::build_lev(support::grid_lev_spec(support::GridLevOptions{})).bytes);
    // 100 level units make one world unit, so -20 becomes -0.2.
    level.starts[0].pos = {100, -20, 300};
    level.starts[0].rot = {0, 0, 0};
    const engine::Transform t = scene::kart_start(level);
    EXPECT_NEAR(t.translation.x, 1.0f, 1e-6f);
    EXPECT_NEAR(t.translation.y, -0.2f, 1e-6f);
    EXPECT_NEAR(t.translation.z, 3.0f, 1e-6f);
    // A start rotation of zero still turns the kart a quarter about y: the sine and cosine of half
    // of 90 degrees are both 0.7071.
    EXPECT_NEAR(t.rotation.y, 0.7071068f, 1e-6f);
    EXPECT_NEAR(t.rotation.w, 0.7071068f, 1e-6f);

    KartWorld w;
    engine::World& world = w.world();
    // Stands in the world before the build, to show that only what the build itself spawns gets
    // marked.
    const engine::Entity before = world.spawn(engine::Transform{});
    world.insert_resource(scene::LoadedLevel{level, 0});
    world.insert_resource(scene::LevelVram{loader::dram::Dram{}, support::scene_vram()});
    // No racer models yet: nothing is built and nothing marked.
    scene::build_kart_scene(world);
    EXPECT_EQ(w.count<scene::KartScene>(), 0u);

    world.insert_resource(scene::RacerModels{{body_model(0)}});
    world.insert_resource(scene::TireIcons{{icon_of(support::column_placement(support::TPAGE_15BIT, 2))}});
    scene::build_kart_scene(world);
    // The viewer's kart (no drive): root, one body part and eight wheels.
    EXPECT_EQ(w.count<scene::KartScene>(), 10u);
    EXPECT_EQ(std::as_const(world).get<scene::KartScene>(before), nullptr);
    EXPECT_EQ(w.count<drive::Kart>(), 1u);
    // A second call adds another kart and leaves the first one alone: 10 + 10 = 20. Whoever
    // rebuilds a scene has to remove the old one first.
    scene::build_kart_scene(world);
    EXPECT_EQ(w.count<scene::KartScene>(), 20u);
    EXPECT_EQ(w.count<drive::Kart>(), 2u);
}

TEST(KartScene, BuiltBeforeTheRaceIsSetUp) {
    // The drive tick sets the race up only once loading is over, and loading waits for the kart:
    // the kart is built from the kart the race starts with, and the drive tick takes it over.
    KartWorld w;
    engine::World& world = w.world();
    const loader::level::Level level = support::parse_lev(support::drivable_lev());
    world.insert_resource(scene::LoadedLevel{level, 0});
    world.insert_resource(scene::LevelVram{loader::dram::Dram{}, support::scene_vram()});
    world.insert_resource(scene::RacerModels{{body_model(0)}});
    world.insert_resource(drive::Drive{});
    // The session exists but holds no race yet, which is the state while a level is loading.
    world.insert_resource(drive::RaceSession{});
    // There are no tyre icons here, and the kart must be built all the same.
    scene::build_kart_scene(world);
    ASSERT_EQ(w.count<drive::Kart>(), 1u);
    for (auto [slot, motion] : engine::Query<const kart::KartSlot, const kart::KartMotion, engine::With<drive::Kart>>(world)) {
        EXPECT_EQ(slot.value, 0u);
        // The same level, slot and setup give the same start, so the translations can be compared
        // exactly.
        const race::KartSim start = race::KartSim::make(level, 0, race::KartSetup{});
        EXPECT_EQ(motion.curr.translation, kart::kart_pose(start.driver).translation);
    }
}

}  // namespace

#include "client/drive/tick.hpp"
#include "client/kart/mask.hpp"

namespace {

TEST(Masks, PlacementPoseAndFade) {
    vehicle::MaskHead head;
    head.pos = {100, 200, 300};
    vehicle::MaskShown shown;
    // The three values are offset, optional turn and scale, where 4096 is full size. Without a
    // turn the part keeps no rotation at all.
    shown.head = vehicle::Placed{{0, 50, 0}, std::nullopt, 4096};
    // 1024 is a quarter of the 4096 steps of a full turn. The negative scale must end at 0, as a
    // scale below zero would turn the model inside out.
    shown.beam = vehicle::Placed{{10, 0, 0}, std::int16_t{1024}, -5};
    const auto p = mask::placement(head, shown, 0);
    EXPECT_FLOAT_EQ(p.scale, 1.0f);
    EXPECT_FLOAT_EQ(std::fabs(p.rotation.w), 1.0f);
    const auto beam = mask::placement(head, shown, 1);
    EXPECT_FLOAT_EQ(beam.scale, 0.0f);
    EXPECT_NEAR(std::fabs((beam.rotation * glm::vec3(1, 0, 0)).z), 1.0f, 1e-3f);  // a quarter turn

    engine::Transform kart = engine::Transform::from_xyz(5, 0, 0);
    kart.rotation = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 1, 0));
    auto w = mask::world_pose(beam, kart);  // carried by the kart: its offset turns with it
    // The offset of 10 units is 0.1 along x; the kart's quarter turn swings it to -z, and the
    // kart's own place adds 5 to x.
    EXPECT_NEAR(w.translation.x, 5.0f, 1e-5f);
    EXPECT_NEAR(w.translation.z, -0.1f, 1e-5f);
    auto fixed = beam;
    fixed.world_space = true;
    w = mask::world_pose(fixed, kart);
    // In world space the kart is ignored and the head's own place counts: (100 + 10) / 100 = 1.1
    // and 300 / 100 = 3.
    EXPECT_NEAR(w.translation.x, 1.1f, 1e-5f);
    EXPECT_NEAR(w.translation.z, 3.0f, 1e-5f);

    EXPECT_EQ(mask::beam_colour(0, false), glm::vec4(1, 1, 1, 1));
    // The colour is 1 - 2048 / 4096 = 0.5. The flag keeps alpha at 1 and lets just the colour
    // darken, and beyond 4096 the result stops at 0.
    EXPECT_EQ(mask::beam_colour(2048, false), glm::vec4(0.5f, 0.5f, 0.5f, 0.5f));
    EXPECT_EQ(mask::beam_colour(2048, true), glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
    EXPECT_EQ(mask::beam_colour(5000, false), glm::vec4(0, 0, 0, 0));
}

TEST(Masks, TheRaceShowsOneKindOnItsKart) {
    KartWorld w;
    w.app.add_plugin(kart::KartPlugin{});
    race::Race r;
    r.karts.resize(1);
    r.karts[0] = resting_sim();
    vehicle::MaskHead head;
    // Chooses kind 1 of the two; the meshes of both kinds are spawned and visibility picks between
    // them.
    head.good_guy = true;
    head.shown = vehicle::MaskShown{vehicle::Placed{{0, 50, 0}, std::nullopt, 4096}, vehicle::Placed{{0, 0, 0}, std::nullopt, 4096},
                                    false, 0, 0};
    r.karts[0].driver.mask = head;
    w.race_of(std::move(r));

    engine::CommandQueue queue;
    engine::Commands commands(w.world(), queue);
    kart::KartAssets a = w.assets(commands);
    // Two kinds with two parts each, which makes the four mask entities counted below.
    std::array<std::array<std::vector<loader::model::Model>, 2>, 2> masks;
    for (auto& set : masks)
        for (auto& part : set) part = {body_model(3)};
    a.masks = masks;
    // Taken from the stored session because `r` has been moved from. The kart is spawned in slot 0
    // to match this index.
    const auto& sim = w.world().resource<drive::RaceSession>().rollback->race().karts[0];
    const auto tree = kart::spawn_kart(a, {body_model(5)}, {}, engine::Transform{}, false, 0, &sim);
    queue.apply(w.world());
    ASSERT_TRUE(tree.has_value());
    ASSERT_EQ(tree->masks.size(), 4u);
    w.app.update();
    const engine::World& world = w.world();
    for (const engine::Entity e : tree->masks) {
        const auto& part = *world.get<mask::MaskPart>(e);
        const auto vis = *world.get<engine::Visibility>(e);
        EXPECT_EQ(vis, part.kind == 1 ? engine::Visibility::Inherited : engine::Visibility::Hidden);
        if (part.kind == 1 && part.part == 0) {
            EXPECT_NEAR(world.get<engine::Transform>(e)->translation.y, 0.5f, 1e-5f);  // carried 50 units above the kart
        }
    }
}

// A racing kart with every effect, masks and shields too, leaves nothing behind when the lobby
// takes it away: no entity, and no mesh, picture or material in the stores.
TEST(KartTree, AGoneKartTakesItsMasksAndShieldsAlong) {
    KartWorld w;
    w.app.add_plugin(kart::KartPlugin{});
    w.world().spawn(engine::Camera{}, engine::Transform::from_xyz(0, 1, -5));
    race::Race r;
    r.karts.resize(1);
    r.karts[0] = resting_sim();
    w.race_of(std::move(r));
    // One frame before counting, so that whatever the app makes for itself on its first run
    // belongs to the starting figures.
    w.app.update();
    engine::World& world = w.world();
    // Entities, meshes, images and materials, in that order. A picture left in its store would not
    // show in the entity count, so each store is counted too.
    const auto figures = [&] {
        return std::array<std::size_t, 4>{world.entity_count(), world.resource<engine::Assets<engine::Mesh>>().size(),
                                          world.resource<engine::Assets<engine::Image>>().size(),
                                          world.resource<engine::Assets<engine::Material>>().size()};
    };
    const auto before = figures();

    engine::CommandQueue queue;
    engine::Commands commands(world, queue);
    kart::KartAssets a = w.assets(commands);
    const auto white = icon_of(support::column_placement(support::TPAGE_15BIT, 1), 40, 48);
    a.shadow_icons = {white, white};
    a.tiremark_icon = icon_of(support::column_placement(support::TPAGE_15BIT, 1), 8, 8);
    a.smoke_icon = icon_of(support::column_placement(support::TPAGE_15BIT, 1), 8, 8);
    a.flame_models = {{body_model(0)}};
    std::array<std::array<std::vector<loader::model::Model>, 2>, 2> masks;
    for (auto& set : masks)
        for (auto& part : set) part = {body_model(3)};
    a.masks = masks;
    a.shields = std::array<std::vector<loader::model::Model>, 4>{{{body_model(0)}, {body_model(0)}, {body_model(0)}, {body_model(2)}}};
    const auto& sim = world.resource<drive::RaceSession>().rollback->race().karts[0];
    const std::vector<loader::icon::Icon> tyres(1, icon_of(support::column_placement(support::TPAGE_15BIT, 2)));
    const auto tree = kart::spawn_kart(a, {body_model(5)}, tyres, engine::Transform{}, false, 0, &sim);
    queue.apply(world);
    ASSERT_TRUE(tree.has_value());
    ASSERT_EQ(tree->masks.size(), 4u);
    ASSERT_EQ(tree->shields.size(), 4u);
    // Two frames, so that meshes built on first use are in the stores before the figures are
    // taken.
    w.app.update();
    w.app.update();
    const auto racing = figures();
    // Each figure must have grown, or the return to the old values at the end would prove nothing.
    for (std::size_t i = 0; i < racing.size(); ++i) EXPECT_GT(racing[i], before[i]) << "figure " << i;

    // As the lobby takes a race's karts away: the root and what hangs under it; the rest follows.
    world.despawn_with_descendants(tree->root);
    // Clean-up runs over several frames: the attached entities go in the first and the wheels one
    // later. Counting after a single frame would be too early.
    for (int frame = 0; frame < 3; ++frame) w.app.update();
    EXPECT_EQ(figures(), before);
    EXPECT_EQ(w.count<kart::Attached>(), 0u);
}

}  // namespace

#include "client/kart/flame.hpp"
#include "client/kart/shield.hpp"

namespace {

TEST(Flames, PipesSizesAndFade) {
    EXPECT_EQ(flame::pipe_frame(6, 0), 6);
    EXPECT_EQ(flame::pipe_frame(6, 1), 1);
    // The pipes are not exact mirror images, 14 against -15, so one offset cannot be had by
    // negating the other.
    EXPECT_EQ(flame::pipe_offset(0, 3276, 3276, 3276), glm::ivec3(14, 38, -42));
    EXPECT_EQ(flame::pipe_offset(1, 3276, 3276, 3276), glm::ivec3(-15, 38, -42));
    // The three values fit an eighth of the size held between 0.5 and 1: 3 / 8 is raised to 0.5, 6
    // / 8 = 0.75 stays and 12 / 8 is cut to 1.
    EXPECT_FLOAT_EQ(flame::flame_size(3), 0.5f);
    EXPECT_FLOAT_EQ(flame::flame_size(6), 0.75f);
    EXPECT_FLOAT_EQ(flame::flame_size(12), 1.0f);
    EXPECT_EQ(flame::fade_colour(0.5f, true), glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));
}

// Part 0 shows in both colours, parts 1 and 2 take turns by `blue`, and part 3 is the highlight
// with a switch of its own.
TEST(Shields, PartsScaleTurnAndFade) {
    vehicle::Shield s;
    s.blue = true;
    s.scale = {4096, 2048};
    s.highlight_scale = {4096, 4096};
    EXPECT_TRUE(shield::part_shown(0, s));
    EXPECT_TRUE(shield::part_shown(1, s));
    EXPECT_FALSE(shield::part_shown(2, s));
    EXPECT_TRUE(shield::part_shown(3, s));
    s.blue = false;
    s.highlight_hidden = true;
    EXPECT_FALSE(shield::part_shown(1, s));
    EXPECT_TRUE(shield::part_shown(2, s));
    EXPECT_FALSE(shield::part_shown(3, s));
    // The first scale value sets width and depth, the second the height: 2048 / 4096 = 0.5.
    EXPECT_EQ(shield::part_scale(0, s), glm::vec3(1.0f, 0.5f, 1.0f));
    // Even at full scale the highlight is shallower in z, so it does not share the other parts'
    // formula.
    EXPECT_NEAR(shield::part_scale(3, s).z, 0.73125f, 1e-6f);
    const glm::quat q = shield::highlight_rotation(1024);
    // 1024 is a quarter turn about y. A quaternion holds half the angle, so both y and w are
    // 0.7071, and a half turn has y at 1.
    EXPECT_NEAR(std::fabs(q.y), 0.7071068f, 1e-3f);
    EXPECT_NEAR(std::fabs(q.w), 0.7071068f, 1e-3f);
    EXPECT_NEAR(std::fabs(shield::highlight_rotation(2048).y), 1.0f, 1e-3f);
    EXPECT_FLOAT_EQ(shield::fade(0), 1.0f);
    // The values follow the square root of what is left: sqrt(1 - 1024 / 4096) = 0.866 and sqrt(1
    // - 3072 / 4096) = 0.5. Past 4096 it stays at 0 instead of taking the root of a negative
    // number.
    EXPECT_NEAR(shield::fade(1024), 0.8660254f, 1e-6f);
    EXPECT_NEAR(shield::fade(3072), 0.5f, 1e-6f);
    EXPECT_FLOAT_EQ(shield::fade(5000), 0.0f);
}

TEST(Flames, OneModelPerPipeFollowsTheTurbo) {
    KartWorld w;
    w.app.add_plugin(kart::KartPlugin{});
    race::Race r;
    r.karts.resize(1);
    r.karts[0] = resting_sim();
    vehicle::Turbo turbo;
    // Pipe 0 then shows model 6 and pipe 1 model 1, as pipe_frame gives them.
    turbo.fire_anim_index = 6;
    // 8 is drawn at scale 1, so the sign of the x scale below tells the mirrored pipe apart.
    turbo.fire_size = 8;
    r.karts[0].driver.turbo = turbo;
    w.race_of(std::move(r));
    engine::CommandQueue queue;
    engine::Commands commands(w.world(), queue);
    kart::KartAssets a = w.assets(commands);
    // Each of the eight models is spawned once for each pipe, 8 * 2 = 16 entities, and a frame
    // only switches which are visible.
    for (int i = 0; i < 8; ++i) a.flame_models.push_back({body_model(0)});
    const auto& sim = w.world().resource<drive::RaceSession>().rollback->race().karts[0];
    const auto tree = kart::spawn_kart(a, {body_model(5)}, {}, engine::Transform{}, false, 0, &sim);
    queue.apply(w.world());
    ASSERT_EQ(tree->flames.size(), 16u);
    w.app.update();
    const engine::World& world = w.world();
    std::size_t shown = 0;
    for (const engine::Entity e : tree->flames) {
        const auto& f = *world.get<flame::Flame>(e);
        if (*world.get<engine::Visibility>(e) == engine::Visibility::Hidden) continue;
        ++shown;
        EXPECT_EQ(f.model, f.pipe == 0 ? 6u : 1u);
        // The pipe offsets at one hundredth: 14 becomes 0.14 and -42 becomes -0.42, with the kart
        // itself at the origin.
        const glm::vec3 t = world.get<engine::Transform>(e)->translation;
        EXPECT_NEAR(t.x, f.pipe == 0 ? 0.14f : -0.15f, 1e-5f);
        EXPECT_NEAR(t.z, -0.42f, 1e-5f);
        EXPECT_FLOAT_EQ(world.get<engine::Transform>(e)->scale.x, f.pipe == 0 ? 1.0f : -1.0f);  // the left one mirrored
    }
    // One model for each pipe; a third would mean that an earlier animation frame stayed on.
    EXPECT_EQ(shown, 2u);
}

}  // namespace

#include "client/kart/submerge.hpp"

namespace {

TEST(Submersion, PiecesReplaceTheBodyUnderWater) {
    KartWorld w;
    w.app.add_plugin(kart::KartPlugin{});
    race::Race r;
    r.karts.assign(4, resting_sim());  // the test kart drives in slot 3
    r.karts[3].driver.split_line = true;
    w.race_of(std::move(r));
    const race::KartSim& sim = w.world().resource<drive::RaceSession>().rollback->race().karts[3];
    const auto tree = w.spawn(0, &sim, true, false);
    ASSERT_TRUE(tree.has_value());
    const auto place = [&](float y) {
        // Moves both steps, so the drawn height is the same at whatever fraction the frame falls.
        auto* m = w.world().get<kart::KartMotion>(tree->root);
        m->prev.translation.y = m->curr.translation.y = y;
    };
    place(-1.0f);
    w.app.update();  // the pieces are made
    const engine::World& world = w.world();
    ASSERT_NE(world.get<engine::Children>(tree->root), nullptr) << "children";
    ASSERT_NE(world.get<kart::KartRig>(tree->root), nullptr);
    ASSERT_NE(world.get<submerge::Submerged>(tree->root), nullptr);
    const auto records = world.get<submerge::Submerged>(tree->root)->records;
    // One record for each body part, and this body has a single one.
    ASSERT_EQ(records.size(), 1u);
    // The pieces were made in the update before; it takes this second one for them to replace the
    // body.
    w.app.update();
    const auto vis = [&](engine::Entity e) { return *world.get<engine::Visibility>(e); };
    EXPECT_EQ(vis(records[0].part), engine::Visibility::Hidden);
    EXPECT_EQ(vis(records[0].pieces[0]), engine::Visibility::Hidden);  // nothing above the water
    EXPECT_EQ(vis(records[0].pieces[1]), engine::Visibility::Inherited);
    // Piece 0 is the part above the water and stays on the local kart's layer. Piece 1, below it,
    // goes on layer 0 like the underwater wheels.
    EXPECT_EQ(*world.get<engine::RenderLayers>(records[0].pieces[0]), engine::RenderLayers::layer(1));
    EXPECT_EQ(*world.get<engine::RenderLayers>(records[0].pieces[1]), engine::RenderLayers::layer(0));

    place(1.0f);  // wholly above: the body whole
    w.app.update();
    // The whole body comes back and the lower piece is hidden, not removed, so it can be used
    // again at the next dip.
    EXPECT_EQ(vis(records[0].part), engine::Visibility::Inherited);
    EXPECT_EQ(vis(records[0].pieces[1]), engine::Visibility::Hidden);
}

}  // namespace
