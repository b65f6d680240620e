#pragma once
// A reader of the ISO 9660 file system on a disc's 2048-byte logical sectors: the primary volume
// descriptor, directories and path lookup. Only what extraction needs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loader/disc_image.hpp"
#include "util/result.hpp"

namespace loader::iso9660 {

struct Entry {
    std::string identifier;  // as recorded, version suffix included ("KART.HWL;1")
    std::uint32_t sector = 0;
    std::uint32_t size = 0;
    bool is_directory = false;
};

// An identifier without its version suffix (the part from ";" on).
std::string_view without_version(std::string_view identifier);

// Logical 2048-byte sectors as the file system reads them: a disc image's user data, or a patched
// image's.
class LogicalView {
public:
    virtual ~LogicalView() = default;
    virtual std::uint64_t logical_size() const = 0;
    // Fills `out` from logical byte `pos`, or fails with the reader's end-of-data text
    // (kShortReadText) at the logical end.
    virtual util::Result<void> read_exact_at(std::uint64_t pos, std::span<std::uint8_t> out) = 0;
};

class FileSystem {
public:
    // Reads the volume descriptors from logical sector 16 on and the root directory.
    static util::Result<FileSystem> open(disc::SectorReader reader);
    static util::Result<FileSystem> open(std::unique_ptr<LogicalView> view);

    const std::vector<Entry>& root() const { return root_; }
    // Resolves a "/"-separated path from the root; none when a name along it is absent.
    util::Result<std::optional<Entry>> find(std::string_view path);

private:
    FileSystem(std::unique_ptr<LogicalView> view, std::vector<Entry> root) : view_(std::move(view)), root_(std::move(root)) {}
    util::Result<std::vector<Entry>> read_directory(std::uint32_t sector, std::uint32_t size);

    std::unique_ptr<LogicalView> view_;
    std::vector<Entry> root_;
};

}  // namespace loader::iso9660
