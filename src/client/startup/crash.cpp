#include "client/startup/crash.hpp"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "client/data/data_dir.hpp"
#include "engine/platform.hpp"
#include "util/file.hpp"
#include "util/thread.hpp"

namespace client::crash {

namespace {

// Panics on several threads at once each write a whole report, one after the other, so crash.log
// always holds exactly one of them.
std::mutex& report_mutex() {
    static std::mutex m;
    return m;
}

std::string demangle(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// glibc's form of a frame, for frames that the debug information does not cover:
// "module(mangled+0x1f) [0xaddress]"
std::string describe_symbol(const char* symbol) {
    std::string s(symbol);
    std::size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
    return fmt::format("{}\n             at {}", demangle(s.substr(open + 1, plus - open - 1).c_str()), s.substr(0, open));
}

// Resolves code addresses of this process to function, source file and line through the loaded
// files' symbol tables and debug information.
class Resolver {
public:
    Resolver() {
        dwfl_ = dwfl_begin(&callbacks_);
        ok_ = dwfl_ && dwfl_linux_proc_report(dwfl_, getpid()) == 0 && dwfl_report_end(dwfl_, nullptr, nullptr) == 0;
    }
    ~Resolver() {
        if (dwfl_) dwfl_end(dwfl_);
    }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // Empty when the address lies in no known file.
    std::string describe(std::uintptr_t address) {
        if (!ok_) return {};
        auto addr = static_cast<Dwarf_Addr>(address);
        Dwfl_Module* module = dwfl_addrmodule(dwfl_, addr);
        if (!module) return {};
        const char* symbol = dwfl_module_addrname(module, addr);
        std::string function = symbol ? demangle(symbol) : "???";
        if (Dwfl_Line* line = dwfl_module_getsrc(module, addr)) {
            int number = 0;
            if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr))
                return fmt::format("{}\n             at {}:{}", function, file, number);
        }
        const char* file = dwfl_module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        return fmt::format("{}\n             at {}", function, file ? file : "?");
    }

private:
    char* debuginfo_path_ = nullptr;
    Dwfl_Callbacks callbacks_{dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr, &debuginfo_path_};
    Dwfl* dwfl_ = nullptr;
    bool ok_ = false;
};

void write_report(const std::filesystem::path& path, const std::string& text) {
    try {
        // A failure is ignored: the crash itself is what the user needs to hear about.
        (void)util::write_file_atomically(
            path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), ".tmp");
    } catch (...) {
    }
}

}  // namespace

std::string backtrace() {
    void* frames[128];
    int n = ::backtrace(frames, 128);
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
    Resolver resolver;
    std::string out;
    // Frame 0 is this function. The others hold return addresses: the call lies one byte before.
    for (int i = 1; i < n; ++i) {
        std::string frame = resolver.describe(reinterpret_cast<std::uintptr_t>(frames[i]) - 1);
        if (frame.empty()) frame = symbols ? describe_symbol(symbols.get()[i]) : fmt::format("{}", frames[i]);
        out += fmt::format("{:>4}: {}\n", i - 1, frame);
    }
    return out;
}

void panic_hook(const util::PanicHook& previous, const util::PanicInfo& info) {
    if (previous) previous(info);
    std::filesystem::path path = client::crash_log_path();
    std::string description = info.description();
    {
        std::lock_guard lock(report_mutex());
        write_report(path, fmt::format("{}\n\n{}", description, backtrace()));
    }
    if (util::thread_name() == "main")
        engine::platform::message_box("brumak",
                                      fmt::format("brumak crashed: {}\n\nDetails: {}", description, path.string()));
}

void install() {
    util::PanicHook previous = util::take_hook();
    util::set_hook([previous = std::move(previous)](const util::PanicInfo& info) { panic_hook(previous, info); });
}

std::string window_unavailable_text(const engine::WindowUnavailable& unavailable) {
    using Cause = engine::WindowUnavailable::Cause;
    if (unavailable.cause == Cause::NoDisplay)
        return fmt::format("No display to open the window on: {}. Start brumak from a desktop session\n", unavailable.why);
    return fmt::format("No Vulkan driver that can draw in a window: {}. Install a Vulkan driver with window support "
                       "(on Debian: mesa-vulkan-drivers, or the graphics card maker's driver)\n",
                       unavailable.why);
}

int run_app(engine::App& app) {
    // The app reports an exit status, but a run that had its window ends with 0.
    (void)app.run();
    if (const auto* unavailable = app.world().try_resource<engine::WindowUnavailable>()) {
        const std::string line = window_unavailable_text(*unavailable);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        return 1;
    }
    return 0;
}

int run_main(const std::function<void()>& body) {
    util::set_thread_name("main");
    install();
    try {
        body();
        return 0;
    } catch (const util::Panic&) {
        return 101;
    } catch (const std::exception& e) {
        // An exception that no code expected is a programming error like a panic: record it the same
        // way. Its backtrace is taken here, not where it was thrown.
        try {
            util::panic(fmt::format("uncaught exception: {}", e.what()));
        } catch (const util::Panic&) {
        }
        return 101;
    } catch (...) {
        try {
            util::panic("uncaught exception of unknown type");
        } catch (const util::Panic&) {
        }
        return 101;
    }
}

}  // namespace client::crash
