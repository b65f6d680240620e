#pragma once
// One rectangle of a track's VRAM file as the map keeps it.
#include <cstdint>
#include <vector>

#include "util/record.hpp"

namespace map {

#define MAP_VRAM_IMAGE_FIELDS(X) \
    X(std::int16_t, x) X(std::int16_t, y) X(std::int16_t, w) X(std::int16_t, h) X(std::vector<std::uint8_t>, pixels)
BRUMAK_RECORD(VramImage, MAP_VRAM_IMAGE_FIELDS)

}  // namespace map
