#pragma once
// A disc image as raw 2352-byte CD sectors, and the logical 2048-byte sectors of its file system.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "loader/chd.hpp"
#include "loader/image_file.hpp"
#include "util/result.hpp"

namespace loader::disc {

inline constexpr std::uint64_t kRawSectorBytes = 2352;
inline constexpr std::uint64_t kLogicalSectorBytes = 2048;
inline constexpr std::uint64_t kChdFrameBytes = 2448;
inline constexpr std::uint64_t kUserDataOffset = 24;

// Raw byte of the user data byte at logical position `pos`.
constexpr std::uint64_t raw_position(std::uint64_t pos) {
    return pos / kLogicalSectorBytes * kRawSectorBytes + kUserDataOffset + pos % kLogicalSectorBytes;
}

// The error of a read that met a raw sector whose EDC says it was copied wrong; errors that wrap it
// keep its words, so that the sector can be told again wherever the error ends up.
std::string damaged_text(std::uint64_t sector);
// The sector that an error (or an error wrapping one) names as damaged.
std::optional<std::uint64_t> damaged_sector(std::string_view error);

// An opened image read as a raw image of 2352-byte sectors, whatever its container. The sectors of
// a raw image file are checked against their EDC as they are read (a CHD's hunks carry checks of
// their own), so a damaged copy fails its read instead of giving wrong bytes.
class DiscImage {
public:
    // A file starting with "MComprHD" is a CHD image; any other file is read as raw sectors.
    static util::Result<DiscImage> open(const std::filesystem::path& path);

    // Another reader of the same opened image, with its own position: the file, a CHD's hunk map
    // and the read caches are shared, so an image read through several views is opened and its
    // map decoded once. Views of one image belong to one thread.
    DiscImage share() const { return DiscImage(source_); }

    // Reads from the raw position on; returns fewer bytes only at the end of the image.
    util::Result<std::size_t> read(std::span<std::uint8_t> out);
    // Fills `out` from the raw position on, or fails with "failed to fill whole buffer".
    util::Result<void> read_exact(std::span<std::uint8_t> out);
    void seek(std::uint64_t raw_pos) { pos_ = raw_pos; }
    std::uint64_t position() const { return pos_; }
    // The raw length: the file's length, or the CD frames a CHD stores times 2352.
    util::Result<std::uint64_t> raw_size();

    bool is_chd() const { return std::holds_alternative<ChdSource>(*source_); }
    // Bytes per CHD hunk (0 for a raw file).
    std::uint32_t hunk_bytes() const;
    // Hunks decompressed so far through every view of the image (a CHD's cache keeps only the
    // last one).
    std::uint64_t hunks_decoded() const;

private:
    struct FileSource {
        ImageFile file;
        std::vector<std::uint8_t> buffer;  // whole sectors, each checked once read
        std::uint64_t buffer_start = 0;    // raw offset of buffer[0], at a sector's start
        std::size_t buffer_len = 0;        // valid bytes in the buffer
        std::uint32_t checked = 0;         // bit k: the buffer's sector k passed its check
    };
    struct ChdSource {
        chd::Chd chd;
        std::vector<std::uint8_t> hunk;
        std::optional<std::uint32_t> cached;
        std::uint32_t hunk_bytes = 0;
        std::uint64_t raw_size = 0;
        std::uint64_t decoded = 0;
    };
    using Source = std::variant<FileSource, ChdSource>;
    explicit DiscImage(std::shared_ptr<Source> source) : source_(std::move(source)) {}

    util::Result<std::size_t> read_file(FileSource& s, std::span<std::uint8_t> out);
    util::Result<std::size_t> read_chd(ChdSource& s, std::span<std::uint8_t> out);

    std::shared_ptr<Source> source_;
    std::uint64_t pos_ = 0;
};

// The logical view: user-data bytes of consecutive sectors as one stream. Callers position it by
// storing a logical byte offset in `pos`.
struct SectorReader {
    DiscImage source;
    std::uint64_t pos = 0;
    std::uint64_t len = 0;

    // Learns the image's raw size and starts at logical position 0.
    static util::Result<SectorReader> over(DiscImage image);

    // Reads min(out.size(), len - pos) bytes; 0 at or past the end.
    util::Result<std::size_t> read(std::span<std::uint8_t> out);
    // Fills `out`, or fails with "failed to fill whole buffer" at the logical end.
    util::Result<void> read_exact(std::span<std::uint8_t> out);
};

}  // namespace loader::disc
