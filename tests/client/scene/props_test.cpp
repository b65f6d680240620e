/*
 * Checks how level props become entities, from small conversions up to whole spawned scenes. The
 * scene tests build a level description in memory, load it, sort its instances into lists, and let
 * spawn_props queue entities that exist only after the queue is applied. They then query the world
 * for transforms, markers, materials and resources. Positions in the level are integers, and 100
 * of them make one world unit, so expected values are the level numbers times 0.01.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "client/scene/animation.hpp"
#include "client/scene/banner.hpp"
#include "client/scene/spider.hpp"
#include "client/scene/props.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "support/scene_level.hpp"

namespace client::props {
namespace {

// The props of `f` spawned into `app` with the renderer's stores, the commands applied.
engine::World& spawn_level_props(engine::App& app, const support::LoadedScene& f, const instance::LevelInstances& lists) {
    const auto vram = support::scene_vram();
    // The render plugin has to come first, because the mesh, material and image stores fetched
    // below are taken from the world it sets up.
    app.add_plugin(engine::RenderPlugin{});
    engine::World& w = app.world();
    engine::CommandQueue queue;
    engine::Commands commands(w, queue);
    spawn_props(commands, {w.resource_mut<engine::Assets<engine::Mesh>>(), w.resource_mut<engine::Assets<engine::Material>>()},
                w.resource_mut<engine::Assets<engine::Image>>(), {f.level, lists, f.dram, vram});
    // Until this call the world holds none of the props, since spawn_props only records commands.
    // The returned reference points into the caller's app and is valid only as long as that app
    // lives.
    queue.apply(w);
    return w;
}

TEST(Props, FixedMatrixToQuat) {
    struct Case {
        math::Matrix m;
        glm::quat want;  // (w, x, y, z)
    };
    const float h = std::sqrt(0.5f);
    // An entry of 4096 stands for 1.0. For the quarter turn about y the trace is 1, so w = sqrt(1
    // + 1) / 2 = 0.7071 and y = (1 + 1) / (4 x 0.7071) = 0.7071. The half turns have a trace of -1
    // and thus w = 0, where dividing by w is impossible, so each axis needs another way to its
    // value. Components are compared one by one, so the sign of the quaternion counts too,
    // although q and -q are the same rotation.
    const Case cases[] = {
        {math::IDENTITY, {1, 0, 0, 0}},
        {{{{{-4096, 0, 0}, {0, 4096, 0}, {0, 0, -4096}}}}, {0, 0, 1, 0}},  // half turn about y
        {{{{{0, 0, 4096}, {0, 4096, 0}, {-4096, 0, 0}}}}, {h, 0, h, 0}},   // quarter turn about y
        {{{{{4096, 0, 0}, {0, -4096, 0}, {0, 0, -4096}}}}, {0, 1, 0, 0}},  // half turn about x
        {{{{{0, -4096, 0}, {4096, 0, 0}, {0, 0, 4096}}}}, {h, 0, 0, h}},   // quarter turn about z
    };
    for (const Case& c : cases) {
        const glm::quat q = fixed_matrix_to_quat(c.m);
        EXPECT_NEAR(q.w, c.want.w, 1e-5f);
        EXPECT_NEAR(q.x, c.want.x, 1e-5f);
        EXPECT_NEAR(q.y, c.want.y, 1e-5f);
        EXPECT_NEAR(q.z, c.want.z, 1e-5f);
    }
}

TEST(Props, NamesScalesLettersAndCrates) {
    const Scale own{100, 200, 300};
    // Some names override the instance's own scale: 8192 is 2.0 and 6144 is 1.5 in units of 4096.
    // Other names, including one that differs only in case, keep the scale they came with.
    EXPECT_EQ(prop_scale("seal", own), (Scale{8192, 8192, 8192}));
    EXPECT_EQ(prop_scale("Seal", own), own);  // names compare exactly
    EXPECT_EQ(prop_scale("z", own), (Scale{6144, 6144, 6144}));
    EXPECT_EQ(prop_scale("flamejet", own), own);
    // A one-letter name is placed only when letters are asked for; the two-letter name shows that
    // the length matters and not the first character.
    EXPECT_FALSE(placed("k", false));
    EXPECT_TRUE(placed("k", true));
    EXPECT_TRUE(placed("kk", false));

    struct Crate {
        std::int32_t track;
        std::uint64_t instance;
        std::int16_t y;
        bool fixup;
        float want;
    };
    // Track, instance and the fixup switch must all match before a crate is raised. The first case
    // gives (100 + 36) x 0.01 = 1.36, and changing any one of the three brings it back to 1.0. The
    // last case overflows on purpose: 32767 + 42 wraps in 16 bits to -32727, so the crate ends at
    // -327.27.
    for (const Crate& c : {Crate{2, 25, 100, true, 1.36f}, Crate{2, 25, 100, false, 1.0f}, Crate{-5, 25, 100, true, 1.0f},
                           Crate{2, 27, 100, true, 1.0f}, Crate{9, 15, 32767, true, (32767 + 42 - 65536) * 0.01f}}) {
        EXPECT_NEAR(crate_y(c.y, c.track, c.instance, c.fixup), c.want, 1e-5f) << c.track << " " << c.instance;
    }
}

TEST(Props, FlamejetShading) {
    // Normals toward the light (2232, 3434, 0)/4096, straight down, and along +y; no rotation.
    auto normal = [](std::int8_t x, std::int8_t y, std::int8_t z) {
        // Each component passes through an unsigned byte before it is widened. Without that, -127
        // would be sign-extended and its set bits would overwrite the components above it; this
        // way it stays 0x81 in its own byte.
        return std::uint32_t{static_cast<std::uint8_t>(x)} | (std::uint32_t{static_cast<std::uint8_t>(y)} << 8) |
               (std::uint32_t{static_cast<std::uint8_t>(z)} << 16);
    };
    const std::vector<std::uint32_t> normals{normal(0, -127, 0), normal(0, 127, 0)};
    // The first normal points away from the light, so its negative dot product counts as zero and
    // only the 0.4 base is left.
    const auto shaded = flamejet_colours(normals, {0, 0, 0});
    ASSERT_EQ(shaded.size(), 2u);
    EXPECT_EQ(shaded[0], 51u * 0x010101u);  // 128 x 0.4 = 51.2
    // 128 x (0.4 + 0.6 x 0.838) is 115.6, rounded to 116. Multiplying by 0x010101 copies that
    // value into three bytes, which makes a grey.
    const auto up = static_cast<std::uint32_t>(std::lround(128.0f * (0.4f + 0.6f * 3434.0f / 4096.0f)));
    EXPECT_EQ(shaded[1], up * 0x010101u);
    // A half turn about y turns the light's x back: a normal along -x then faces it.
    const auto turned = flamejet_colours(std::vector<std::uint32_t>{normal(-127, 0, 0)}, {0, 2048, 0});
    // With the light's x component the sum is 128 x (0.4 + 0.6 x 0.545) = 93.05, so 93. Without
    // the model's half turn this normal would face away and give 51 like the first one.
    const auto side = static_cast<std::uint32_t>(std::lround(128.0f * (0.4f + 0.6f * 2232.0f / 4096.0f)));
    EXPECT_EQ(turned[0], side * 0x010101u);
}

// A triangle model whose first animation has two frames, placed twice (once as a letter).
support::LevSpec level_with_props(std::vector<std::uint32_t>& slots) {
    support::LevSpec desc = support::drivable_lev_spec();
    support::TextureArea area;
    support::LodSpec lod;
    lod.colours = {0x0000FF, 0x00FF00, 0xFF0000};
    lod.commands = {0x00010000, 0x00020200, 0x00030400};
    // The frames differ in size, 10 against 20, so the x of the first vertex tells which frame a
    // mesh shows: 0.1 or 0.2 after the 0.01 scaling at scale 1.
    lod.animations.push_back({"spin", 2, {}, {support::FrameSpec{{0, 0, 0}, {10, 0, 0, 0, 10, 0, 0, 0, 10}},
                                              support::FrameSpec{{0, 0, 0}, {20, 0, 0, 0, 20, 0, 0, 0, 20}}}});
    const std::uint32_t model = area.model({"spinner", 3, {lod}});
    // The bytes and the slots are taken once the model is in the area. Callers must hand these
    // same slots to load_scene together with the returned description.
    desc.texture_area = area.w.bytes;
    slots = area.slots;
    support::LevInstanceSpec a;
    a.name = "windmill";
    a.model_ptr = model;
    a.pos = {100, 200, 300};
    a.s48 = {4096, 4096, 4096};
    // The copy shares the model and the position, so only its name can decide whether it is placed
    // and how large it is drawn.
    support::LevInstanceSpec letter = a;
    letter.name = "z";
    desc.instances = {a, letter};
    return desc;
}

TEST(Props, PlacedAndAnimated) {
    std::vector<std::uint32_t> slots;
    const auto f = support::load_scene(level_with_props(slots), slots);
    const auto vram = support::scene_vram();
    const instance::LevelInstances lists;
    for (const bool letters : {false, true}) {
        engine::App app;
        app.add_plugin(engine::RenderPlugin{});
        engine::World& w = app.world();
        engine::CommandQueue queue;
        engine::Commands commands(w, queue);
        spawn_props(commands, {w.resource_mut<engine::Assets<engine::Mesh>>(), w.resource_mut<engine::Assets<engine::Material>>()},
                    w.resource_mut<engine::Assets<engine::Image>>(), {f.level, lists, f.dram, vram, letters});
        queue.apply(w);
        const auto& animated = w.resource<AnimatedProps>();
        // With letters off the second instance leaves neither an animation entry nor a mesh. With
        // letters on both stand at the same spot, which is why the loop below can expect one
        // position for every body.
        ASSERT_EQ(animated.props.size(), letters ? 2u : 1u);
        std::size_t bodies = 0;
        for (auto [t, m] : engine::Query<const engine::Transform, const engine::Mesh3d>(w)) {
            ++bodies;
            EXPECT_NEAR(t.translation.x, 1.0f, 1e-5f);
            EXPECT_NEAR(t.translation.z, 3.0f, 1e-5f);
        }
        EXPECT_EQ(bodies, letters ? 2u : 1u);
        if (letters) {
            // The letter is drawn at 1.5: its first vertex x is 10 (plain frames swap y and z) x 1.5 x 0.01.
            const auto handle = animated.props[1].meshes[0];
            EXPECT_NEAR(w.resource<engine::Assets<engine::Mesh>>().get(handle)->positions[0].x, 0.15f, 1e-5f);
            continue;
        }
        // The model animation: frame 1 at tick 1, written once; tick 3 is frame 1 again.
        w.insert_resource(animation::LevelTick{1});
        const auto id = w.register_system(&animation::animate_models);
        w.run_system(id);
        const auto handle = animated.props[0].meshes[0];
        const auto& meshes = w.resource<engine::Assets<engine::Mesh>>();
        EXPECT_NEAR(meshes.get(handle)->positions[0].x, 0.2f, 1e-5f);
        // The vertex position could not tell a skipped write from a repeated one, so the asset's
        // version is compared instead. With two frames, ticks 1 and 3 both give frame 1 and the
        // mesh must not be touched again.
        const auto version = meshes.version(handle.id());
        w.resource_mut<animation::LevelTick>().value = 3;
        w.run_system(id);
        EXPECT_EQ(w.resource<engine::Assets<engine::Mesh>>().version(handle.id()), version);
    }
}

TEST(Props, CratesStandOnTheirBodiesWithTheCrateBias) {
    std::vector<std::uint32_t> slots;
    auto desc = level_with_props(slots);
    // The letter instance is turned into the crate, while the windmill stays as a prop that is not
    // in the crate list.
    desc.instances[1].name = "crate";
    desc.instances[1].w60 = 8;  // a weapon crate
    const auto f = support::load_scene(desc, slots);
    const auto lists = instance::LevelInstances::build(f.level, f.dram);
    ASSERT_EQ(lists.crates.size(), 1u);
    const auto vram = support::scene_vram();
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    engine::World& w = app.world();
    engine::CommandQueue queue;
    engine::Commands commands(w, queue);
    PropInputs in{f.level, lists, f.dram, vram};
    in.track = -3;
    in.crate_bias = 777.0f;
    spawn_props(commands, {w.resource_mut<engine::Assets<engine::Mesh>>(), w.resource_mut<engine::Assets<engine::Material>>()},
                w.resource_mut<engine::Assets<engine::Image>>(), in);
    queue.apply(w);
    std::size_t crates = 0;
    for (auto [e, t, body] : engine::Query<engine::Entity, const engine::Transform, const CrateBody>(w)) {
        ++crates;
        // The crate is the second instance of the level, yet its body holds 0. The number is
        // therefore not the level index; it agrees with the crate's place in lists.crates.
        EXPECT_EQ(body.position, 0u);
        EXPECT_NEAR(t.translation.y, 2.0f, 1e-5f);  // a custom track: never raised
    }
    EXPECT_EQ(crates, 1u);
    std::size_t biased = 0;
    // The bias is looked for on the materials of child meshes, since the body itself only carries
    // the pose. The limit of 700 sits a little below the 777 passed in.
    for (auto [m, c] : engine::Query<const engine::MeshMaterial, const engine::ChildOf>(w)) {
        biased += w.resource<engine::Assets<engine::Material>>().get(m.material)->depth_bias > 700.0f ? 1 : 0;
    }
    EXPECT_GE(biased, 1u);
}

TEST(Props, ReflectionsOnMirroringFloors) {
    struct Case {
        std::uint16_t floor_flags;
        std::optional<float> height;
    };
    // Flag 0x0001 selects the height poked at 390 (50, so 0.5) and 0x0004 the one at 388. Adding
    // 0x2000 to the first case switches the mirror off, and 0x1000 without either low bit selects
    // no height.
    for (const Case& c : {Case{0x1001, 0.5f}, Case{0x1004, -1.0f}, Case{0x3001, std::nullopt}, Case{0x1000, std::nullopt}}) {
        std::vector<std::uint32_t> slots;
        auto desc = level_with_props(slots);
        desc.instances.resize(1);
        desc.instances[0].name = "crate";
        desc.instances[0].w60 = 8;
        // Flagging every quad frees the test from knowing which one lies under the crate.
        for (auto& q : desc.quads) q.flags = c.floor_flags;
        // 0xFF9C is read as a signed 16-bit number: 65436 - 65536 = -100, which becomes -1.0.
        desc.header_pokes.push_back({388, 0xFF9C, 2});  // the first mirror height, -100
        desc.header_pokes.push_back({390, 50, 2});
        const auto f = support::load_scene(desc, slots);
        const auto lists = instance::LevelInstances::build(f.level, f.dram);
        const auto h = reflection_height(f.level, f.level.instances[0], 12);
        ASSERT_EQ(h.has_value(), c.height.has_value()) << c.floor_flags;
        if (h) {
            EXPECT_NEAR(*h, *c.height, 1e-6f) << c.floor_flags;
        }
        // The same instance and floor with kind 3 in place of 12 gives no height, so the kind is
        // tested apart from the floor flags.
        EXPECT_FALSE(reflection_height(f.level, f.level.instances[0], 3)) << "only fruit and crates";

        engine::App app;
        engine::World& w = spawn_level_props(app, f, lists);
        std::size_t reflections = 0;
        for ([[maybe_unused]] auto [r] : engine::Query<const Reflection>(w)) ++reflections;
        EXPECT_EQ(reflections, c.height ? 1u : 0u) << c.floor_flags;
    }
}

// A sign, a crate, a spider and a turtle of one model, whose flag word turns it toward the camera
// when `facing` is set: the sign gets a parent of its own that carries the pose, the crate and the
// spider carry the marker on their bodies, and a turtle never turns.
TEST(Props, CameraFacingModels) {
    for (const bool facing : {true, false}) {
        support::LevSpec desc = support::drivable_lev_spec();
        support::TextureArea area;
        support::LodSpec lod;
        // 0x42 and 0x40 differ in bit 1 and nothing else, so the two rounds isolate the effect of
        // that bit.
        lod.half22 = facing ? 0x42 : 0x40;  // bit 1 alone matters
        lod.colours = {0x0000FF, 0x00FF00, 0xFF0000};
        lod.commands = {0x00010000, 0x00020200, 0x00030400};
        lod.frame = support::FrameSpec{{0, 0, 0}, {10, 0, 0, 0, 10, 0, 0, 0, 10}};
        // Each call adds its own model to the area and an instance that uses it. The stored angle
        // of 1024 gives the props a rotation other than zero.
        const auto place = [&](const char* name, const char* model, std::int32_t kind, support::LevV3 pos) {
            support::LevInstanceSpec d;
            d.name = name;
            d.model_ptr = area.model({model, 3, {lod}});
            d.pos = pos;
            d.s48 = {4096, 4096, 4096};
            d.s54 = {0, 1024, 0};
            d.w60 = kind;
            desc.instances.push_back(d);
        };
        place("sign", "sign", 0, {100, 200, 300});
        place("crate", "crate", 8, {-100, 0, 0});
        place("spider1", "spider", 0, {0, 0, 500});
        place("turtle1", "turtle", 0, {500, 0, 0});
        // The area's bytes are copied only after the four calls above; a copy made earlier would
        // lack the models added later.
        desc.texture_area = area.w.bytes;
        const auto f = support::load_scene(desc, area.slots);
        const auto lists = instance::LevelInstances::build(f.level, f.dram);
        // The sign belongs to none of the three lists. It is therefore handled as an ordinary
        // prop, which is what gives it a separate parent below.
        ASSERT_EQ(lists.crates.size() + lists.spiders.size() + lists.turtles.size(), 3u);
        engine::App app;
        engine::World& w = spawn_level_props(app, f, lists);
        std::size_t turned = 0, signs = 0;
        for (auto [e, t] : engine::Query<engine::Entity, const engine::Transform, engine::With<FacesCamera>>(w)) {
            ++turned;
            EXPECT_FALSE(w.get<engine::Mesh3d>(e)) << "the marker sits on a parent, never on a mesh";
            // Crates and spiders are recognised by their body components and skipped here, so what
            // remains must be the sign, and its position is checked. The total of 3 leaves no room
            // for the turtle.
            if (w.get<CrateBody>(e) || w.get<HazardBody>(e)) continue;
            ++signs;
            EXPECT_NEAR(t.translation.x, 1.0f, 1e-5f);
            EXPECT_NEAR(t.translation.z, 3.0f, 1e-5f);
        }
        EXPECT_EQ(turned, facing ? 3u : 0u);
        EXPECT_EQ(signs, facing ? 1u : 0u);
        // Every mesh under a turned parent stands at its origin, so it turns about its own centre.
        std::size_t meshes = 0;
        for (auto [t, m, parent] : engine::Query<const engine::Transform, const engine::Mesh3d, const engine::ChildOf>(w)) {
            if (!w.get<FacesCamera>(parent.parent)) continue;
            ++meshes;
            EXPECT_NEAR(glm::length(t.translation), 0.0f, 1e-6f);
        }
        EXPECT_GE(meshes, facing ? 3u : 0u);
    }
}

// A level with a start banner (`colours` colours, three vertices read) and two spiders, and, when
// asked, a shadow model of id 83 in the level's model list.
struct BannerAndSpiders {
    support::LoadedScene scene;
    instance::LevelInstances lists;
};
BannerAndSpiders banner_and_spiders(std::size_t colours, bool shadow_model) {
    std::vector<std::uint32_t> slots;
    // Only the drivable base of this level is kept: the texture area, the slots and the instances
    // are all replaced further down.
    support::LevSpec desc = level_with_props(slots);
    support::TextureArea area;
    support::LodSpec lod;
    lod.colours.assign(colours, 0x7F102030);
    lod.commands = {0x00010000, 0x00020200, 0x00030400};
    lod.frame = support::FrameSpec{{0, 0, 0}, {10, 0, 0, 0, 10, 0, 0, 0, 10}};
    const std::uint32_t banner = area.model({"startbanner", 5, {lod}});
    support::LodSpec body = lod;
    // The spider and shadow models get a fixed three colours, so changing the banner's colour
    // count cannot affect them.
    body.colours.assign(3, 0x808080);
    const std::uint32_t spider = area.model({"spider", 6, {body}});
    // With id 84 the model is still in the level but is not the one looked up for shadows. No
    // instance uses it, so the level's model list is the only way to reach it.
    const std::uint32_t shadow = area.model({"shadow", shadow_model ? std::int16_t{83} : std::int16_t{84}, {body}});
    desc.texture_area = area.w.bytes;
    slots = area.slots;
    support::LevInstanceSpec b;
    b.name = "startbanner";
    b.model_ptr = banner;
    b.s48 = {4096, 4096, 4096};
    support::LevInstanceSpec s = b;
    s.name = "spider1";
    s.model_ptr = spider;
    s.pos = {100, 50, -200};
    support::LevInstanceSpec s2 = s;
    s2.name = "spider2";
    s2.pos = {300, 60, 0};
    desc.instances = {b, s, s2};
    desc.models = {banner, spider, shadow};
    BannerAndSpiders out{support::load_scene(desc, slots), {}};
    out.lists = instance::LevelInstances::build(out.scene.level, out.scene.dram);
    return out;
}

TEST(Props, StartBannerAndSpiderShadows) {
    struct Case {
        std::size_t colours;
        bool shadow_model;
        std::size_t banners, shadows;
    };
    // The colour counts surround the limit: 63 is too few for a wave, 64 is just enough, and 70
    // leaves six colours behind the ramp to be checked. The shadow model varies separately; when
    // present, each of the two spiders gets a shadow.
    for (const Case& c : {Case{64, true, 1, 2}, Case{63, false, 0, 0}, Case{70, false, 1, 0}}) {
        const auto f = banner_and_spiders(c.colours, c.shadow_model);
        ASSERT_EQ(f.lists.spiders.size(), 2u);
        const auto vram = support::scene_vram();
        engine::App app;
        app.add_plugin(engine::RenderPlugin{});
        engine::World& w = app.world();
        engine::CommandQueue queue;
        engine::Commands commands(w, queue);
        spawn_props(commands, {w.resource_mut<engine::Assets<engine::Mesh>>(), w.resource_mut<engine::Assets<engine::Material>>()},
                    w.resource_mut<engine::Assets<engine::Image>>(), {f.scene.level, f.lists, f.scene.dram, vram});
        queue.apply(w);
        const auto& banners = w.resource<banner::StartBanners>();
        ASSERT_EQ(banners.entries.size(), c.banners) << c.colours;
        if (c.banners == 1) {
            const banner::StartBanner& b = banners.entries[0];
            EXPECT_EQ(b.wave_count, 3u);
            EXPECT_TRUE(b.meshes[0]) << "the banner's meshes are handed to its wave";
            // The wave's grey ramp replaced the first 64 colours; the alpha byte and the rest stay.
            EXPECT_EQ(b.model.colours[0], 0x7F808080u);
            EXPECT_EQ(b.model.colours.size(), c.colours);
            if (c.colours > 64) {
                EXPECT_EQ(b.model.colours[64], 0x7F102030u);
            }
        }
        std::vector<glm::vec3> shadows;
        for (auto [shadow, t] : engine::Query<const spider::SpiderShadow, const engine::Transform>(w)) {
            EXPECT_LT(shadow.spider, 2u);
            shadows.push_back(t.translation);
        }
        ASSERT_EQ(shadows.size(), c.shadows) << c.colours;
        if (c.shadows == 2) {
            // 8 level units below each spider's rest height.
            EXPECT_NEAR(shadows[0].x, 1.0f, 1e-5f);
            // The rest heights are 50 and 60, so (50 - 8) x 0.01 = 0.42 and (60 - 8) x 0.01 =
            // 0.52. Indexing the results this way relies on the query returning the shadows in the
            // order of the spiders.
            EXPECT_NEAR(shadows[0].y, 0.42f, 1e-5f);
            EXPECT_NEAR(shadows[0].z, -2.0f, 1e-5f);
            EXPECT_NEAR(shadows[1].y, 0.52f, 1e-5f);
            std::size_t biased = 0;
            for (auto [m, parent] : engine::Query<const engine::MeshMaterial, const engine::ChildOf>(w)) {
                // Other props have child meshes as well, so only those whose parent carries the
                // shadow component are examined.
                if (!w.get<spider::SpiderShadow>(parent.parent)) continue;
                const auto* mat = w.resource<engine::Assets<engine::Material>>().get(m.material);
                EXPECT_EQ(mat->cull, engine::CullMode::None);
                biased += mat->depth_bias >= 1'000'000.0f ? 1 : 0;
            }
            EXPECT_GE(biased, 2u);
        }
    }
}

TEST(Props, FrameAt) {
    std::vector<loader::model::Animation> rows(1);
    rows[0].half_rate = true;
    rows[0].frames = {{{{0, 0, 0}}, {}}, {{{-3, 3, 8}}, {}}, {{{0, 0, 2}}, {}}};
    struct Case {
        std::int16_t tick;
        loader::model::Vertex want;
    };
    // At half rate a frame lasts two ticks and odd ticks lie midway between neighbours. Tick 3
    // averages frames 1 and 2, rounding down: -3 / 2 gives -2 and 3 / 2 gives 1. Tick 5 has no
    // next frame to blend with and holds the last one. Ticks outside the range are clamped to the
    // first or last frame and never wrap.
    for (const Case& c : {Case{-5, {0, 0, 0}}, Case{3, {-2, 1, 5}}, Case{4, {0, 0, 2}}, Case{5, {0, 0, 2}}, Case{100, {0, 0, 2}}}) {
        const auto f = animation::frame_at(rows, 0, c.tick);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->vertices[0], c.want) << c.tick;
    }
    rows[0].half_rate = false;
    EXPECT_EQ(animation::frame_at(rows, 0, 1)->vertices[0], (loader::model::Vertex{-3, 3, 8}));
    // The list has a single animation, so index 1 yields an empty result instead of a frame.
    EXPECT_FALSE(animation::frame_at(rows, 1, 0));
}

}  // namespace
}  // namespace client::props
