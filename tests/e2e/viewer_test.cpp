// The viewer as the program assembles it, on the synthetic disc's first track (its checker
// textures, its sky and its prop), in a real window on a virtual display: a racer picked during
// the race goes into the running race, then "/viewer" switches the
// race scene to the viewer, W held flies the camera forward, and a camera riding on the fly camera
// draws the level into an image that is read back. The picture is not the clear colour at its
// centre, the fly camera moved, frames were presented, and the program ends with 0.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include <glm/glm.hpp>

#include "client/startup/assembly.hpp"
#include "client/data/assets.hpp"
#include "client/common/command.hpp"
#include "client/data/config.hpp"
#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "client/drive/drive.hpp"
#include "client/startup/first_loads.hpp"
#include "client/startup/locate.hpp"
#include "client/tools/fly.hpp"
#include "client/scene/loading.hpp"
#include "client/data/maps.hpp"
#include "client/common/pixel.hpp"
#include "client/scene/props.hpp"
#include "client/scene/control.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "support/support.hpp"
#include "test_disc/test_disc.hpp"
#include "support/e2e.hpp"
#include "support/sdl_events.hpp"

namespace {

constexpr const char* child_flag = "BRUMAK_E2E_VIEWER_CHILD";
constexpr const char* data_var = "BRUMAK_E2E_VIEWER_DATA";
constexpr std::uint32_t W = 128, H = 72;
constexpr std::uint64_t FLY_FRAMES = 20;
const engine::LinearRgba CLEAR{1.0f, 0.0f, 1.0f, 1.0f};  // magenta: no level or sky colour
constexpr std::uint32_t NEW_RACER = 1;  // the synthetic disc's other whole racer

struct Script {
    std::uint64_t frames = 0;
    // A new racer on the same track first: the race goes on with it.
    bool picked = false;
    std::optional<std::uint32_t> drive_racer, kart_character;
    std::uint64_t quit_at = 0;
    bool asked = false;
    std::optional<std::uint64_t> viewer_at;
    bool camera = false;
    engine::Handle<engine::Image> image;
    std::optional<glm::vec3> start, end;
    bool shot = false;
    bool sky = false;
    std::size_t props = 0;
    std::vector<std::uint8_t> picture;  // empty until the screenshot comes
};

struct Shot {};

std::optional<glm::vec3> fly_position(engine::Ctx& ctx) {
    std::optional<glm::vec3> at;
    for (auto [t] : ctx.query<const engine::GlobalTransform, engine::With<client::fly::FlyCamera>>()) at = t.translation();
    return at;
}

void script(engine::Ctx& ctx) {
    Script& s = ctx.res_mut<Script>();
    ++s.frames;
    for (auto [e, captured, shot] : ctx.query<engine::Entity, const engine::ScreenshotCaptured, const Shot>()) {
        (void)shot;
        s.picture = captured.pixels.value_or(std::vector<std::uint8_t>{});
        ctx.commands().despawn(e);
        s.quit_at = s.frames + 3;
    }
    if (support::e2e::ending(s.frames, s.quit_at)) return;
    if (s.frames > 3000) s.quit_at = s.frames;  // never waits forever
    if (ctx.try_res<client::loading::Loading>() != nullptr) return;
    if (!s.picked) {
        const auto* session = ctx.try_res<client::drive::RaceSession>();
        if (session == nullptr || !session->rollback) return;
        ctx.res_mut<client::scene::Picked>().racer = NEW_RACER;
        s.picked = true;
        return;
    }
    if (!s.asked) {
        const auto* drive = ctx.try_res<client::drive::Drive>();
        const auto* session = ctx.try_res<client::drive::RaceSession>();
        if (drive == nullptr || drive->racer != NEW_RACER || session == nullptr || !session->rollback) return;
        s.drive_racer = drive->racer;
        const auto& karts = session->rollback->race().karts;
        if (const auto slot = session->rollback->local_slot(); slot && *slot < karts.size())
            s.kart_character = karts[*slot].driver.character;
        ctx.write(client::command::Action{client::command::Viewer{}});
        s.asked = true;
        return;
    }
    if (ctx.try_res<client::drive::Drive>() != nullptr) return;
    const auto at = fly_position(ctx);
    if (!at) return;
    if (!s.camera) {
        std::optional<engine::Entity> fly;
        engine::Projection projection;
        for (auto [e, cam] : ctx.query<engine::Entity, const engine::Camera, engine::With<client::fly::FlyCamera>>()) {
            fly = e;
            projection = cam.projection;
        }
        if (!fly) return;
        s.image = ctx.res_mut<engine::Assets<engine::Image>>().add(engine::Image::target(W, H));
        engine::Camera cam;
        cam.order = 40;
        cam.target = engine::ImageTarget{s.image};
        cam.clear = engine::ClearColorConfig::custom(CLEAR);
        cam.projection = projection;
        ctx.commands().spawn(cam, engine::Transform{}, engine::ChildOf{*fly}, client::pixel::OwnTarget{});
        // High above the track and looking well down, so that the track fills the middle of the
        // picture all the way.
        for (auto [fly_camera, t] : ctx.query<client::fly::FlyCamera, engine::Transform>()) {
            fly_camera.pitch = -1.2f;
            t.translation.y += 10.0f;
        }
        s.camera = true;
        s.viewer_at = s.frames;
        s.start = *at + glm::vec3(0.0f, 10.0f, 0.0f);
        for (auto [sky] : ctx.query<const client::sky::SkyCamera>()) {
            (void)sky;
            s.sky = true;
        }
        return;
    }
    auto& keyboard = ctx.res_mut<engine::input::Keyboard>();
    if (s.frames < *s.viewer_at + FLY_FRAMES) {
        keyboard.press(engine::KeyCode::KeyW);
        return;
    }
    keyboard.release(engine::KeyCode::KeyW);
    if (!s.end) {
        s.end = *at;
        // The camera flies by wall-clock time, so on a busy machine those frames can carry it off the
        // track; the picture is taken from where the flight began, a frame after it is put back.
        for (auto [fly_camera, t] : ctx.query<const client::fly::FlyCamera, engine::Transform>()) {
            (void)fly_camera;
            t.translation = *s.start;
        }
        return;
    }
    if (!s.shot) {
        s.shot = true;
        s.props = 0;
        for (auto [m] : ctx.query<const engine::Mesh3d>()) {
            (void)m;
            ++s.props;
        }
        ctx.commands().spawn(engine::Screenshot{s.image}, Shot{});
    }
}

TEST(E2eViewer, Child) {
    if (std::getenv(child_flag) == nullptr) GTEST_SKIP() << "runs inside the virtual display only";
    client::set_data_dir_override(std::filesystem::path(std::getenv(data_var)));
    client::config::Config config = client::config::Config::load();
    client::disc::locate(config);
    client::disc::prepare(client::disc::located());
    client::maps::make_builtin_maps(client::disc::located());
    client::maps::load_catalogue();
    (void)client::first_loads::read_startup_pack(client::disc::located());
    client::assembly::Loads loads;
    loads.racer = client::first_loads::configured_racer(config);
    loads.title = client::first_loads::window_title(client::maps::track_name(0), loads.racer);
    client::assets::LoadedTrack track = client::assets::load_level(0);
    ASSERT_TRUE(track.level.skybox) << "the synthetic first track has a sky";
    ASSERT_EQ(track.level.instances.size(), 5u) << "and props";
    loads.level = client::scene::LoadedLevel{std::move(track.level), 0};
    loads.vram = client::scene::LevelVram{std::move(track.dram), std::move(track.vram)};
    loads.files = client::disc::located();
    loads.racer_body = client::assembly::racer_body(*loads.files, loads.racer);
    config.vsync = false;

    engine::App app;
    client::assembly::assemble(app, std::move(config), std::move(loads));
    app.insert_resource(Script{});
    app.add_systems(engine::Schedule::Last, &script);
    const int code = app.run();
    EXPECT_EQ(code, 0);

    const Script& s = app.world().resource<Script>();
    EXPECT_EQ(s.drive_racer, NEW_RACER);
    EXPECT_EQ(s.kart_character, NEW_RACER) << "the running race's kart took the new racer";
    ASSERT_TRUE(s.viewer_at) << "no viewer after " << s.frames << " frames";
    EXPECT_TRUE(s.sky);
    ASSERT_TRUE(s.start && s.end);
    EXPECT_GT(glm::length(*s.end - *s.start), 0.5f) << "W flies the camera";
    EXPECT_GT(s.frames, *s.viewer_at + FLY_FRAMES);
    ASSERT_EQ(s.picture.size(), std::size_t{W} * H * 4);
    const std::uint8_t* centre = &s.picture[(std::size_t{H / 2} * W + W / 2) * 4];
    EXPECT_FALSE(centre[0] == 255 && centre[1] == 0 && centre[2] == 255)
        << "the centre shows the clear colour: " << int(centre[0]) << " " << int(centre[1]) << " " << int(centre[2]);
    std::size_t drawn = 0;
    for (std::size_t i = 0; i < std::size_t{W} * H; ++i) {
        const std::uint8_t* p = &s.picture[4 * i];
        drawn += p[0] == 255 && p[1] == 0 && p[2] == 255 ? 0 : 1;
    }
    EXPECT_GT(drawn, std::size_t{W} * H / 4);
}

TEST(E2eViewer, FliesOverTheFirstTrack) {
    if (std::getenv(child_flag) != nullptr) GTEST_SKIP();
    // Removed with the test however it ends.
    support::TempDir tmp;
    const std::filesystem::path& dir = tmp.path();
    EXPECT_EQ(support::e2e::run_program_child("E2eViewer.Child", child_flag, data_var, dir, test_disc::shared_default().bin), 0);
}

}  // namespace
