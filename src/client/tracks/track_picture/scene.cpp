/*
 * Makes a staged picture of a track that isn't being raced. `start_level_build` waits until the
 * wanted track has settled, then hands `build_level_task` to the compute pool and keeps the task
 * in `BuildingLevel`. `spawn_picture_scene` polls that task and turns its mesh into entities under
 * one root, adds a level camera and, if there is a skybox, a sky camera, and inserts `Capture`.
 * From then on the capture systems own the cameras and the root and remove them.
 */
#include "client/tracks/track_picture/scene.hpp"

#include <cmath>
#include <numbers>

#include "client/data/assets.hpp"
#include "client/data/disc.hpp"
#include "client/common/lobby.hpp"
#include "client/scene/loading.hpp"
#include "client/data/maps.hpp"
#include "client/common/pixel.hpp"
#include "client/common/mesh_parts.hpp"
#include "client/common/scene.hpp"
#include "client/common/sky.hpp"
#include "client/tracks/track_picture/capture.hpp"
#include "engine/render/plugin.hpp"

namespace client::track_picture {

PicturePose picture_pose(const loader::level::StartSlot& start) {
    const std::int32_t heading = start.rot.y;
    // A full turn is 4096 units, and 1024 adds a quarter turn. The second modulo keeps negative
    // headings in range: -2048 gives -1024, then 3072, or 270 degrees. Heading 0 gives 90 degrees,
    // so s = 1, c = 0 and the eye stands 4 units towards negative x.
    const double theta = static_cast<double>(((heading + 1024) % 4096 + 4096) % 4096) * 2.0 * std::numbers::pi / 4096.0;
    const float s = static_cast<float>(std::sin(theta));
    const float c = static_cast<float>(std::cos(theta));
    // Level positions are in hundredths of a world unit: 250 becomes 2.5.
    const glm::vec3 at{0.01f * static_cast<float>(start.pos.x), 0.01f * static_cast<float>(start.pos.y), 0.01f * static_cast<float>(start.pos.z)};
    PicturePose pose;
    pose.eye = {at.x - 4.0f * s, at.y + 1.6f, at.z - 4.0f * c};
    // Not normalised: for heading 0 it is (12, -0.8, 0).
    pose.direction = glm::vec3{at.x + 8.0f * s, at.y + 0.8f, at.z + 8.0f * c} - pose.eye;
    return pose;
}

// Works only from its arguments and the map lookup, never the world, as it runs on another thread.
// On failure `mesh` stays empty while hash and track are still filled in.
LevelBuild build_level_task(map::MapHash hash, map::TrackId track, const loader::prepared::DiscFiles& files) {
    LevelBuild out{std::nullopt, hash, track};
    const auto found = maps::find_map(track);
    if (!found) return out;
    loader::vram::Vram vram;
    for (const auto& image : found->vram_images)
        if (!image.upload(vram)) return out;
    // Both sets of images must be in `vram` before `level_mesh` reads it.
    assets::upload_shared_vram(vram, files);
    render::mesh::level::LevelMeshOptions options;
    options.color_set = 0;
    options.skip_hidden = true;
    options.cull = true;
    out.mesh = render::mesh::level::level_mesh(found->level, found->dram, vram, options);
    return out;
}

void start_level_build(engine::Ctx& ctx) {
    // One build or capture at a time; the want stays in place and is looked at again on a later
    // run.
    if (ctx.try_res<loading::Loading>() || ctx.try_res<Capture>() || ctx.try_res<BuildingLevel>()) return;
    if (const auto* lobby = ctx.try_res<lobby::Lobby>(); lobby && lobby->race) return;
    auto& pictures = ctx.res_mut<TrackPictures>();
    if (!pictures.wanted) return;
    const auto [wanted_track, since] = *pictures.wanted;
    const auto track = static_cast<map::TrackId>(wanted_track);
    const auto hash = maps::map_hash(track);
    if (!hash) return;
    const auto* clock = ctx.try_res<engine::RealTime>();
    const float now = clock ? engine::seconds_f32(clock->elapsed) : 0.0f;
    // A want noted at 10.0 s is passed over at 10.2 s and served from about 10.3 s on.
    if (now - since < SETTLE_SECONDS) return;
    // A hash already in the set starts no second build, even if the first one failed. This comes
    // after the wait, so that a want still settling doesn't use up its one try.
    if (!pictures.started.insert(*hash).second) return;
    const auto* disc = ctx.try_res<PictureDisc>();
    loader::prepared::DiscFiles files = disc ? disc->files : disc::located();
    // The task can outlive this call, so the lambda owns its copies of the hash, the id and the
    // files.
    auto task = engine::tasks::compute_pool().spawn(
        [h = *hash, track, files = std::move(files)] { return build_level_task(h, track, files); });
    ctx.commands().insert_resource(BuildingLevel{std::move(task)});
}

void spawn_picture_scene(engine::Ctx& ctx) {
    // A build that ends while a race-scene capture runs keeps its result until that capture is gone.
    if (ctx.try_res<Capture>()) return;
    auto& building = ctx.res_mut<BuildingLevel>();
    // Empty while the task is still running; the next run asks again.
    auto result = building.task.poll();
    if (!result) return;
    // Queued before the result is examined, so that a failed build also makes room for the next
    // one.
    ctx.commands().add([](engine::World& w) { w.remove_resource<BuildingLevel>(); });
    if (!result->mesh) return;
    // Looked up again because the build result carries the mesh but not the start positions,
    // skybox or tints.
    const auto found = maps::find_map(result->track);
    if (!found) return;
    const loader::level::Level& level = found->level;
    render::mesh::level::LevelMesh& mesh = *result->mesh;

    auto& images = ctx.res_mut<engine::Assets<engine::Image>>();
    const engine::Handle<engine::Image> target = picture_target(images);
    engine::Material base;
    // If the atlas can't be made into an image, the material simply stays without a texture.
    if (auto atlas = engine::Image::rgba(mesh.atlas.width, mesh.atlas.height, std::move(mesh.atlas.rgba))) base.texture = images.add(*std::move(atlas));
    base.cull = engine::CullMode::Back;

    engine::Commands& commands = ctx.commands();
    scene::SpawnStores stores{ctx.res_mut<engine::Assets<engine::Mesh>>(), ctx.res_mut<engine::Assets<engine::Material>>()};
    // Level, water and sky are all spawned under this entity, so `clean_up` can remove the scene
    // by despawning it with its descendants.
    const engine::Entity root = commands.spawn(engine::Transform{}, engine::Visibility::Inherited);
    scene::spawn_mesh_parts(std::move(mesh.parts), mesh.depth_biases, base, engine::Transform{}, root, commands, stores, LEVEL_LAYER);
    scene::spawn_model(std::move(mesh.water), base, engine::Transform{}, root, commands, stores, LEVEL_LAYER);

    const PicturePose pose = picture_pose(level.starts[0]);
    engine::Transform view;
    view.translation = pose.eye;
    view.look_at(pose.eye + pose.direction);

    sky::SkyMesh sky_made;
    if (level.skybox) sky_made = sky::sky_mesh(commands, stores, *level.skybox, SKY_LAYER, root);
    engine::LinearRgba background = engine::LinearRgba::black();
    // The tint's bytes are scaled from 0..255 to 0..1; without a tint the background stays black.
    if (const auto& clear = level.tints[0])
        background = engine::LinearRgba::from_srgb((*clear)[0] / 255.0f, (*clear)[1] / 255.0f, (*clear)[2] / 255.0f);

    engine::Camera camera;
    camera.order = LEVEL_CAMERA_ORDER;
    camera.target = engine::ImageTarget{target};
    camera.projection = engine::Perspective{PICTURE_FOV, PICTURE_NEAR, PICTURE_FAR};
    // With a sky, the level camera must load what the sky camera has drawn; clearing here would
    // wipe it out. Without one, it does the clearing itself.
    camera.clear = sky_made.made ? engine::ClearColorConfig::load() : engine::ClearColorConfig::custom(background);
    std::vector<engine::Entity> cameras;
    cameras.push_back(commands.spawn(scene::OverlayCamera{}, pixel::OwnTarget{}, camera, view, engine::RenderLayers::layer(LEVEL_LAYER)));
    if (sky_made.made) {
        engine::Camera sky_camera = camera;
        sky_camera.order = SKY_CAMERA_ORDER;
        sky_camera.clear = engine::ClearColorConfig::custom(background);
        // The far plane has to reach across the whole sky: radius 800 gives 1600, radius 300 stays
        // at 1000, and a NaN radius also falls back to 1000.
        const float reach = 2.0f * sky_made.radius;
        sky_camera.projection = engine::Perspective{PICTURE_FOV, PICTURE_NEAR, std::isnan(reach) ? PICTURE_FAR : std::max(PICTURE_FAR, reach)};
        // The sky turns with the view but is seen from the origin, so the start position doesn't
        // shift it.
        engine::Transform at_origin;
        at_origin.rotation = view.rotation;
        cameras.push_back(commands.spawn(scene::OverlayCamera{}, pixel::OwnTarget{}, sky_camera, at_origin,
                                         engine::RenderLayers::layer(SKY_LAYER)));
    }
    commands.insert_resource(Capture{std::move(cameras), Staged{root}, target, result->map_hash, 0, 0, false});
}

}  // namespace client::track_picture
