#pragma once
// End-to-end runs of the real program: a virtual X display of its own, a chosen environment, the
// program's standard error and exit code, its window's title read through X11, and a close request
// sent the way a window manager sends it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace support::e2e {

// A virtual X display (Xvfb) for as long as the value lives.
class Display {
public:
    // `screen` as Xvfb takes it: width x height x depth.
    explicit Display(const std::string& screen = "640x480x24");
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;
    const std::string& name() const { return name_; }  // ":N"

private:
    std::string name_;
    int pid_ = -1;
};

// The software Vulkan driver's manifest (the first of the system's lvp_icd.*.json), for
// VK_ICD_FILENAMES.
std::string lavapipe_icd();

// Runs this test program again on a virtual display of its own (xvfb-run; `screen` as Xvfb takes
// it), with the test `filter` alone and with `env` and the software Vulkan driver set over this
// environment; its output goes to this one's. The child's exit code, -1 when it did not exit.
int run_child(const std::string& filter, const std::map<std::string, std::string>& env,
              const std::string& screen = "640x480x24");

// run_child for a child that starts the program the way `main` does: on the disc image `disc`, its
// data under `data` (the child reads that path from `data_var`), quiet logs and no sound device, on
// a 1280 x 800 screen.
int run_program_child(const std::string& filter, const std::string& child_flag, const std::string& data_var,
                      const std::filesystem::path& data, const std::filesystem::path& disc);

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
    // When set, the close request also waits until this holds of what the program has written on
    // standard error so far: a run that must see a line waits for it rather than for a fixed time.
    std::function<bool(const std::string& err)> close_when;
    std::chrono::seconds timeout{60};
};

// The program on `display` (none: no display at all) with its data under `data_home`, the disc
// image `disc` (none removes ZKR_BIN) and the software Vulkan driver. The log levels and the sound
// driver are each test's own choice: the caller sets BRUMAK_LOG and SDL_AUDIODRIVER.
Options program_options(const std::filesystem::path& program, const std::filesystem::path& data_home,
                        const std::optional<std::filesystem::path>& disc, const Display* display);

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

// A window's pixels as RGB rows, the part of it on the screen.
struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
};

// Reads the pixels of the window titled with `prefix` on this process's own display ($DISPLAY):
// for a child that runs the program in itself and looks at what it showed.
class WindowReader {
public:
    explicit WindowReader(const std::string& prefix);
    ~WindowReader();
    WindowReader(const WindowReader&) = delete;
    WindowReader& operator=(const WindowReader&) = delete;
    // None while no such window exists.
    std::optional<Picture> capture();

private:
    std::string prefix_;
    void* dpy_ = nullptr;
    unsigned long window_ = 0;
};

// The program running while a test plays it: its standard error so far, keys typed into its window
// through XTEST, its window's pixels, and the close request.
class Program {
public:
    // Starts the program of `options` (its display is required; `close_after` and `window_prefix`
    // are not used: the test decides when to close).
    explicit Program(const Options& options);
    ~Program();  // kills the program when it still runs
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    std::string err() const;
    // The names of the program's threads as the system shows them; empty once it has ended.
    std::vector<std::string> thread_names() const;
    // Waits until `done(err())` holds; false when the program ended or `timeout` passed first.
    bool wait_err(const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout);
    // Waits for a viewable window titled with `prefix` and gives it the input focus.
    bool wait_window(const std::string& prefix, std::chrono::seconds timeout);
    // Types `text` into the window, a key at a time (letters, digits, space, "/", "-", "_", ","
    // and "."), then presses Enter when `enter`.
    void type(const std::string& text, bool enter);
    // The window's pixels, the part of it on the screen; none without a window.
    using Picture = support::e2e::Picture;
    std::optional<Picture> capture();
    // The text of the display's clipboard once it begins with `prefix`, asked of its owner the way
    // a program pasting asks; none when it did not within `timeout`.
    std::optional<std::string> clipboard(const std::string& prefix, std::chrono::seconds timeout);
    // Sends the close request to the window and waits for the end.
    Result close(std::chrono::seconds timeout);

private:
    void press(unsigned long keysym, bool shift);
    int pid_ = -1;
    std::string err_path_;
    void* dpy_ = nullptr;
    unsigned long window_ = 0;
    std::optional<std::string> title_;
    bool ended_ = false;
    int status_ = 0;
};

}  // namespace support::e2e
