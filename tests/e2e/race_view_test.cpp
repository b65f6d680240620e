// The program as start-up assembles it, on the synthetic disc, in a real window on a virtual
// display: the gas key held through the drive tick for 90 race frames, then a wheel step. Two
// cameras riding on the chase camera draw the local kart alone and the level alone into images
// that are read back: the kart is where its pose projects and stays in the middle of the picture
// (below the camera's look point) while the level moves past, the wheel step makes the kart
// smaller, and the program ends with 0. BRUMAK_E2E_DUMP=dir writes the pictures there.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <glm/glm.hpp>

#include "client/startup/assembly.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/tick.hpp"
#include "client/kart/smoke.hpp"
#include "client/kart/assembly.hpp"
#include "client/kart/shadow.hpp"
#include "client/kart/wheels.hpp"
#include "client/common/pose.hpp"
#include "client/scene/loading.hpp"
#include "client/common/pixel.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "test_disc/test_disc.hpp"
#include "support/e2e.hpp"
#include "support/sdl_events.hpp"

namespace {

constexpr const char* child_flag = "BRUMAK_E2E_RACE_CHILD";
constexpr const char* data_var = "BRUMAK_E2E_RACE_DATA";
constexpr std::uint32_t W = 256, H = 144;
// Race frames (after the gas went down) at which both pictures are read back.
constexpr std::uint32_t SHOTS[] = {10, 40, 70, 100};
constexpr float WHEEL_LINES = 3.0f;

struct Shot {
    std::uint32_t race_frame = 0;
    bool zoomed = false;
    glm::vec2 projected{0.0f};  // the kart root's pixel in the pictures
    glm::vec3 camera{0.0f};
    glm::vec3 kart_at{0.0f};
    std::size_t wheels = 0, smoke = 0, shadows = 0;  // the local kart's effect entities
    std::optional<std::vector<std::uint8_t>> kart, level;
};

struct ShotTag {
    std::size_t index;
    bool kart;
};

struct Script {
    engine::Handle<engine::Image> kart_image, level_image;
    engine::Projection projection;
    bool cameras = false;
    std::optional<std::uint32_t> gas_from;
    std::size_t next = 0;
    std::optional<std::uint64_t> wheel_at;  // the app frame of the wheel step
    std::uint64_t frames = 0;
    std::uint64_t quit_at = 0;
    std::vector<Shot> shots;
};

void take(engine::Ctx& ctx, Script& s, std::uint32_t race_frame, bool zoomed) {
    std::optional<glm::mat4> camera;
    for (auto [t] : ctx.query<const engine::GlobalTransform, engine::With<client::drive::follow::ChaseCamera>>()) camera = t.matrix;
    std::optional<glm::vec3> kart;
    std::optional<engine::Entity> root;
    for (auto [e, t] : ctx.query<engine::Entity, const engine::GlobalTransform, engine::With<client::drive::Kart>>()) {
        kart = t.translation();
        root = e;
    }
    if (!camera || !kart) return;
    const glm::mat4 clip =
        engine::clip_from_view(s.projection, engine::TargetInfo{{W, H}, 1.0f}) * glm::inverse(*camera);
    const glm::vec4 c = clip * glm::vec4(*kart, 1.0f);
    Shot shot;
    shot.race_frame = race_frame;
    shot.zoomed = zoomed;
    shot.projected = {(c.x / c.w * 0.5f + 0.5f) * W, (c.y / c.w * 0.5f + 0.5f) * H};
    shot.camera = glm::vec3((*camera)[3]);
    shot.kart_at = *kart;
    for (auto [w] : ctx.query<const client::wheels::Wheels>()) shot.wheels += w.kart == *root ? 1 : 0;
    for (auto [a] : ctx.query<const client::kart::Attached, engine::With<client::exhaust::Smoke>>()) shot.smoke += a.kart == *root ? 1 : 0;
    for (auto [a] : ctx.query<const client::kart::Attached, engine::With<client::shadow::Shadow>>()) shot.shadows += a.kart == *root ? 1 : 0;
    s.shots.push_back(shot);
    const std::size_t i = s.shots.size() - 1;
    ctx.commands().spawn(engine::Screenshot{s.kart_image}, ShotTag{i, true});
    ctx.commands().spawn(engine::Screenshot{s.level_image}, ShotTag{i, false});
}

// Runs last in every frame, when this frame's transforms are final and before it is drawn.
void script(engine::Ctx& ctx) {
    Script& s = ctx.res_mut<Script>();
    ++s.frames;
    for (auto [e, captured, tag] : ctx.query<engine::Entity, const engine::ScreenshotCaptured, const ShotTag>()) {
        (tag.kart ? s.shots[tag.index].kart : s.shots[tag.index].level) = captured.pixels;
        ctx.commands().despawn(e);
    }
    if (support::e2e::ending(s.frames, s.quit_at)) return;
    if (s.frames > 3000) s.quit_at = s.frames;  // never waits forever
    if (ctx.try_res<client::loading::Loading>() != nullptr) return;
    const auto* session = ctx.try_res<client::drive::RaceSession>();
    if (!session || !session->rollback) return;
    if (!s.cameras) {
        // Both cameras are children of the chase camera with its projection, so they see what it
        // sees; each draws one layer into its own picture.
        std::optional<engine::Entity> chase;
        for (auto [e, cam] : ctx.query<engine::Entity, const engine::Camera, engine::With<client::drive::follow::ChaseCamera>>()) {
            chase = e;
            s.projection = cam.projection;
        }
        if (!chase) return;
        auto& images = ctx.res_mut<engine::Assets<engine::Image>>();
        s.kart_image = images.add(engine::Image::target(W, H));
        s.level_image = images.add(engine::Image::target(W, H));
        for (const bool kart : {true, false}) {
            engine::Camera cam;
            cam.order = kart ? 40 : 41;
            cam.target = engine::ImageTarget{kart ? s.kart_image : s.level_image};
            cam.clear = engine::ClearColorConfig::custom(engine::LinearRgba{0.0f, 0.0f, 0.0f, 0.0f});
            cam.projection = s.projection;
            ctx.commands().spawn(cam, engine::Transform{}, engine::RenderLayers::layer(kart ? 1 : 0),
                                 engine::ChildOf{*chase}, client::pixel::OwnTarget{});
        }
        s.cameras = true;
        return;
    }
    const std::uint32_t frame = session->rollback->frame();
    auto& keyboard = ctx.res_mut<engine::input::Keyboard>();
    // The test track is a square of 41 units: turning all the time keeps the kart on it.
    const auto& controls = ctx.res<client::config::Config>().controls;
    keyboard.press(controls[client::config::Control::Gas].front());
    keyboard.press(controls[client::config::Control::Left].front());
    if (!s.gas_from) s.gas_from = frame;
    const std::uint32_t driven = frame - *s.gas_from;
    if (s.next < std::size(SHOTS) && driven >= SHOTS[s.next]) {
        take(ctx, s, driven, false);
        ++s.next;
    } else if (s.next == std::size(SHOTS) && !s.wheel_at) {
        ctx.write(engine::input::MouseWheel{engine::input::MouseWheel::Unit::Lines, 0.0f, WHEEL_LINES});
        s.wheel_at = s.frames;
    } else if (s.wheel_at && s.frames == *s.wheel_at + 2) {
        take(ctx, s, driven, true);
        s.quit_at = s.frames + 5;
    }
}

struct Box {
    std::size_t count = 0;
    glm::vec2 min{1e9f}, max{-1e9f}, sum{0.0f};
    glm::vec2 centre() const { return sum / static_cast<float>(count); }
    float area() const { return (max.x - min.x + 1) * (max.y - min.y + 1); }
};

Box kart_box(const std::vector<std::uint8_t>& px) {
    Box b;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            const std::uint8_t* p = &px[(std::size_t{y} * W + x) * 4];
            if (p[0] + p[1] + p[2] + p[3] == 0) continue;
            ++b.count;
            const glm::vec2 v(static_cast<float>(x), static_cast<float>(y));
            b.min = glm::min(b.min, v);
            b.max = glm::max(b.max, v);
            b.sum += v;
        }
    return b;
}

double changed_fraction(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    std::size_t changed = 0;
    for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
        int d = 0;
        for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a[4 * i + c]) - int(b[4 * i + c])));
        if (d > 6) ++changed;
    }
    return static_cast<double>(changed) / (W * H);
}

TEST(E2eRace, Child) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    client::set_data_dir_override(std::filesystem::path(std::getenv(data_var)));
    // Start-up's steps as the program's own entry takes them.
    client::config::Config config = client::config::Config::load();
    client::assembly::Loads loads = client::assembly::start_up(config);
    config.vsync = false;

    engine::App app;
    client::assembly::assemble(app, std::move(config), std::move(loads));
    app.insert_resource(Script{});
    app.add_systems(engine::Schedule::Last, &script);
    const int code = app.run();
    EXPECT_EQ(code, 0);

    const Script& s = app.world().resource<Script>();
    ASSERT_EQ(s.shots.size(), std::size(SHOTS) + 1) << "frames " << s.frames;
    std::vector<Box> boxes;
    for (const Shot& shot : s.shots) {
        ASSERT_TRUE(shot.kart && shot.level) << "race frame " << shot.race_frame;
        const Box b = kart_box(*shot.kart);
        if (const char* dump = std::getenv("BRUMAK_E2E_DUMP")) {
            for (const bool k : {true, false}) {
                std::ofstream out(fmt::format("{}/shot{}-{}.ppm", dump, shot.race_frame, k ? "kart" : "level"), std::ios::binary);
                out << "P6\n" << W << " " << H << "\n255\n";
                const auto& px = k ? *shot.kart : *shot.level;
                for (std::size_t i = 0; i < std::size_t{W} * H; ++i) out.write(reinterpret_cast<const char*>(&px[4 * i]), 3);
            }
            fmt::print(stderr, "frame {} zoomed {} projected ({}, {}) box ({}, {})-({}, {}) count {} camera ({}, {}, {}) kart ({}, {}, {})\n",
                       shot.race_frame, shot.zoomed, shot.projected.x, shot.projected.y, b.min.x, b.min.y, b.max.x, b.max.y,
                       b.count, shot.camera.x, shot.camera.y, shot.camera.z, shot.kart_at.x, shot.kart_at.y, shot.kart_at.z);
        }
        ASSERT_GT(b.count, 20u) << "no kart in the picture at race frame " << shot.race_frame;
        // The kart's whole tree, as start-up loads the racer pack: four wheels and their copies
        // under water, its shadow, and its exhaust smoke.
        EXPECT_EQ(shot.wheels, 8u) << shot.race_frame;
        EXPECT_EQ(shot.shadows, 1u) << shot.race_frame;
        EXPECT_GE(shot.smoke, 3u) << shot.race_frame;
        // The kart's root projects inside what was drawn of it (a few pixels of slack for the
        // sprites' edges), and the kart stays near the middle of the picture.
        EXPECT_GE(shot.projected.x, b.min.x - 3) << shot.race_frame;
        EXPECT_LE(shot.projected.x, b.max.x + 3) << shot.race_frame;
        EXPECT_GE(shot.projected.y, b.min.y - 3) << shot.race_frame;
        EXPECT_LE(shot.projected.y, b.max.y + 3) << shot.race_frame;
        // The camera looks at a point above the kart, so the kart sits in the lower half.
        EXPECT_NEAR(b.centre().x, W / 2.0f, W * 0.15f) << shot.race_frame;
        EXPECT_GT(b.centre().y, H * 0.4f) << shot.race_frame;
        boxes.push_back(b);
    }
    // Over the 90 frames the camera went a long way and the level's picture changed with it.
    const Shot& first = s.shots.front();
    const Shot& last = s.shots[std::size(SHOTS) - 1];
    EXPECT_GT(glm::length(last.camera - first.camera), 2.0f);
    EXPECT_GT(changed_fraction(*first.level, *last.level), 0.05);
    // The wheel moved the camera away: the kart covers less of the picture.
    EXPECT_LT(boxes.back().area(), 0.85f * boxes[std::size(SHOTS) - 1].area());
}

TEST(E2eRace, GasDrivesTheKartAcrossTheTrack) {
    if (std::getenv(child_flag) != nullptr) GTEST_SKIP();
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("brumak-e2e-race-{}", ::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EQ(support::e2e::run_program_child("E2eRace.Child", child_flag, data_var, dir, test_disc::shared_default().bin), 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
