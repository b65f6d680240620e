/*
 * Assembles a DRAM file in memory: a length word, the payload, then a counted list of the offsets
 * of its pointer words. The builder gathers both parts, and build() hands them to the free
 * functions.
 */
#include "support/dram_builder.hpp"

namespace support {

std::uint32_t DramBuilder::pointer(std::uint32_t target) {
    payload.align(4);
    // Taken after the padding, so it names the word itself.
    auto at = static_cast<std::uint32_t>(payload.size());
    payload.u32(target);
    slots.push_back(at);
    return at;
}

void DramBuilder::put_pointer(std::uint32_t at, std::uint32_t target) {
    payload.put_u32(at, target);
    slots.push_back(at);
}

std::vector<std::uint8_t> DramBuilder::build() const {
    return without_map ? dram_file_without_map(payload.bytes) : dram_file(payload.bytes, slots);
}

std::vector<std::uint8_t> dram_file(const std::vector<std::uint8_t>& payload, const std::vector<std::uint32_t>& slots) {
    ByteWriter w;
    w.u32(static_cast<std::uint32_t>(payload.size()));
    w.raw(payload.data(), payload.size());
    // Counted in bytes: three slots give 12.
    w.u32(static_cast<std::uint32_t>(slots.size() * 4));
    for (auto s : slots) w.u32(s);
    return w.bytes;
}

std::vector<std::uint8_t> dram_file_without_map(const std::vector<std::uint8_t>& payload) {
    ByteWriter w;
    // 16 payload bytes give 0x80000010.
    w.u32(0x8000'0000u | static_cast<std::uint32_t>(payload.size()));
    w.raw(payload.data(), payload.size());
    return w.bytes;
}

}  // namespace support
