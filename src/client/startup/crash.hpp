#pragma once
// The crash hook: every panic, on any thread, is recorded in crash.log in the data folder (the
// panic's description, an empty line, the panicking thread's backtrace), after the hook that was
// installed before it has reported it. A panic on the thread named "main" also tells the user in a
// message box where the record is; after the hook the panic unwinds as before.
#include <functional>
#include <string>

#include "engine/app/app.hpp"
#include "engine/window/window.hpp"
#include "util/panic.hpp"

namespace client::crash {

// Takes the installed panic hook and installs `panic_hook` over it.
void install();

// What the installed hook does for one panic; `previous` is the hook it replaced.
void panic_hook(const util::PanicHook& previous, const util::PanicInfo& info);

// The calling thread's backtrace: per frame its function and, where the debug information tells,
// its source file and line (else the file the code was loaded from).
std::string backtrace();

// The process entry around `body`: names the thread "main", installs the hook, runs `body`, and
// turns a panic that escapes it into exit code 101 (any other exception is reported as a panic
// first). Returns 0 when `body` returns.
int run_main(const std::function<void()>& body);

// What ends the run when the machine cannot show the window: the cause and what to do about it.
std::string window_unavailable_text(const engine::WindowUnavailable& unavailable);

// Runs the assembled app until its window closes: 0. When the machine cannot show the window (no
// display, no Vulkan driver that can draw in one) the line of window_unavailable_text goes to
// standard error and the result is 1: that is no fault of the program, so no crash.log and no box.
int run_app(engine::App& app);

}  // namespace client::crash
