#pragma once
// A small VCDIFF writer for patches xdelta3 never makes: hand-written instructions, any window and
// header indicator, huge stated lengths. Instructions are code-table indices of the default table.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace support {

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v);

struct VcdiffWindow {
    std::uint8_t indicator = 0;               // bit 0 source, bit 1 target, bit 2 checksum
    std::uint64_t source_size = 0;            // written when bit 0 is set
    std::uint64_t source_position = 0;
    std::uint64_t target_length = 0;
    std::uint8_t delta_indicator = 0;
    std::uint32_t adler = 0;                  // written when bit 2 is set
    std::vector<std::uint8_t> data, inst, addr;
};

// Magic, header indicator, application data when bit 2 of the indicator is set, the windows.
std::vector<std::uint8_t> vcdiff_patch(std::uint8_t header, std::span<const std::uint8_t> app_data,
                                       std::span<const VcdiffWindow> windows);

}  // namespace support
