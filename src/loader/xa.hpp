#pragma once
// The XA index ENG.XNF: for each recorded stream, which XA file and channel hold it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "util/bytes.hpp"
#include "util/result.hpp"

namespace loader::xa {

struct Track {
    std::uint8_t channel = 0;   // XA channel within its file
    std::uint8_t file = 0;      // number of the XA file in the category's disc folder
    std::uint16_t sectors = 0;  // raw sectors of that file the channel is spread over; 0 = none
    bool operator==(const Track&) const = default;
    // "Track { channel: 1, file: 3, sectors: 200 }"
    std::string debug_text() const;
};

inline constexpr std::size_t kCategories = 3;

struct Xnf {
    std::array<std::vector<Track>, kCategories> tracks;  // music, extra, game
    std::array<std::uint32_t, kCategories> kept{};       // the per-category numbers at bytes 20-31
};

util::Result<Xnf> parse_xnf(util::Bytes bytes);

}  // namespace loader::xa
