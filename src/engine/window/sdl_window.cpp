/*
 * Opens the SDL window, turns SDL's event queue into per-frame results and carries `Window`
 * changes back to the platform. `open` must succeed first: it starts SDL's subsystems, and the
 * destructor of the object it returns shuts them down. Each frame the plugin calls `poll`, copies
 * the drawable size into the `Window` resource and then hands that resource to `apply`, which
 * compares it with the copy kept from the previous call. Gamepads live in two places that `poll`
 * updates together: SDL handles in `controllers_` and state in the caller's `Gamepads`, linked by
 * joystick instance id.
 */
#include "engine/window/sdl_window.hpp"

#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/panic.hpp"

namespace engine {

// An image with a zero side is refused too, even though its empty pixel buffer would match the
// computed size.
util::Result<WindowIcon> WindowIcon::rgba(std::uint32_t width, std::uint32_t height,
                                          std::vector<std::uint8_t> pixels) {
    // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and let an empty
    // buffer through. A 2 x 2 icon needs 16 bytes.
    if (width == 0 || height == 0 || pixels.size() != std::uint64_t{width} * height * 4)
        return util::fail("an icon of {} x {} needs {} bytes of RGBA, got {}", width, height,
                          std::uint64_t{width} * height * 4, pixels.size());
    return WindowIcon{width, height, std::move(pixels)};
}

// The icon and the scale override stay empty and the scale factor stays 1. The physical size is
// provisional: the plugin replaces it with the real drawable size once the platform window is
// open.
Window Window::from(const WindowSettings& settings) {
    Window w;
    w.title = settings.title;
    w.min_width = settings.min_width;
    w.min_height = settings.min_height;
    w.resizable = settings.resizable;
    w.present_mode = settings.present_mode;
    w.physical_width = settings.width;
    w.physical_height = settings.height;
    return w;
}

bool show_message_box(const std::string& title, const std::string& text) {
    // SDL shows it without a window when none exists; the video subsystem need not be started.
    return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title.c_str(), text.c_str(), nullptr) == 0;
}

namespace input {

// Maps the raw range to -1..1. The clamp matters at the low end, where -32768 / 32767 falls just
// below -1. The dead zone is a plain cut without rescaling: raw 1638 gives 0, while 1639 gives
// about 0.05.
float stick_value(std::int16_t raw, bool invert) {
    float v = std::clamp(float(raw) / 32767.0f, -1.0f, 1.0f);
    if (invert) v = -v;
    // Resting sticks rarely report exactly zero.
    return std::fabs(v) < 0.05f ? 0.0f : v;
}

// A trigger travels one way only, so negative readings clamp to 0 and the result stays within
// 0..1.
float trigger_value(std::int16_t raw) {
    float v = std::clamp(float(raw) / 32767.0f, 0.0f, 1.0f);
    return v < 0.05f ? 0.0f : v;
}

}  // namespace input

namespace window {

namespace {

// Face buttons are mapped by position, so SDL's A is South. The shoulders become LeftTrigger and
// RightTrigger; the analog triggers are LeftTrigger2 and RightTrigger2, which `set_axis` presses.
// Buttons without a counterpart give none, and `poll` drops them.
std::optional<input::GamepadButton> button_of(std::uint8_t sdl) {
    using B = input::GamepadButton;
    switch (sdl) {
        case SDL_CONTROLLER_BUTTON_A: return B::South;
        case SDL_CONTROLLER_BUTTON_B: return B::East;
        case SDL_CONTROLLER_BUTTON_X: return B::West;
        case SDL_CONTROLLER_BUTTON_Y: return B::North;
        case SDL_CONTROLLER_BUTTON_BACK: return B::Select;
        case SDL_CONTROLLER_BUTTON_GUIDE: return B::Mode;
        case SDL_CONTROLLER_BUTTON_START: return B::Start;
        case SDL_CONTROLLER_BUTTON_LEFTSTICK: return B::LeftThumb;
        case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return B::RightThumb;
        case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return B::LeftTrigger;
        case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return B::RightTrigger;
        case SDL_CONTROLLER_BUTTON_DPAD_UP: return B::DPadUp;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return B::DPadDown;
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return B::DPadLeft;
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return B::DPadRight;
        default: return std::nullopt;
    }
}

// The pointer goes into the `pads` vector, so it holds only until a pad is added or removed. Null
// means that no listed pad has this id.
input::Gamepad* find_pad(input::Gamepads& pads, SDL_JoystickID id) {
    for (auto& p : pads.pads)
        if (p.id == id) return &p;
    return nullptr;
}

void set_axis(input::Gamepad& pad, std::uint8_t sdl_axis, std::int16_t raw) {
    using A = input::GamepadAxis;
    using B = input::GamepadButton;
    // A trigger feeds both an axis and a button. The button is down from half travel: raw 16384
    // presses it, 16383 releases it. Press or release is called on every motion event, not just
    // when the threshold is crossed.
    auto trigger = [&](A axis, B button) {
        const float v = input::trigger_value(raw);
        pad.axes[std::size_t(axis)] = v;
        if (v >= 0.5f)
            pad.buttons.press(button);
        else
            pad.buttons.release(button);
    };
    switch (sdl_axis) {
        case SDL_CONTROLLER_AXIS_LEFTX: pad.axes[std::size_t(A::LeftStickX)] = input::stick_value(raw, false); break;
        // SDL's stick Y grows downwards; inverting it makes up positive, so a stick pushed fully
        // up (raw -32768) reads 1.
        case SDL_CONTROLLER_AXIS_LEFTY: pad.axes[std::size_t(A::LeftStickY)] = input::stick_value(raw, true); break;
        case SDL_CONTROLLER_AXIS_RIGHTX: pad.axes[std::size_t(A::RightStickX)] = input::stick_value(raw, false); break;
        case SDL_CONTROLLER_AXIS_RIGHTY: pad.axes[std::size_t(A::RightStickY)] = input::stick_value(raw, true); break;
        case SDL_CONTROLLER_AXIS_TRIGGERLEFT: trigger(A::LeftZ, B::LeftTrigger2); break;
        case SDL_CONTROLLER_AXIS_TRIGGERRIGHT: trigger(A::RightZ, B::RightTrigger2); break;
        default: break;
    }
}

}  // namespace

// The cause decides how the run ends: with NoDisplay or NoVulkan the plugin leaves a
// `WindowUnavailable` resource and exits with code 1, while a fault without a cause makes it
// panic.
std::expected<std::unique_ptr<SdlWindow>, OpenFault> SdlWindow::open(const WindowSettings& settings) {
    using Cause = WindowUnavailable::Cause;
    const auto fault = [](std::optional<Cause> cause, std::string why) {
        return std::unexpected(OpenFault{cause, std::move(why)});
    };
    // Without a display SDL's video subsystem does not start (a driver asked for by name), or it
    // falls back on a driver that shows nothing.
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS) != 0)
        return fault(Cause::NoDisplay, SDL_GetError());
    // Created only once the subsystems have started, because its destructor quits them; from here
    // on each early return undoes the start through it.
    std::unique_ptr<SdlWindow> w(new SdlWindow());
    const std::string_view driver = SDL_GetCurrentVideoDriver() != nullptr ? SDL_GetCurrentVideoDriver() : "";
    if (driver == "offscreen" || driver == "dummy")
        return fault(Cause::NoDisplay, fmt::format("SDL found no display, only its {} video driver", driver));
    // Loaded here, ahead of the window that needs it, so that a missing driver is told apart from
    // a window the display refused. The window keeps its own hold on the library.
    if (SDL_Vulkan_LoadLibrary(nullptr) != 0) return fault(Cause::NoVulkan, SDL_GetError());
    // With high DPI allowed, the drawable may have more pixels than the window's logical size,
    // which is why `scale_factor` compares the two.
    Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_ALLOW_HIGHDPI;
    if (settings.resizable) flags |= SDL_WINDOW_RESIZABLE;
    w->window_ = SDL_CreateWindow(settings.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                  int(settings.width), int(settings.height), flags);
    // Copied before the unload below, since later SDL calls may overwrite the error text.
    const std::string error = w->window_ == nullptr ? SDL_GetError() : "";
    SDL_Vulkan_UnloadLibrary();
    if (w->window_ == nullptr) return fault(std::nullopt, "the window could not be opened: " + error);
    // Nothing has been applied yet, so this pushes title, minimum size and resizability; the
    // minimum size is not among the creation arguments.
    w->apply(Window::from(settings));
    // Files dropped on the window arrive as events.
    SDL_EventState(SDL_DROPFILE, SDL_ENABLE);
    return w;
}

// Controllers and window must go before the subsystems they belong to. `window_` is still null
// when `open` failed before creating it.
SdlWindow::~SdlWindow() {
    for (auto& [id, c] : controllers_) SDL_GameControllerClose(c);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_EVENTS);
}

std::uint32_t SdlWindow::physical_width() const {
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(window_, &w, &h);
    return std::uint32_t(std::max(w, 0));
}

std::uint32_t SdlWindow::physical_height() const {
    int w = 0, h = 0;
    SDL_Vulkan_GetDrawableSize(window_, &w, &h);
    return std::uint32_t(std::max(h, 0));
}

float SdlWindow::scale_factor() const {
    int lw = 0, lh = 0, pw = 0, ph = 0;
    SDL_GetWindowSize(window_, &lw, &lh);
    SDL_Vulkan_GetDrawableSize(window_, &pw, &ph);
    // A drawable 1600 wide in a window 800 wide gives 2. A zero width on either side falls back to
    // 1, which also avoids dividing by zero.
    return lw > 0 && pw > 0 ? float(pw) / float(lw) : 1.0f;
}

void SdlWindow::apply(const Window& w) {
    if (!applied_once_ || w.title != applied_.title) SDL_SetWindowTitle(window_, w.title.c_str());
    if (!applied_once_ || w.min_width != applied_.min_width || w.min_height != applied_.min_height)
        SDL_SetWindowMinimumSize(window_, int(w.min_width), int(w.min_height));
    if (!applied_once_ || w.resizable != applied_.resizable)
        SDL_SetWindowResizable(window_, w.resizable ? SDL_TRUE : SDL_FALSE);
    // No first-call test is needed: `applied_.icon` starts empty, so the first icon counts as a
    // change.
    if (w.icon && (!applied_.icon || *w.icon != *applied_.icon)) {
        const WindowIcon& icon = *w.icon;
        // The fields of `WindowIcon` are public, so an icon may not have come through `rgba`; a
        // short buffer would make SDL read past its end.
        util::check(icon.pixels.size() == std::size_t{icon.width} * icon.height * 4, "the icon is RGBA");
        // The surface borrows the pixels instead of copying them, so it must be freed while `icon`
        // is alive. The cast only satisfies SDL's non-const parameter. The pitch is the row length
        // in bytes, width x 4.
        SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
            const_cast<std::uint8_t*>(icon.pixels.data()), int(icon.width), int(icon.height), 32,
            int(icon.width * 4), SDL_PIXELFORMAT_RGBA32);
        if (surface != nullptr) {
            SDL_SetWindowIcon(window_, surface);
            SDL_FreeSurface(surface);
        }
    }
    applied_ = w;
    applied_once_ = true;
}

Events SdlWindow::poll(input::Gamepads& pads) {
    Events out;
    SDL_Event e;
    int ww = 1, wh = 1;
    // Read once per pump: touch positions in this batch are all scaled by the same logical size.
    SDL_GetWindowSize(window_, &ww, &wh);
    while (SDL_PollEvent(&e)) {
        translate(e, out.input, glm::vec2{float(ww), float(wh)});
        switch (e.type) {
            case SDL_QUIT: out.close_requested = true; break;
            case SDL_WINDOWEVENT:
                // Closing the last window makes SDL send SDL_QUIT as well; a flag turns the pair
                // into one request.
                if (e.window.event == SDL_WINDOWEVENT_CLOSE) out.close_requested = true;
                if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED || e.window.event == SDL_WINDOWEVENT_RESIZED)
                    out.resized = true;
                if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) out.focus_lost = true;
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP:
                if (e.key.repeat == 0) out.keys.emplace_back(e.key.keysym.scancode, e.type == SDL_KEYDOWN);
                break;
            case SDL_DROPFILE:
                if (e.drop.file != nullptr) {
                    // SDL passes the path as UTF-8, whatever the platform's native path encoding.
                    // The path takes its own copy before SDL's string is freed.
                    out.dropped.emplace_back(std::filesystem::u8path(e.drop.file));
                    SDL_free(e.drop.file);
                }
                break;
            case SDL_DROPTEXT:
                // Dragged text is not a file; SDL still hands over a copy for us to free.
                SDL_free(e.drop.file);
                break;
            case SDL_CONTROLLERDEVICEADDED: {
                // Here `which` is a device index, whereas in the removal, button and axis events
                // it is an instance id. The id is therefore taken from the opened controller and
                // used as the key everywhere.
                SDL_GameController* c = SDL_GameControllerOpen(e.cdevice.which);
                if (c == nullptr) break;
                const SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
                // SDL counts repeated opens of one controller, so this close gives back only the
                // extra hold and the stored handle stays valid.
                if (controllers_.contains(id)) {
                    SDL_GameControllerClose(c);
                    break;
                }
                controllers_[id] = c;
                input::Gamepad pad;
                pad.id = id;
                const char* name = SDL_GameControllerName(c);
                pad.name = name != nullptr ? name : "";
                pads.pads.push_back(std::move(pad));
                break;
            }
            case SDL_CONTROLLERDEVICEREMOVED: {
                auto it = controllers_.find(e.cdevice.which);
                if (it != controllers_.end()) {
                    SDL_GameControllerClose(it->second);
                    controllers_.erase(it);
                }
                // Dropping the pad discards its held buttons and axes with it, so no releases
                // follow for them.
                std::erase_if(pads.pads, [&](const input::Gamepad& p) { return p.id == e.cdevice.which; });
                break;
            }
            case SDL_CONTROLLERBUTTONDOWN:
            case SDL_CONTROLLERBUTTONUP:
                // Events from a controller that is not listed, such as one that failed to open,
                // are ignored.
                if (input::Gamepad* pad = find_pad(pads, e.cbutton.which)) {
                    if (auto b = button_of(e.cbutton.button)) {
                        if (e.type == SDL_CONTROLLERBUTTONDOWN)
                            pad->buttons.press(*b);
                        else
                            pad->buttons.release(*b);
                    }
                }
                break;
            case SDL_CONTROLLERAXISMOTION:
                if (input::Gamepad* pad = find_pad(pads, e.caxis.which)) set_axis(*pad, e.caxis.axis, e.caxis.value);
                break;
            default: break;
        }
    }
    return out;
}

std::vector<std::string> SdlWindow::vulkan_instance_extensions() const {
    // The first call asks only for the count, the second fills the array. The names are copied
    // into strings, so the result does not depend on SDL's memory.
    unsigned n = 0;
    SDL_Vulkan_GetInstanceExtensions(window_, &n, nullptr);
    std::vector<const char*> names(n);
    SDL_Vulkan_GetInstanceExtensions(window_, &n, names.data());
    return {names.begin(), names.end()};
}

// The instance must have been created with the extensions listed above. A null handle reports
// failure; otherwise the caller owns the surface and must destroy it before the window goes.
VkSurfaceKHR SdlWindow::create_surface(VkInstance instance) const {
    VkSurfaceKHR surface = VK_NULL_HANDLE;
    if (!SDL_Vulkan_CreateSurface(window_, instance, &surface)) return VK_NULL_HANDLE;
    return surface;
}

}  // namespace window
}  // namespace engine
