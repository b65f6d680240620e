/*
 * Finds a 30-value table in a byte image by spreading its values out with zero bytes and searching
 * for that exact pattern, narrowest width first.
 */
#include "map/stock_table.hpp"

#include <algorithm>
#include <functional>
#include <vector>

namespace map::audio {

std::optional<TablePlace> find_stock_table(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t, 30> table) {
    for (const std::uint8_t width : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{4}}) {
        std::vector<std::uint8_t> pattern(table.size() * width, 0);
        // The gaps stay zero as high bytes: at width 2, values 2, 1 become 02 00 01 00.
        for (std::size_t i = 0; i < table.size(); ++i) pattern[i * width] = table[i];
        if (pattern.size() > bytes.size()) continue;
        const auto it = std::search(bytes.begin(), bytes.end(), std::boyer_moore_horspool_searcher(pattern.begin(), pattern.end()));
        if (it != bytes.end()) return TablePlace{static_cast<std::size_t>(it - bytes.begin()), width};
    }
    return std::nullopt;
}

}  // namespace map::audio
