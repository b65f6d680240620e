#pragma once
// Pictures of custom tracks: kept in memory for the run and in a cache folder across runs, one raw
// RGBA file per map, named by the map's hash (a changed map gets a new picture, identical maps
// share one). The file: u64 map hash, u32 width, u32 height, u32 staged flag, then the pixels,
// RGBA8 sRGB rows top to bottom; no magic and no version.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "client/data/maps.hpp"
#include "client/common/track_picture/cache_file.hpp"
#include "engine/assets/assets.hpp"
#include "engine/render/image.hpp"
#include "engine/render/plugin.hpp"

namespace client::track_picture {

// Every picture the program renders has this size.
inline constexpr std::uint32_t PICTURE_WIDTH = 338;
inline constexpr std::uint32_t PICTURE_HEIGHT = 142;

struct Rect {
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    bool operator==(const Rect&) const = default;
};

// An image with the rectangle and size to show it at.
struct PictureImage {
    engine::Handle<engine::Image> image;
    Rect rect;
    std::array<float, 2> size{};
};

struct TrackPicture {
    engine::Handle<engine::Image> image;
    Rect rect;
    std::array<float, 2> size{};
    // Rendered in the separate picture scene: replaced by a race-scene capture when the track is
    // next loaded.
    bool staged = false;
};

struct SheetNotMade {};
struct SheetFailed {};
using Sheet = std::variant<SheetNotMade, SheetFailed, engine::Handle<engine::Image>>;

// Resource, main thread only.
struct TrackPictures {
    // The game's own tracks' picture sheet and the minimaps shown while a custom track has no
    // picture: kept here for the track panel, which alone makes and reads them.
    Sheet sheet;
    std::map<map::TrackId, PictureImage> minimaps;
    // Every hash looked up or kept this run; none records that no valid cache file exists. Bounded
    // by the catalogue: only a map it lists is looked up or captured, each map has one entry, and
    // an entry holds at most one picture in the image store: 338 x 142 (192 KB) as captured, at
    // most MAX_FILE_BYTES as read from a cache file. Entries stay for the run, a purged track's
    // too, so the bound is the maps the catalogue listed this run.
    std::map<map::MapHash, std::optional<TrackPicture>> pictures;
    // Hashes whose picture scene was started this run: each map gets one attempt per run.
    std::set<map::MapHash> started;
    // The custom track a picture is wanted for, and the clock's seconds when it was first wanted.
    std::optional<std::pair<std::int32_t, float>> wanted;
};

namespace store {

// The cache file of a map: "{:016x}.rgba" in the track picture cache folder.
std::filesystem::path cache_path(map::MapHash hash);

// Adds an RGBA8 sRGB image of the pixels; the rectangle and size are (0, 0)-(width, height).
PictureImage rgba_image(engine::Assets<engine::Image>& images, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t> pixels);

// The picture to show for a track: from memory, else from its cache file (read at most once a run,
// a missing or damaged file recorded as none). None, recording nothing, for a track the catalogue
// does not know.
std::optional<TrackPicture> cached_picture(TrackPictures& pictures, map::TrackId id, engine::Assets<engine::Image>& images,
                                           const maps::TrackCatalogue& catalogue = maps::catalogue());
// Keeps a captured picture, fully opaque, in memory and in its cache file (a failed write is a
// warning; the picture is still shown this run). A capture without pixels is ignored.
void keep_picture(map::MapHash hash, bool staged, const engine::ScreenshotCaptured& captured, TrackPictures& pictures,
                  engine::Assets<engine::Image>& images);

}  // namespace store

}  // namespace client::track_picture
