#pragma once
// The header of the game's archive BIGFILE.BIG: where each numbered entry lies.
#include <cstdint>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace loader::bigfile {

inline constexpr std::size_t kHeaderBytes = 16384;
inline constexpr std::uint32_t kMaxEntries = 2048;  // exclusive: 2047 entries fill the header

struct BigfileEntry {
    std::uint32_t offset = 0;  // in 2048-byte sectors from the archive's first sector
    std::uint32_t size = 0;    // in bytes
    bool operator==(const BigfileEntry&) const = default;
};

struct Header {
    std::vector<BigfileEntry> entries;
    std::uint32_t first_sector = 0;  // logical sector of the archive on the disc
};

// Parses the header bytes (the archive's first 16384 bytes).
util::Result<Header> parse_header(util::Bytes header, std::uint32_t first_sector);

}  // namespace loader::bigfile
