/*
 * Lays entries out in 2048-byte sectors behind a directory of start sector and byte length.
 * Numbering starts at 8 because the header fills 16384 / 2048 sectors; a 2049-byte entry takes
 * two, an empty one none.
 */
#include "support/bigfile_builder.hpp"

#include "support/support.hpp"

namespace support {

void BigfileBuilder::set(std::uint32_t index, std::vector<std::uint8_t> bytes) {
    if (entries.size() <= index) entries.resize(index + 1);
    entries[index] = std::move(bytes);
}

std::vector<std::uint8_t> BigfileBuilder::build() const {
    ByteWriter w;
    w.u32(0);
    w.u32(static_cast<std::uint32_t>(entries.size()));
    std::uint32_t sector = 8;
    for (const auto& e : entries) {
        w.u32(sector);
        w.u32(static_cast<std::uint32_t>(e.size()));
        sector += static_cast<std::uint32_t>((e.size() + 2047) / 2048);
    }
    w.pad_to(16384);
    for (const auto& e : entries) {
        w.raw(e.data(), e.size());
        w.align(2048);
    }
    return w.bytes;
}

}  // namespace support
