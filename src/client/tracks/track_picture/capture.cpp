/*
 * Takes pictures of a track by rendering it into an off-screen image and asking the engine for a
 * screenshot of that image. `capture_picture` copies the chase and sky cameras of a custom track's
 * race scene, hides karts and shadows and inserts `Capture`; the separate picture scene inserts
 * the same resource. `take_capture` counts frames, spawns the screenshot entity and undoes the
 * set-up. `keep_capture`, called by an observer, stores a race answer as it comes but judges a
 * staged one, steering `take_capture` through `done`, `frames` and `attempts`.
 */
#include "client/tracks/track_picture/capture.hpp"

#include <algorithm>
#include <optional>

#include <glm/geometric.hpp>
#include <glm/gtc/quaternion.hpp>

#include "client/drive/drive.hpp"
#include "client/drive/follow.hpp"
#include "client/common/pose.hpp"
#include "client/scene/loading.hpp"
#include "client/data/maps.hpp"
#include "client/common/pixel.hpp"
#include "client/common/scene.hpp"
#include "client/kart/shadow.hpp"
#include "client/common/sky.hpp"
#include "client/tracks/track_picture/scene.hpp"

namespace client::track_picture {

namespace {

// Bit 31 of the id marks a custom track: 0x80000005 passes, 5 does not.
bool is_custom(map::TrackId id) { return (id & 0x80000000u) != 0; }

// Hash and kind travel on the screenshot entity, because a race answer may arrive after `Capture`
// is gone. `KeepCapture` goes on before the engine is asked, since the observer ignores answers
// without it.
void request(engine::World& world, const Capture& capture) {
    const engine::Entity shot = world.spawn();
    world.insert(shot, KeepCapture{capture.map_hash, std::holds_alternative<Staged>(capture.kind)});
    world.insert(shot, engine::Screenshot{capture.target});
}

void clean_up(engine::World& world) {
    // Moved into a local so that the loops below don't read from a resource of the world they are
    // changing.
    Capture capture = std::move(world.resource_mut<Capture>());
    if (auto* race = std::get_if<RaceScene>(&capture.kind)) {
        // A kart may have been despawned since the capture began, so only those still alive get
        // their recorded visibility back.
        for (const auto& [kart, visibility] : race->hidden)
            if (world.alive(kart) && world.has<engine::Visibility>(kart)) world.insert(kart, visibility);
        // The layer component is removed, not set back to an earlier value: `capture_picture`
        // records only which shadows it moved.
        for (const engine::Entity shadow : race->shadows)
            if (world.alive(shadow)) world.remove<engine::RenderLayers>(shadow);
    } else {
        const engine::Entity root = std::get<Staged>(capture.kind).root;
        if (world.alive(root)) world.despawn_with_descendants(root);
    }
    for (const engine::Entity camera : capture.cameras)
        if (world.alive(camera)) world.despawn(camera);
    // While the resource exists, neither producer starts another capture, so each way out of a
    // capture has to end here.
    world.remove_resource<Capture>();
}

// The translation, rotation and scale of a global transform without shear.
engine::Transform transform_of(const engine::GlobalTransform& global) {
    engine::Transform t;
    const glm::mat4& m = global.matrix;
    t.translation = glm::vec3(m[3]);
    // Each of the first three columns is a rotated axis times its scale, so its length is the
    // scale.
    t.scale = {glm::length(glm::vec3(m[0])), glm::length(glm::vec3(m[1])), glm::length(glm::vec3(m[2]))};
    // A column of length zero keeps the identity axis, which avoids a division by zero.
    glm::mat3 r(1.0f);
    for (int c = 0; c < 3; ++c)
        if (t.scale[c] > 0.0f) r[c] = glm::vec3(m[c]) / t.scale[c];
    t.rotation = glm::normalize(glm::quat_cast(r));
    return t;
}

}  // namespace

engine::Handle<engine::Image> picture_target(engine::Assets<engine::Image>& images) {
    return images.add(engine::Image::target(PICTURE_WIDTH, PICTURE_HEIGHT));
}

float lit_fraction(std::span<const std::uint8_t> pixels) {
    std::size_t lit = 0;
    // Requiring `i + 3` to be in range leaves out an incomplete last pixel.
    for (std::size_t i = 0; i + 3 < pixels.size(); i += 4)
        if (pixels[i] != 0 || pixels[i + 1] != 0 || pixels[i + 2] != 0) ++lit;
    // At least 1, so an empty image gives 0 instead of dividing by zero. Two pixels (0,0,0,255)
    // and (9,0,0,255) give 1 / 2 = 0.5.
    const std::size_t count = std::max<std::size_t>(1, pixels.size() / 4);
    return static_cast<float>(lit) / static_cast<float>(count);
}

void take_capture(engine::World& world) {
    Capture& capture = world.resource_mut<Capture>();
    // Counted before the tests, so the first run sees frame 1.
    ++capture.frames;
    if (auto* race = std::get_if<RaceScene>(&capture.kind)) {
        const auto* current = world.try_resource<scene::CurrentTrack>();
        // If the track was unloaded or replaced, the copied view no longer shows it; the capture
        // is dropped, and before frame 2 that means no picture is asked for.
        if (!current || current->id != race->track) return clean_up(world);
        if (capture.frames == RACE_REQUEST_FRAME) request(world, capture);
        // Race karts stay hidden only until the frame after the request; the answer isn't waited
        // for.
        if (capture.frames > RACE_REQUEST_FRAME) clean_up(world);
        return;
    }
    if (!world.alive(std::get<Staged>(capture.kind).root)) return clean_up(world);
    if (capture.frames == STAGED_REQUEST_FRAME) request(world, capture);
    // `keep_capture` only sets `done`; the scene is taken down here on the next run. The frame
    // limit ends a capture whose answer never comes.
    if (capture.done || capture.frames >= STAGED_LAST_FRAME) clean_up(world);
}

void keep_capture(engine::World& world, engine::Entity screenshot) {
    const KeepCapture* keep = std::as_const(world).get<KeepCapture>(screenshot);
    const engine::ScreenshotCaptured* captured = std::as_const(world).get<engine::ScreenshotCaptured>(screenshot);
    if (keep == nullptr || captured == nullptr) return;
    // Copied because both components go away with the entity, which is despawned first so that no
    // later return leaves it behind.
    const KeepCapture who = *keep;
    const engine::ScreenshotCaptured image = *captured;
    world.despawn(screenshot);

    auto& pictures = world.init_resource<TrackPictures>();
    auto& images = world.init_resource<engine::Assets<engine::Image>>();
    // A race picture is stored unjudged and without looking at `Capture`, which may already be
    // removed.
    if (!who.staged) return store::keep_picture(who.hash, false, image, pictures, images);
    Capture* capture = world.try_resource<Capture>();
    // A staged answer that outlived its capture, or belongs to an earlier one, is left unused.
    if (capture == nullptr || capture->map_hash != who.hash) return;
    // With 338 x 142 = 47996 pixels, the 0.05 limit asks for at least 2400 that are not black.
    if (image.pixels && !image.pixels->empty() && lit_fraction(*image.pixels) >= MIN_LIT_FRACTION) {
        store::keep_picture(who.hash, true, image, pictures, images);
        capture->done = true;
        return;
    }
    // `attempts` counts earlier dark pictures: the first four raise it to 4, and the fifth finds 4
    // + 1 >= 5.
    if (capture->attempts + 1 >= STAGED_ATTEMPTS) {
        capture->done = true;  // given up: the track keeps its minimap in the panel this run
        return;
    }
    ++capture->attempts;
    // Restarting the count makes `take_capture` ask again on frame 8 and gives the new attempt its
    // own 600 frames.
    capture->frames = 0;
}

void capture_picture(engine::World& world, engine::Ctx& ctx) {
    if (world.contains_resource<loading::Loading>() || world.contains_resource<Capture>()) return;
    const auto* current = world.try_resource<scene::CurrentTrack>();
    if (current == nullptr) return;
    // Kept between runs of this system: the id of the last track dealt with, whether or not it got
    // a picture.
    std::optional<map::TrackId>& last = ctx.local<std::optional<map::TrackId>>();
    if (last == current->id) return;

    std::optional<engine::Entity> chase;
    for (auto [e, camera, global] :
         engine::Query<engine::Entity, const engine::Camera, const engine::GlobalTransform, engine::With<drive::follow::ChaseCamera>>(world)) {
        (void)camera;
        chase = e;
        break;
    }
    // A chase camera still at the origin has not been placed behind a kart yet.
    if (!chase || std::as_const(world).get<engine::GlobalTransform>(*chase)->translation() == glm::vec3(0.0f)) return;
    // Recorded only once the chase camera is in place, so the earlier returns are tried again on
    // the next run, while the ones below are final for this track.
    last = current->id;
    const map::TrackId track = current->id;
    if (!is_custom(track)) return;
    const auto hash = maps::map_hash(track);
    if (!hash) return;
    auto& pictures = world.init_resource<TrackPictures>();
    auto& images = world.init_resource<engine::Assets<engine::Image>>();
    // A staged picture may still be replaced by one from the race; a race picture is final.
    if (const auto existing = store::cached_picture(pictures, track, images); existing && !existing->staged) return;

    const engine::Handle<engine::Image> target = picture_target(images);
    const engine::Camera chase_camera = *std::as_const(world).get<engine::Camera>(*chase);
    const engine::GlobalTransform chase_global = *std::as_const(world).get<engine::GlobalTransform>(*chase);
    const engine::Transform pose = transform_of(chase_global);
    engine::Camera main = chase_camera;
    main.order = -10;
    main.target = engine::ImageTarget{target};
    std::vector<engine::Entity> cameras;
    cameras.push_back(world.spawn(scene::OverlayCamera{}, pixel::OwnTarget{}, main, pose));

    std::optional<engine::Entity> sky;
    for (auto [e, camera] : engine::Query<engine::Entity, const engine::Camera, engine::With<sky::SkyCamera>>(world)) {
        (void)camera;
        sky = e;
        break;
    }
    if (sky) {
        engine::Camera sky_camera = *std::as_const(world).get<engine::Camera>(*sky);
        // One below the main camera's -10, to draw the sky behind the track in the shared target.
        sky_camera.order = -11;
        sky_camera.target = engine::ImageTarget{target};
        const auto* layers = std::as_const(world).get<engine::RenderLayers>(*sky);
        // Only the rotation is taken over: the sky is seen from the origin wherever the chase
        // camera stands.
        engine::Transform at_origin;
        at_origin.rotation = pose.rotation;
        const engine::Entity e = world.spawn(scene::OverlayCamera{}, pixel::OwnTarget{}, sky_camera, at_origin);
        if (layers) world.insert(e, *layers);
        cameras.push_back(e);
    }

    RaceScene race;
    race.track = track;
    // Karts are gathered before any is changed, so that no component is inserted while a query is
    // being walked.
    std::vector<engine::Entity> karts;
    for (auto [e, v] : engine::Query<engine::Entity, const engine::Visibility, engine::With<drive::Kart>>(world)) karts.push_back(e);
    // An entity with both components must be listed once. A second entry would record the `Hidden`
    // set by the first, and `clean_up` would then leave the kart hidden.
    for (auto [e, v] : engine::Query<engine::Entity, const engine::Visibility, engine::With<kart::KartSlot>>(world))
        if (std::find(karts.begin(), karts.end(), e) == karts.end()) karts.push_back(e);
    for (const engine::Entity kart : karts) {
        race.hidden.emplace_back(kart, *std::as_const(world).get<engine::Visibility>(kart));
        world.insert(kart, engine::Visibility::Hidden);
    }
    for (auto [e, s] : engine::Query<engine::Entity, const shadow::Shadow>(world)) race.shadows.push_back(e);
    for (const engine::Entity s : race.shadows) world.insert(s, engine::RenderLayers::layer(HIDDEN_LAYER));

    world.insert_resource(Capture{std::move(cameras), std::move(race), target, *hash, 0, 0, false});
}

void observe_screenshots(engine::World& world) {
    world.observe<engine::OnAdd, engine::ScreenshotCaptured>([](engine::World& w, engine::Entity e) {
        if (w.has<KeepCapture>(e)) keep_capture(w, e);
    });
}

void TrackPicturePlugin::build(engine::App& app) {
    app.world().init_resource<TrackPictures>();
    observe_screenshots(app.world());
    // The order matters: a race capture inserted by `capture_picture` makes `start_level_build`
    // hold back in the same update.
    app.add_systems(engine::Schedule::Update,
                    engine::systems(capture_picture, start_level_build,
                                    engine::systems(spawn_picture_scene).run_if(engine::resource_exists<BuildingLevel>()),
                                    engine::systems(take_capture).run_if(engine::resource_exists<Capture>()))
                        .chain());
}

}  // namespace client::track_picture
