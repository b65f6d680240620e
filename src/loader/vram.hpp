#pragma once
// The console's video memory as one picture of 16-bit texels, and the rectangles that the game's
// VRAM files copy into it.
#include <cstdint>
#include <vector>

#include "util/bytes.hpp"
#include "util/record.hpp"
#include "util/result.hpp"

namespace loader::vram {

inline constexpr std::int32_t WIDTH = 1024;
inline constexpr std::int32_t HEIGHT = 512;

// Texel (x, y) is element y * WIDTH + x. Texel bits: 0-4 red, 5-9 green, 10-14 blue, 15 the
// semi-transparency flag.
struct Vram {
    std::vector<std::uint16_t> texels = std::vector<std::uint16_t>(WIDTH * HEIGHT);

    std::uint16_t at(std::int32_t x, std::int32_t y) const { return texels[static_cast<std::size_t>(y * WIDTH + x)]; }
    bool operator==(const Vram&) const = default;
};

// A new, all-zero picture.
Vram new_vram();

#define LOADER_VRAM_IMAGE_FIELDS(X) \
    X(std::int16_t, x)              \
    X(std::int16_t, y)              \
    X(std::int16_t, w)              \
    X(std::int16_t, h)              \
    X(std::vector<std::uint8_t>, pixels)

// One rectangle: `pixels` holds exactly 2 * w * h bytes, the texels as little-endian u16 row after
// row; w and h are never negative.
struct VramImage {
    BRUMAK_RECORD_BODY(VramImage, LOADER_VRAM_IMAGE_FIELDS)

    // Copies the rectangle into the picture; one that does not lie wholly inside it is refused and
    // leaves the picture unchanged.
    util::Result<void> upload(Vram& vram) const;
};

// The rectangles of a VRAM file in file order (a chained list when the first word is 32, else one
// rectangle at the start of the file).
util::Result<std::vector<VramImage>> parse_vram_file(util::Bytes bytes);

}  // namespace loader::vram
