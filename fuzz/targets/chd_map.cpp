// One compressed CHD hunk map on its own: its code table, the run-length coded hunk types and the
// fields of every entry. The input: two bytes of hunk count (at most 4095 here, a few hunks' worth
// of a disc; the reader's own cap is tested by the image target), a byte choosing the hunk and unit
// sizes, a byte of codec slots in use, then the map's head and bits.
#include "fuzz.hpp"
#include "loader/chd.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    loader::chd::MapLayout layout;
    layout.hunk_count = (std::uint32_t{data[0]} << 8 | data[1]) & 0x0FFF;
    layout.unit_bytes = 2448;
    layout.hunk_bytes = layout.unit_bytes * (1 + (data[2] & 7));
    if (data[2] & 8) layout.unit_bytes = layout.hunk_bytes;
    for (std::size_t i = 0; i < 4; ++i) layout.codecs[i] = (data[3] >> i & 1) != 0;
    (void)loader::chd::decode_v5_map({data + 4, size - 4}, layout);
    return 0;
}
