/*
 * Runs programs as child processes on an X server and drives them from outside through a separate
 * X connection: it finds their window by title prefix, sends keys, file drops and close requests,
 * and reads back pixels, clipboard text, stderr and the exit status. The environment is prepared
 * first, spawn() starts the child, and polling loops with deadlines then watch the process and its
 * window. run() does this in one call, while Program keeps the child, its connection and its
 * stderr file between calls. wait_window() must have succeeded before Program::capture() gives a
 * picture or close() can ask the window to go.
 */
#include "support/e2e.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace support::e2e {

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv[0], looked up on PATH when it has no slash, with exactly `env` as its environment.
// Stdin reads /dev/null, and a negative descriptor leaves that stream inherited. The caller keeps
// its own descriptors and has to reap the returned pid.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The pointer arrays refer into these strings, so the strings must live until the spawn call
    // returns. The copy exists because posix_spawnp wants char*, which a const string does not
    // give.
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The error number is the return value itself, so any nonzero value is a failure.
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

std::vector<std::string> current_env() {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
    return out;
}

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME, which XFetchName reads. An
// empty _NET_WM_NAME also falls through; nullopt means that neither gave a name.
std::optional<std::string> window_title(::Display* dpy, Window w) {
    const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // A property that is absent or of another type still returns Success, so the data pointer and
    // the title's length are checked too. The limit of 1024 counts 32-bit units, that is 4096
    // bytes.
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        std::string title(reinterpret_cast<char*>(data), count);
        XFree(data);
        if (!title.empty()) return title;
    }
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name != nullptr) {
        std::string title(name);
        XFree(name);
        return title;
    }
    return std::nullopt;
}

// The first window below `w` whose title begins with `prefix`.
std::optional<std::pair<Window, std::string>> find_window(::Display* dpy, Window w, const std::string& prefix) {
    // A window is tested before its children, so the walk is depth-first and a parent wins over a
    // child with a matching title.
    if (auto title = window_title(dpy, w); title && title->starts_with(prefix)) return std::pair{w, *title};
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    // A window that vanished during the walk makes this return zero and counts as no match. That
    // needs an error handler that returns, since Xlib's default one ends the process.
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<std::pair<Window, std::string>> found;
    for (unsigned int i = 0; i < n && !found; ++i) found = find_window(dpy, children[i], prefix);
    if (children) XFree(children);
    return found;
}

// Sends the message a window manager sends for its close button, so the program can shut down by
// itself. It is only a request: callers still have to wait for the exit.
void ask_to_close(::Display* dpy, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XFlush(dpy);
}

// Xlib's default handler prints the error and exits. A watched window can go away between being
// found and being used, and that must not take the test process down with it.
int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }

std::string read_text(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

// A connection to `name`, tried again until `until`: a server that is busy or starting may refuse
// one. None when every try failed.
::Display* open_display(const std::string& name, Clock::time_point until) {
    // The clock is checked after the attempt, so at least one is made even when `until` has
    // passed.
    for (;;) {
        if (::Display* dpy = XOpenDisplay(name.c_str())) return dpy;
        if (Clock::now() >= until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

Display::Display(const std::string& screen) {
    // Plain pipe() leaves the write end open across exec, which Xvfb needs because it is told the
    // descriptor by number.
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // Xvfb picks a free display number and writes it to the descriptor once it accepts clients.
    // -noreset: by default the server resets when its last client leaves, and refuses connections
    // while it does; a run that connects just after the previous run's program and watcher left
    // would then watch nothing (seen under load as a window that "never appeared").
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                 current_env(), -1, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::close(fds[1]);
    // The read blocks until the newline arrives or Xvfb exits. End of file can only come once the
    // write end above is closed in this process too. "99" and a newline give the name ":99".
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
}

Display::~Display() {
    // SIGTERM lets the server clean up its lock and socket, and waitpid reaps it. Programs on this
    // display lose their connection here, so they should be finished first.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

namespace {

// Builds the child's environment from the current one and options.env, where nullopt removes a
// variable. The display variables are set after options.env is copied, so an entry there cannot
// override them.
std::vector<std::string> program_env(const Options& options) {
    std::map<std::string, std::optional<std::string>> env_changes = options.env;
    if (options.display) {
        env_changes["DISPLAY"] = options.display->name();
    } else {
        // Without this the child would inherit the display of the current process.
        env_changes["DISPLAY"] = std::nullopt;
    }
    // A toolkit that finds a Wayland session may open its window there, where the X calls in this
    // code would not see it.
    env_changes["WAYLAND_DISPLAY"] = std::nullopt;
    std::vector<std::string> env;
    for (const std::string& e : current_env()) {
        const std::string key = e.substr(0, e.find('='));
        // Changed keys are left out here and added once below, so a changed variable does not
        // appear twice.
        if (!env_changes.contains(key)) env.push_back(e);
    }
    for (const auto& [key, value] : env_changes)
        if (value) env.push_back(key + "=" + *value);
    return env;
}

// A std::string path picks this overload, while a char array such as err_path in run() picks the
// const char* one. A file that cannot be opened gives an empty string.
std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    return text.str();
}

}  // namespace

// Finds the manifest of Mesa's software Vulkan driver. A missing directory only sets `ec` and
// gives no entries, and the fixed x86_64 path is then returned whether or not it exists.
std::string lavapipe_icd() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/share/vulkan/icd.d", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("lvp_icd.") && name.ends_with(".json")) found.push_back(entry.path().string());
    }
    // Directory order is unspecified; sorting makes the choice repeatable when several manifests
    // match.
    std::sort(found.begin(), found.end());
    return found.empty() ? "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json" : found.front();
}

// Runs this same test binary again with a gtest filter, under a virtual X server of its own.
// Returns the exit code, or -1 when the shell did not exit normally.
int run_child(const std::string& filter, const std::map<std::string, std::string>& env, const std::string& screen) {
    // Resolved here because inside the command /proc/self/exe would name whichever process reads
    // it.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string command;
    for (const auto& [key, value] : env) command += key + "='" + value + "' ";
    // VK_ICD_FILENAMES comes after the caller's variables, so it wins over an entry of the same
    // name. The -a option makes xvfb-run look for a free server number, so parallel runs can
    // coexist.
    command += "VK_ICD_FILENAMES='" + lavapipe_icd() + "' xvfb-run -a -s '-screen 0 " + screen + "' '" + self +
               "' --gtest_filter=" + filter + " 2>&1";
    const int status = std::system(command.c_str());
    // system() returns a wait status: on Linux an exit code of 3 arrives as 768.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program_child(const std::string& filter, const std::string& child_flag, const std::string& data_var,
                      const std::filesystem::path& data, const std::filesystem::path& disc) {
    // The flag in the environment lets a test tell this inner run from the outer one. The dummy
    // SDL audio driver needs no sound device.
    return run_child(filter,
                     {{child_flag, "1"},
                      {data_var, data.string()},
                      {"ZKR_BIN", disc.string()},
                      {"BRUMAK_LOG", "warn"},
                      {"SDL_AUDIODRIVER", "dummy"}},
                     "1280x800x24");
}

Options program_options(const std::filesystem::path& program, const std::filesystem::path& data_home,
                        const std::optional<std::filesystem::path>& disc, const Display* display) {
    Options o;
    o.program = program;
    // Only the pointer is kept, so the Display must outlive the options and the run that uses
    // them.
    o.display = display;
    o.env["XDG_DATA_HOME"] = data_home.string();
    // nullopt makes program_env() remove the variable, so a value set in the caller's own
    // environment does not reach the program.
    o.env["ZKR_BIN"] = disc ? std::optional<std::string>(disc->string()) : std::nullopt;
    o.env["VK_ICD_FILENAMES"] = lavapipe_icd();
    return o;
}

// Runs the program to its end, asking its window to close on the way. Stderr goes to a file, so
// the child cannot block on a full pipe and close_when can see the whole text each round. Without
// a display this just waits for the exit or the deadline.
Result run(const Options& options) {
    const std::vector<std::string> env = program_env(options);
    char err_path[] = "/tmp/brumak-e2e-stderr-XXXXXX";
    const int err_fd = ::mkstemp(err_path);
    if (err_fd < 0) throw std::runtime_error("mkstemp");
    const pid_t pid = spawn({options.program.string()}, env, -1, err_fd);
    ::close(err_fd);

    Result result;
    ::Display* dpy = nullptr;
    if (options.display) XSetErrorHandler(ignore_x_errors);
    const auto deadline = Clock::now() + options.timeout;
    bool closing = false;
    Clock::time_point appeared{};
    int status = 0;
    for (;;) {
        // Asked before the deadline is checked, so a program that has already ended is not
        // reported as timed out.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        // A connection that failed is tried again: without one the window would never be seen.
        if (options.display && !dpy) dpy = XOpenDisplay(options.display->name().c_str());
        if (dpy && !closing) {
            if (auto found = find_window(dpy, DefaultRootWindow(dpy), options.window_prefix)) {
                // Title and time come from the first sighting only; close_after counts from there,
                // and later title changes are not recorded.
                if (!result.title) {
                    result.title = found->second;
                    appeared = Clock::now();
                }
                // Both conditions must hold, and stderr is read only once close_after has passed.
                // From then on close_when is asked each round until it accepts.
                if (Clock::now() >= appeared + options.close_after &&
                    (!options.close_when || options.close_when(read_text(err_path)))) {
                    ask_to_close(dpy, found->first);
                    // The request is sent once; the loop then goes on until the exit, still under
                    // the same deadline.
                    closing = true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (dpy) XCloseDisplay(dpy);
    // Death by a signal and a timeout both give -1; timed_out tells them apart.
    result.exit_code = WIFEXITED(status) && !result.timed_out ? WEXITSTATUS(status) : -1;
    result.err = read_text(err_path);
    std::filesystem::remove(err_path);
    return result;
}

// Presses Escape about twice a second until done() holds or time runs out. The result says whether
// a viewable window was found, not whether done() came true, so it is false when done() holds from
// the start.
bool press_escape_until(const Display& display, const std::string& prefix, const std::function<bool()>& done,
                        std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    ::Display* dpy = open_display(display.name(), end);
    if (dpy == nullptr) return false;
    XErrorHandler previous = XSetErrorHandler(ignore_x_errors);
    bool found = false;
    const KeyCode escape = XKeysymToKeycode(dpy, XK_Escape);
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (auto w = find_window(dpy, DefaultRootWindow(dpy), prefix)) {
            XWindowAttributes attrs{};
            // Setting the focus on a window that is not viewable is a BadMatch error, so a window
            // that exists but is not mapped yet is waited for.
            if (XGetWindowAttributes(dpy, w->first, &attrs) && attrs.map_state == IsViewable) {
                found = true;
                // No window manager gives it the focus: set it, then type as a user would.
                XSetInputFocus(dpy, w->first, RevertToParent, CurrentTime);
                // XTest input passes through the server like real keyboard input, so it reaches
                // the window that has the focus set above.
                XTestFakeKeyEvent(dpy, escape, True, CurrentTime);
                XTestFakeKeyEvent(dpy, escape, False, CurrentTime);
                XSync(dpy, False);
                // Gives the program time to act before done() is asked again, so that presses do
                // not pile up.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The handler is shared by the whole process, so the caller's one is put back.
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return found;
}

// Plays the source side of an XDND drop: enter, position, drop, then it serves the file's URI when
// the target asks for it. True once XdndFinished arrives in time, whatever success that message
// reports; other messages are read and ignored.
bool drop_file(const Display& display, const std::string& prefix, const std::filesystem::path& file,
               std::chrono::seconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    ::Display* dpy = open_display(display.name(), end);
    if (dpy == nullptr) return false;
    XErrorHandler previous = XSetErrorHandler(ignore_x_errors);
    Window target = None;
    while (target == None && std::chrono::steady_clock::now() < end) {
        if (auto w = find_window(dpy, DefaultRootWindow(dpy), prefix)) {
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(dpy, w->first, &attrs) && attrs.map_state == IsViewable) target = w->first;
        }
        if (target == None) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bool finished = false;
    if (target != None) {
        // Never mapped: it only has to own the selection and receive the target's messages.
        const Window source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        const auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
        const Atom enter = atom("XdndEnter"), position = atom("XdndPosition"), drop = atom("XdndDrop");
        const Atom finished_atom = atom("XdndFinished"), selection = atom("XdndSelection"), copy = atom("XdndActionCopy");
        const Atom uri_list = atom("text/uri-list");
        // Ownership must be in place before the drop, because the target fetches the data by
        // converting this selection.
        XSetSelectionOwner(dpy, selection, source, CurrentTime);
        // Each XDND message from the source carries its window in the first slot, so only the
        // other four vary.
        const auto send = [&](Atom type, long l1, long l2, long l3, long l4) {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.display = dpy;
            e.xclient.window = target;
            e.xclient.message_type = type;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(source);
            e.xclient.data.l[1] = l1;
            e.xclient.data.l[2] = l2;
            e.xclient.data.l[3] = l3;
            e.xclient.data.l[4] = l4;
            XSendEvent(dpy, target, False, NoEventMask, &e);
            XFlush(dpy);
        };
        // The top byte holds the protocol version, 5. The lowest bit stays clear, which means that
        // the types offered, three at most, stand in the message itself.
        send(enter, 5L << 24, static_cast<long>(uri_list), 0, 0);
        // Root coordinates are packed with x in the high half: 20,20 becomes 0x00140014.
        send(position, 0, (20L << 16) | 20L, CurrentTime, static_cast<long>(copy));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send(drop, 0, CurrentTime, 0, 0);
        const std::string uris = "file://" + std::filesystem::absolute(file).string() + "\r\n";
        while (!finished && std::chrono::steady_clock::now() < end) {
            // XNextEvent blocks while the queue is empty, which would carry the wait past the
            // deadline.
            if (XPending(dpy) == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == SelectionRequest) {
                const XSelectionRequestEvent& req = e.xselectionrequest;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.display = dpy;
                reply.xselection.requestor = req.requestor;
                reply.xselection.selection = req.selection;
                reply.xselection.target = req.target;
                reply.xselection.time = req.time;
                // None tells the requestor that the conversion was refused; it stays so for
                // targets other than text/uri-list.
                reply.xselection.property = None;
                if (req.target == uri_list) {
                    // The data has to be in the property before the notify goes out, since the
                    // requestor reads it on that event.
                    XChangeProperty(dpy, req.requestor, req.property, uri_list, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
                    reply.xselection.property = req.property;
                }
                XSendEvent(dpy, req.requestor, False, NoEventMask, &reply);
                XFlush(dpy);
            } else if (e.type == ClientMessage && e.xclient.message_type == finished_atom) {
                finished = true;
            }
        }
        XDestroyWindow(dpy, source);
    }
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return finished;
}

// Starts the program and opens the connection that the other methods use. It does not wait for the
// window; wait_window() does.
Program::Program(const Options& options) {
    if (options.display == nullptr) throw std::runtime_error("a played program needs a display");
    const std::vector<std::string> env = program_env(options);
    char err_path[] = "/tmp/brumak-e2e-stderr-XXXXXX";
    const int err_fd = ::mkstemp(err_path);
    if (err_fd < 0) throw std::runtime_error("mkstemp");
    err_path_ = err_path;
    pid_ = spawn({options.program.string()}, env, -1, err_fd);
    ::close(err_fd);
    XSetErrorHandler(ignore_x_errors);
    dpy_ = XOpenDisplay(options.display->name().c_str());
    if (dpy_ == nullptr) throw std::runtime_error("cannot open the display");
}

Program::~Program() {
    // ended_ means that the pid has been reaped and may already belong to another process, so it
    // must not be signalled then.
    if (!ended_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Inside this namespace plain Display is the class that runs Xvfb, so Xlib's type needs the
    // leading colons.
    if (dpy_) XCloseDisplay(static_cast<::Display*>(dpy_));
    std::filesystem::remove(err_path_);
}

std::string Program::err() const { return read_text(err_path_); }

// Linux lists each thread as a directory under the process's task directory, with the name in its
// comm file. Names are cut to 15 characters there, and a thread that ends during the listing may
// give an empty one.
std::vector<std::string> Program::thread_names() const {
    std::vector<std::string> out;
    if (ended_ || pid_ <= 0) return out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", ec)) {
        std::string name = read_text((task.path() / "comm").string());
        while (!name.empty() && name.back() == '\n') name.pop_back();
        out.push_back(std::move(name));
    }
    return out;
}

// Polls the whole stderr text, not just what is new, until done() accepts it, the program ends or
// time runs out.
bool Program::wait_err(const std::function<bool(const std::string&)>& done, std::chrono::seconds timeout) {
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end) {
        if (done(err())) return true;
        // A child can be reaped only once, so status_ keeps the result for close().
        if (!ended_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        // Read again after the exit, because the last lines may have come after the check above.
        if (ended_) return done(err());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Waits for a viewable window and stores it with its title; type(), capture() and close() work on
// that window. It gives up early when the program ends.
bool Program::wait_window(const std::string& prefix, std::chrono::seconds timeout) {
    auto* dpy = static_cast<::Display*>(dpy_);
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end && !ended_) {
        if (auto w = find_window(dpy, DefaultRootWindow(dpy), prefix)) {
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(dpy, w->first, &attrs) && attrs.map_state == IsViewable) {
                window_ = w->first;
                title_ = w->second;
                // No window manager gives it the focus.
                XSetInputFocus(dpy, w->first, RevertToParent, CurrentTime);
                XSync(dpy, False);
                return true;
            }
        }
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A keycode names a key, not a character, so the caller says whether shift is needed. Shift goes
// down first and comes up last, enclosing the whole key press.
void Program::press(unsigned long keysym, bool shift) {
    auto* dpy = static_cast<::Display*>(dpy_);
    const KeyCode code = XKeysymToKeycode(dpy, keysym);
    const KeyCode shift_code = XKeysymToKeycode(dpy, XK_Shift_L);
    if (shift) XTestFakeKeyEvent(dpy, shift_code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XSync(dpy, False);
    // Held for a few frames, so that the program sees the press and the release apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy, shift_code, False, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
}

// Assumes a US layout, where '_' is shift and minus. An unsupported character throws after those
// before it have been typed.
void Program::type(const std::string& text, bool enter) {
    auto* dpy = static_cast<::Display*>(dpy_);
    if (window_ != 0) XSetInputFocus(dpy, window_, RevertToParent, CurrentTime);
    for (const char c : text) {
        // Letters use the lower-case keysym: 'C' is XK_a + 2 with shift.
        if (c >= 'a' && c <= 'z') press(XK_a + static_cast<unsigned long>(c - 'a'), false);
        else if (c >= 'A' && c <= 'Z') press(XK_a + static_cast<unsigned long>(c - 'A'), true);
        else if (c >= '0' && c <= '9') press(XK_0 + static_cast<unsigned long>(c - '0'), false);
        else if (c == ' ') press(XK_space, false);
        else if (c == '/') press(XK_slash, false);
        else if (c == '-') press(XK_minus, false);
        else if (c == '_') press(XK_minus, true);
        else if (c == ',') press(XK_comma, false);
        else if (c == '.') press(XK_period, false);
        else throw std::runtime_error(std::string("cannot type ") + c);
    }
    if (enter) press(XK_Return, false);
}

// Requests the clipboard as UTF-8 until the text begins with `prefix`, so older content with
// another beginning is passed over. Nullopt when the time runs out.
std::optional<std::string> Program::clipboard(const std::string& prefix, std::chrono::seconds timeout) {
    auto* dpy = static_cast<::Display*>(dpy_);
    const Atom clip = XInternAtom(dpy, "CLIPBOARD", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    const Atom into = XInternAtom(dpy, "BRUMAK_E2E_PASTE", False);
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    const auto end = std::chrono::steady_clock::now() + timeout;
    std::optional<std::string> out;
    while (!out && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (XGetSelectionOwner(dpy, clip) == None) continue;
        XConvertSelection(dpy, clip, utf8, into, w, CurrentTime);
        XFlush(dpy);
        // Each request has two seconds of its own, so one that goes unanswered is repeated. The
        // last one can run past `timeout` by about that much.
        const auto answer_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        XEvent ev{};
        bool answered = false;
        while (!(answered = XCheckTypedWindowEvent(dpy, w, SelectionNotify, &ev)) && std::chrono::steady_clock::now() < answer_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A property of None means that the owner could not convert to UTF-8; the next round asks
        // again.
        if (!answered || ev.xselection.property == None) continue;
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        // Passing True deletes the property once it is read to the end, so the next round does not
        // meet old text. Up to 65536 units of four bytes are read.
        if (XGetWindowProperty(dpy, w, into, 0, 1 << 16, True, AnyPropertyType, &type, &format, &n, &after, &data) == Success && data) {
            std::string text(reinterpret_cast<const char*>(data), n);
            XFree(data);
            if (text.rfind(prefix, 0) == 0) out = std::move(text);
        }
    }
    XDestroyWindow(dpy, w);
    XFlush(dpy);
    return out;
}

namespace {

// The window's pixels on the screen, read fast: a 24-bit screen's image holds 32-bit pixels with
// the usual masks, and anything else goes through XGetPixel.
std::optional<Picture> grab(::Display* dpy, Window window) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, window, &attrs)) return std::nullopt;
    const int root_w = DisplayWidth(dpy, DefaultScreen(dpy)), root_h = DisplayHeight(dpy, DefaultScreen(dpy));
    // XGetImage fails for an area that leaves the screen, so the right and bottom edges are cut: a
    // window 1280 wide at x = 100 on a 1280 screen gives 1180 columns.
    const int w = std::min(attrs.width, root_w - attrs.x), h = std::min(attrs.height, root_h - attrs.y);
    if (w <= 0 || h <= 0) return std::nullopt;
    XImage* image = XGetImage(dpy, window, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Picture p;
    p.width = static_cast<std::uint32_t>(w);
    p.height = static_cast<std::uint32_t>(h);
    p.rgb.reserve(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 3);
    const bool plain = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                       image->blue_mask == 0xff && image->byte_order == LSBFirst;
    for (int y = 0; y < h; ++y) {
        // Rows may be padded, so the step is bytes_per_line and not four times the width.
        const auto* row = reinterpret_cast<const std::uint8_t*>(image->data) + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line;
        for (int x = 0; x < w; ++x) {
            if (plain) {
                // The pixel 0x00RRGGBB lies in memory as B, G, R and a spare byte, so reading
                // backwards from index 2 gives RGB.
                p.rgb.push_back(row[4 * x + 2]);
                p.rgb.push_back(row[4 * x + 1]);
                p.rgb.push_back(row[4 * x]);
                continue;
            }
            const unsigned long px = XGetPixel(image, x, y);
            p.rgb.push_back(static_cast<std::uint8_t>((px & image->red_mask) >> 16));
            p.rgb.push_back(static_cast<std::uint8_t>((px & image->green_mask) >> 8));
            p.rgb.push_back(static_cast<std::uint8_t>(px & image->blue_mask));
        }
    }
    XDestroyImage(image);
    return p;
}

}  // namespace

std::optional<Program::Picture> Program::capture() {
    if (window_ == 0) return std::nullopt;
    return grab(static_cast<::Display*>(dpy_), window_);
}

// A null name opens the display in this process's own DISPLAY, so the reader must run in the same
// X session as the window.
WindowReader::WindowReader(const std::string& prefix) : prefix_(prefix) {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) throw std::runtime_error("cannot open the display");
    XSetErrorHandler(ignore_x_errors);
}

WindowReader::~WindowReader() { XCloseDisplay(static_cast<::Display*>(dpy_)); }

std::optional<Picture> WindowReader::capture() {
    auto* dpy = static_cast<::Display*>(dpy_);
    // The window is looked up once and remembered; until it exists each call returns nullopt and
    // the next one searches again.
    if (window_ == 0) {
        const auto w = find_window(dpy, DefaultRootWindow(dpy), prefix_);
        if (!w) return std::nullopt;
        window_ = w->first;
    }
    // What the program presented last has reached the server once the server answered.
    XSync(dpy, False);
    return grab(dpy, window_);
}

// Asks the window to close and waits for the exit, killing the program after `timeout`. No request
// is sent when wait_window() found no window, and a program that has already ended is only
// reported.
Result Program::close(std::chrono::seconds timeout) {
    auto* dpy = static_cast<::Display*>(dpy_);
    Result result;
    result.title = title_;
    if (window_ != 0 && !ended_) ask_to_close(dpy, window_);
    const auto end = Clock::now() + timeout;
    while (!ended_) {
        if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
            ended_ = true;
            break;
        }
        if (Clock::now() > end) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
            ended_ = true;
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // status_ may come from an earlier wait_err() or wait_window() that saw the exit.
    result.exit_code = WIFEXITED(status_) && !result.timed_out ? WEXITSTATUS(status_) : -1;
    result.err = err();
    return result;
}

}  // namespace support::e2e
