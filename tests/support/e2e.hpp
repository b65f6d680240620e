#pragma once
// End-to-end runs of the real program: a virtual X display of its own, a chosen environment, the
// program's standard error and exit code, its window's title read through X11, and a close request
// sent the way a window manager sends it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace support::e2e {

// A virtual X display (Xvfb) for as long as the value lives.
class Display {
public:
    Display();
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    const std::string& name() const { return name_; }  // ":N"

private:
    std::string name_;
    int pid_ = -1;
};

struct Options {
    std::filesystem::path program;
    // Set (a value) or removed (nothing) over the test's own environment.
    std::map<std::string, std::optional<std::string>> env;
    // The display to run on; none removes DISPLAY and WAYLAND_DISPLAY.
    const Display* display = nullptr;
    // Once a window titled with this prefix appears, its title is read and the window is asked to close.
    std::string window_prefix = "brumak";
    // How long the window is left running after it appeared, before the close request.
    std::chrono::milliseconds close_after{0};
    std::chrono::seconds timeout{60};
};

struct Result {
    int exit_code = -1;  // -1: killed by a signal or by the timeout
    std::string err;     // everything written on standard error
    std::optional<std::string> title;  // the window's title, when a window appeared
    bool timed_out = false;
};

// Runs the program to its end; a window that appears gets a WM_DELETE_WINDOW request.
Result run(const Options& options);

// Waits for a window on `display` whose title begins with `prefix`, then presses Escape in it
// through XTEST, again every half second, until `done()` holds or `timeout` passes. Whether such a
// window appeared.
bool press_escape_until(const Display& display, const std::string& prefix, const std::function<bool()>& done,
                        std::chrono::seconds timeout);

// Waits for a window on `display` whose title begins with `prefix`, then drops `file` on it the way
// a file manager does (the XDND protocol, offering "text/uri-list"). Whether the window took the
// drop and said it was finished within `timeout`.
bool drop_file(const Display& display, const std::string& prefix, const std::filesystem::path& file,
               std::chrono::seconds timeout);

}  // namespace support::e2e
