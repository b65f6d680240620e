#pragma once
// The game's 30-slot tables inside its boot executable, found by their stock values.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace map::audio {

// The reverb preset of each track slot, as the game ships it.
inline constexpr std::array<std::uint8_t, 30> STOCK_REVERB = {2, 1, 0, 1, 1, 1, 3, 0, 3, 1, 1, 1, 4, 3, 4,
                                                              4, 1, 1, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};

struct TablePlace {
    std::size_t offset = 0;
    std::uint8_t width = 1;  // bytes per value: 1, 2 or 4
    bool operator==(const TablePlace&) const = default;
};

// Where `table` stands in `bytes` as little-endian values of 1, then 2, then 4 bytes: the first
// offset of the narrowest width that matches anywhere.
std::optional<TablePlace> find_stock_table(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t, 30> table);

}  // namespace map::audio
