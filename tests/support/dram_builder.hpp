#pragma once
// Builds DRAM files (payload + pointer map) for loader tests.
#include <cstdint>
#include <vector>

#include "support/support.hpp"

namespace support {

struct DramBuilder {
    ByteWriter payload;
    std::vector<std::uint32_t> slots;
    // Writes no pointer map; the first word then carries only the top bit.
    bool without_map = false;

    // Appends a pointer word holding `target` (a payload offset) and records it as a slot.
    std::uint32_t pointer(std::uint32_t target);
    // Overwrites the word at `at` with `target` and records it as a slot.
    void put_pointer(std::uint32_t at, std::uint32_t target);

    std::vector<std::uint8_t> build() const;
};

// One-shot forms.
std::vector<std::uint8_t> dram_file(const std::vector<std::uint8_t>& payload, const std::vector<std::uint32_t>& slots);
std::vector<std::uint8_t> dram_file_without_map(const std::vector<std::uint8_t>& payload);

}  // namespace support
