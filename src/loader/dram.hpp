#pragma once
// Relocatable memory images: a payload kept exactly as stored (pointer words still hold payload
// offsets) plus the list of words the loader would have relocated.
#include <cstdint>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace loader::dram {

struct Dram {
    std::vector<std::uint8_t> payload;
    // Offsets of pointer words in the payload, each a multiple of 4, in file order (duplicates kept).
    std::vector<std::uint32_t> pointer_slots;
    // Sorted, duplicate-free copy of pointer_slots for membership tests; derived, never stored.
    std::vector<std::uint32_t> slot_set;
    // False when the file's first word had its top bit set (no pointer map at all).
    bool has_pointer_map = false;

    // Parses a DRAM file; the result owns its bytes.
    static util::Result<Dram> parse(util::Bytes file);

    // Rebuilds slot_set from pointer_slots; a Dram decoded from a map file carries only the list.
    void build_slot_set();

    // True when the word at `offset` is a pointer slot.
    bool is_slot(std::uint32_t offset) const;

    bool operator==(const Dram& other) const {
        return payload == other.payload && pointer_slots == other.pointer_slots && has_pointer_map == other.has_pointer_map;
    }
};

}  // namespace loader::dram
