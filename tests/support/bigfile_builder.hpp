#pragma once
// Builds BIGFILE.BIG archives: a 16384-byte header, then each entry from a 2048-byte boundary.
#include <cstdint>
#include <vector>

namespace support {

struct BigfileBuilder {
    std::vector<std::vector<std::uint8_t>> entries;

    // Sets entry `index`, adding empty entries before it as needed.
    void set(std::uint32_t index, std::vector<std::uint8_t> bytes);
    std::vector<std::uint8_t> build() const;
};

}  // namespace support
