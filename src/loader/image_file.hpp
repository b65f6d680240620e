#pragma once
// A read-only file read at absolute offsets. Disc images are hundreds of megabytes: callers keep
// their own small buffers and never read the whole file.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "util/result.hpp"

namespace loader {

class ImageFile {
public:
    // Opens `path` for reading; the error is the operating system's text.
    static util::Result<ImageFile> open(const std::filesystem::path& path);

    // The file's length as the file system reports it now.
    util::Result<std::uint64_t> size();

    // Reads up to out.size() bytes at `offset`; fewer only at the end of the file. Interrupted
    // reads are retried.
    util::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out);

    // Reads exactly out.size() bytes at `offset`, or fails with "failed to fill whole buffer".
    util::Result<void> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out);

private:
    struct Closer {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
    std::uint64_t file_pos_ = 0;  // where the stream stands, to skip needless seeks
};

// The operating system's text for errno value `err`.
std::string os_error_text(int err);

// The end-of-data text that every exact read reports.
inline constexpr const char* kShortReadText = "failed to fill whole buffer";

}  // namespace loader
