#pragma once
// The platform window over SDL2 and the event pump that feeds the input state.
#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include <filesystem>
#include <functional>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/input/gamepad.hpp"
#include "engine/window/input_events.hpp"
#include "engine/window/window.hpp"
#include "util/result.hpp"

namespace engine::window {

// What one pump of the event queue produced besides the input state.
struct Events {
    bool close_requested = false;
    bool resized = false;
    std::vector<std::filesystem::path> dropped;
    // (scancode, pressed) in the order they happened; key repeats are left out.
    std::vector<std::pair<SDL_Scancode, bool>> keys;
    bool focus_lost = false;
    InputEvents input;
};

// Why the platform window did not open: what the machine lacks (`unavailable`), or another
// failure of the platform (`unavailable` empty), in `why`.
struct OpenFault {
    std::optional<WindowUnavailable::Cause> unavailable;
    std::string why;
};

class SdlWindow {
public:
    static std::expected<std::unique_ptr<SdlWindow>, OpenFault> open(const WindowSettings& settings);
    ~SdlWindow();
    SdlWindow(const SdlWindow&) = delete;
    SdlWindow& operator=(const SdlWindow&) = delete;

    // Drains the event queue. Gamepad state is updated in `pads`; clear the "just" flags first.
    Events poll(input::Gamepads& pads);

    // Size of the drawable area in physical pixels, and physical pixels per logical one.
    std::uint32_t physical_width() const;
    std::uint32_t physical_height() const;
    float scale_factor() const;

    // Brings the platform window in line with `w` (title, size limits, resizability, icon); values
    // unchanged since the last call are not pushed again.
    void apply(const Window& w);

    std::vector<std::string> vulkan_instance_extensions() const;
    VkSurfaceKHR create_surface(VkInstance instance) const;

    SDL_Window* handle() const { return window_; }

private:
    SdlWindow() = default;
    SDL_Window* window_ = nullptr;
    std::map<SDL_JoystickID, SDL_GameController*> controllers_;
    Window applied_;
    bool applied_once_ = false;
};

}  // namespace engine::window
