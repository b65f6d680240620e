// The program as start-up assembles it, on the synthetic disc's first track, in a real window on a
// virtual display: a race whose karts stand still while its moving hazards go on. At two race
// frames two cameras draw the race world into images that are read back: one looks down on the
// barrel, the drum and the turtle, the other looks at the sign with the race camera's own turn.
// Each body shows where the race record has it at that frame (the barrel and the drum on their
// path between this frame's point and the next, the turtle at its record's animation frame), and
// the sign faces the race camera. BRUMAK_E2E_DUMP=dir writes the pictures there.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "client/scene/animation.hpp"
#include "client/data/assets.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "client/data/maps.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/scene/loading.hpp"
#include "client/scene/path_hazards.hpp"
#include "client/common/pixel.hpp"
#include "client/scene/props.hpp"
#include "client/common/scene.hpp"
#include "client/startup/assembly.hpp"
#include "client/startup/first_loads.hpp"
#include "client/startup/locate.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/mesh.hpp"
#include "engine/render/plugin.hpp"
#include "engine/time/time.hpp"
#include "engine/transform/transform.hpp"
#include "render/model_mesh.hpp"
#include "support/e2e.hpp"
#include "support/scene_fixture.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"

namespace {

constexpr const char* child_flag = "BRUMAK_E2E_PROPS_CHILD";
constexpr const char* data_var = "BRUMAK_E2E_PROPS_DATA";
constexpr std::uint32_t W = 256, H = 144;
// The pictures are taken at two race frames: the first a while after the start, with the turtle
// still raised, the second once it has sunk, with the barrel at another point of its path. What
// the race is doing decides the frames, so a slow machine skipping frames takes them later.
constexpr std::uint32_t FIRST_SHOT = 12;
constexpr std::size_t SHOTS = 2;

enum Body : std::size_t { ROLLER, DRUM, TURTLE, SIGN, BODIES };
constexpr std::uint32_t COLOURS[BODIES] = {support::ROLLER_COLOUR, support::DRUM_COLOUR, support::TURTLE_COLOUR,
                                           support::SIGN_COLOUR};
const char* const NAMES[BODIES] = {"barrel", "drum", "turtle", "sign"};

// A rectangle of pixels, inclusive.
struct Box {
    glm::vec2 min{1e9f}, max{-1e9f};
    std::size_t count = 0;
    void add(glm::vec2 p) {
        min = glm::min(min, p);
        max = glm::max(max, p);
        ++count;
    }
};

struct Shot {
    std::uint32_t race_frame = 0;
    std::uint64_t roller_frame = 0;
    std::int16_t turtle_frame = 0;
    std::array<std::optional<Box>, BODIES> want;  // where each body's outline projects
    std::optional<std::vector<std::uint8_t>> down, facing;
};

struct ShotTag {
    std::size_t index;
    bool down;
};

// The camera that looks at the sign: a child of the race camera without a turn of its own.
struct SignCamera {};

struct Script {
    engine::Handle<engine::Image> down_image, facing_image;
    engine::Projection projection;
    bool cameras = false;
    std::optional<std::uint32_t> first_frame;
    std::int16_t raised = 0;  // the turtle's frames from this one up stand on the ground
    std::int16_t turtle_before = 0;  // and its frame when the last picture was drawn
    std::uint32_t last_raced = 0;
    std::uint64_t frames = 0;
    std::uint64_t quit_at = 0;
    std::vector<Shot> shots;
};

glm::quat rotation_of(const glm::mat4& m) { return glm::quat_cast(glm::mat3(m)); }

// The pixel box of the part of a convex body above the ground (y = 0) that the camera sees: the
// corners above it and the points where the edges cross it.
std::optional<Box> outline(const std::vector<glm::vec3>& corners, const glm::mat4& clip) {
    std::vector<glm::vec3> above;
    for (std::size_t i = 0; i < corners.size(); ++i) {
        if (corners[i].y >= 0.0f) above.push_back(corners[i]);
        for (std::size_t j = i + 1; j < corners.size(); ++j) {
            const glm::vec3 a = corners[i], b = corners[j];
            if ((a.y < 0.0f) == (b.y < 0.0f)) continue;
            above.push_back(glm::mix(a, b, a.y / (a.y - b.y)));
        }
    }
    if (above.empty()) return std::nullopt;
    Box box;
    for (const glm::vec3& p : above) {
        const glm::vec4 c = clip * glm::vec4(p, 1.0f);
        if (c.w <= 0.0f) return std::nullopt;
        box.add({(c.x / c.w * 0.5f + 0.5f) * W, (c.y / c.w * 0.5f + 0.5f) * H});
    }
    return box;
}

std::vector<glm::vec3> posed(const std::vector<glm::vec3>& local, glm::vec3 translation, glm::quat rotation) {
    std::vector<glm::vec3> out;
    for (const glm::vec3& v : local) out.push_back(translation + rotation * v);
    return out;
}

// The corners of a body's meshes in its own frame.
std::vector<glm::vec3> mesh_corners(engine::Ctx& ctx, engine::Entity body) {
    std::vector<glm::vec3> out;
    const auto& meshes = ctx.res<engine::Assets<engine::Mesh>>();
    for (auto [m, parent] : ctx.query<const engine::Mesh3d, const engine::ChildOf>()) {
        if (parent.parent != body) continue;
        if (const engine::Mesh* mesh = meshes.get(m.mesh)) out.insert(out.end(), mesh->positions.begin(), mesh->positions.end());
    }
    return out;
}

void take(engine::Ctx& ctx, Script& s, std::uint32_t race_frame) {
    const auto* session = ctx.try_res<client::drive::RaceSession>();
    const instance::LevelInstances& in = session->rollback->race().instances;
    if (in.rollers.size() != 1 || in.drums.size() != 1 || in.turtles.size() != 1) return;
    std::optional<glm::mat4> down, facing, chase;
    for (auto [t, cam] : ctx.query<const engine::GlobalTransform, const engine::Camera>()) {
        if (cam.order == 40) down = t.matrix;
        if (cam.order == 41) facing = t.matrix;
    }
    for (auto [t] : ctx.query<const engine::GlobalTransform, engine::With<client::drive::follow::ChaseCamera>>()) chase = t.matrix;
    if (!down || !facing || !chase) return;
    const engine::TargetInfo target{{W, H}, 1.0f};
    const glm::mat4 down_clip = engine::clip_from_view(s.projection, target) * glm::inverse(*down);
    const glm::mat4 facing_clip = engine::clip_from_view(s.projection, target) * glm::inverse(*facing);
    const float h = ctx.res<engine::FixedTime>().overstep_fraction();

    Shot shot;
    shot.race_frame = race_frame;
    shot.roller_frame = in.instance_frame;
    shot.turtle_frame = in.turtles[0].anim_frame;
    // The barrel and the drum: their meshes at the pose the race record gives for this frame.
    for (auto [e, rolling] : ctx.query<engine::Entity, const client::props::Rolling>()) {
        std::optional<client::props::BodyPose> pose;
        if (rolling.list == 4) pose = client::props::roller_pose(in.rollers[0], in.paths, in.instance_frame, h);
        else pose = client::props::drum_pose(in.drums[0], in.paths, h);
        if (pose) shot.want[rolling.list == 4 ? ROLLER : DRUM] = outline(posed(mesh_corners(ctx, e), pose->translation, pose->rotation), down_clip);
    }
    // The turtle: its model's frame at the record's animation frame, where it was placed.
    const auto& turtle = ctx.res<client::props::TurtleProps>().props.at(0);
    if (const auto frame = client::animation::frame_at(turtle.model.animations, 0, in.turtles[0].anim_frame)) {
        const auto parts = render::mesh::level::model_frame_positions(turtle.model, frame->vertices, render::mesh::level::UNIT_SCALE);
        std::vector<glm::vec3> corners;
        for (const auto& part : parts)
            for (const auto& p : part) corners.emplace_back(p[0], p[1], p[2]);
        shot.want[TURTLE] = outline(posed(corners, turtle.current.translation, turtle.current.rotation), down_clip);
    }
    // The sign: turned as the race camera is.
    for (auto [e, t] : ctx.query<engine::Entity, const engine::Transform, engine::With<client::props::FacesCamera>>()) {
        shot.want[SIGN] = outline(posed(mesh_corners(ctx, e), t.translation, rotation_of(*chase)), facing_clip);
    }
    s.shots.push_back(shot);
    const std::size_t i = s.shots.size() - 1;
    ctx.commands().spawn(engine::Screenshot{s.down_image}, ShotTag{i, true});
    ctx.commands().spawn(engine::Screenshot{s.facing_image}, ShotTag{i, false});
}

// Where the props stand on the synthetic track: round the middle of the ring, off the karts' way.
const glm::vec3 HAZARDS_LOOKED_AT{0.0f, 0.0f, 1.5f};

// Runs last in every frame, when this frame's transforms are final and before it is drawn.
void script(engine::Ctx& ctx) {
    Script& s = ctx.res_mut<Script>();
    ++s.frames;
    for (auto [e, captured, tag] : ctx.query<engine::Entity, const engine::ScreenshotCaptured, const ShotTag>()) {
        (tag.down ? s.shots[tag.index].down : s.shots[tag.index].facing) = captured.pixels;
        ctx.commands().despawn(e);
    }
    if (s.quit_at != 0) {
        if (s.frames >= s.quit_at) {
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            SDL_PushEvent(&quit);
        }
        return;
    }
    if (s.frames > 3000) s.quit_at = s.frames;  // never waits forever
    if (ctx.try_res<client::loading::Loading>() != nullptr) return;
    const auto* session = ctx.try_res<client::drive::RaceSession>();
    if (!session || !session->rollback) return;
    std::optional<engine::Entity> chase;
    std::optional<glm::mat4> chase_at;
    for (auto [e, cam, t] : ctx.query<engine::Entity, const engine::Camera, const engine::GlobalTransform,
                                      engine::With<client::drive::follow::ChaseCamera>>()) {
        chase = e;
        chase_at = t.matrix;
        s.projection = cam.projection;
    }
    if (!chase) return;
    std::optional<glm::vec3> sign;
    for (auto [t] : ctx.query<const engine::Transform, engine::With<client::props::FacesCamera>>()) sign = t.translation;
    if (!sign) return;
    if (!s.cameras) {
        auto& images = ctx.res_mut<engine::Assets<engine::Image>>();
        s.down_image = images.add(engine::Image::target(W, H));
        s.facing_image = images.add(engine::Image::target(W, H));
        engine::Camera cam;
        cam.clear = engine::ClearColorConfig::custom(engine::LinearRgba{0.0f, 0.0f, 0.0f, 1.0f});
        cam.projection = s.projection;
        cam.order = 40;
        cam.target = engine::ImageTarget{s.down_image};
        engine::Transform above = engine::Transform::from_xyz(0.0f, 9.0f, -6.0f);
        above.look_at(HAZARDS_LOOKED_AT);
        ctx.commands().spawn(cam, above, client::pixel::OwnTarget{});
        cam.order = 41;
        cam.target = engine::ImageTarget{s.facing_image};
        ctx.commands().spawn(cam, engine::Transform{}, engine::ChildOf{*chase}, SignCamera{}, client::pixel::OwnTarget{});
        s.cameras = true;
        return;
    }
    // The sign camera stands 6 units before the sign along the race camera's view, turned as it is.
    const glm::quat turn = rotation_of(*chase_at);
    const glm::vec3 at = *sign - turn * glm::vec3(0.0f, 0.0f, -6.0f);
    for (auto [t] : ctx.query<engine::Transform, engine::With<SignCamera>>()) {
        t.translation = glm::inverse(turn) * (at - glm::vec3((*chase_at)[3]));
        t.rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    }
    const instance::LevelInstances& in = session->rollback->race().instances;
    if (in.turtles.size() != 1) return;
    const std::int16_t turtle = in.turtles[0].anim_frame;
    const std::uint32_t frame = session->rollback->frame();
    if (!s.first_frame) s.first_frame = frame;
    // The turtle starts at its last frame and rises back to it (or the one before, which shows the
    // same): the race may well be past its first rest when the loading screen goes.
    s.raised = static_cast<std::int16_t>(in.turtles[0].anim_frames[0] - 1);
    const std::uint32_t raced = frame - *s.first_frame;
    s.last_raced = raced;
    // The turtle at rest since the last picture, raised or sunk all the way.
    const bool resting = turtle == s.turtle_before;
    s.turtle_before = turtle;
    if (s.shots.empty()) {
        if (raced >= FIRST_SHOT && resting && turtle >= s.raised) take(ctx, s, raced);
    } else if (s.shots.size() == 1) {
        if (resting && turtle <= 1 && in.instance_frame % 6 != s.shots[0].roller_frame % 6) take(ctx, s, raced);
    } else {
        bool all = true;
        for (const Shot& shot : s.shots) all = all && shot.down && shot.facing;
        if (all) s.quit_at = s.frames + 2;
    }
}

bool of_colour(const std::uint8_t* p, std::uint32_t colour) {
    const auto near = [](std::uint8_t got, std::uint32_t want) { return want > 0x80 ? got > 150 : got < 90; };
    return near(p[0], colour & 0xFF) && near(p[1], (colour >> 8) & 0xFF) && near(p[2], (colour >> 16) & 0xFF);
}

// The box of the pixels of one colour near a wanted box.
Box found(const std::vector<std::uint8_t>& px, std::uint32_t colour, const Box& near) {
    Box b;
    const float margin = 12.0f;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            const glm::vec2 v(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
            if (v.x < near.min.x - margin || v.x > near.max.x + margin || v.y < near.min.y - margin || v.y > near.max.y + margin) continue;
            if (of_colour(&px[(std::size_t{y} * W + x) * 4], colour)) b.add(v);
        }
    return b;
}

void dump(const char* dir, const Shot& shot) {
    for (const bool d : {true, false}) {
        std::ofstream out(fmt::format("{}/props{}-{}.ppm", dir, shot.race_frame, d ? "down" : "facing"), std::ios::binary);
        out << "P6\n" << W << " " << H << "\n255\n";
        const auto& px = d ? *shot.down : *shot.facing;
        for (std::size_t i = 0; i < std::size_t{W} * H; ++i) out.write(reinterpret_cast<const char*>(&px[4 * i]), 3);
    }
}

TEST(E2eRaceProps, Child) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    client::set_data_dir_override(std::filesystem::path(std::getenv(data_var)));
    client::config::Config config = client::config::Config::load();
    client::disc::locate(config);
    client::disc::prepare(client::disc::located());
    client::maps::make_builtin_maps(client::disc::located());
    client::maps::load_catalogue();
    client::assembly::Loads loads;
    loads.files = client::disc::located();
    client::assets::LoadedTrack track = client::assets::load_level(0);
    loads.level = client::scene::LoadedLevel{std::move(track.level), 0};
    loads.vram = client::scene::LevelVram{std::move(track.dram), std::move(track.vram)};
    loads.racer = client::first_loads::configured_racer(config);
    loads.racer_pack = client::assets::load_racer(loads.racer);
    loads.racer_body = loads.racer_pack->model;
    loads.pack = client::first_loads::load_startup_pack(*loads.files);
    loads.title = client::first_loads::window_title(client::maps::track_name(0), loads.racer);
    config.vsync = false;

    engine::App app;
    client::assembly::assemble(app, std::move(config), std::move(loads));
    app.insert_resource(Script{});
    app.add_systems(engine::Schedule::Last, &script);
    EXPECT_EQ(app.run(), 0);

    const Script& s = app.world().resource<Script>();
    ASSERT_EQ(s.shots.size(), SHOTS) << "frames " << s.frames << ", race frames " << s.last_raced << ", turtle at "
                                     << s.turtle_before << " (raised " << s.raised << ")";
    for (const Shot& shot : s.shots) {
        ASSERT_TRUE(shot.down && shot.facing) << "race frame " << shot.race_frame;
        if (const char* dir = std::getenv("BRUMAK_E2E_DUMP")) dump(dir, shot);
        for (std::size_t b = 0; b < BODIES; ++b) {
            ASSERT_TRUE(shot.want[b]) << NAMES[b] << " at race frame " << shot.race_frame;
            const Box& want = *shot.want[b];
            const Box got = found(b == SIGN ? *shot.facing : *shot.down, COLOURS[b], want);
            if (std::getenv("BRUMAK_E2E_DUMP")) {
                fmt::print(stderr, "frame {} {}: want ({}, {})-({}, {}) got ({}, {})-({}, {}) of {} pixels\n", shot.race_frame,
                           NAMES[b], want.min.x, want.min.y, want.max.x, want.max.y, got.min.x, got.min.y, got.max.x, got.max.y,
                           got.count);
            }
            ASSERT_GT(got.count, 20u) << NAMES[b] << " is not in the picture at race frame " << shot.race_frame;
            // Rasterising covers the pixels whose centres fall inside: a pixel and a half of slack.
            const float slack = 2.5f;
            EXPECT_NEAR(got.min.x, want.min.x, slack) << NAMES[b] << " at race frame " << shot.race_frame;
            EXPECT_NEAR(got.max.x, want.max.x, slack) << NAMES[b] << " at race frame " << shot.race_frame;
            EXPECT_NEAR(got.min.y, want.min.y, slack) << NAMES[b] << " at race frame " << shot.race_frame;
            EXPECT_NEAR(got.max.y, want.max.y, slack) << NAMES[b] << " at race frame " << shot.race_frame;
        }
    }
    // The two frames differ where it matters: the barrel stands elsewhere and the turtle has sunk.
    EXPECT_NE(s.shots[0].roller_frame % 6, s.shots[1].roller_frame % 6);
    EXPECT_NE(s.shots[0].turtle_frame, s.shots[1].turtle_frame);
}

TEST(E2eRaceProps, HazardsAndSignsShowWhereTheRaceHasThem) {
    if (std::getenv(child_flag) != nullptr) GTEST_SKIP();
    // Removed with the test however it ends.
    support::TempDir tmp;
    const std::filesystem::path& dir = tmp.path();
    EXPECT_EQ(support::e2e::run_program_child("E2eRaceProps.Child", child_flag, data_var, dir, test_disc::shared_default().bin), 0);
}

}  // namespace
