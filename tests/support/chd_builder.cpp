/*
 * Writes CHD disc images from lists of hunks, in the version 5 layout and in those of versions 1
 * to 4. Numbers are big-endian. Positions that are not known until later are written as zeros and
 * patched in place once the data or map has been laid down. Hunk payloads are copied as given, so
 * compressing them and supplying their checksums is up to the caller.
 */
#include "support/chd_builder.hpp"

#include <stdexcept>

#include "support/support.hpp"

namespace support {

namespace {

void be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Overwrites bytes that already exist; at() throws if the field was not reserved first.
void put_be(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.at(at + i) = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// Packs bits from the top of each byte down. Starting with used at 8 makes the first bit open a
// byte, and the unused bits of the last byte stay zero.
struct BitWriter {
    std::vector<std::uint8_t> bytes;
    int used = 8;
    void put(std::uint64_t v, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            if ((v >> i) & 1) bytes.back() |= static_cast<std::uint8_t>(0x80 >> used);
            ++used;
        }
    }
};

}  // namespace

// CRC-16 with polynomial 0x1021, starting at 0xFFFF, so empty input gives 0xFFFF.
std::uint16_t crc16_ccitt(const std::vector<std::uint8_t>& bytes) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint8_t b : bytes) {
        crc ^= static_cast<std::uint16_t>(b << 8);
        for (int k = 0; k < 8; ++k) crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

std::vector<std::uint8_t> ChdV5::build() const {
    std::vector<std::uint8_t> out{'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
    be(out, 124, 4);
    be(out, 5, 4);
    for (const auto& c : codecs) {
        if (c.empty()) be(out, 0, 4);
        else if (c.size() == 4) out.insert(out.end(), c.begin(), c.end());
        else throw std::invalid_argument("codec tags have four characters");
    }
    // A logical size of zero means the full size of all hunks.
    be(out, logical ? logical : std::uint64_t{hunk_bytes} * hunks.size(), 8);
    const std::size_t map_offset_at = out.size();
    be(out, 0, 8);  // map offset, filled below
    be(out, 0, 8);  // no metadata
    be(out, hunk_bytes, 4);
    be(out, unit_bytes, 4);
    out.resize(104, 0);
    // The last twenty header bytes are the parent's hash; the filler only has to make them
    // nonzero.
    out.resize(124, parent ? 0x5A : 0);

    if (uncompressed) {
        put_be(out, map_offset_at, out.size(), 8);
        const std::size_t map_at = out.size();
        out.resize(map_at + 4 * hunks.size(), 0);
        for (std::size_t i = 0; i < hunks.size(); ++i) {
            if (hunks[i].data.empty()) continue;
            // Map entries count in hunks, not bytes, so data must start on a hunk boundary. With
            // 4096-byte hunks, an end at 132 moves to 4096 and the entry is 1. A hunk without data
            // keeps entry 0.
            out.resize((out.size() + hunk_bytes - 1) / hunk_bytes * hunk_bytes, 0);
            put_be(out, map_at + 4 * i, out.size() / hunk_bytes, 4);
            out.insert(out.end(), hunks[i].data.begin(), hunks[i].data.end());
        }
        return out;
    }

    const std::uint64_t first = out.size();
    for (const auto& h : hunks) {
        if (h.type <= 4) out.insert(out.end(), h.data.begin(), h.data.end());
    }
    // Every symbol gets a 4-bit code equal to its value: sixteen lengths of 4.
    BitWriter bits;
    for (int i = 0; i < 16; ++i) bits.put(4, 4);
    // All the types come first in the bit stream; the per-hunk fields follow in a second pass.
    for (const auto& h : hunks) bits.put(h.type, 4);
    std::vector<std::uint8_t> expanded;
    std::uint64_t cur = first;
    for (const auto& h : hunks) {
        std::uint64_t length = 0, offset = 0;
        std::uint16_t crc = 0;
        if (h.type <= 4) {
            // Type 4 always spans a whole hunk, so its length goes into the expanded map but not
            // into the bit stream.
            length = h.type == 4 ? hunk_bytes : h.data.size();
            if (h.type < 4) bits.put(length, 24);
            bits.put(h.crc16, 16);
            offset = cur;
            // Advances by the bytes really stored, keeping step with the loop that wrote the
            // payloads.
            cur += h.data.size();
            crc = h.crc16;
        } else {
            bits.put(h.self, 16);
            offset = h.self;
        }
        // The checksum covers this expanded form, 12 bytes per hunk, not the packed bits.
        expanded.push_back(h.type);
        be(expanded, length, 3);
        be(expanded, offset, 6);
        be(expanded, crc, 2);
    }
    put_be(out, map_offset_at, out.size(), 8);
    be(out, bits.bytes.size(), 4);
    be(out, first, 6);
    be(out, crc16_ccitt(expanded), 2);
    // The first two are the bit widths of lengths and self references, and must equal the widths
    // passed to put above.
    out.insert(out.end(), {24, 16, 0, 0});
    out.insert(out.end(), bits.bytes.begin(), bits.bytes.end());
    return out;
}

// The version must be 1 to 4, as it indexes the header lengths directly.
std::vector<std::uint8_t> ChdOld::build() const {
    static constexpr std::uint32_t kLengths[] = {0, 76, 80, 120, 108};
    const std::uint32_t header = kLengths[version];
    std::vector<std::uint8_t> out{'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
    be(out, header, 4);
    be(out, version, 4);
    be(out, flags, 4);
    be(out, compression, 4);
    const std::uint64_t logical = std::uint64_t{hunk_bytes} * hunks.size();
    if (version <= 2) {
        const std::uint32_t sector = version == 1 ? 512 : 2448;
        be(out, hunk_bytes / sector, 4);
        be(out, hunks.size(), 4);
        out.resize(76, 0);
        if (version == 2) be(out, sector, 4);
    } else {
        be(out, hunks.size(), 4);
        be(out, logical, 8);
        be(out, 0, 8);
        if (version == 3) {
            out.resize(76, 0);
            be(out, hunk_bytes, 4);
        } else {
            be(out, hunk_bytes, 4);
        }
        out.resize(header, 0);
    }
    const std::size_t entry = version <= 2 ? 8 : 16;
    const std::size_t map_at = out.size();
    // Reserves the map plus one blank entry, so payloads can be appended while entries are patched
    // in.
    out.resize(map_at + entry * hunks.size() + (version <= 2 ? 8 : 16), 0);
    for (std::size_t i = 0; i < hunks.size(); ++i) {
        const auto& h = hunks[i];
        const std::uint64_t offset = out.size();
        out.insert(out.end(), h.data.begin(), h.data.end());
        const std::size_t at = map_at + entry * i;
        if (version <= 2) {
            // Offset in the low 44 bits, length above: 4096 bytes at offset 200 give
            // 0x01000000000000C8.
            put_be(out, at, offset | std::uint64_t{h.data.size()} << 44, 8);
            continue;
        }
        const bool stored = h.type == 1 || h.type == 2;
        // Types 1 and 2 point at their payload in the file; the others put the caller's value in
        // the same field.
        put_be(out, at, stored ? offset : h.value, 8);
        put_be(out, at + 8, h.crc32, 4);
        // The length is split, low 16 bits here and the next 8 in the byte after: 0x12345 is
        // stored as 0x2345 and 0x01.
        put_be(out, at + 12, h.data.size() & 0xFFFF, 2);
        out[at + 14] = static_cast<std::uint8_t>(h.data.size() >> 16);
        out[at + 15] = static_cast<std::uint8_t>(h.type | (h.no_crc ? 0x10 : 0));
    }
    return out;
}

}  // namespace support
