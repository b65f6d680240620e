#pragma once
// The pictures of the command line's track panel: the game tracks' sheet (their menu icons, one
// cell each), a map picture for any other track, and the request that asks the track picture
// service for a picture of a custom track. Made on the main thread, at most once a run each.
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "client/data/maps.hpp"
#include "loader/prepared.hpp"
#include "render/hud_icons.hpp"
#include "util/result.hpp"

namespace client::command {

// The menu level's icon of each game track, by track id.
inline constexpr std::array<std::uint32_t, 18> TRACK_ICON_IDS = {83, 84, 79, 81, 89, 90, 91, 76, 87,
                                                                 78, 77, 82, 80, 88, 67, 68, 85, 86};
inline constexpr std::uint32_t SHEET_CELL_W = 169;
inline constexpr std::uint32_t SHEET_CELL_H = 71;

// The 18 game tracks' pictures stacked in track order (169 x 71 each), drawn from the menu level's
// icons over the menu's and the shared picture memory.
util::Result<render::hud_icons::IconImage> track_sheet_pixels(const loader::prepared::DiscFiles& files);

// A track's minimap over its own and the shared picture memory, fully opaque; none when the track
// has no map, no map view or its pictures do not load.
std::optional<render::hud_icons::IconImage> map_picture_pixels(maps::TrackId id, const maps::TrackCatalogue& catalogue,
                                                               const loader::prepared::DiscFiles& files);

// The picture request after a frame: `custom` the custom track offered (none: no custom track is
// offered or the line is closed), `have` whether it has a cached picture, `now` the real clock's
// seconds. A request for the same track keeps its time.
void update_request(std::optional<std::pair<std::int32_t, float>>& wanted, std::optional<maps::TrackId> custom, bool have,
                    float now);

}  // namespace client::command
