/*
 * Raises panics: panic_with runs one process-wide hook, then throws a Panic carrying the same
 * info. The hook sits in a single slot that is read and replaced under hook_mutex.
 */
#include "util/panic.hpp"

#include <cstdio>
#include <mutex>

#include "util/thread.hpp"

namespace util {

std::string PanicInfo::description() const {
    std::string out = fmt::format("panicked at {}:{}:{}", file, line, column);
    if (!message.empty()) {
        out += ":\n";
        out += message;
    }
    return out;
}

// Built from info_, not from the moved-from parameter; this relies on info_ being declared before
// what_.
Panic::Panic(PanicInfo info) : info_(std::move(info)), what_(info_.description()) {}

namespace {
std::mutex hook_mutex;
PanicHook& hook_slot() {
    static PanicHook hook = default_hook();
    return hook;
}
}  // namespace

PanicHook default_hook() {
    return [](const PanicInfo& info) {
        std::string name = thread_name();
        std::string text = fmt::format("thread '{}' {}\n", name.empty() ? "<unnamed>" : name,
                                       info.description());
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    };
}

PanicHook take_hook() {
    std::lock_guard lock(hook_mutex);
    PanicHook old = std::move(hook_slot());
    hook_slot() = default_hook();
    return old;
}

void set_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex);
    hook_slot() = std::move(hook);
}

void panic_with(PanicInfo info) {
    PanicHook hook;
    {
        // The hook is copied and runs with the lock released, so a hook that calls take_hook or
        // set_hook does not deadlock.
        std::lock_guard lock(hook_mutex);
        hook = hook_slot();
    }
    if (hook) hook(info);
    throw Panic(std::move(info));
}

}  // namespace util
