/*
 * Keeps the cameras' targets in step with the window size, its scale factor and the configured
 * pixel scale. Each run computes a layout, compares it with the one last applied, and rebuilds the
 * image, its sprite and its camera only when they differ. It then goes over the remaining cameras
 * on every run, so one spawned later is also pointed at the right target. Last, it moves the
 * interface marker to the topmost window camera.
 */
#include "client/common/pixel.hpp"

#include "client/data/config.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/plugin.hpp"
#include "engine/transform/transform.hpp"
#include "engine/window/window.hpp"

namespace client::pixel {

namespace {

// What the last rebuild was made for.
struct Applied {
    // The image's size in pixels and the clamped scale, which is at least 1.
    std::uint32_t width, height, scale;
    float scale_factor;
    friend bool operator==(const Applied&, const Applied&) = default;
};

// Rounds up without forming a + b - 1, which could overflow: 1081 by 2 gives 541. `b` must not be
// zero.
std::uint32_t ceil_div(std::uint32_t a, std::uint32_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Centred on the origin, where the 2-D camera also stands. v is 0 at the top edge, so the image's
// first row comes out on top.
engine::Mesh sprite_quad(float width, float height) {
    const float x = width * 0.5f, y = height * 0.5f;
    engine::Mesh m;
    m.positions = {{-x, -y, 0}, {x, -y, 0}, {x, y, 0}, {-x, y, 0}};
    m.uvs = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
    m.indices = {0, 1, 2, 0, 2, 3};
    return m;
}

}  // namespace

// A 1920 x 1080 window at s = 4 and f = 2 gives a 480 x 270 image, a logical window of 960 x 540
// and a `ui_scale` of 2, since 480 * 2 = 960. With s = 1 the surface is the window itself and
// `ui_scale` is 1. `f` must not be zero.
Layout layout_for(std::uint32_t pixel_scale, std::uint32_t W, std::uint32_t H, float f) {
    std::uint32_t s = pixel_scale == 0 ? 1 : std::min(pixel_scale, MAX_PIXEL_SCALE);
    std::uint32_t w = W, h = H;
    float surface_scale = f;
    if (s > 1) {
        w = ceil_div(W, s);
        h = ceil_div(H, s);
        surface_scale = 1.0f;
    }
    // A window without area still gets a 1 x 1 surface, so the image never has a zero side.
    if (w == 0) w = 1;
    if (h == 0) h = 1;
    return {s, TargetSize{w, h, float(W) / f, float(H) / f, surface_scale, surface_scale * float(s) / f}};
}

std::uint32_t msaa_samples(std::uint8_t msaa) { return msaa == 2 || msaa == 4 ? msaa : 1; }

void update_pixel_target(engine::Ctx& ctx) {
    const engine::Window* window = ctx.try_res<engine::Window>();
    if (window == nullptr) return;
    static const config::Config defaults;
    const config::Config* config = ctx.try_res<config::Config>();
    if (config == nullptr) config = &defaults;

    const float f = window->effective_scale_factor();
    const Layout layout = layout_for(config->pixel_scale, window->physical_width, window->physical_height, f);
    const std::uint32_t s = layout.scale;
    if (ctx.res<TargetSize>() != layout.size) ctx.res_mut<TargetSize>() = layout.size;

    auto& memory = ctx.local<std::optional<Applied>>();
    const Applied now{layout.size.width, layout.size.height, s, f};
    // Also true on the first run, when nothing has been remembered yet.
    const bool changed = !(memory && *memory == now);
    memory = now;

    engine::Commands& commands = ctx.commands();
    std::optional<engine::Entity> image_camera;
    if (!changed) {
        // The sprite carries Present as well, but only the camera entity matches with a Camera.
        for (auto [e, camera] : ctx.query<engine::Entity, const engine::Camera, engine::With<Present>>()) {
            image_camera = e;
            break;
        }
    } else {
        // Takes down sprite and camera together, as both carry Present. With a scale below 2
        // nothing replaces them, and the emptied handle sends the scene cameras back to the
        // window.
        for (auto [e] : ctx.query<engine::Entity, engine::With<Present>>()) commands.despawn(e);
        ctx.res_mut<Target>().image = {};
        if (s >= 2) {
            auto& images = ctx.res_mut<engine::Assets<engine::Image>>();
            auto image = images.add(engine::Image::target(layout.size.width, layout.size.height,
                                                          engine::Sampler::nearest()));
            engine::Material material;
            material.texture = image;
            material.cull = engine::CullMode::None;
            // Sized from the rounded-up image, so each image pixel covers exactly s physical
            // pixels: 1921 pixels at s = 2 give 961 * 2 = 1922, and the sprite overhangs the
            // window slightly instead of being squeezed.
            const float sw = float(s) * float(layout.size.width) / f;
            const float sh = float(s) * float(layout.size.height) / f;
            commands.spawn(Present{}, engine::Mesh3d{ctx.res_mut<engine::Assets<engine::Mesh>>().add(sprite_quad(sw, sh))},
                           engine::MeshMaterial{ctx.res_mut<engine::Assets<engine::Material>>().add(material)},
                           engine::Transform{}, engine::RenderLayers::layer(IMAGE_LAYER));
            engine::Camera camera;
            camera.order = IMAGE_CAMERA_ORDER;
            camera.target = engine::WindowTarget{};
            camera.clear = engine::ClearColorConfig::custom(engine::LinearRgba{0.0f, 0.0f, 0.0f, 1.0f});
            camera.projection = engine::Orthographic{};
            camera.msaa = msaa_samples(config->msaa);
            image_camera = commands.spawn(Present{}, camera, engine::Transform{},
                                          engine::RenderLayers::layer(IMAGE_LAYER));
            ctx.res_mut<Target>().image = image;
        }
    }

    const engine::Handle<engine::Image> target = ctx.res<Target>().image;
    // The interface goes to the window camera of highest order; the image's camera starts at 2.
    std::optional<engine::Entity> ui_camera = image_camera;
    std::int32_t ui_order = IMAGE_CAMERA_ORDER;
    for (auto [e, camera, on_window] :
         ctx.query<engine::Entity, engine::Camera, engine::Opt<const OnWindow>, engine::Without<Present>,
                   engine::Without<OwnTarget>>()) {
        // Without an image every camera here draws to the window; with one, only those marked
        // OnWindow do.
        const bool wants_window = !target || on_window != nullptr;
        const auto* current = std::get_if<engine::ImageTarget>(&camera.target);
        if (wants_window) {
            if (current != nullptr) camera.target = engine::WindowTarget{};
            // On equal order the later camera wins, so an OnWindow camera of order 2 takes the
            // interface from the image's camera, while one of order 1 does not. Without an image
            // the first camera is taken whatever its order.
            if (!ui_camera || camera.order >= ui_order) {
                ui_camera = e;
                ui_order = camera.order;
            }
        } else if (current == nullptr || current->image != target) {
            camera.target = engine::ImageTarget{target};
        }
    }
    // Clears the marker from every other entity, so that one camera at most holds it; with no
    // window camera, none does.
    for (auto [e] : ctx.query<engine::Entity, engine::With<engine::DefaultUiCamera>>())
        if (e != ui_camera) commands.entity(e).remove<engine::DefaultUiCamera>();
    if (ui_camera) commands.entity(*ui_camera).insert(engine::DefaultUiCamera{});
}

void PixelPlugin::build(engine::App& app) {
    // Both resources must exist before the first run, because the system reads them without
    // checking.
    app.insert_resource(TargetSize{});
    app.insert_resource(Target{});
    app.add_systems(engine::Schedule::PreUpdate, &update_pixel_target);
}

}  // namespace client::pixel
