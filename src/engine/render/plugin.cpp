/*
 * Runs the render step of each frame: it gathers cameras, visible meshes, interface passes and
 * lines from the world into one packet, hands that to the backend, then answers screenshot
 * requests and publishes mesh events. The packet points into the world's asset stores instead of
 * copying them, so it has to be drawn while those stores are still in place. Extraction also
 * changes the world: it takes the stores' removal lists and empties the line groups, so a second
 * call in the same frame would find neither.
 */
#include "engine/render/plugin.hpp"

#include "engine/ecs/query.hpp"
#include "engine/transform/transform.hpp"
#include "engine/ui/draw.hpp"
#include "engine/window/window.hpp"

namespace engine {

namespace render {

FramePacket extract(World& world) {
    FramePacket p;
    auto& meshes = world.resource<Assets<Mesh>>();
    auto& images = world.resource<Assets<Image>>();
    auto& materials = world.resource<Assets<Material>>();
    // Collecting comes before take_removed below, so that assets dropped since the last frame are
    // reported in this packet and not one frame late.
    meshes.collect();
    images.collect();
    materials.collect();
    p.meshes = &meshes;
    p.images = &images;
    p.materials = &materials;
    p.removed_meshes = meshes.take_removed();
    p.removed_images = images.take_removed();
    // The packet has no list for removed materials; taking them here just keeps the store's list
    // from growing.
    materials.take_removed();

    const Window* window = world.try_resource<Window>();
    if (window != nullptr)
        p.window = TargetInfo{{window->physical_width, window->physical_height}, window->effective_scale_factor()};
    const ClearColor* clear_color = world.try_resource<ClearColor>();

    for (auto [e, camera, global, layers, posts] :
         Query<Entity, const Camera, Opt<const GlobalTransform>, Opt<const RenderLayers>, Opt<const PostPasses>>(world)) {
        if (!camera.active) continue;
        // Without a window there is no surface to draw on, but cameras that target images still go
        // through.
        if (std::holds_alternative<WindowTarget>(camera.target) && window == nullptr) continue;
        CameraView v;
        v.entity = e;
        v.order = camera.order;
        v.target = camera.target;
        switch (camera.clear.kind) {
            case ClearColorConfig::Kind::Default:
                v.clear = clear_color != nullptr ? clear_color->color : LinearRgba::black();
                break;
            case ClearColorConfig::Kind::Custom: v.clear = camera.clear.color; break;
            // Leaves v.clear empty, which tells the backend to load what the target already holds.
            case ClearColorConfig::Kind::None: break;
        }
        v.projection = camera.projection;
        v.msaa = camera.msaa;
        v.world_from_view = global != nullptr ? global->matrix : glm::mat4(1.0f);
        v.layers = layers != nullptr ? *layers : RenderLayers{};
        if (posts != nullptr) v.posts = posts->passes;
        p.cameras.push_back(std::move(v));
    }
    // Sorted after the loop because the query's order says nothing of camera.order; cameras with
    // equal order keep the order they were found in.
    sort_cameras(p.cameras);

    for (auto [e, mesh, material, global, layers] :
         Query<Entity, const Mesh3d, const MeshMaterial, Opt<const GlobalTransform>, Opt<const RenderLayers>>(world)) {
        // Visibility is settled here for all cameras at once; layers are copied along and compared
        // per camera in plan_camera.
        if (!visible_in_hierarchy(world, e)) continue;
        DrawItem d;
        d.mesh = mesh.mesh.id();
        d.material = material.material.id();
        d.world_from_local = global != nullptr ? global->matrix : glm::mat4(1.0f);
        d.layers = layers != nullptr ? *layers : RenderLayers{};
        p.draws.push_back(d);
    }
    if (auto* ui_materials = world.try_resource<Assets<UiMaterial>>()) {
        ui_materials->collect();
        p.removed_ui_materials = ui_materials->take_removed();
        p.ui_materials = ui_materials;
    }
    p.ui = ui::build_ui_passes(world);
    if (auto* lines = world.try_resource<Lines>()) {
        // The segments move into the packet, which leaves every group empty for the next frame.
        lines->for_each([&](std::optional<std::string_view> name, LineGroup& g) {
            if (g.config.enabled && !g.segments.empty()) {
                LineBatch b;
                b.width = g.config.width;
                // The default group comes without a name, so its layers stay unset and every
                // perspective camera draws it.
                if (name) b.layers = RenderLayers::layer(g.config.layer);
                b.segments = std::move(g.segments);
                p.lines.push_back(std::move(b));
            }
            // Also reached by disabled groups, whose segments would otherwise pile up and all
            // appear once the group is enabled. After the move above it makes sure the vector is
            // empty.
            g.segments.clear();
        });
    }
    return p;
}

void take_screenshots(World& world, Backend& backend) {
    // The requests are gathered first because inserting ScreenshotCaptured changes which entities
    // the query matches, and that must not happen while it is being walked.
    std::vector<std::pair<Entity, Handle<Image>>> wanted;
    for (auto [e, shot] : Query<Entity, const Screenshot, Without<ScreenshotCaptured>>(world))
        wanted.emplace_back(e, shot.image);
    for (auto& [e, image] : wanted) {
        ScreenshotCaptured captured;
        if (const Image* img = world.resource<Assets<Image>>().get(image)) {
            captured.width = img->width;
            captured.height = img->height;
            std::vector<std::uint8_t> pixels = backend.read_image(image.id());
            // A backend that has nothing to give returns an empty vector; the size check then
            // leaves pixels unset while width and height are still reported.
            if (pixels.size() == std::size_t{img->width} * img->height * 4) captured.pixels = std::move(pixels);
        }
        // Inserted even when the image is gone, with zero sizes and no pixels, so the request
        // counts as answered and isn't tried again next frame.
        world.insert(e, std::move(captured));
    }
}

}  // namespace render

void RenderPlugin::build(App& app) {
    app.init_resource<Assets<Mesh>>();
    app.world().resource<Assets<Mesh>>().record_events(true);
    app.add_message<AssetEvent<Mesh>>();
    app.init_resource<Assets<Image>>();
    app.init_resource<Assets<Material>>();
    app.init_resource<Assets<UiMaterial>>();
    app.init_resource<ClearColor>();
    app.init_resource<Lines>();
    app.insert_resource(RenderBackend{std::make_shared<render::NullBackend>()});
    app.insert_resource(RenderLimits{});
    if (!app.has_plugin<TransformPlugin>()) app.add_plugin(TransformPlugin{});
    app.add_frame_hook([](App& a) {
        World& world = a.world();
        render::FramePacket packet = render::extract(world);
        render::Backend& backend = *world.resource<RenderBackend>().backend;
        backend.draw(packet);
        // Has to follow draw: the read-back returns the image as last drawn, which would otherwise
        // be the previous frame's picture.
        take_screenshots(world, backend);
        // After drawing, so the removals that extraction collected are in; readers see the
        // frame's changes in the next frame.
        auto& mesh_events = world.messages<AssetEvent<Mesh>>();
        for (const AssetEvent<Mesh>& e : world.resource<Assets<Mesh>>().take_events()) mesh_events.write(e);
    });
}

}  // namespace engine
