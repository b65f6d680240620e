/*
 * Turns the loaded level into a scene. spawn_level gathers resources and optional settings into
 * one input record, and spawn_level_scene builds from it the level mesh, its animations, the
 * props, the particles, the race session and the cameras. The race flag decides between a chase
 * camera with two overlays and a single fly camera, whose pose comes from fly_start. The order of
 * steps matters where the mesh parts, their handles and the level's instances are moved on to
 * their last user.
 */
#include "client/scene/level.hpp"

#include <cmath>
#include <cstdlib>

#include <fmt/ranges.h>

#include "client/scene/animation.hpp"
#include "client/effects/clock.hpp"
#include "client/effects/heat.hpp"
#include "client/drive/follow.hpp"
#include "client/drive/particles.hpp"
#include "client/drive/tick.hpp"
#include "client/effects/fire.hpp"
#include "client/common/fly_camera.hpp"
#include "client/common/pixel.hpp"
#include "client/scene/props.hpp"
#include "client/common/sky.hpp"
#include "engine/render/plugin.hpp"
#include "render/level_anim.hpp"
#include "render/level_mesh.hpp"
#include "util/log.hpp"

namespace client::scene {

namespace {

// The race and viewer cameras and their skies share these near and far planes and differ only in
// the field of view.
engine::Perspective projection(float fov) {
    engine::Perspective p;
    p.fov_y = fov;
    p.near = SCENE_NEAR;
    p.far = SCENE_FAR;
    return p;
}

}  // namespace

FlyPose fly_start(const loader::level::Level& level, const std::optional<ViewerStart>& start) {
    FlyPose pose;
    if (start) {
        pose.transform.rotation = start->rotation;
        pose.transform.translation = start->translation;
        pose.transform.scale = start->scale;
        const glm::quat& q = start->rotation;
        // These are two entries of the rotation matrix, and s, the length of the pair, is the
        // cosine of the pitch. It approaches 0 when the camera looks straight up or down.
        const float a = 2.0f * (q.x * q.y + q.z * q.w), b = 1.0f - 2.0f * (q.x * q.x + q.z * q.z);
        const float s = std::sqrt(a * a + b * b);
        // Looking straight up or down, both arguments of the usual yaw formula approach 0 and
        // their angle means nothing, so the other branch reads the yaw from a different matrix
        // column, as if there were no roll. For a plain turn of 0.5 about y, the first branch
        // gives atan2(sin 0.5, cos 0.5) = 0.5.
        if (s > 1.9073486e-6f) {
            pose.yaw = std::atan2(2.0f * (q.x * q.z + q.y * q.w), 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
        } else {
            pose.yaw = std::atan2(2.0f * (q.y * q.w - q.x * q.z), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
        }
        pose.pitch = std::atan2(2.0f * (q.x * q.w - q.y * q.z), s);
        return pose;
    }
    const auto& p = level.starts[0].pos;
    // Level units are hundredths of scene units: a start at y = 200 puts the camera at 2 + 3 = 5.
    // It stands 6 units along +z from the start and looks down by 0.3 radians.
    pose.transform.translation = {0.01f * p.x, 0.01f * p.y + 3.0f, 0.01f * p.z + 6.0f};
    pose.pitch = -0.3f;
    return pose;
}

void spawn_level_scene(engine::Commands& commands, SpawnStores stores, engine::Assets<engine::Image>& images,
                       const LevelSceneInputs& in) {
    const loader::level::Level& level = in.level.level;
    render::mesh::level::LevelMeshOptions mo;
    mo.color_set = in.options.colors ? 1 : 0;
    mo.skip_hidden = !in.options.hidden;
    mo.cull = in.options.cull;
    // The atlas may not outgrow the largest image the renderer takes; the props get the same page
    // limit below.
    mo.max_pages = render::mesh::atlas::page_limit(in.max_image_side);
    render::mesh::level::LevelMesh mesh = render::mesh::level::level_mesh(level, in.vram.dram, in.vram.vram, mo);

    auto& log = util::log::get("client::scene");
    // The counts are gathered only when debug output is on, and before the parts are moved away.
    if (log.should_log(spdlog::level::debug)) {
        log.debug("{} turbo pad collision blocks, {} blocks that show them (those get the extra depth bias)",
                  render::mesh::level::turbo_collision_blocks(level.quad_blocks),
                  render::mesh::level::turbo_pad_blocks(level.quad_blocks).size());
        std::vector<std::size_t> counts;
        for (const auto& p : mesh.parts) counts.push_back(p.positions.size());
        log.debug("{} quad blocks, vertices per part [{}], {} animated faces", level.quad_blocks.size(),
                  fmt::join(counts, ", "), mesh.animated_faces.size());
    }
    if (mesh.skipped_blocks != 0) log.warn("{} quad blocks name vertices the level does not have; they are not drawn", mesh.skipped_blocks);

    auto atlas = engine::Image::rgba(mesh.atlas.width, mesh.atlas.height, std::move(mesh.atlas.rgba));
    engine::Material base;
    // If the image could not be made, the level is still drawn, with a material that has no
    // texture.
    if (atlas) base.texture = images.add(*std::move(atlas));
    base.cull = in.options.cull ? engine::CullMode::Back : engine::CullMode::None;

    // The animations keep copies of the attributes they rewrite, taken before the parts move
    // into their meshes.
    animation::TextureAnims textures{render::animation::texture_anims(mesh), {}};
    animation::VertexAnims vertices{render::animation::vertex_anims(level, mesh), {}};
    animation::WaterAnims water{render::animation::water_anims(level, mesh), {}};

    // The parts are moved out here, so nothing after this call may read their vertices.
    auto handles = spawn_mesh_parts(std::move(mesh.parts), mesh.depth_biases, base, engine::Transform{}, std::nullopt,
                                    commands, stores, 0);
    // The texture and vertex animations rewrite the same meshes. This one copies the handles
    // first, because the next line moves them away.
    textures.meshes = handles;
    vertices.meshes = std::move(handles);
    water.meshes = spawn_model(std::move(mesh.water), base, engine::Transform{}, std::nullopt, commands, stores, 0);
    commands.insert_resource(std::move(vertices));
    commands.insert_resource(std::move(water));
    // The counter starts again with each level scene; wave_banner reads it to drive the start
    // banner.
    commands.insert_resource(animation::LevelTick{0});
    commands.insert_resource(std::move(textures));

    instance::LevelInstances instances = instance::LevelInstances::build(level, in.vram.dram);
    props::spawn_props(commands, stores, images,
                       {level, instances, in.vram.dram, in.vram.vram, in.letters, mo.max_pages, static_cast<std::int32_t>(in.level.id),
                        in.options.crate_fixup, in.crate_bias});

    // The level's particles and the karts' start empty with every level, the level's with the
    // sprite sets it calls for. The race session keeps the level's starting instances; the drive
    // tick sets its race up from them.
    commands.insert_resource(fire::spawn_sprite_sets(commands, stores.meshes, stores.materials, images, in.vram.dram.payload,
                                                     in.vram.vram, instances, in.tyre_icons, in.shard_icon));
    commands.insert_resource(drive::Particles{});
    // The instances are moved here, so this has to follow the props and the sprite sets, which
    // read them.
    commands.insert_resource(drive::RaceSession{std::nullopt, std::move(instances), 0});

    const bool sky = level.skybox.has_value();
    const std::optional<loader::level::Rgb> clear = level.tints[0];
    engine::Camera main;
    main.order = 0;
    // With a sky, the main camera keeps what is already in the target, since clearing it would
    // wipe out the sky drawn behind the level.
    if (sky) main.clear = engine::ClearColorConfig::load();
    if (in.race) {
        const engine::Perspective p = projection(RACE_FOV);
        if (sky) {
            engine::Perspective sky_projection = p;
            sky::spawn_sky(commands, stores, *level.skybox, clear, sky_projection);
        }
        main.projection = p;
        const engine::Entity chase = commands.spawn(main, engine::Transform{}, drive::follow::ChaseCamera{}, heat::HeatWarp{});
        engine::Camera clock;
        clock.order = CLOCK_OVERLAY_ORDER;
        clock.clear = engine::ClearColorConfig::load();
        // The clock overlay is a child of the chase camera and has the same projection, so its
        // view follows the race view exactly. It loads the picture instead of clearing it, and so
        // draws over the race.
        clock.projection = p;
        commands.spawn(OverlayCamera{}, clock, engine::Transform{}, engine::RenderLayers::layer(1), engine::ChildOf{chase},
                       clock::ClockTrail{}, engine::PostPasses{});
        engine::Camera window;
        window.order = WINDOW_OVERLAY_ORDER;
        window.clear = engine::ClearColorConfig::load();
        engine::Orthographic ortho;
        ortho.near = 0.0f;
        ortho.far = 1000.0f;
        window.projection = ortho;
        // Joining the two masks lets this one camera draw both layer 3 and layer 5.
        commands.spawn(OverlayCamera{}, pixel::OnWindow{}, window, engine::Transform{},
                       engine::RenderLayers{engine::RenderLayers::layer(3).mask | engine::RenderLayers::layer(5).mask});
    } else {
        if (sky) {
            engine::Perspective sky_projection = projection(VIEWER_FOV);
            sky::spawn_sky(commands, stores, *level.skybox, clear, sky_projection);
        }
        // A stored start serves one scene only; the next viewer scene begins at the level's start
        // slot. The pose below still works because in.viewer_start is a copy.
        if (in.viewer_start) commands.add([](engine::World& w) { w.remove_resource<ViewerStart>(); });
        const FlyPose pose = fly_start(level, in.viewer_start);
        main.projection = projection(VIEWER_FOV);
        // The yaw and pitch are passed beside the transform that they describe, so the two must
        // agree when flying begins.
        commands.spawn(main, pose.transform, fly::FlyCamera{pose.yaw, pose.pitch, FLY_SPEED});
    }
}

void spawn_level(engine::Ctx& ctx) {
    // The level and its memory are required; the optional resources read below leave their input
    // at its default when absent.
    LevelSceneInputs in{ctx.res<LoadedLevel>(), ctx.res<LevelVram>()};
    in.options = ctx.res<resources::MeshOptions>();
    if (const auto* choice = ctx.try_res<SceneChoice>()) in.race = choice->race;
    if (const auto* start = ctx.try_res<ViewerStart>()) in.viewer_start = *start;
    if (const auto* limits = ctx.try_res<engine::RenderLimits>()) in.max_image_side = limits->max_image_side;
    // Only the variable's presence counts; its value is not read.
    in.letters = std::getenv("ZKR_LETTERS") != nullptr;
    if (const auto* bias = ctx.try_res<resources::CrateBias>()) in.crate_bias = bias->bias;
    if (const auto* tyres = ctx.try_res<TireIcons>()) in.tyre_icons = tyres->icons;
    // The pack's first icon of group 1 serves the kart's smoke and the detonations' shards.
    if (const auto* icons = ctx.try_res<KartIcons>()) in.shard_icon = icons->smoke;
    spawn_level_scene(ctx.commands(), {ctx.res_mut<engine::Assets<engine::Mesh>>(), ctx.res_mut<engine::Assets<engine::Material>>()},
                      ctx.res_mut<engine::Assets<engine::Image>>(), in);
}

}  // namespace client::scene
