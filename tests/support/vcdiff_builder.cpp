/*
 * Serialises VCDIFF patches from the fields the caller states, without checking that lengths,
 * instructions and data agree, so malformed patches can be made as well as valid ones.
 */
#include "support/vcdiff_builder.hpp"

namespace support {

// Seven bits per byte, highest group first, with the top bit set on each byte but the last: 300 is
// 2 * 128 + 44 and becomes 82 2C. The first loop runs at least once, so 0 becomes a single 00
// byte, and ten groups are enough for 64 bits.
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = static_cast<std::uint8_t>(v & 0x7F);
        v >>= 7;
    } while (v != 0);
    while (n > 1) out.push_back(groups[--n] | 0x80);
    out.push_back(groups[0]);
}

std::vector<std::uint8_t> vcdiff_patch(std::uint8_t header, std::span<const std::uint8_t> app_data,
                                       std::span<const VcdiffWindow> windows) {
    std::vector<std::uint8_t> out = {0xD6, 0xC3, 0xC4, 0x00, header};
    if (header & 0x04) {
        put_varint(out, app_data.size());
        out.insert(out.end(), app_data.begin(), app_data.end());
    }
    for (const VcdiffWindow& w : windows) {
        out.push_back(w.indicator);
        if (w.indicator & 0x01) {
            put_varint(out, w.source_size);
            put_varint(out, w.source_position);
        }
        // The window's body is built apart because its length is written before it.
        std::vector<std::uint8_t> enc;
        put_varint(enc, w.target_length);
        enc.push_back(w.delta_indicator);
        put_varint(enc, w.data.size());
        put_varint(enc, w.inst.size());
        put_varint(enc, w.addr.size());
        // The checksum goes high byte first, between the three section lengths and the sections.
        if (w.indicator & 0x04)
            for (int s = 24; s >= 0; s -= 8) enc.push_back(static_cast<std::uint8_t>(w.adler >> s));
        enc.insert(enc.end(), w.data.begin(), w.data.end());
        enc.insert(enc.end(), w.inst.begin(), w.inst.end());
        enc.insert(enc.end(), w.addr.begin(), w.addr.end());
        put_varint(out, enc.size());
        out.insert(out.end(), enc.begin(), enc.end());
    }
    return out;
}

}  // namespace support
