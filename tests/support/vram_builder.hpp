#pragma once
// Writers of synthetic VRAM files: one rectangle, or a chained list of them.
#include <cstdint>
#include <span>
#include <vector>

namespace support {

struct VramRect {
    std::int16_t x = 0, y = 0, w = 0, h = 0;
    std::vector<std::uint16_t> texels;  // w * h, row after row
};

// One image record: 12 unread bytes, x, y, w, h, then the texels.
void write_vram_record(std::vector<std::uint8_t>& out, const VramRect& rect);
// The single layout: the whole file is one image record.
std::vector<std::uint8_t> vram_single_file(const VramRect& rect);
// The list layout: 32, then (size, record) entries, then a 0 size.
std::vector<std::uint8_t> vram_list_file(std::span<const VramRect> rects);

}  // namespace support
