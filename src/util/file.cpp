/*
 * Loads a file whole into memory and replaces files by way of a temporary one, using C stdio for
 * the bytes and std::filesystem for names and folders. A write passes through
 * write_file_atomically, which makes the folder, has write_temporary fill and close the temporary,
 * and only then lets replace_file move it over the target. The stdio functions report failure
 * through errno, so read_file and write_temporary clear it first and turn it into an error code
 * before a later call can change it.
 */
#include "util/file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace util {

namespace {

// unique_ptr skips its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::FILE* open(const std::filesystem::path& path, bool write) {
#ifdef _WIN32
    return _wfopen(path.c_str(), write ? L"wb" : L"rb");
#else
    return std::fopen(path.c_str(), write ? "wb" : "rb");
#endif
}

// A zero errno becomes EIO, since an error code of 0 would read as success.
std::error_code errno_code() { return {errno ? errno : EIO, std::generic_category()}; }

}  // namespace

std::expected<std::vector<std::uint8_t>, std::error_code> read_file(const std::filesystem::path& path) {
    errno = 0;
    FilePtr f(open(path, false));
    if (!f) return std::unexpected(errno_code());
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[65536];
    for (;;) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, f.get());
        out.insert(out.end(), chunk, chunk + got);
        // Only a short read can mean the end or an error. A file of 70000 bytes arrives as 65536
        // and then 4464; one of exactly 65536 needs a second read that yields 0.
        if (got == sizeof chunk) continue;
        if (std::ferror(f.get())) {
            // An interrupted read is resumed: the bytes it did deliver are already in `out`, and
            // the stream's error flag must be cleared before going on.
            if (errno == EINTR) {
                std::clearerr(f.get());
                continue;
            }
            return std::unexpected(errno_code());
        }
        return out;
    }
}

Result<void> write_temporary(const std::filesystem::path& temporary, std::span<const std::uint8_t> bytes, bool sync) {
    errno = 0;
    FilePtr f(open(temporary, true));
    if (!f) return fail_text(errno_code().message());
    // fwrite may not be handed the null pointer of an empty span.
    bool ok = (bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size()) &&
              std::fflush(f.get()) == 0;
#ifndef _WIN32
    // On disk before the rename, so that a crash cannot leave a renamed but empty file.
    if (sync) ok = ok && fsync(fileno(f.get())) == 0;
#else
    (void)sync;
#endif
    // Taken before fclose and remove, which may both overwrite errno.
    const std::error_code error = errno_code();
    // fclose stands first so that it runs even after a failed write; release() keeps FilePtr from
    // closing the stream again.
    ok = std::fclose(f.release()) == 0 && ok;
    if (!ok) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail_text(error.message());
    }
    return {};
}

Result<void> replace_file(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    std::error_code ec;
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return fail_text(ec.message());
    }
    return {};
}

Result<void> write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes,
                                   std::string_view temp_suffix, bool sync) {
    const auto named = [&](const std::string& why) { return fail("{}: {}", target.string(), why); };
    std::error_code ec;
    // A bare file name has no parent, and an empty path is not a folder to create.
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return named(ec.message());
    std::filesystem::path temporary = target;
    // `+=` extends the file name itself ("a/b.bin" with ".tmp" gives "a/b.bin.tmp"), so the
    // temporary shares the target's folder and the rename need not cross file systems.
    temporary += temp_suffix;
    if (auto written = write_temporary(temporary, bytes, sync); !written) return named(written.error());
    if (auto moved = replace_file(temporary, target); !moved) return named(moved.error());
    return {};
}

}  // namespace util
