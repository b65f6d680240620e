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

}  // namespace engine::platform
