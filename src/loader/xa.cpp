/*
 * Turns the bytes of an XNF index into per-category track lists. parse_xnf checks the fixed header
 * words first, then reads a start, a count and one kept number for each category and copies the
 * 4-byte records that range covers. The first failed check ends the parse, so a caller gets a
 * complete Xnf or an error.
 */
#include "loader/xa.hpp"

#include <fmt/format.h>

namespace loader::xa {

std::string Track::debug_text() const {
    return fmt::format("Track {{ channel: {}, file: {}, sectors: {} }}", channel, file, sectors);
}

util::Result<Xnf> parse_xnf(util::Bytes bytes) {
    auto word = [&](std::uint64_t at) -> util::Result<std::uint32_t> {
        if (!util::in_bounds(bytes.size(), at, 4)) return util::fail("XNF too short");
        return util::load_le<std::uint32_t>(bytes.data() + at);
    };
    if (bytes.size() < 4) return util::fail("XNF too short");
    if (bytes[0] != 'X' || bytes[1] != 'I' || bytes[2] != 'N' || bytes[3] != 'F') return util::fail("not a retail XNF");
    if (TRY(word(4)) != 102) return util::fail("not a retail XNF");
    if (TRY(word(8)) != kCategories) return util::fail("not a retail XNF");
    const std::uint64_t base = TRY(word(12));
    const std::uint64_t total = TRY(word(16));

    Xnf xnf;
    for (std::size_t c = 0; c < kCategories; ++c) {
        xnf.kept[c] = TRY(word(20 + 4 * c));
        const std::uint64_t first = TRY(word(56 + 4 * c));
        const std::uint64_t count = TRY(word(44 + 4 * c));
        // These are 32-bit values held in 64 bits, so neither this sum nor the byte offsets built
        // from it can wrap.
        if (first + count > total) return util::fail("XNF tracks out of range");
        // Bounded by the file: every record must lie inside it, so this cannot over-allocate.
        if (count > 0 && !util::in_bounds(bytes.size(), 68 + 4 * (base + first), 4 * count)) return util::fail("XNF too short");
        auto& list = xnf.tracks[c];
        list.reserve(count);
        for (std::uint64_t i = first; i < first + count; ++i) {
            const std::uint8_t* r = bytes.data() + 68 + 4 * (base + i);
            // Read as signed, so 0xFFFF is -1 and becomes 0 below, while 200 stays 200.
            const auto sectors = static_cast<std::int16_t>(util::load_le<std::uint16_t>(r + 2));
            list.push_back({r[0], r[1], static_cast<std::uint16_t>(sectors < 1 ? 0 : sectors)});
        }
    }
    return xnf;
}

}  // namespace loader::xa
