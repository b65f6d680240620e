/*
 * Builds raw 2352-byte CD sectors and repairs their check codes after a change. A sector is filled
 * from the front: sync and address, the subheader twice, the data, then the EDC and, for form 1,
 * the parity. That order matters because the EDC covers subheader and data, while the parity
 * covers the EDC as well. Wrapping an image repeats this block by block with sector numbers
 * counted from 0, and the mending pass redoes just the codes in place.
 */
#include "support/raw_image.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

namespace support {

namespace {

// Lookup tables for both codes. f doubles a byte in the 256-element field with polynomial 0x11D, b
// undoes i ^ f[i], which is a multiplication by 3, and edc holds the CRC step for one byte, low
// bit first. For i = 0x80, j is 0x100 ^ 0x11D = 0x1D, so f[0x80] = 0x1D and b[0x9D] = 0x80.
struct Tables {
    std::array<std::uint8_t, 256> f{};
    std::array<std::uint8_t, 256> b{};
    std::array<std::uint32_t, 256> edc{};
    Tables() {
        for (std::uint32_t i = 0; i < 256; ++i) {
            const std::uint32_t j = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            f[i] = static_cast<std::uint8_t>(j);
            b[i ^ j] = static_cast<std::uint8_t>(i);
            std::uint32_t e = i;
            for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
            edc[i] = e;
        }
    }
};
const Tables& tables() {
    static const Tables t;
    return t;
}

std::uint32_t edc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t e = 0;
    for (std::size_t i = 0; i < n; ++i) e = (e >> 8) ^ tables().edc[(e ^ p[i]) & 0xFF];
    return e;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The classic table-driven parity: walk the 2236 bytes from the header on in the P (or Q)
// order and emit a pair of parity bytes per column (or diagonal).
void parity_block(const std::uint8_t* src, std::uint32_t major_count, std::uint32_t minor_count, std::uint32_t major_mult,
                  std::uint32_t minor_inc, std::uint8_t* dest) {
    const auto& t = tables();
    const std::uint32_t size = major_count * minor_count;
    for (std::uint32_t major = 0; major < major_count; ++major) {
        // The low bit of major picks one byte of a 16-bit pair. In P order, columns 4 and 5 start
        // at 4 and 5 and step by 86; in Q order, diagonals 2 and 3 start at 86 and 87 and step by
        // 88, wrapping at 2236.
        std::uint32_t index = (major >> 1) * major_mult + (major & 1);
        std::uint8_t a = 0, b = 0;
        for (std::uint32_t minor = 0; minor < minor_count; ++minor) {
            const std::uint8_t v = src[index];
            index += minor_inc;
            if (index >= size) index -= size;
            a ^= v;
            b ^= v;
            a = t.f[a];
        }
        // Here b is the plain XOR of the bytes and a their sum weighted by powers of two. The two
        // parity bytes must bring both sums to zero; solving for the first means dividing by 3,
        // which t.b does, and the second follows by XOR.
        a = t.b[t.f[a] ^ b];
        dest[major] = a;
        dest[major + major_count] = a ^ b;
    }
}

void header(std::uint8_t* s, std::uint32_t lba) {
    static const std::uint8_t sync[12] = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0};
    std::memcpy(s, sync, 12);
    // Disc addresses start two seconds, or 150 sectors, before sector 0. Sector 16 gives 166,
    // which is minute 0, second 2, frame 16, stored as BCD bytes 0x00, 0x02, 0x16.
    const std::uint32_t a = lba + 150;
    auto bcd = [](std::uint32_t v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); };
    s[12] = bcd(a / 75 / 60);
    s[13] = bcd(a / 75 % 60);
    s[14] = bcd(a % 75);
    s[15] = 2;
}

}  // namespace

void write_form1_parity(std::span<std::uint8_t> s) {
    if (s.size() != kRawSector) throw std::invalid_argument("not a raw sector");
    std::array<std::uint8_t, 4> saved;
    std::memcpy(saved.data(), s.data() + 12, 4);
    // The header is zeroed just for the calculation and put back afterwards, so the parity does
    // not depend on the sector's address.
    std::memset(s.data() + 12, 0, 4);
    parity_block(s.data() + 12, 86, 24, 2, 86, s.data() + 0x81C);
    // Q runs over 52 * 43 = 2236 bytes, which is the 2064 that P covers plus the 172 bytes of P
    // parity, so P has to be written first.
    parity_block(s.data() + 12, 52, 43, 86, 88, s.data() + 0x8C8);
    std::memcpy(s.data() + 12, saved.data(), 4);
}

std::vector<std::uint8_t> form1_sector(std::uint32_t lba, std::span<const std::uint8_t> data, std::uint8_t submode) {
    if (data.size() > 2048) throw std::invalid_argument("form 1 data above 2048 bytes");
    std::vector<std::uint8_t> s(kRawSector, 0);
    header(s.data(), lba);
    const std::uint8_t sub[4] = {0, 0, submode, 0};
    std::memcpy(s.data() + 16, sub, 4);
    std::memcpy(s.data() + 20, sub, 4);
    std::copy(data.begin(), data.end(), s.begin() + 24);
    // The 2056 bytes are the 8 of the doubled subheader and the 2048 of data, zero padding
    // included. The parity below covers this EDC, so it must already be in place.
    put_le32(s.data() + 2072, edc(s.data() + 16, 2056));
    write_form1_parity(s);
    return s;
}

std::vector<std::uint8_t> form2_sector(std::uint32_t lba, const XaSubheader& x, std::span<const std::uint8_t> data) {
    if (data.size() > 2324) throw std::invalid_argument("form 2 data above 2324 bytes");
    std::vector<std::uint8_t> s(kRawSector, 0);
    header(s.data(), lba);
    const std::uint8_t sub[4] = {x.file, x.channel, x.submode, x.coding};
    std::memcpy(s.data() + 16, sub, 4);
    std::memcpy(s.data() + 20, sub, 4);
    std::copy(data.begin(), data.end(), s.begin() + 24);
    put_le32(s.data() + 2348, edc(s.data() + 16, 2332));
    return s;
}

std::vector<std::uint8_t> wrap_blocks(std::span<const std::uint8_t> iso) {
    // Rounds up: 5000 bytes make 3 blocks, the last carrying 904 bytes. An empty image makes none.
    const std::size_t blocks = (iso.size() + 2047) / 2048;
    std::vector<std::uint8_t> out;
    out.reserve(blocks * kRawSector);
    for (std::size_t i = 0; i < blocks; ++i) {
        auto data = iso.subspan(i * 2048, std::min<std::size_t>(2048, iso.size() - i * 2048));
        // The last sector of the volume carries end-of-record and end-of-file marks, as mastering tools write.
        const std::uint8_t submode = i + 1 == blocks ? 0x89 : 0x08;
        auto s = form1_sector(static_cast<std::uint32_t>(i), data, submode);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

void mend_sectors(std::span<std::uint8_t> image) {
    for (std::size_t at = 0; at + kRawSector <= image.size(); at += kRawSector) {
        std::uint8_t* s = image.data() + at;
        // Sectors of another mode stay as they are, including the zero-filled gaps that put_sector
        // leaves, whose mode byte is 0.
        if (s[15] != 2) continue;
        if (s[18] & 0x20) {
            // A form 2 sector may carry zero in place of an EDC, so a zero field is kept as it is.
            if (s[2348] | s[2349] | s[2350] | s[2351]) put_le32(s + 2348, edc(s + 16, 2332));
        } else {
            put_le32(s + 2072, edc(s + 16, 2056));
            write_form1_parity(image.subspan(at, kRawSector));
        }
    }
}

void put_sector(std::vector<std::uint8_t>& image, std::uint32_t lba, std::span<const std::uint8_t> sector) {
    if (sector.size() != kRawSector) throw std::invalid_argument("not a raw sector");
    // lba is widened before the multiplication, since the byte offset of a high sector number does
    // not fit in 32 bits.
    const std::size_t at = std::size_t{lba} * kRawSector;
    if (image.size() < at + kRawSector) image.resize(at + kRawSector, 0);
    std::copy(sector.begin(), sector.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace support
