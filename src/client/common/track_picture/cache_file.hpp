#pragma once
// The track picture cache file, apart from the engine so that the fuzz targets can take it: u64 map
// hash, u32 width, u32 height, u32 staged flag, then width × height RGBA8 sRGB pixels, rows top to
// bottom; all little-endian, no magic and no version.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "map/map.hpp"

namespace client::track_picture::store {

inline constexpr std::size_t HEADER_BYTES = 20;
// The largest cache file read: far above a picture (192,004 bytes), far below anything harmful.
inline constexpr std::uint64_t MAX_FILE_BYTES = std::uint64_t{64} << 20;
// The widest and tallest picture read: every GPU makes images this large, and a damaged file with a
// longer side (or an empty one) would become a texture the device refuses.
inline constexpr std::uint32_t MAX_SIDE = 4096;

struct CacheFile {
    map::MapHash hash = 0;  // written, not trusted: the file's name decides which map it belongs to
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool staged = false;
    std::vector<std::uint8_t> pixels;
};

// A cache file's fields; none unless it is exactly 20 + width × height × 4 bytes (in 64 bits) and
// both sides are 1 to MAX_SIDE.
std::optional<CacheFile> parse_cache_file(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> cache_file_bytes(map::MapHash hash, std::uint32_t width, std::uint32_t height, bool staged,
                                           std::span<const std::uint8_t> pixels);
}  // namespace client::track_picture::store
