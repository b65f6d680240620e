/*
 * Turns the archive header into a list of entries, reading a little-endian count at byte 4 and
 * then offset and size pairs from byte 8.
 */
#include "loader/bigfile.hpp"

namespace loader::bigfile {

util::Result<Header> parse_header(util::Bytes header, std::uint32_t first_sector) {
    const std::uint32_t n = TRY(util::read_le<std::uint32_t>(header, 4));
    if (n >= kMaxEntries) return util::fail("BIGFILE header claims {} entries, which overflows the header", n);
    // The loop below reads through bare pointers; 2047 entries need 8 + 16376 = 16384 bytes.
    if (!util::in_bounds(header.size(), 8, std::uint64_t{n} * 8)) {
        return util::fail("BIGFILE header of {} bytes is too short for {} entries", header.size(), n);
    }
    Header out;
    out.first_sector = first_sector;
    out.entries.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint8_t* p = header.data() + 8 + 8 * std::size_t{i};
        out.entries.push_back({util::load_le<std::uint32_t>(p), util::load_le<std::uint32_t>(p + 4)});
    }
    return out;
}

}  // namespace loader::bigfile
