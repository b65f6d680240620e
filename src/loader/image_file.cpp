/*
 * Reads a file at absolute offsets through an unbuffered stdio stream. The object remembers where
 * the stream stands, so back-to-back reads need no seek, and whatever moves the stream must update
 * that position. read_exact_at builds on read_at and turns a short count into an error.
 */
#include "loader/image_file.hpp"

#include <cerrno>
#include <system_error>

namespace loader {

namespace {

int seek_to(std::FILE* f, std::uint64_t offset) {
#ifdef _WIN32
    return _fseeki64(f, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(f, static_cast<off_t>(offset), SEEK_SET);
#endif
}

}  // namespace

std::string os_error_text(int err) { return std::generic_category().message(err); }

util::Result<ImageFile> ImageFile::open(const std::filesystem::path& path) {
    std::error_code ec;
    // fopen opens folders on some systems; refuse them with the system's own text.
    if (std::filesystem::is_directory(path, ec)) return util::fail_text(os_error_text(EISDIR));
    // Cleared so that a value left by an earlier call is not reported as the reason; EIO stands in
    // when fopen sets none.
    errno = 0;
    std::FILE* f = std::fopen(path.string().c_str(), "rb");
    if (!f) return util::fail_text(os_error_text(errno ? errno : EIO));
    // Our callers buffer; a second buffer inside stdio would only copy twice.
    std::setvbuf(f, nullptr, _IONBF, 0);
    ImageFile file;
    file.file_.reset(f);
    return file;
}

util::Result<std::uint64_t> ImageFile::size() {
    // Measured through the open stream so that a renamed or replaced path does not matter.
#ifdef _WIN32
    if (_fseeki64(file_.get(), 0, SEEK_END) != 0) return util::fail_text(os_error_text(errno));
    auto end = _ftelli64(file_.get());
#else
    if (fseeko(file_.get(), 0, SEEK_END) != 0) return util::fail_text(os_error_text(errno));
    auto end = ftello(file_.get());
#endif
    if (end < 0) return util::fail_text(os_error_text(errno));
    // Measuring leaves the stream at the end. Without this line, a read that continues from the
    // previous one would skip its seek and start at the end of the file.
    file_pos_ = static_cast<std::uint64_t>(end);
    return static_cast<std::uint64_t>(end);
}

util::Result<std::size_t> ImageFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::FILE* f = file_.get();
    if (offset != file_pos_) {
        if (offset > static_cast<std::uint64_t>(INT64_MAX) || seek_to(f, offset) != 0) {
            return util::fail_text(os_error_text(errno ? errno : EINVAL));
        }
        file_pos_ = offset;
    }
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t got = std::fread(out.data() + done, 1, out.size() - done, f);
        done += got;
        file_pos_ += got;
        // A short count is not yet the end: with 100 bytes left and 4096 wanted, the loop takes
        // the 100, then asks again and stops on the empty read.
        if (got != 0) continue;
        if (std::feof(f)) {
            std::clearerr(f);
            break;
        }
        if (std::ferror(f)) {
            // Saved first, since later calls may change errno. An interrupted read goes on from
            // `done`, keeping the bytes already read.
            int err = errno;
            std::clearerr(f);
            if (err == EINTR) continue;
            return util::fail_text(os_error_text(err ? err : EIO));
        }
    }
    return done;
}

util::Result<void> ImageFile::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t got = TRY(read_at(offset, out));
    if (got != out.size()) return util::fail_text(kShortReadText);
    return {};
}

}  // namespace loader
