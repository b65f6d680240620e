// The synthetic level drawn from fixed cameras: chosen pixels against values computed here.
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "client/scene/animation.hpp"
#include "client/scene/props.hpp"
#include "client/scene/level.hpp"
#include "client/common/sky.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "gpu_fixture.hpp"
#include "support/scene_level.hpp"

namespace gpu_test {
namespace {

constexpr std::uint32_t SIZE = 64;
constexpr std::uint8_t GREY = 100;  // every level vertex's colour

// (2c/255)^2.2 on textured faces.
const float TEXTURED = std::pow(2.0f * GREY / 255.0f, 2.2f);

class LevelScene : public GpuTest {
protected:
    engine::App app;
    engine::World& w = app.world();

    void SetUp() override {
        GpuTest::SetUp();
        app.add_plugin(engine::RenderPlugin{});
        auto s = support::scene_level_spec();
        auto& desc = s.desc;
        for (auto& v : desc.vertices) v.color_a = {GREY, GREY, GREY, 0};
        // Quad 3: the semi-transparent red column added to what lies behind (semi mode 1).
        support::TextureArea area;
        area.w.bytes = desc.texture_area;
        const auto red = support::column_placement(support::with_semi_mode(support::TPAGE_4BIT, 1), 2);
        const std::uint32_t additive = area.layout({red, red, red});
        desc.texture_area = area.w.bytes;
        s.slots.insert(s.slots.end(), area.slots.begin(), area.slots.end());
        desc.quads[3].texture_ptrs = {additive, additive, additive, additive};
        // A green block in the turbo pad's plane (quad 5), drawn after it and pulled forward by a
        // bias of -1; its box lies far enough below not to count as one that shows the pad.
        auto over = desc.quads[5];
        over.flags = 0x1000;
        over.terrain = 0;
        over.texture_ptrs = {s.layout_green, s.layout_green, s.layout_green, s.layout_green};
        over.w24 = 0xFFFFFFFFu;
        over.min.y = -200;
        desc.quads.push_back(over);
        desc.bsp[1].quad_count = 15;
        desc.bsp.back().first_quad = 15;  // the water leaf stays on quad 15
        desc.bsp.push_back(desc.bsp[1]);
        desc.bsp.back().first_quad = 16;
        desc.bsp.back().quad_count = 1;
        desc.bsp[0].children[2] = static_cast<std::uint16_t>(0x4000 | 3);
        // A sky overhead, uniformly sRGB 128, and a blue clear colour.
        support::LevSkySpec sky;
        sky.vertices = {{{-30000, 5000, -30000}, {128, 128, 128}}, {{30000, 5000, -30000}, {128, 128, 128}},
                        {{0, 5000, 30000}, {128, 128, 128}}};
        sky.faces[0] = {{0, 1, 2}};
        desc.skybox = sky;
        desc.tints[0] = std::array<std::uint8_t, 3>{0, 0, 128};
        const auto f = support::load_scene(desc, s.slots);
        level.emplace(client::scene::LoadedLevel{f.level, 0});
        vram.emplace(client::scene::LevelVram{f.dram, support::scene_vram()});
    }

    // The viewer scene with its fly camera at `eye` looking at `at`, drawn into a new target.
    void draw(glm::vec3 eye, glm::vec3 at) {
        engine::CommandQueue queue;
        engine::Commands commands(w, queue);
        client::scene::LevelSceneInputs in{*level, *vram};
        in.race = false;
        in.options.cull = false;
        client::scene::spawn_level_scene(
            commands, {w.resource_mut<engine::Assets<engine::Mesh>>(), w.resource_mut<engine::Assets<engine::Material>>()},
            w.resource_mut<engine::Assets<engine::Image>>(), in);
        queue.apply(w);
        image = w.resource_mut<engine::Assets<engine::Image>>().add(engine::Image::target(SIZE, SIZE));
        engine::Transform view = engine::Transform::from_xyz(eye.x, eye.y, eye.z);
        view.look_at(at);
        for (auto [camera, transform, sky] :
             engine::Query<engine::Camera, engine::Transform, engine::Opt<const client::sky::SkyCamera>>(w)) {
            camera.target = engine::ImageTarget{image};
            transform.rotation = view.rotation;
            if (!sky) transform.translation = view.translation;
        }
        engine::propagate_transforms(w);
        engine::render::FramePacket packet = engine::render::extract(w);
        renderer_->draw(packet);
        pixels = renderer_->read_image(image.id());
        width = SIZE;
        ASSERT_EQ(pixels.size(), std::size_t{SIZE} * SIZE * 4);
    }

    std::optional<client::scene::LoadedLevel> level;
    std::optional<client::scene::LevelVram> vram;
    engine::Handle<engine::Image> image;
};

TEST_F(LevelScene, TexturedFaceIsTexelTimesDoubledVertexColour) {
    // The middle of quad 0's first sub-face: the white column of a 4-bit page.
    draw({-17.92f, 10.0f, -17.92f}, {-17.92f, 0.0f, -17.92f});
    EXPECT_TRUE(near(SIZE / 2, SIZE / 2, {TEXTURED, TEXTURED, TEXTURED}));
}

TEST_F(LevelScene, AdditiveTexelOverTheClearColour) {
    draw({17.92f, 10.0f, -17.92f}, {17.92f, 0.0f, -17.92f});
    const float blue = engine::LinearRgba::srgb_to_linear(128.0f / 255.0f);
    EXPECT_TRUE(near(SIZE / 2, SIZE / 2, {TEXTURED, 0.0f, blue}));
}

TEST_F(LevelScene, TurboPadDrawsOverACoplanarFace) {
    // Quad 5's first sub-face (white), with the green block in the same plane.
    draw({-7.68f, 10.0f, -7.68f}, {-7.68f, 0.0f, -7.68f});
    EXPECT_TRUE(near(SIZE / 2, SIZE / 2, {TEXTURED, TEXTURED, TEXTURED}));
}

TEST_F(LevelScene, AnimatedTextureUploadsItsNewFrame) {
    // Quad 1's first sub-face shows frame 0 (white); at tick 1 frame 1 (green) is written into
    // the changed vertices only.
    draw({-7.68f, 10.0f, -17.92f}, {-7.68f, 0.0f, -17.92f});
    EXPECT_TRUE(near(SIZE / 2, SIZE / 2, {TEXTURED, TEXTURED, TEXTURED}));
    w.resource_mut<client::animation::LevelTick>().value = 1;
    w.run_system(w.register_system(&client::animation::animate_textures));
    engine::render::FramePacket packet = engine::render::extract(w);
    renderer_->draw(packet);
    pixels = renderer_->read_image(image.id());
    EXPECT_TRUE(near(SIZE / 2, SIZE / 2, {0.0f, TEXTURED, 0.0f}));
}

TEST_F(LevelScene, SkyWhereNoLevelIsDrawn) {
    draw({0.0f, 1.0f, 0.0f}, {0.0f, 50.0f, 0.0f});
    const float grey = engine::LinearRgba::srgb_to_linear(128.0f / 255.0f);
    EXPECT_TRUE(near(SIZE / 2, SIZE / 2, {grey, grey, grey}));
}

// A weapon crate standing on a mirroring floor: its mirrored copy, grey-tinted, shows below the
// mirror plane where no level is drawn.
TEST_F(GpuTest, CrateReflection) {
    support::LevSpec desc = support::drivable_lev_spec();
    for (auto& q : desc.quads) q.flags = 0x1001;    // ground with reflect flag 1
    desc.header_pokes.push_back({390, 50, 2});     // its mirror height: 0.5
    support::TextureArea area;
    support::LodSpec lod;
    lod.colours = {0x808080, 0x808080, 0x808080};
    lod.commands = {0x00010000, 0x00020200, 0x00030400};
    lod.frame = support::FrameSpec{{0, 0, 0}, {0, 0, 0, 200, 0, 0, 0, 0, 200}};
    const std::uint32_t model = area.model({"crate", 9, {lod}});
    desc.texture_area = area.w.bytes;
    support::LevInstanceSpec crate;
    crate.name = "crate";
    crate.w60 = 8;
    crate.model_ptr = model;
    crate.pos = {0, 200, 0};
    crate.s48 = {4096, 4096, 4096};
    desc.instances = {crate};
    const auto f = support::load_scene(desc, area.slots);
    const auto lists = instance::LevelInstances::build(f.level, f.dram);
    ASSERT_EQ(lists.crates.size(), 1u);
    ASSERT_EQ(client::props::reflection_height(f.level, f.level.instances[0], 12), std::optional<float>(0.5f));

    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    engine::World& w = app.world();
    engine::CommandQueue queue;
    engine::Commands commands(w, queue);
    client::props::PropInputs in{f.level, lists, f.dram, support::scene_vram()};
    in.track = -1;
    client::props::spawn_props(commands, {w.resource_mut<engine::Assets<engine::Mesh>>(), w.resource_mut<engine::Assets<engine::Material>>()},
                               w.resource_mut<engine::Assets<engine::Image>>(), in);
    queue.apply(w);
    w.run_system(w.register_system(&client::props::update_reflections));
    engine::propagate_transforms(w);

    // Where the reflection's triangle is: the middle of its mirrored vertices.
    std::optional<glm::vec3> middle;
    for (auto [mesh, global, parent] : engine::Query<const engine::Mesh3d, const engine::GlobalTransform, const engine::ChildOf>(w)) {
        if (!w.get<client::props::Reflection>(parent.parent)) continue;
        const engine::Mesh* m = w.resource<engine::Assets<engine::Mesh>>().get(mesh.mesh);
        ASSERT_NE(m, nullptr);
        glm::vec3 sum(0.0f);
        for (const glm::vec3& p : m->positions) sum += glm::vec3(global.matrix * glm::vec4(p, 1.0f));
        middle = sum / float(m->positions.size());
    }
    ASSERT_TRUE(middle);
    EXPECT_LT(middle->y, 0.5f) << "below the mirror plane";

    const engine::Handle<engine::Image> image = w.resource_mut<engine::Assets<engine::Image>>().add(engine::Image::target(32, 32));
    engine::Camera camera;
    camera.target = engine::ImageTarget{image};
    camera.clear = engine::ClearColorConfig::custom(engine::LinearRgba::black());
    camera.projection = engine::Perspective{1.0f, 0.1f, std::nullopt};
    engine::Transform view = engine::Transform::from_xyz(middle->x + 0.2f, middle->y - 0.3f, middle->z + 6.0f);
    view.look_at(*middle);
    w.spawn(camera, view);
    engine::propagate_transforms(w);
    engine::render::FramePacket packet = engine::render::extract(w);
    renderer_->draw(packet);
    pixels = renderer_->read_image(image.id());
    width = 32;
    // Grey tint (sRGB 0.5) x the untextured vertex colour (128/255)^2.2 x the white page.
    const float grey = engine::LinearRgba::srgb_to_linear(0.5f) * std::pow(128.0f / 255.0f, 2.2f);
    EXPECT_TRUE(near(16, 16, {grey, grey, grey}));
}

}  // namespace
}  // namespace gpu_test
