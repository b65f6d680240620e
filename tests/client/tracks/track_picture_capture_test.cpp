// Track picture captures against a stand-in for the engine's screenshot answer: request frames,
// the darkness test and its retries, clean-up of both kinds, late answers, and the race-scene
// producer's cameras, hidden karts and shadows.
#include <gtest/gtest.h>

#include "client/data/data_dir.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/common/pose.hpp"
#include "client/common/pixel.hpp"
#include "client/common/scene.hpp"
#include "client/kart/shadow.hpp"
#include "client/common/sky.hpp"
#include "client/common/lobby.hpp"
#include "client/tracks/track_picture/capture.hpp"
#include "client/tracks/track_picture/scene.hpp"
#include "support/vram_builder.hpp"

#include <thread>
#include "support/support.hpp"
#include "util/file.hpp"
#include "track_fixture.hpp"

namespace {

namespace tp = client::track_picture;
using engine::Entity;
using engine::Visibility;

// Tests put this key into the catalogue and the capture by hand; it is not computed from the maps
// used with it.
constexpr map::MapHash HASH = 0xfeedface12345678ULL;

// Sends the client's data directory to a temporary one, so cached pictures land there, and
// registers the screenshot observer and both capture systems. Tests run the systems one call at a
// time, so one run of take_capture counts as one frame.
struct Pictures {
    support::TempDir dir;
    engine::World world;
    engine::SystemId take, produce;
    Pictures() {
        client::set_data_dir_override(dir.path());
        world.insert_resource(engine::Assets<engine::Image>{});
        world.insert_resource(tp::TrackPictures{});
        tp::observe_screenshots(world);
        take = world.register_system(engine::systems(&tp::take_capture));
        produce = world.register_system(engine::systems(&tp::capture_picture));
    }
    // The override outlives the world, so it is cleared here, before the temporary directory is
    // removed with the members.
    ~Pictures() { client::set_data_dir_override(std::nullopt); }
    // Sets up a capture as if a picture scene had just been spawned: one bare camera, the scene's
    // root, and HASH as the key for the result. Inserting it again on the same world starts a
    // fresh capture.
    void staged_capture(Entity root) {
        auto& c = world.insert_resource(tp::Capture{});
        c.cameras = {world.spawn()};
        c.kind = tp::Staged{root};
        c.map_hash = HASH;
    }
    // The screenshot requests not answered yet.
    std::vector<Entity> requests() {
        std::vector<Entity> out;
        // Answered screenshots carry ScreenshotCaptured and are filtered out, so an empty list
        // means nothing is being waited for.
        for (auto [e, s] : engine::Query<Entity, const engine::Screenshot, engine::Without<engine::ScreenshotCaptured>>(world)) out.push_back(e);
        return out;
    }
    void answer(Entity shot, std::size_t lit) {
        std::vector<std::uint8_t> px(std::size_t{338} * 142 * 4, 0);
        for (std::size_t i = 0; i < lit; ++i) px[4 * i + 1] = 9;  // green alone counts; alpha is left 0
        // Inserting the answer is what sets off the observer. Tests check the outcome right after
        // this call, without running a system.
        world.insert(shot, engine::ScreenshotCaptured{338, 142, std::move(px)});
    }
    // Runs take_capture until it asks for a picture; the number of runs it took.
    std::uint32_t run_until_request() {
        for (std::uint32_t n = 1; n < 1000; ++n) {
            world.run_system(take);
            if (!requests().empty()) return n;
        }
        // No run asked for a picture. Zero can never equal a request frame, as counting starts at
        // 1, so the caller's check fails and the loop still ends.
        return 0;
    }
    const tp::TrackPictures& pictures() { return world.resource<tp::TrackPictures>(); }
};

TEST(TrackPictureCapture, DarkStagedPicturesAreRetriedAndALitOneIsKept) {
    Pictures p;
    const Entity root = p.world.spawn();
    const Entity mesh = p.world.spawn(engine::ChildOf{root});
    p.staged_capture(root);
    EXPECT_EQ(p.run_until_request(), tp::STAGED_REQUEST_FRAME);
    // 338 x 142 is 47,996 pixels and 5 % of that is 2399.8, so 2399 lit pixels are still too dark
    // and 2400 are enough.
    p.answer(p.requests()[0], 2399);  // one pixel short of 5 % of 47,996
    EXPECT_TRUE(p.requests().empty());
    EXPECT_EQ(p.world.resource<tp::Capture>().attempts, 1u);
    EXPECT_TRUE(p.pictures().pictures.empty());
    // A retry starts its frame count over: it takes the full number of runs again before the next
    // request.
    EXPECT_EQ(p.run_until_request(), tp::STAGED_REQUEST_FRAME);
    p.answer(p.requests()[0], 2400);
    ASSERT_TRUE(p.pictures().pictures.contains(HASH));
    EXPECT_TRUE(p.pictures().pictures.at(HASH)->staged);
    EXPECT_TRUE(p.world.resource<tp::Capture>().done);
    // Copied, not referenced, because the next run removes the capture and the list with it.
    const auto cameras = p.world.resource<tp::Capture>().cameras;
    p.world.run_system(p.take);
    EXPECT_FALSE(p.world.contains_resource<tp::Capture>());
    EXPECT_FALSE(p.world.alive(root));
    // The mesh is never named to the capture. It goes because it is a child of the root.
    EXPECT_FALSE(p.world.alive(mesh));
    EXPECT_FALSE(p.world.alive(cameras[0]));
    // Kept opaque: the answer's alpha was 0.
    const auto& img = *p.world.resource<engine::Assets<engine::Image>>().get(p.pictures().pictures.at(HASH)->image);
    EXPECT_EQ(img.pixels[3], 255);
}

TEST(TrackPictureCapture, FiveDarkPicturesGiveUpAndRootsGoneOrLateAnswersEndQuietly) {
    Pictures p;
    p.staged_capture(p.world.spawn());
    for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_EQ(p.run_until_request(), tp::STAGED_REQUEST_FRAME) << attempt;
        // The first four answers have 100 lit pixels and the last has none; all are far below the
        // 2400 needed.
        p.answer(p.requests()[0], attempt == 4 ? 0 : 100);
    }
    // Giving up marks the capture done just as success does. The clean-up is left to the next run
    // of take_capture.
    EXPECT_TRUE(p.world.resource<tp::Capture>().done);
    p.world.run_system(p.take);
    EXPECT_FALSE(p.world.contains_resource<tp::Capture>());
    EXPECT_TRUE(p.pictures().pictures.empty());

    // The picture scene vanishes: clean-up at once; its answer arriving later is ignored.
    const Entity root = p.world.spawn();
    p.staged_capture(root);
    ASSERT_EQ(p.run_until_request(), tp::STAGED_REQUEST_FRAME);
    const Entity late = p.requests()[0];
    // The root goes while a request is open, so the capture ends before its answer arrives.
    p.world.despawn(root);
    p.world.run_system(p.take);
    EXPECT_FALSE(p.world.contains_resource<tp::Capture>());
    // Every pixel is lit, so darkness cannot be the reason that this picture is dropped.
    p.answer(late, 47996);
    EXPECT_TRUE(p.pictures().pictures.empty());
    EXPECT_FALSE(p.world.alive(late));  // the answered screenshot entity is removed

    // A capture whose answer never comes is cleaned up after 600 frames.
    p.staged_capture(p.world.spawn());
    // The request made on the way is left unanswered, so the frame limit alone ends this capture.
    for (std::uint32_t n = 0; n < tp::STAGED_LAST_FRAME; ++n) p.world.run_system(p.take);
    EXPECT_FALSE(p.world.contains_resource<tp::Capture>());
}

// Adds a loaded track to the picture world: a chase camera, a sky camera, karts in three states of
// visibility and a shadow. The differing states show whether clean-up restores what each kart had
// or simply makes them all visible.
struct RaceWorld : Pictures {
    map::TrackId id = 0;
    Entity chase, sky, shown, hidden, gone, shadow;
    RaceWorld() {
        auto m = std::make_shared<const map::Map>(test::track_map("raced", 5));
        id = map::custom_track_id(HASH);
        // The catalogue is shared by the whole test program. The destructor takes out entries
        // whose path lies inside this temporary directory, so later tests do not find the track.
        client::maps::catalogue().append({dir.path() / "raced.zkrmap", m, HASH, id});
        world.insert_resource(client::scene::CurrentTrack{id});
        engine::Camera cam;
        cam.clear = engine::ClearColorConfig::load();
        engine::GlobalTransform at;
        // The fourth column is the camera's position. The picture camera must take it over, and a
        // matrix left at identity would count as not placed yet.
        at.matrix[3] = glm::vec4(1, 2, 3, 1);
        chase = world.spawn(cam, at, client::drive::follow::ChaseCamera{});
        engine::Camera sky_cam;
        sky_cam.order = -1;
        sky = world.spawn(sky_cam, client::sky::SkyCamera{}, engine::RenderLayers::layer(4));
        shown = world.spawn(client::drive::Kart{}, Visibility::Visible);
        hidden = world.spawn(client::kart::KartSlot{1}, Visibility::Hidden);
        gone = world.spawn(client::drive::Kart{}, Visibility::Inherited);
        // Spawned without render layers, so restoring it means removing the component, not setting
        // it to some default.
        shadow = world.spawn(client::shadow::Shadow{});
    }
    ~RaceWorld() { client::maps::catalogue().remove_inside(dir.path()); }
    std::size_t picture_cameras() {
        // The chase and sky cameras lack OwnTarget, so the count covers just the cameras made for
        // the picture.
        return engine::Query<Entity, const engine::Camera, engine::With<client::pixel::OwnTarget>>(world).count();
    }
};

TEST(TrackPictureCapture, RaceScenePictureHidesKartsRestoresThemAndKeepsALateAnswer) {
    RaceWorld r;
    r.world.run_system(r.produce);
    ASSERT_TRUE(r.world.contains_resource<tp::Capture>());
    // One camera copies the chase view and the other the sky, in that order in the capture's list.
    EXPECT_EQ(r.picture_cameras(), 2u);
    EXPECT_EQ(*r.world.get<Visibility>(r.shown), Visibility::Hidden);
    // Shadows are hidden by moving them to a separate layer, while karts are hidden through their
    // visibility.
    EXPECT_EQ(*r.world.get<engine::RenderLayers>(r.shadow), engine::RenderLayers::layer(tp::HIDDEN_LAYER));
    const auto& cap = r.world.resource<tp::Capture>();
    EXPECT_EQ(cap.map_hash, HASH);
    const Entity main_camera = cap.cameras[0];
    EXPECT_EQ(std::get<engine::Perspective>(r.world.get<engine::Camera>(main_camera)->projection).fov_y,
              std::get<engine::Perspective>(r.world.get<engine::Camera>(r.chase)->projection).fov_y);
    EXPECT_EQ(r.world.get<engine::Transform>(main_camera)->translation, glm::vec3(1, 2, 3));
    // The sky copy keeps the layer of the sky camera; on another layer it would not see the sky.
    EXPECT_EQ(*r.world.get<engine::RenderLayers>(cap.cameras[1]), engine::RenderLayers::layer(4));

    r.world.despawn(r.gone);  // a kart leaving mid-capture is skipped at clean-up
    EXPECT_EQ(r.run_until_request(), tp::RACE_REQUEST_FRAME);
    const Entity shot = r.requests()[0];
    // A race capture cleans up on the run after its request, without waiting for the answer, so
    // the karts are back soon. A staged one stays until it is answered, loses its scene or runs
    // out of frames.
    r.world.run_system(r.take);
    EXPECT_FALSE(r.world.contains_resource<tp::Capture>());
    EXPECT_EQ(*r.world.get<Visibility>(r.shown), Visibility::Visible);
    // This kart was hidden before the capture and must stay so; making all karts visible would
    // fail here.
    EXPECT_EQ(*r.world.get<Visibility>(r.hidden), Visibility::Hidden);
    EXPECT_FALSE(r.world.has<engine::RenderLayers>(r.shadow));
    EXPECT_EQ(r.picture_cameras(), 0u);

    r.answer(shot, 10);  // after clean-up, and dark: a race picture is kept all the same
    ASSERT_TRUE(r.pictures().pictures.contains(HASH));
    EXPECT_FALSE(r.pictures().pictures.at(HASH)->staged);
    // The picture is also written to the cache file, marked as not staged, so it can be told from
    // a staged one when read back.
    const auto file = tp::store::parse_cache_file(util::read_file(tp::store::cache_path(HASH)).value());
    ASSERT_TRUE(file);
    EXPECT_FALSE(file->staged);

    // The same load is handled once; a later load of the track finds a final picture: no cameras.
    r.world.run_system(r.produce);
    EXPECT_FALSE(r.world.contains_resource<tp::Capture>());
    // Going to another id and back makes the return count as a new load. Without the detour the
    // track would be skipped as already handled, and the kept picture would not be tested.
    r.world.resource_mut<client::scene::CurrentTrack>().id = 3;
    r.world.run_system(r.produce);
    r.world.resource_mut<client::scene::CurrentTrack>().id = r.id;
    r.world.run_system(r.produce);
    EXPECT_FALSE(r.world.contains_resource<tp::Capture>());
}

TEST(TrackPictureCapture, AnotherTrackLoadedBeforeTheRequestKeepsNothing) {
    RaceWorld r;
    // A chase camera not placed yet: nothing happens, and the track is tried again next frame.
    r.world.get<engine::GlobalTransform>(r.chase)->matrix = glm::mat4(1.0f);
    r.world.run_system(r.produce);
    EXPECT_FALSE(r.world.contains_resource<tp::Capture>());
    // A position of (0, 1, 0) is enough for the camera to count as placed, and the capture starts
    // on the next run.
    r.world.get<engine::GlobalTransform>(r.chase)->matrix[3] = glm::vec4(0, 1, 0, 1);
    r.world.run_system(r.produce);
    ASSERT_TRUE(r.world.contains_resource<tp::Capture>());
    r.world.run_system(r.take);
    // The track changes after one run of take_capture, before any request was made. The capture
    // must then drop out and still restore karts and shadows.
    r.world.resource_mut<client::scene::CurrentTrack>().id = 4;
    r.world.run_system(r.take);
    EXPECT_FALSE(r.world.contains_resource<tp::Capture>());
    EXPECT_TRUE(r.requests().empty());
    EXPECT_EQ(*r.world.get<Visibility>(r.shown), Visibility::Visible);
    EXPECT_FALSE(r.world.has<engine::RenderLayers>(r.shadow));
    EXPECT_FALSE(r.pictures().pictures.at(HASH));  // looked up (no file), nothing kept
}

}  // namespace

namespace {

TEST(TrackPictureScene, HeadingZeroLooksAlongPlusX) {
    loader::level::StartSlot start;
    start.pos = {100, -200, 300};
    start.rot = {0, 0, 0};
    const auto pose = tp::picture_pose(start);
    // Level units are hundredths, so the slot is at (1, -2, 3). The eye sits 4 behind it and 1.6
    // above, at (-3, -0.4, 3). Adding the direction (12, -0.8, 0) gives the point looked at: 8
    // ahead of the slot and 0.8 above it.
    EXPECT_NEAR(pose.eye.x, 1.0f - 4.0f, 1e-5f);
    EXPECT_NEAR(pose.eye.y, -2.0f + 1.6f, 1e-5f);
    EXPECT_NEAR(pose.eye.z, 3.0f, 1e-5f);
    EXPECT_NEAR(pose.direction.x, 12.0f, 1e-5f);
    EXPECT_NEAR(pose.direction.y, -0.8f, 1e-5f);
    EXPECT_NEAR(pose.direction.z, 0.0f, 1e-5f);
    // A full turn is 4096, so 3072 is three quarters forward, the same as one quarter back.
    start.rot.y = 3072;  // a quarter turn back: theta 0, looking along +Z
    const auto along_z = tp::picture_pose(start);
    EXPECT_NEAR(along_z.direction.x, 0.0f, 1e-5f);
    EXPECT_NEAR(along_z.direction.z, 12.0f, 1e-5f);
}

// Sets up two custom tracks, with keys HASH and HASH + 1, and a small disc folder for the level
// build. Tests set the clock by hand, so settling times do not depend on how fast the machine is.
struct Requests : Pictures {
    engine::SystemId start, spawn;
    std::vector<map::TrackId> ids;
    Requests() {
        for (std::uint16_t v = 0; v < 2; ++v) {
            auto m = std::make_shared<const map::Map>(test::track_map("wanted", static_cast<std::uint16_t>(10 + v)));
            const map::MapHash h = HASH + v;
            ids.push_back(map::custom_track_id(h));
            // The extra entries go into the shared catalogue under this test's directory, which is
            // how the destructor finds them again.
            client::maps::catalogue().append({dir.path() / fmt::format("w{}.zkrmap", v), m, h, ids.back()});
        }
        std::filesystem::create_directories(dir.path() / "disc");
        support::write_file(dir.path() / "disc" / "shared.vrm",
                            support::vram_list_file(std::vector<support::VramRect>{{0, 0, 2, 2, std::vector<std::uint16_t>(4, 0x7FFF)}}));
        world.insert_resource(tp::PictureDisc{{dir.path() / "disc", std::nullopt}});
        world.insert_resource(engine::RealTime{});
        world.insert_resource(engine::Assets<engine::Mesh>{});
        world.insert_resource(engine::Assets<engine::Material>{});
        start = world.register_system(&tp::start_level_build);
        spawn = world.register_system(&tp::spawn_picture_scene);
    }
    ~Requests() { client::maps::catalogue().remove_inside(dir.path()); }
    // Sets the time since start, not a step, and then runs the system that may begin a build.
    void at(float seconds) {
        world.resource_mut<engine::RealTime>().elapsed = std::chrono::duration_cast<engine::Duration>(std::chrono::duration<float>(seconds));
        world.run_system(start);
    }
    // The second value is the moment from which the track is wanted; a build waits until enough
    // time has passed since then.
    void want(std::size_t k, float since) { world.resource_mut<tp::TrackPictures>().wanted = std::pair{static_cast<std::int32_t>(ids[k]), since}; }
};

TEST(TrackPictureScene, RequestsMustSettleAndWaitForALobbyRace) {
    Requests r;
    // The wanted track changes every 0.2 s: no build.
    for (int step = 0; step < 10; ++step) {
        const float now = 0.2f * static_cast<float>(step);
        r.want(static_cast<std::size_t>(step % 2), now);
        // Each request is only 0.19 s old when checked and is replaced 0.01 s later, so none gets
        // old enough.
        r.at(now + 0.19f);
    }
    EXPECT_FALSE(r.world.contains_resource<tp::BuildingLevel>());
    // A lobby race delays the build until it ends.
    r.world.insert_resource(client::lobby::Lobby{});
    r.world.resource_mut<client::lobby::Lobby>().race.emplace();
    r.want(0, 5.0f);
    // The request is a full second old here, so the lobby race is what holds the build back. With
    // the race gone, the next check at 6.1 s starts it.
    r.at(6.0f);
    EXPECT_FALSE(r.world.contains_resource<tp::BuildingLevel>());
    r.world.resource_mut<client::lobby::Lobby>().race.reset();
    r.at(6.1f);
    ASSERT_TRUE(r.world.contains_resource<tp::BuildingLevel>());
    // The track is recorded when its build starts, not when a picture is kept. The last part of
    // this test relies on that.
    EXPECT_TRUE(r.pictures().started.contains(HASH));

    // The build ends: the scene, its camera and a staged capture appear.
    auto& building = r.world.resource_mut<tp::BuildingLevel>();
    while (!building.task.is_finished()) std::this_thread::yield();
    // The system picks up a finished build, so the loop above waits for the task first. The
    // reference to the build must not be used after this run, which removes it.
    r.world.run_system(r.spawn);
    EXPECT_FALSE(r.world.contains_resource<tp::BuildingLevel>());
    ASSERT_TRUE(r.world.contains_resource<tp::Capture>());
    const auto& cap = r.world.resource<tp::Capture>();
    EXPECT_EQ(cap.map_hash, HASH);
    ASSERT_TRUE(std::holds_alternative<tp::Staged>(cap.kind));
    EXPECT_TRUE(r.world.alive(std::get<tp::Staged>(cap.kind).root));
    ASSERT_GE(cap.cameras.size(), 1u);
    const auto& camera = *std::as_const(r.world).get<engine::Camera>(cap.cameras[0]);
    EXPECT_EQ(camera.order, tp::LEVEL_CAMERA_ORDER);
    EXPECT_EQ(*std::as_const(r.world).get<engine::RenderLayers>(cap.cameras[0]), engine::RenderLayers::layer(tp::LEVEL_LAYER));
    const auto* target = r.world.resource<engine::Assets<engine::Image>>().get(cap.target);
    ASSERT_NE(target, nullptr);
    // The render target has the same size as the screenshots answered in the tests above, 338 by
    // 142.
    EXPECT_EQ(target->width, 338u);
    EXPECT_EQ(target->height, 142u);

    // The same track wanted again after its attempt starts nothing more this run.
    r.world.remove_resource<tp::Capture>();
    r.want(0, 10.0f);
    r.at(11.0f);
    EXPECT_FALSE(r.world.contains_resource<tp::BuildingLevel>());
}

}  // namespace
