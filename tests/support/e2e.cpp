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

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace support::e2e {

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

std::vector<std::string> current_env() {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) out.emplace_back(*e);
    return out;
}

std::optional<std::string> window_title(::Display* dpy, Window w) {
    const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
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
    if (auto title = window_title(dpy, w); title && title->starts_with(prefix)) return std::pair{w, *title};
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return std::nullopt;
    std::optional<std::pair<Window, std::string>> found;
    for (unsigned int i = 0; i < n && !found; ++i) found = find_window(dpy, children[i], prefix);
    if (children) XFree(children);
    return found;
}

void ask_to_close(::Display* dpy, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, w, False, NoEventMask, &e);
    XFlush(dpy);
}

int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }

}  // namespace

Display::Display() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    // Xvfb picks a free display number and writes it to the descriptor once it accepts clients.
    pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "640x480x24", "-nolisten", "tcp"},
                 current_env(), -1, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
}

Display::~Display() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

Result run(const Options& options) {
    std::map<std::string, std::optional<std::string>> env_changes = options.env;
    if (options.display) {
        env_changes["DISPLAY"] = options.display->name();
    } else {
        env_changes["DISPLAY"] = std::nullopt;
    }
    env_changes["WAYLAND_DISPLAY"] = std::nullopt;
    std::vector<std::string> env;
    for (const std::string& e : current_env()) {
        const std::string key = e.substr(0, e.find('='));
        if (!env_changes.contains(key)) env.push_back(e);
    }
    for (const auto& [key, value] : env_changes)
        if (value) env.push_back(key + "=" + *value);

    char err_path[] = "/tmp/brumak-e2e-stderr-XXXXXX";
    const int err_fd = ::mkstemp(err_path);
    if (err_fd < 0) throw std::runtime_error("mkstemp");
    const pid_t pid = spawn({options.program.string()}, env, -1, err_fd);
    ::close(err_fd);

    Result result;
    ::Display* dpy = nullptr;
    if (options.display) {
        XSetErrorHandler(ignore_x_errors);
        dpy = XOpenDisplay(options.display->name().c_str());
    }
    const auto deadline = Clock::now() + options.timeout;
    bool closing = false;
    Clock::time_point appeared{};
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (Clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
        if (dpy && !closing) {
            if (auto found = find_window(dpy, DefaultRootWindow(dpy), options.window_prefix)) {
                if (!result.title) {
                    result.title = found->second;
                    appeared = Clock::now();
                }
                if (Clock::now() >= appeared + options.close_after) {
                    ask_to_close(dpy, found->first);
                    closing = true;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (dpy) XCloseDisplay(dpy);
    result.exit_code = WIFEXITED(status) && !result.timed_out ? WEXITSTATUS(status) : -1;
    std::ifstream f(err_path, std::ios::binary);
    std::ostringstream text;
    text << f.rdbuf();
    result.err = text.str();
    std::filesystem::remove(err_path);
    return result;
}

bool press_escape_until(const Display& display, const std::string& prefix, const std::function<bool()>& done,
                        std::chrono::seconds timeout) {
    ::Display* dpy = XOpenDisplay(display.name().c_str());
    if (dpy == nullptr) return false;
    XErrorHandler previous = XSetErrorHandler(ignore_x_errors);
    const auto end = std::chrono::steady_clock::now() + timeout;
    bool found = false;
    const KeyCode escape = XKeysymToKeycode(dpy, XK_Escape);
    while (!done() && std::chrono::steady_clock::now() < end) {
        if (auto w = find_window(dpy, DefaultRootWindow(dpy), prefix)) {
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(dpy, w->first, &attrs) && attrs.map_state == IsViewable) {
                found = true;
                // No window manager gives it the focus: set it, then type as a user would.
                XSetInputFocus(dpy, w->first, RevertToParent, CurrentTime);
                XTestFakeKeyEvent(dpy, escape, True, CurrentTime);
                XTestFakeKeyEvent(dpy, escape, False, CurrentTime);
                XSync(dpy, False);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                continue;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return found;
}

bool drop_file(const Display& display, const std::string& prefix, const std::filesystem::path& file,
               std::chrono::seconds timeout) {
    ::Display* dpy = XOpenDisplay(display.name().c_str());
    if (dpy == nullptr) return false;
    XErrorHandler previous = XSetErrorHandler(ignore_x_errors);
    const auto end = std::chrono::steady_clock::now() + timeout;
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
        const Window source = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
        const auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
        const Atom enter = atom("XdndEnter"), position = atom("XdndPosition"), drop = atom("XdndDrop");
        const Atom finished_atom = atom("XdndFinished"), selection = atom("XdndSelection"), copy = atom("XdndActionCopy");
        const Atom uri_list = atom("text/uri-list");
        XSetSelectionOwner(dpy, selection, source, CurrentTime);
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
        send(enter, 5L << 24, static_cast<long>(uri_list), 0, 0);
        send(position, 0, (20L << 16) | 20L, CurrentTime, static_cast<long>(copy));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send(drop, 0, CurrentTime, 0, 0);
        const std::string uris = "file://" + std::filesystem::absolute(file).string() + "\r\n";
        while (!finished && std::chrono::steady_clock::now() < end) {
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
                reply.xselection.property = None;
                if (req.target == uri_list) {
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

}  // namespace support::e2e
