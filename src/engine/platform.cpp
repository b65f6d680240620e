/*
 * Routes message boxes and clipboard access through replaceable functions kept in mutex-guarded
 * slots, with standard error and an in-process string as fallbacks. Callers copy the slot under
 * its lock and invoke the copy after releasing it.
 */
#include "engine/platform.hpp"

#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace engine::platform {

namespace {
std::mutex box_mutex;
MessageBoxFn& box_slot() {
    static MessageBoxFn fn;
    return fn;
}
}  // namespace

void message_box(std::string_view title, std::string_view text) {
    MessageBoxFn fn;
    {
        std::lock_guard lock(box_mutex);
        fn = box_slot();
    }
    // The lock is released by now, so a box that waits for the user does not hold up
    // set_message_box.
    if (fn) {
        fn(title, text);
        return;
    }
    std::string line = fmt::format("{}: {}\n", title, text);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void set_message_box(MessageBoxFn fn) {
    std::lock_guard lock(box_mutex);
    box_slot() = std::move(fn);
}

namespace {
std::mutex clip_mutex;
Clipboard& clip_slot() {
    static Clipboard c;
    return c;
}
std::string& own_clipboard() {
    static std::string text;
    return text;
}
}  // namespace

std::string clipboard_text() {
    Clipboard c;
    {
        std::lock_guard lock(clip_mutex);
        c = clip_slot();
        // The built-in text is copied while the lock is held, since another thread may be
        // replacing it.
        if (!c.get) return own_clipboard();
    }
    return c.get();
}

util::Result<void> set_clipboard_text(std::string_view text) {
    Clipboard c;
    {
        std::lock_guard lock(clip_mutex);
        c = clip_slot();
        if (!c.set) {
            own_clipboard() = std::string(text);
            return {};
        }
    }
    return c.set(text);
}

void set_clipboard(Clipboard clipboard) {
    std::lock_guard lock(clip_mutex);
    clip_slot() = std::move(clipboard);
}

}  // namespace engine::platform
