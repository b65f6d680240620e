#pragma once
// The primary window as the world sees it. The window layer creates the resource `Window` when it
// opens the platform window, keeps its size and scale factor current, and applies what systems
// change in it (title, size limits, present mode, icon) before the next frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace engine {

enum class PresentMode : std::uint8_t {
    AutoVsync,    // waits for vertical blank
    AutoNoVsync,  // presents at once, tearing allowed where the platform offers it
};

struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA, rows top to bottom

    // Fails when the pixels are not width x height x 4 bytes.
    static util::Result<WindowIcon> rgba(std::uint32_t width, std::uint32_t height,
                                         std::vector<std::uint8_t> pixels);
    friend bool operator==(const WindowIcon&, const WindowIcon&) = default;
};

struct WindowSettings {
    std::string title = "brumak";
    std::uint32_t width = 1280;  // physical pixels
    std::uint32_t height = 720;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
    bool resizable = true;
    PresentMode present_mode = PresentMode::AutoVsync;
};

// Resource of the primary window.
struct Window {
    std::string title;
    std::uint32_t min_width = 0;
    std::uint32_t min_height = 0;
    bool resizable = true;
    PresentMode present_mode = PresentMode::AutoVsync;
    std::optional<WindowIcon> icon;
    // Kept current by the window layer; writes to these are ignored.
    std::uint32_t physical_width = 1;
    std::uint32_t physical_height = 1;
    float scale_factor = 1.0f;
    // When set, used in place of the platform's scale factor.
    std::optional<float> scale_factor_override;

    float effective_scale_factor() const { return scale_factor_override.value_or(scale_factor); }

    // The window as the settings ask for it, before the platform has said anything.
    static Window from(const WindowSettings& settings);
};

// Messages of the window layer.
struct WindowCloseRequested {};
struct WindowResized {
    std::uint32_t physical_width;
    std::uint32_t physical_height;
};
struct FileDropped {
    std::filesystem::path path;
};

// Resource the window layer leaves when the machine cannot show the primary window: there is no
// display to open it on, or no Vulkan driver that can draw in a window. The run then ends with exit
// code 1 at once; the program tells the player what to do. `why` is the platform's own account.
struct WindowUnavailable {
    enum class Cause : std::uint8_t { NoDisplay, NoVulkan };
    Cause cause = Cause::NoDisplay;
    std::string why;
};

// A modal message box with one button; works with or without an open window. Returns false when
// the platform could not show it.
bool show_message_box(const std::string& title, const std::string& text);

}  // namespace engine
