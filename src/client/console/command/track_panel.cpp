/*
 * Builds the track panel's pictures as pixel data and decides when a custom track's picture is
 * asked for. Both picture builders start from a fresh picture memory, upload prepared files into
 * it and then draw the level's icons out of it, so each upload must come before the drawing. A
 * failure ends the sheet with an error naming the file, while a map picture just comes out empty.
 * The request is plain state held by the caller and does no loading.
 */
#include "client/console/command/track_panel.hpp"

#include <fmt/format.h>

#include "loader/dram.hpp"
#include "loader/icon.hpp"
#include "loader/level.hpp"
#include "loader/vram.hpp"
#include "render/minimap.hpp"

namespace client::command {

namespace {

using loader::prepared::PreparedFile;

// Every rectangle of a prepared VRAM file, in file order.
util::Result<void> upload_file(loader::vram::Vram& vram, const loader::prepared::DiscFiles& files, const PreparedFile& file) {
    auto bytes = loader::prepared::read(files, file);
    if (!bytes) return util::fail("{}: {}", file.name(), bytes.error());
    auto images = loader::vram::parse_vram_file(*bytes);
    if (!images) return util::fail("{}: {}", file.name(), images.error());
    for (const auto& image : *images) {
        // The first rectangle that fails ends the loop, and the earlier ones stay in `vram`. Both
        // callers then drop their whole picture memory, so a half-filled one is never drawn from.
        if (auto done = image.upload(vram); !done) return util::fail("{}: {}", file.name(), done.error());
    }
    return {};
}

}  // namespace

util::Result<render::hud_icons::IconImage> track_sheet_pixels(const loader::prepared::DiscFiles& files) {
    loader::vram::Vram vram = loader::vram::new_vram();
    if (auto done = upload_file(vram, files, PreparedFile::menu_vrm()); !done) return util::fail_text(done.error());
    if (auto done = upload_file(vram, files, PreparedFile::shared_vrm()); !done) return util::fail_text(done.error());
    auto lev = loader::prepared::read(files, PreparedFile::menu_lev());
    if (!lev) return util::fail("{}: {}", PreparedFile::menu_lev().name(), lev.error());
    auto dram = loader::dram::Dram::parse(*lev);
    if (!dram) return util::fail("{}: {}", PreparedFile::menu_lev().name(), dram.error());
    auto icons = loader::icon::level_icons(dram->payload);
    if (!icons) return util::fail("{}: {}", PreparedFile::menu_lev().name(), icons.error());
    // The strip follows the order of this list, so the cell at index n shows track n; reordering
    // the ids would put pictures beside the wrong tracks.
    const std::vector<std::uint32_t> ids(TRACK_ICON_IDS.begin(), TRACK_ICON_IDS.end());
    return render::hud_icons::icon_strip_by_ids(*icons, vram, ids, SHEET_CELL_W, SHEET_CELL_H);
}

std::optional<render::hud_icons::IconImage> map_picture_pixels(maps::TrackId id, const maps::TrackCatalogue& catalogue,
                                                               const loader::prepared::DiscFiles& files) {
    const auto map = catalogue.find_map(id);
    if (!map) return std::nullopt;
    loader::vram::Vram vram = loader::vram::new_vram();
    for (const auto& image : map->vram_images)
        if (!image.upload(vram)) return std::nullopt;
    if (!upload_file(vram, files, PreparedFile::shared_vrm())) return std::nullopt;
    const auto view = loader::level::map_view(map->dram.payload);
    // Two separate cases: the level data could not be read, or it was read and holds no map view.
    if (!view || !*view) return std::nullopt;
    const auto icons = loader::icon::level_icons(map->dram.payload);
    if (!icons) return std::nullopt;
    auto picture = render::minimap::map_picture(*icons, vram, (*view)->w18 == 0);
    if (!picture) return std::nullopt;
    // Sets the fourth byte of each four-byte pixel, the alpha: two pixels are 8 bytes, and bytes 3
    // and 7 become 255.
    for (std::size_t i = 3; i < picture->pixels.size(); i += 4) picture->pixels[i] = 255;
    return picture;
}

void update_request(std::optional<std::pair<std::int32_t, float>>& wanted, std::optional<maps::TrackId> custom, bool have,
                    float now) {
    if (!custom || have) {
        wanted.reset();
        return;
    }
    const auto id = static_cast<std::int32_t>(*custom);
    // The time marks the first request. Track 20 asked for at 5.0 s and again at 5.5 s stays {20,
    // 5.0}; track 21 at 6.0 s replaces it with {21, 6.0}.
    if (wanted && wanted->first == id) return;
    wanted = std::pair{id, now};
}

}  // namespace client::command
