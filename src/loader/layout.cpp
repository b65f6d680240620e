/*
 * Decodes level texture records from the payload, where parse_layout bounds-checks one 48-byte
 * record and splits it into placements, and layouts follows a run of pointers and hands it each
 * target.
 */
#include "loader/layout.hpp"

namespace loader::texture {

namespace {
constexpr std::uint64_t LAYOUT_SIZE = 48;
constexpr std::uint64_t LOW_AT = 36;
}  // namespace

util::Result<TextureLayout> parse_layout(const dram::Dram& dram, std::uint64_t at) {
    const util::Bytes p = dram.payload;
    if (!util::in_bounds(p.size(), at, LAYOUT_SIZE)) return util::fail("texture group {:#x} is outside the payload", at);
    TextureLayout layout;
    // The slot test comes before the read because a pointer's bytes could also decode to a
    // plausible page. Unlike the three placements below, a bad fourth one is dropped, not an
    // error.
    if (!dram.is_slot(static_cast<std::uint32_t>(at + LOW_AT))) {
        const TexturePlacement low = read_placement(p, at + LOW_AT);
        if (low.tpage < TPAGE_LIMIT) layout.low = low;
    }
    for (std::uint64_t k = 0; k < 3; ++k) {
        layout.placements[k] = read_placement(p, at + 12 * k);
        if (layout.placements[k].tpage >= TPAGE_LIMIT) {
            return util::fail("implausible texture page {:#x}", layout.placements[k].tpage);
        }
    }
    return layout;
}

util::Result<std::vector<TextureLayout>> layouts(const dram::Dram& dram, std::uint64_t base, std::uint32_t first,
                                                 std::uint32_t count) {
    std::vector<TextureLayout> out;
    // Counting in 64 bits keeps `first` + `count` from wrapping at 32.
    for (std::uint64_t i = first; i < std::uint64_t{first} + count; ++i) {
        const std::uint64_t slot = base + 12 + 4 * i;
        if (!util::in_bounds(dram.payload.size(), slot, 4)) {
            return util::fail("texture pointer {:#x} is outside the payload", slot);
        }
        out.push_back(TRY(parse_layout(dram, util::load_le<std::uint32_t>(dram.payload.data() + slot))));
    }
    return out;
}

}  // namespace loader::texture
