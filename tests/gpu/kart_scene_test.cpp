// A kart of a synthetic racer drawn from above: the main camera draws the ground, the kart's
// shadow and a skid mark; the overlay camera (order 1, layer 1) draws the local kart's body and
// wheels over them. Chosen pixels against values computed here.
#include <cmath>

#include "client/kart/assembly.hpp"
#include "client/drive/tick.hpp"
#include "client/common/scene.hpp"
#include "client/kart/shadow.hpp"
#include "client/kart/skid.hpp"
#include "client/kart/wheels.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "gpu_fixture.hpp"
#include "render/wheels.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/scene_fixture.hpp"
#include "support/scene_level.hpp"

namespace gpu_test {
namespace {

constexpr std::uint32_t SIZE = 128;
constexpr float GROUND = 0.5f;
constexpr std::uint32_t BODY_COLOUR = 0x00604020;  // red 0x20, green 0x40, blue 0x60

float textured(std::uint32_t byte) { return std::pow(2.0f * static_cast<float>(byte) / 255.0f, 2.2f); }

loader::icon::Icon icon_at(std::uint32_t column, std::uint8_t w, std::uint8_t h) {
    const auto p = support::column_placement(support::TPAGE_15BIT, column);
    loader::icon::Icon icon;
    const std::uint8_t u = p.uv[0][0], v = p.uv[0][1];
    icon.placement.uv = {{{u, v}, {static_cast<std::uint8_t>(u + w - 1), v}, {u, static_cast<std::uint8_t>(v + h - 1)},
                          {static_cast<std::uint8_t>(u + w - 1), static_cast<std::uint8_t>(v + h - 1)}}};
    icon.placement.clut = p.clut;
    icon.placement.tpage = p.tpage;
    return icon;
}

// One textured triangle of the white column in the kart's +x/+z quarter.
loader::model::Model body() {
    loader::model::Lod lod;
    lod.scale = {4096, 4096, 4096};
    lod.colours = {BODY_COLOUR};
    const auto p = support::column_placement(support::TPAGE_15BIT, 1);
    loader::texture::TexturePlacement t;
    for (std::size_t i = 0; i < 4; ++i) t.uv[i] = {p.uv[i][0], p.uv[i][1]};
    t.clut = p.clut;
    t.tpage = p.tpage;
    lod.textures = {t};
    lod.commands = {1u | (1u << 16) | (1u << 31), 1u | (2u << 16), 1u | (3u << 16)};
    lod.frame = loader::model::Frame{{{0, 0, 0}, {40, 0, 0}, {0, 0, 40}}, {}};
    loader::model::Model m;
    m.lods = {lod};
    return m;
}

class KartScene : public GpuTest {
protected:
    engine::App app;
    engine::World& w = app.world();
    engine::Handle<engine::Image> image;
    glm::mat4 clip_from_world{1.0f};

    void SetUp() override {
        GpuTest::SetUp();
        app.add_plugin(engine::RenderPlugin{});
    }

    // The pixel a world point lands on.
    std::pair<std::uint32_t, std::uint32_t> pixel(glm::vec3 p) const {
        const glm::vec4 c = clip_from_world * glm::vec4(p, 1.0f);
        const float x = (c.x / c.w * 0.5f + 0.5f) * SIZE;
        const float y = (c.y / c.w * 0.5f + 0.5f) * SIZE;
        return {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
    }
    ::testing::AssertionResult near_at(glm::vec3 p, Rgb want) const {
        const auto [x, y] = pixel(p);
        return near(x, y, want);
    }
};

TEST_F(KartScene, BodyWheelShadowAndMarkOverTheGround) {
    // The race: one kart at the origin on flat ground, with skid marks lying on the ground.
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::grid_lev_spec(support::GridLevOptions{})).bytes);
    std::vector<race::KartSetup> players(1);
    race::Race r = race::Race::make(level, instance::LevelInstances{}, players, race::RaceSettings{});
    vehicle::Driver& d = r.karts[0].driver;
    d.pos_curr = {0, 0, 0};
    d.quad_block_height = 0;
    d.matrix_facing_dir = math::IDENTITY;
    d.matrix_array = vehicle::KartAnim::none();
    d.inst_scale_x = d.inst_scale_y = d.inst_scale_z = 3276;
    d.axis_angle3_normal_vec = {0, 4096, 0};
    d.rot_curr_y = 0;
    d.skidmark_frame_index = 0;
    d.skidmark_enable_flags = 0x33;
    for (std::int16_t s = 0; s < 8; ++s) {
        // Slot I - n is n steps newer: the newest edge at z -60, one step older at -70, then -80.
        const auto age = static_cast<std::int16_t>(s == 7 ? -1 : s);
        const auto z = static_cast<std::int16_t>(-70 - 10 * age);
        for (auto& m : d.skidmarks[static_cast<std::size_t>(s)]) m.edge = {{{-60, -4, z}, {-50, -4, z}}};
    }
    client::drive::RaceSession session;
    session.rollback.emplace(r, 1, 0, false);
    w.insert_resource(std::move(session));
    engine::FixedTime clock;
    clock.overstep = clock.step;  // f = 1: the marks do not slide
    w.insert_resource(clock);

    engine::CommandQueue queue;
    engine::Commands commands(w, queue);
    auto& images = w.resource_mut<engine::Assets<engine::Image>>();
    auto& meshes = w.resource_mut<engine::Assets<engine::Mesh>>();
    auto& materials = w.resource_mut<engine::Assets<engine::Material>>();
    const loader::vram::Vram vram = support::scene_vram();
    client::kart::KartAssets a{commands, images, meshes, materials, vram};
    a.shadow_icons = {icon_at(1, 40, 48), icon_at(1, 40, 48)};
    a.tiremark_icon = icon_at(1, 8, 8);
    const std::vector<loader::icon::Icon> tyres(3, icon_at(2, 32, 32));  // semi-transparent red
    const auto tree = client::kart::spawn_kart(a, {body()}, tyres, engine::Transform{}, true, 0,
                                               &w.resource<client::drive::RaceSession>().rollback->race().karts[0]);
    ASSERT_TRUE(tree.has_value());

    // The ground: an opaque grey floor at height 0 on layer 0.
    engine::Mesh floor;
    floor.positions = {{-2, 0, -2}, {2, 0, -2}, {2, 0, 2}, {-2, 0, 2}};
    floor.indices = {0, 1, 2, 0, 2, 3};
    engine::Material grey;
    grey.base_color = {GROUND, GROUND, GROUND, 1.0f};
    grey.cull = engine::CullMode::None;
    commands.spawn(engine::Mesh3d{meshes.add(std::move(floor))}, engine::MeshMaterial{materials.add(grey)},
                   engine::Transform{});

    image = images.add(engine::Image::target(SIZE, SIZE));
    engine::Transform view = engine::Transform::from_xyz(0.0f, 3.0f, 0.0f);
    view.look_at({0, 0, 0}, {0, 0, 1});
    engine::Camera main;
    main.target = engine::ImageTarget{image};
    main.clear = engine::ClearColorConfig::custom(engine::LinearRgba::black());
    main.projection = engine::Orthographic{0.01f, -1000.0f, 1000.0f};
    commands.spawn(main, view);
    engine::Camera overlay = main;
    overlay.order = 1;
    overlay.clear = engine::ClearColorConfig::load();
    commands.spawn(overlay, view, engine::RenderLayers::layer(1), client::scene::OverlayCamera{});
    queue.apply(w);

    engine::propagate_transforms(w);
    w.run_system(w.register_system(&client::shadow::place_shadows));
    w.run_system(w.register_system(&client::skid::update_marks));
    w.run_system(w.register_system(&client::wheels::update_wheels));
    engine::propagate_transforms(w);
    engine::render::FramePacket packet = engine::render::extract(w);
    renderer_->draw(packet);
    pixels = renderer_->read_image(image.id());
    width = SIZE;
    ASSERT_EQ(pixels.size(), std::size_t{SIZE} * SIZE * 4);
    clip_from_world = engine::clip_from_view(main.projection, engine::TargetInfo{{SIZE, SIZE}, 1.0f}) *
                      glm::inverse(view.matrix());

    // Bare ground, far from the kart.
    EXPECT_TRUE(near_at({-0.55f, 0.0f, 0.5f}, {GROUND, GROUND, GROUND}));
    // The shadow subtracts its texel times its vertex colour 0.2421875 from the ground.
    const float shaded = GROUND - 0.2421875f;
    EXPECT_TRUE(near_at({0.05f, 0.0f, -0.35f}, {shaded, shaded, shaded}));
    // The dark skid mark (depth bias 400) wins over the coplanar floor and takes it to black.
    EXPECT_TRUE(near_at({-0.55f, 0.0f, -0.75f}, {0.0f, 0.0f, 0.0f}));
    // The body: the white texel times the doubled vertex colour.
    EXPECT_TRUE(near_at({0.1f, 0.0f, 0.1f}, {textured(0x20), textured(0x40), textured(0x60)}));
    // The front right wheel: the tyre's semi-transparent red at alpha 128 over the shaded ground.
    const auto quads = ::render::wheels::wheel_quads(glm::quat(1, 0, 0, 0), glm::vec3(0.0f),
                                                     ::render::wheels::WheelMotion{}, view.translation);
    const float alpha = 128.0f / 255.0f;
    EXPECT_TRUE(near_at(quads[0].position, {alpha + shaded * (1.0f - alpha), shaded * (1.0f - alpha), shaded * (1.0f - alpha)}));
}

}  // namespace
}  // namespace gpu_test
