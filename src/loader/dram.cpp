/*
 * Splits a DRAM file into its payload and the offsets of its pointer words. The file is a length
 * word, the payload, a map size word and the slots; a first word with its top bit set means that
 * only payload follows. Lookups go to a sorted copy of the slot list.
 */
#include "loader/dram.hpp"

#include <algorithm>

namespace loader::dram {

namespace {
constexpr std::uint32_t kNoMapBit = 0x8000'0000u;
}

util::Result<Dram> Dram::parse(util::Bytes file) {
    const std::uint64_t total = file.size();
    if (total < 4) return util::fail("DRAM file truncated");
    const std::uint32_t w = util::load_le<std::uint32_t>(file.data());
    const std::uint64_t rest = total - 4;

    Dram dram;
    if (w & kNoMapBit) {
        // The length field is meaningless here: the payload is everything after the first word.
        dram.payload.assign(file.begin() + 4, file.end());
        dram.has_pointer_map = false;
        return dram;
    }

    const std::uint64_t len = w;
    if (rest < len) return util::fail("DRAM pointer map offset is past end of file");
    // Each check makes the next subtraction safe from wrapping, so their order matters.
    if (rest - len < 4) return util::fail("DRAM pointer map header truncated");
    const std::uint32_t m = util::load_le<std::uint32_t>(file.data() + 4 + len);
    // A size that is no multiple of 4 is rounded down: 10 gives 8 bytes, two slots.
    const std::uint64_t map_bytes = m & ~std::uint64_t{3};
    if (rest - len < map_bytes + 4) return util::fail("DRAM pointer map runs past end of file");

    const std::uint64_t count = m / 4;
    dram.pointer_slots.reserve(count);
    const std::uint8_t* slots = file.data() + 8 + len;
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint32_t s = util::load_le<std::uint32_t>(slots + 4 * k) & ~std::uint32_t{3};
        // The sum is made in 64 bits so that it cannot wrap. The whole word must fit: slot 12
        // passes with a payload of 16 bytes and fails with 15.
        if (std::uint64_t{s} + 4 > len) return util::fail("pointer slot {:#x} is outside the payload", s);
        dram.pointer_slots.push_back(s);
    }
    dram.payload.assign(file.begin() + 4, file.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    dram.has_pointer_map = true;
    dram.build_slot_set();
    return dram;
}

void Dram::build_slot_set() {
    slot_set = pointer_slots;
    std::sort(slot_set.begin(), slot_set.end());
    slot_set.erase(std::unique(slot_set.begin(), slot_set.end()), slot_set.end());
}

// Reads slot_set alone, so build_slot_set must run after any change to pointer_slots.
bool Dram::is_slot(std::uint32_t offset) const {
    return std::binary_search(slot_set.begin(), slot_set.end(), offset);
}

}  // namespace loader::dram
