/*
 * Converts a track picture between its fields and the flat bytes of a cache file, without touching
 * the disk. The reader takes the fields at fixed offsets, so the writer must put them in the same
 * order and widths.
 */
#include "client/common/track_picture/cache_file.hpp"

#include "util/bytes.hpp"

namespace client::track_picture::store {

std::optional<CacheFile> parse_cache_file(std::span<const std::uint8_t> bytes) {
    // Has to come first: the loads below reach up to byte 19, and the later subtraction of
    // HEADER_BYTES would wrap on a shorter input.
    if (bytes.size() < HEADER_BYTES) return std::nullopt;
    CacheFile f;
    f.hash = util::load_le<std::uint64_t>(bytes.data());
    f.width = util::load_le<std::uint32_t>(bytes.data() + 8);
    f.height = util::load_le<std::uint32_t>(bytes.data() + 12);
    f.staged = util::load_le<std::uint32_t>(bytes.data() + 16) != 0;
    if (f.width == 0 || f.height == 0 || f.width > MAX_SIDE || f.height > MAX_SIDE) return std::nullopt;
    // width × height × 4 fits 64 bits for any two 32-bit sides.
    const std::uint64_t pixel_bytes = std::uint64_t{f.width} * f.height * 4;
    // Refuses cut-off files and trailing bytes alike; a 338 x 142 picture needs exactly 191,984
    // bytes here.
    if (bytes.size() - HEADER_BYTES != pixel_bytes) return std::nullopt;
    f.pixels.assign(bytes.begin() + HEADER_BYTES, bytes.end());
    return f;
}

std::vector<std::uint8_t> cache_file_bytes(map::MapHash hash, std::uint32_t width, std::uint32_t height, bool staged,
                                           std::span<const std::uint8_t> pixels) {
    // The caller must pass width x height x 4 pixel bytes; a file of another length is refused
    // when parsed.
    std::vector<std::uint8_t> out;
    out.reserve(HEADER_BYTES + pixels.size());
    util::put_le<std::uint64_t>(out, hash);
    util::put_le<std::uint32_t>(out, width);
    util::put_le<std::uint32_t>(out, height);
    util::put_le<std::uint32_t>(out, staged ? 1 : 0);
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

}  // namespace client::track_picture::store
