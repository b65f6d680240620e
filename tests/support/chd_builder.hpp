#pragma once
// Hand-made CHD files for the cases chdman does not write: header versions 1 to 4, the zstd CD
// codec, and damaged maps and hunks. Payloads come in already compressed; the builder lays out
// headers and maps.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

// CRC-16/CCITT-FALSE, as CHD version 5 checks hunks and maps.
std::uint16_t crc16_ccitt(const std::vector<std::uint8_t>& bytes);

struct ChdV5Hunk {
    std::uint8_t type = 4;           // 0-3 codec slot, 4 stored raw, 5 copy of hunk `self`
    std::vector<std::uint8_t> data;  // the bytes as stored (types 0-4)
    std::uint16_t crc16 = 0;         // of the decoded hunk (types 0-4)
    std::uint32_t self = 0;
};

struct ChdV5 {
    std::array<std::string, 4> codecs{};  // four-character tags; "" = empty slot
    std::uint32_t hunk_bytes = 19584;
    std::uint32_t unit_bytes = 2448;
    std::uint64_t logical = 0;  // 0: hunks x hunk_bytes
    std::vector<ChdV5Hunk> hunks;
    bool parent = false;  // a parent checksum in the header
    // Uncompressed form (codec slot 0 empty): a plain map of hunk-aligned blocks, where an empty
    // `data` stands for a hunk that is not stored (zeros).
    bool uncompressed = false;

    std::vector<std::uint8_t> build() const;
};

struct ChdOldHunk {
    std::uint8_t type = 2;  // v3/v4: 1 compressed, 2 raw, 3 mini, 4 copy of hunk `value`, 5 parent
    std::vector<std::uint8_t> data;
    std::uint64_t value = 0;  // mini payload or hunk number
    std::uint32_t crc32 = 0;
    bool no_crc = false;
};

// Versions 1 to 4. `hunk_bytes` is a multiple of the sector size (512 for v1, 2448 for v2).
struct ChdOld {
    std::uint32_t version = 3;
    std::uint32_t compression = 1;  // 0 none, 1 zlib, 2 zlib+
    std::uint32_t flags = 0;
    std::uint32_t hunk_bytes = 19584;
    std::vector<ChdOldHunk> hunks;  // v1/v2: stored raw when data has hunk_bytes bytes, else compressed

    std::vector<std::uint8_t> build() const;
};

}  // namespace support
