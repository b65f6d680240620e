/*
 * Gives path-based readers a file that lives in memory: one descriptor is kept open for the
 * object's lifetime, each input replaces the last behind the same path, and a failed system call
 * ends the process through fault().
 */
#include "fuzz.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

MemoryFile::MemoryFile() {
    fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0) fault("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemoryFile::~MemoryFile() {
    if (fd_ >= 0) close(fd_);
}

const std::filesystem::path& MemoryFile::hold(std::span<const std::uint8_t> bytes) {
    // Emptying the file first drops the tail of a longer earlier input.
    if (ftruncate(fd_, 0) != 0) fault("ftruncate failed");
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may be partial, so the loop resumes at the first unwritten byte.
        const auto n = pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) fault("pwrite failed");
        done += static_cast<std::size_t>(n);
    }
    return path_;
}

void fault(std::string_view what) {
    std::fprintf(stderr, "fuzz target fault: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace fuzz
