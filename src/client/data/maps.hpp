#pragma once
// The tracks the program knows: start-up's making of the map files of the game's own tracks, the
// process-wide track catalogue, and the ids, names, slugs and keys by which tracks are shown and
// typed.
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/data/disc.hpp"
#include "loader/prepared.hpp"
#include "map/builtin.hpp"

namespace client::maps {

using map::builtin::BUILTIN_TRACKS;
using map::builtin::BuiltinTrack;
using map::MapHash;
using map::TrackId;

// ---- The track catalogue ----

// One map the program knows. Maps are shared and never changed: a map handed out stays valid
// after its entry is removed.
struct CatalogueEntry {
    std::filesystem::path path;
    std::shared_ptr<const map::Map> map;
    MapHash hash = 0;
    TrackId id = 0;
};

// What `add_custom_track` did: the map's id, and whether it was added (false: already there).
struct Added {
    TrackId id = 0;
    bool added = false;
};

// A list of maps behind one mutex, kept in map-name order except for tracks received in a lobby,
// which are appended. Entries are not unique; a lookup by id takes the first. Every operation holds
// the lock only for its own scan or change.
class TrackCatalogue {
public:
    // Appends the maps of the game's-tracks folder and then of the custom-tracks folder, sorted by
    // name, reporting each file it refuses with one line on `err`. Also removes our temporaries
    // in the custom folder that are older than start-up's limit.
    void scan(const std::filesystem::path& builtin_dir, const std::filesystem::path& custom_dir, std::ostream& err);

    std::shared_ptr<const map::Map> find_map(TrackId id) const;
    std::optional<MapHash> map_hash(TrackId id) const;
    // Whether this peer can race the track: a game track unless another version of it is here
    // (a hash of 0 asks nothing) or it is left out; a custom track only with exactly this hash.
    bool has_map(TrackId id, MapHash hash) const;
    // Whether a game track is left out: a scan of the game's-tracks folder found no map of it that
    // it could take (start-up could not make it). A catalogue that was never scanned leaves none out.
    bool left_out(TrackId id) const;
    // The ids of the custom entries in list order, duplicates kept.
    std::vector<TrackId> custom_track_ids() const;
    std::vector<CatalogueEntry> entries() const;

    // Writes a map new to the catalogue into `custom_dir` and adds it in name order; the id check,
    // the write and the add happen under one hold of the lock.
    util::Result<Added> add(std::shared_ptr<const map::Map> map, MapHash hash, TrackId id,
                            std::span<const std::uint8_t> file_bytes, const std::filesystem::path& custom_dir);

    // The lobby's list operations. A track received from the host: appended at the end, unsorted.
    void append(CatalogueEntry entry);
    // A received track under one hold of the lock: the same id with the same hash already here is
    // as good as received (nothing written); another hash under the id is refused; otherwise
    // `write` saves the file, whose path goes into the entry appended at the end.
    util::Result<Added> append_received(
        std::shared_ptr<const map::Map> map, MapHash hash, TrackId id,
        const std::function<util::Result<std::filesystem::path>()>& write);
    // The cache purge: removes every entry whose file lies inside `custom_dir` (its map stays alive
    // while held); returns how many went.
    std::size_t remove_inside(const std::filesystem::path& custom_dir);
    // The same, then `while_held` under the same hold of the lock, so that no track is added to
    // the folder while it is being cleared.
    std::size_t remove_inside(const std::filesystem::path& custom_dir, const std::function<void()>& while_held);
    // The file and hash of the first entry with this custom id (the host sends that file).
    std::optional<std::pair<std::filesystem::path, MapHash>> custom_file(TrackId id) const;

private:
    mutable std::mutex mutex_;
    std::vector<CatalogueEntry> entries_;
    std::array<bool, BUILTIN_TRACKS.size()> left_out_{};
};

// The process-wide catalogue; empty until `load_catalogue`.
TrackCatalogue& catalogue();
// Start-up's scan of the maps folder of the prepared files and the custom-tracks folder; runs at
// most once per process.
void load_catalogue();

std::shared_ptr<const map::Map> find_map(TrackId id, const TrackCatalogue& cat = catalogue());
std::optional<MapHash> map_hash(TrackId id, const TrackCatalogue& cat = catalogue());
bool has_map(TrackId id, MapHash hash, const TrackCatalogue& cat = catalogue());
std::vector<TrackId> custom_track_ids(const TrackCatalogue& cat = catalogue());

// Writes one custom map file into `folder` under a name made from the map's name (the name with
// "-" and the id in eight hex digits when the plain one is taken) through a temporary file;
// returns the path written.
util::Result<std::filesystem::path> write_map_file(const std::filesystem::path& folder, std::string_view map_name,
                                                   TrackId id, std::span<const std::uint8_t> bytes);
// write_map_file into the custom-tracks folder.
util::Result<std::filesystem::path> save_custom_map(std::string_view map_name, TrackId id,
                                                    std::span<const std::uint8_t> bytes);
// The file stem of a custom map: letters and digits of any script and "-" kept, anything else "_",
// at most MAX_STEM_BYTES bytes (cut at a character boundary).
inline constexpr std::size_t MAX_STEM_BYTES = 200;
std::string file_stem(std::string_view map_name);

// Gives a dropped or received map its custom id and adds it to the catalogue, writing its file
// into the custom-tracks folder; the same map again is "already there".
util::Result<Added> add_custom_track(map::Map map, TrackCatalogue& cat, const std::filesystem::path& custom_dir);
util::Result<Added> add_custom_track(map::Map map);

// ---- Track ids, names, slugs and keys ----

// The id of a custom map: its hash's halves folded together, top bit set.
TrackId custom_track_id(const map::Map& map);
// A game track's display name, a custom track's map name, else "level {id}".
std::string track_name(TrackId id, const TrackCatalogue& cat = catalogue());
// A game track's slug, the slug of a custom track's map name, else the id as "0x..." hex.
std::string track_slug(TrackId id, const TrackCatalogue& cat = catalogue());
// Letters and digits of any script kept (A-Z lowered), anything else "_", "_" trimmed at both ends.
std::string slug(std::string_view text);
// The text that names the track in commands and lobby messages: its slug when that parses back to
// it, else its id in eight hex digits.
std::string track_key(TrackId id, const TrackCatalogue& cat = catalogue());
// 0 to 17, then the custom ids in catalogue order; a track's place here is its number.
std::vector<TrackId> all_track_ids(const TrackCatalogue& cat = catalogue());
// The same without the game tracks that are left out: the tracks one can switch to.
std::vector<TrackId> raceable_track_ids(const TrackCatalogue& cat = catalogue());
// Why a track left out cannot be raced, for the player: its name, " is left out: " and kLeftOutWhy.
inline constexpr std::string_view kLeftOutWhy = "its map could not be made from the disc image";
std::string left_out_text(TrackId id);
// A typed track reference: slug or display name in any case, a number (decimal or "0x" hex), an id
// in eight hex digits, or a custom track's slug or name. A game track that is left out is refused
// with left_out_text().
util::Result<TrackId> parse_track(std::string_view text, const TrackCatalogue& cat = catalogue());

// ---- Making the game's tracks at start-up ----

// Makes every missing map file of the game's tracks in the "maps" folder of the prepared folder,
// one worker thread per track. A worker's panic ends the program. Hands back, untold, a fault that
// start-up ends with: the image cannot be read (or is damaged), the maps folder refused a map, or
// track 0, which the first loads take, could not be made. A level of another track that does not
// parse is told on `err` ("Could not make the game's own tracks: {}") and start-up goes on, that
// track left out.
std::optional<disc::MakeFault> make_builtin_maps(const loader::prepared::DiscFiles& files, std::ostream& err);
std::optional<disc::MakeFault> make_builtin_maps(const loader::prepared::DiscFiles& files);  // on standard error

// Runs `run` on one worker per job and joins them in job order until the first error, which is
// returned; otherwise the number of jobs done. A panic of a joined worker becomes a panic here;
// the workers not joined are still waited for, and a panic among them too.
util::Result<std::size_t> run_exports(std::vector<map::builtin::Job> jobs, const map::builtin::ExportFn& run);

}  // namespace client::maps
