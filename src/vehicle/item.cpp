/*
 * Draws the item a kart receives: place, lap and field size pick a table, and a random start in it
 * picks the id. An id's chance comes from how often the table repeats it, so changing an entry or
 * the length shifts the odds. The generator and the homing flag belong to the caller and are
 * changed here, so the order in which karts roll affects their results.
 */
#include "vehicle/item.hpp"

#include <algorithm>

#include "vehicle/cloud.hpp"

namespace vehicle::item {

const std::array<std::uint8_t, 20> TABLE_A = {4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3, 3, 3, 3, 1, 1, 0, 6};
const std::array<std::uint8_t, 52> TABLE_B = {
    4, 4, 4, 4, 4, 4, 4, 4, 4, 4,  3, 3, 3, 3, 3, 3, 3, 3,  1, 1, 1, 1, 1,  10, 10, 10,
    0, 0, 0, 0, 0, 6, 6, 6, 2, 2, 2, 11, 11, 9, 9, 9, 9, 9,  7, 7, 7, 7, 7, 7, 7,  8};
const std::array<std::uint8_t, 20> TABLE_C = {4, 3, 1, 10, 10, 0, 0, 6, 2, 2, 11, 9, 9, 9, 7, 7, 7, 7, 7, 8};
const std::array<std::uint8_t, 19> TABLE_D = {0, 6, 2, 11, 9, 9, 9, 9, 9, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8};

namespace {

enum : std::uint8_t { A = 0, B = 1, C = 2, D = 3 };

// Tier 3 is table D, except on the first lap, which keeps the last places on table C.
std::uint8_t tier(std::int32_t t, std::uint8_t lap) {
    if (t >= 3) return lap > 0 ? D : C;
    return static_cast<std::uint8_t>(t);
}

std::span<const std::uint8_t> table(std::uint8_t t) {
    switch (t) {
        case A: return TABLE_A;
        case B: return TABLE_B;
        case C: return TABLE_C;
        default: return TABLE_D;
    }
}

}  // namespace

std::uint8_t choose_table(std::size_t karts, std::int16_t rank, std::uint8_t lap, std::uint32_t& rng) {
    // A negative rank counts as first place.
    const std::int32_t r = std::max<std::int32_t>(rank, 0);
    if (karts <= 2) return r == 0 ? A : B;
    if (karts == 3) {
        if (r == 0) return A;
        if (r == 1) return (race_rng_step(rng) & 1) ? B : C;
        return tier(3, lap);
    }
    if (karts <= 5) return tier(std::min(r, 3), lap);
    if (karts == 6) {
        if (r == 0) return A;
        if (r >= 5) return tier(3, lap);
        // Ranks 1 and 2 give tier 1, ranks 3 and 4 tier 2: for rank 4, 3 / 2 + 1 = 2.
        return tier((r - 1) / 2 + 1, lap);
    }
    // Halving alone would send rank 1 to table A; with this case ranks 1 to 3 share B, and 4 and 5
    // take C.
    if (r == 1) return B;
    return tier(std::min(r / 2, 3), lap);
}

void roll_item(Driver& d, std::size_t karts, std::uint32_t& rng, bool& homing_held) {
    const std::span<const std::uint8_t> t = table(choose_table(karts, d.driver_rank, d.lap_index, rng));
    const std::uint32_t x = race_rng_step(rng);
    const std::size_t size = t.size();
    // Scales one of 200 draws to an index below size: with 52 entries, draw 199 gives 10348 / 200
    // = 51, the last.
    const std::size_t start = (x / 8 % 200) * size / 200;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t id = t[(start + i) % size];
        if (id >= 12 || id == 5) continue;
        if (id == THREE_BOMBS || id == THREE_MISSILES) {
            d.held_item_id = id;
            d.num_held_items = 3;
        } else if (id == ZINGLOR) {
            if (!homing_held) {
                homing_held = true;
                d.held_item_id = ZINGLOR;
            } else {
                d.held_item_id = THREE_MISSILES;
                d.num_held_items = 3;
            }
        } else {
            d.held_item_id = id;
        }
        return;
    }
    d.held_item_id = TURBO;
}

}  // namespace vehicle::item
