#include "engine/window/plugin.hpp"

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "engine/gpu/device.hpp"
#include "engine/gpu/renderer.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/input/messages.hpp"
#include "engine/platform.hpp"
#include "engine/render/plugin.hpp"
#include "engine/window/sdl_window.hpp"
#include "util/panic.hpp"

namespace engine {

namespace {

// The platform objects, owned by the event loop and the frame hook together. The renderer goes
// before the device and the device before the window.
struct Platform {
    std::unique_ptr<window::SdlWindow> window;
    std::unique_ptr<gpu::Device> device;
    std::unique_ptr<gpu::Renderer> renderer;

    ~Platform() {
        renderer.reset();
        device.reset();
        window.reset();
    }
};

void sync_window_resource(World& world, const window::SdlWindow& sdl, bool announce_resize) {
    const std::uint32_t pw = sdl.physical_width(), ph = sdl.physical_height();
    const float sf = sdl.scale_factor();
    const Window& now = world.resource<Window>();
    // Only a real change marks the resource changed: systems that watch it run on resizes only.
    if (now.physical_width != pw || now.physical_height != ph || now.scale_factor != sf) {
        Window& w = world.resource_mut<Window>();
        w.physical_width = pw;
        w.physical_height = ph;
        w.scale_factor = sf;
        if (announce_resize) world.write(WindowResized{pw, ph});
    }
}

void apply_pointer_input(World& world, window::Events& events) {
    for (auto& k : events.input.keyboard) world.write(std::move(k));
    auto& mouse = world.resource_mut<input::Mouse>();
    mouse.buttons.clear_just();
    if (events.input.mouse_position) mouse.position = *events.input.mouse_position;
    mouse.motion = events.input.mouse_motion;
    for (auto [button, down] : events.input.mouse_buttons) {
        if (down) mouse.buttons.press(button);
        else mouse.buttons.release(button);
    }
    if (events.focus_lost) mouse.buttons.release_all();
    for (const auto& w : events.input.wheel) world.write(w);
    auto& touches = world.resource_mut<input::Touches>();
    std::erase_if(touches.fingers, [](const input::Touch& t) { return t.just_released; });
    for (auto& t : touches.fingers) t.just_pressed = false;
    for (const auto& c : events.input.touches) {
        auto it = std::find_if(touches.fingers.begin(), touches.fingers.end(),
                               [&](const input::Touch& t) { return t.id == c.id && !t.just_released; });
        if (c.phase == window::TouchChange::Phase::Down && it == touches.fingers.end()) {
            touches.fingers.push_back({c.id, c.position, true, false});
        } else if (it != touches.fingers.end()) {
            it->position = c.position;
            if (c.phase == window::TouchChange::Phase::Up) it->just_released = true;
        }
    }
}

}  // namespace

void WindowPlugin::build(App& app) {
    if (!app.has_plugin<RenderPlugin>()) app.add_plugin(RenderPlugin{});
    app.insert_resource(Window::from(settings));
    app.init_resource<input::Keyboard>();
    app.init_resource<input::Gamepads>();
    app.init_resource<input::Mouse>();
    app.init_resource<input::Touches>();
    app.add_message<input::KeyboardInput>();
    app.add_message<input::KeyboardFocusLost>();
    app.add_message<input::MouseWheel>();
    app.add_message<WindowResized>();
    app.add_message<FileDropped>();
    app.add_message<WindowCloseRequested>();

    // The platform window opens when the app starts running, so that building the plugin set
    // (in tests, say) needs no display.
    app.set_runner([settings = settings, exit_on_close = exit_on_close, max_frames = max_frames](App& a) {
        World& world = a.world();
        auto platform = std::make_shared<Platform>();
        // What the machine lacks ends the run as a value, to be told in the program's words; any
        // other failure of the platform is a fault of the program.
        const auto unavailable = [&](WindowUnavailable::Cause cause, std::string why) {
            world.insert_resource(WindowUnavailable{cause, std::move(why)});
            return 1;
        };
        auto sdl = window::SdlWindow::open(settings);
        if (!sdl) {
            if (sdl.error().unavailable) return unavailable(*sdl.error().unavailable, std::move(sdl.error().why));
            util::panic(sdl.error().why);
        }
        platform->window = std::move(*sdl);
        install_clipboard();
        gpu::DeviceOptions options;
        options.instance_extensions = platform->window->vulkan_instance_extensions();
        window::SdlWindow* raw = platform->window.get();
        options.make_surface = [raw](VkInstance instance) { return raw->create_surface(instance); };
        // The device fails only for what the driver lacks (no driver, no surface for the window,
        // no device that can show it): the program's own faults there are panics.
        auto device = gpu::Device::create(options);
        if (!device) return unavailable(WindowUnavailable::Cause::NoVulkan, std::move(device.error()));
        platform->device = std::move(*device);
        platform->renderer = std::make_unique<gpu::Renderer>(*platform->device);
        world.resource_mut<RenderLimits>().max_image_side = platform->device->max_image_side();
        // The backend keeps the whole platform alive, so the renderer never outlives its device.
        world.resource_mut<RenderBackend>().backend =
            std::shared_ptr<render::Backend>(platform, platform->renderer.get());
        sync_window_resource(world, *platform->window, false);

        for (std::uint64_t frame = 0; !max_frames || frame < *max_frames; ++frame) {
            auto& keyboard = world.resource_mut<input::Keyboard>();
            auto& pads = world.resource_mut<input::Gamepads>();
            keyboard.clear_just();
            for (auto& pad : pads.pads) pad.buttons.clear_just();
            window::Events events = platform->window->poll(pads);
            if (events.focus_lost) {
                keyboard.release_all();
                world.write(input::KeyboardFocusLost{});
            }
            for (auto [scancode, down] : events.keys) input::apply_key(keyboard, scancode, down);
            apply_pointer_input(world, events);
            for (auto& path : events.dropped) world.write(FileDropped{std::move(path)});
            sync_window_resource(world, *platform->window, true);
            if (events.close_requested) {
                world.write(WindowCloseRequested{});
                if (exit_on_close) world.write(AppExit{0});
            }

            const Window& w = world.resource<Window>();
            platform->window->apply(w);
            platform->renderer->configure_surface(w.physical_width, w.physical_height,
                                                  w.present_mode == PresentMode::AutoVsync);
            a.update();
            if (auto code = a.exit_requested()) return *code;
        }
        return 0;
    });
}

void install_clipboard() {
    platform::set_clipboard({[] {
                                 char* text = SDL_GetClipboardText();
                                 std::string out = text != nullptr ? text : "";
                                 SDL_free(text);
                                 return out;
                             },
                             [](std::string_view text) -> util::Result<void> {
                                 if (SDL_SetClipboardText(std::string(text).c_str()) != 0) return util::fail("{}", SDL_GetError());
                                 return {};
                             }});
}

void install_message_box() {
    platform::set_message_box([](std::string_view title, std::string_view text) {
        if (!show_message_box(std::string(title), std::string(text))) {
            // No display to show it on: standard error is the one place left.
            std::string line = fmt::format("{}: {}\n", title, text);
            std::fwrite(line.data(), 1, line.size(), stderr);
            std::fflush(stderr);
        }
    });
}

}  // namespace engine
