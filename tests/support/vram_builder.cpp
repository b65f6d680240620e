/*
 * Writes VRAM rectangles as little-endian image records, alone or in a size-prefixed chain, with
 * one record writer shared by both layouts.
 */
#include "support/vram_builder.hpp"

#include "support/support.hpp"

namespace support {

void write_vram_record(std::vector<std::uint8_t>& out, const VramRect& rect) {
    ByteWriter w;
    // This text must stay 12 bytes long, since it sets where x starts.
    w.text("brumak-test!");
    w.i16(rect.x);
    w.i16(rect.y);
    w.i16(rect.w);
    w.i16(rect.h);
    for (std::uint16_t t : rect.texels) w.u16(t);
    out.insert(out.end(), w.bytes.begin(), w.bytes.end());
}

std::vector<std::uint8_t> vram_single_file(const VramRect& rect) {
    std::vector<std::uint8_t> out;
    write_vram_record(out, rect);
    return out;
}

std::vector<std::uint8_t> vram_list_file(std::span<const VramRect> rects) {
    ByteWriter w;
    w.u32(32);
    for (const auto& rect : rects) {
        std::vector<std::uint8_t> record;
        write_vram_record(record, rect);
        // The size leaves out its own 4 bytes: a 2 by 1 rectangle gives 12 + 8 + 4 = 24.
        w.u32(static_cast<std::uint32_t>(record.size()));
        w.raw(record.data(), record.size());
    }
    w.u32(0);
    return w.bytes;
}

}  // namespace support
