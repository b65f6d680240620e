#pragma once
// The window plugin: opens the primary window and the Vulkan renderer on it, and runs the app's
// event loop. Each frame it first drains the platform's events into the input resources
// (`input::Keyboard`, `input::Gamepads`) and the messages `WindowResized`, `FileDropped` and
// `WindowCloseRequested`, applies what systems changed in the `Window` resource, then runs the
// frame, whose packet the renderer draws and presents. A close request ends the run with code 0
// when `exit_on_close` is set.
#include <optional>

#include "engine/app/app.hpp"
#include "engine/window/window.hpp"

namespace engine {

class WindowPlugin : public Plugin {
public:
    WindowPlugin() = default;
    explicit WindowPlugin(WindowSettings settings) : settings(std::move(settings)) {}
    void build(App& app) override;

    WindowSettings settings;
    bool exit_on_close = true;
    // Ends the run after this many frames (tests and smoke runs).
    std::optional<std::uint64_t> max_frames;
};

// Makes `platform::message_box` show a real message box (standard error when there is no
// display). Works before any window exists.
void install_message_box();
// Serves engine::platform's clipboard from SDL's; the window layer does so when the window opens.
void install_clipboard();

}  // namespace engine
