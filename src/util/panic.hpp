#pragma once
// Programming errors are panics: `util::panic` runs the installed hook chain (the crash hook at
// run time) and then throws `util::Panic`, which unwinds to the thread's top. `main` turns an
// escaped Panic into exit code 101; `util::Thread` carries a worker's Panic to whoever joins it.
#include <cstdint>
#include <exception>
#include <fmt/format.h>
#include <functional>
#include <source_location>
#include <string>

namespace util {

struct PanicInfo {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::string message;  // may be empty

    // "panicked at {file}:{line}:{column}" and, when there is a message, ":\n{message}".
    std::string description() const;
};

class Panic : public std::exception {
public:
    explicit Panic(PanicInfo info);
    const PanicInfo& info() const { return info_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    PanicInfo info_;
    std::string what_;
};

using PanicHook = std::function<void(const PanicInfo&)>;

// Replaces the process-wide hook and hands back the one that was installed. The default hook
// prints "thread '{name}' {description}" on standard error.
PanicHook take_hook();
void set_hook(PanicHook hook);
PanicHook default_hook();

// Runs the hook for `info` and throws Panic. Safe to call from any thread.
[[noreturn]] void panic_with(PanicInfo info);

// util::panic(fmt::format("...", ...)) for a formatted message.
[[noreturn]] inline void panic(std::string message,
                               std::source_location loc = std::source_location::current()) {
    panic_with(PanicInfo{loc.file_name(), loc.line(), loc.column(), std::move(message)});
}

// Checks a condition that only a programming error can break.
inline void check(bool ok, std::string_view what,
                  std::source_location loc = std::source_location::current()) {
    if (!ok) panic_with(PanicInfo{loc.file_name(), loc.line(), loc.column(), std::string(what)});
}

}  // namespace util
