#pragma once
// A reader of the ISO 9660 file system on a disc's 2048-byte logical sectors: the primary volume
// descriptor, directories and path lookup. Only what extraction needs.
#include <cstdint>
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

class FileSystem {
public:
    // Reads the volume descriptors from logical sector 16 on and the root directory.
    static util::Result<FileSystem> open(disc::SectorReader reader);

    const std::vector<Entry>& root() const { return root_; }
    // Resolves a "/"-separated path from the root; none when a name along it is absent.
    util::Result<std::optional<Entry>> find(std::string_view path);

private:
    FileSystem(disc::SectorReader reader, std::vector<Entry> root) : reader_(std::move(reader)), root_(std::move(root)) {}
    util::Result<std::vector<Entry>> read_directory(std::uint32_t sector, std::uint32_t size);

    disc::SectorReader reader_;
    std::vector<Entry> root_;
};

}  // namespace loader::iso9660
