/*
 * Finds track pictures by map hash, first in memory and then on disk, and puts new captures in
 * both places. A file read from disk passes a size limit, then the parser, and only then becomes
 * an image. The outcome is recorded per hash even when it is a failure, and a later capture
 * replaces that entry.
 */
#include "client/common/track_picture/store.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "client/data/data_dir.hpp"
#include "util/bytes.hpp"
#include "util/file.hpp"
#include "util/log.hpp"

namespace client::track_picture::store {

namespace {

// The file's bytes when its size could be a picture's; none when it cannot be read or is larger
// than any cache file (checked before anything is allocated).
std::optional<std::vector<std::uint8_t>> read_capped(const std::filesystem::path& path) {
    // With an error code a missing file is reported through ec instead of thrown, so a map without
    // a picture is an ordinary case.
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec || size < HEADER_BYTES || size > MAX_FILE_BYTES) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    // A file that shrank after it was measured fails here, since read sets the fail bit when it
    // gets fewer bytes than asked for.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return std::nullopt;
    // A file that grew since its size was taken is not the file that was measured.
    if (in.peek() != std::ifstream::traits_type::eof()) return std::nullopt;
    return bytes;
}

}  // namespace

// Padded to 16 digits, so every 64-bit hash gives a name of the same length: 255 becomes
// 00000000000000ff.rgba.
std::filesystem::path cache_path(map::MapHash hash) { return cache_dir() / fmt::format("{:016x}.rgba", hash); }

PictureImage rgba_image(engine::Assets<engine::Image>& images, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t> pixels) {
    engine::Image image;
    image.width = width;
    image.height = height;
    image.pixels = std::move(pixels);
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    return {images.add(std::move(image)), Rect{0, 0, w, h}, {w, h}};
}

std::optional<TrackPicture> cached_picture(TrackPictures& pictures, map::TrackId id, engine::Assets<engine::Image>& images,
                                           const maps::TrackCatalogue& catalogue) {
    const auto hash = catalogue.map_hash(id);
    if (!hash) return std::nullopt;
    // A recorded none is returned too, so a cache file that turns up later in the run is not
    // noticed.
    if (const auto it = pictures.pictures.find(*hash); it != pictures.pictures.end()) return it->second;
    std::optional<TrackPicture> found;
    if (const auto bytes = read_capped(cache_path(*hash))) {
        if (auto file = parse_cache_file(*bytes)) {
            auto made = rgba_image(images, file->width, file->height, std::move(file->pixels));
            found = TrackPicture{std::move(made.image), made.rect, made.size, file->staged};
        }
    }
    pictures.pictures[*hash] = found;
    return found;
}

void keep_picture(map::MapHash hash, bool staged, const engine::ScreenshotCaptured& captured, TrackPictures& pictures,
                  engine::Assets<engine::Image>& images) {
    if (!captured.pixels) return;
    std::vector<std::uint8_t> pixels = *captured.pixels;
    // Alpha sits at bytes 3, 7, 11 and so on. It is set in a copy, as the capture is const, and
    // before both uses, so that the file and the shown image are the same.
    for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    const auto bytes = cache_file_bytes(hash, captured.width, captured.height, staged, pixels);
    if (auto written = util::write_file_atomically(cache_path(hash), bytes, ".part"); !written) {
        util::log::get("client::track_picture::store").warn("could not keep the picture of the track: {}", written.error());
    }
    // The pixels may be moved away only now that the file's bytes have been built from them.
    auto made = rgba_image(images, captured.width, captured.height, std::move(pixels));
    pictures.pictures[hash] = TrackPicture{std::move(made.image), made.rect, made.size, staged};
}

}  // namespace client::track_picture::store
