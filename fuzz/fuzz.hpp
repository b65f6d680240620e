#pragma once
// Helpers shared by the fuzz targets. Each target is one file in targets/ defining the libFuzzer
// entry point; the same file links into a libFuzzer binary (clang build) or a replay binary.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

// The engine's own mutation of an input in place, within `max_size` bytes; returns the new size.
// Custom mutators (LLVMFuzzerCustomMutator) call it on the part of an input they let change.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace fuzz {

// A file held in memory, for readers that open a path. Rewriting it costs no disk traffic, and
// each run sees exactly the current input.
class MemoryFile {
public:
    MemoryFile();
    ~MemoryFile();
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    // Replaces the contents; returns the path that opens them.
    const std::filesystem::path& hold(std::span<const std::uint8_t> bytes);

private:
    int fd_ = -1;
    std::filesystem::path path_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Stops the run with a message, so that a broken invariant is reported like a crash.
[[noreturn]] void fault(std::string_view what);

}  // namespace fuzz
