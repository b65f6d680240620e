#pragma once
// The game's own tracks: their table, the test for missing map files, and the making of one
// track's map file from its level and VRAM files.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "map/map.hpp"
#include "util/thread.hpp"

namespace map::builtin {

struct BuiltinTrack {
    std::string_view slug;
    std::string_view name;
    std::uint32_t id;
};

// Row i has id i, which is also the track's level id and its TrackId.
inline constexpr std::array<BuiltinTrack, 18> BUILTIN_TRACKS = {{
    {"skarn_gulch", "Skarn Gulch", 0},
    {"ember_delves", "Ember Delves", 1},
    {"rime_crest", "Rime Crest", 2},
    {"dusko_lagoon", "Dusko Lagoon", 3},
    {"jade_shrine", "Jade Shrine", 4},
    {"tumba_ziggurat", "Tumba's Ziggurat", 5},
    {"zebb_pipes", "Zebb's Pipes", 6},
    {"balloon_causeway", "Balloon Causeway", 7},
    {"drain_raceway", "Drain Raceway", 8},
    {"riddle_grottos", "Riddle Grottos", 9},
    {"malvor_keep", "Malvor Keep", 10},
    {"r_vesk_works", "R. Vesk Works", 11},
    {"brumo_gap", "Brumo Gap", 12},
    {"zarkon_depot", "Zarkon Depot", 13},
    {"lissa_gardens", "Lissa Gardens", 14},
    {"gronk_bowl", "Gronk Bowl", 15},
    {"glide_stadium", "Glide Stadium", 16},
    {"boost_circuit", "Boost Circuit", 17},
}};

// "__builtin__" + slug: the map's name; the file name adds ".zkrmap".
std::string map_name(const BuiltinTrack& track);
std::filesystem::path map_path(const std::filesystem::path& maps_dir, const BuiltinTrack& track);

// BIGFILE.BIG entry of a level's LEV file; its VRAM file is the entry before it.
std::uint32_t lev_entry(std::uint32_t level_id);

// One map file read whole, decoded and hashed, or the line saying why it cannot be used.
struct DecodedFile {
    std::shared_ptr<const Map> map;  // null when unusable
    MapHash hash = 0;
    std::string error;  // "{path}: {what}" when unusable
};
// Reads, decodes and hashes the map file at `path`; a file larger than any map is not read.
DecodedFile decode_file(const std::filesystem::path& path);

// Start-up looks at each game track's map file several times (locating the disc, before and
// after making the missing ones, the catalogue); the files are decoded once. Each decode is kept
// with the identity of the file (inode, size, modification time) it came from; a file whose
// identity changed since is decoded again.
DecodedFile decoded(const std::filesystem::path& path);
// Drops every kept decode (the catalogue has taken the maps).
void forget_decoded();
// How many map files `decoded` has decoded in this process (for tests and benchmarks).
std::uint64_t decode_count();

// Whether the map file at `path` can be raced on: the current header and a body that reads.
bool is_usable_file(const std::filesystem::path& path);

// The next row from `row` on (advancing `row` past it) whose map file is not usable.
std::optional<BuiltinTrack> next_missing(const std::filesystem::path& maps_dir, std::size_t& row);
// All such rows, in table order.
std::vector<BuiltinTrack> missing(const std::filesystem::path& maps_dir);

// What one worker needs to make one track's map file; it owns its bytes.
struct Job {
    std::string slug;
    std::vector<std::uint8_t> lev;
    std::vector<std::uint8_t> vram;
    std::filesystem::path maps_dir;
};

// Makes the track's map file (unless a usable one is there) and returns its path.
util::Result<std::filesystem::path> export_track(const Job& job);
// The same, telling a failure to store the map (its folder or file cannot be written) apart from
// one of the disc's files that do not parse: after the former `store_error` holds its text.
util::Result<std::filesystem::path> export_track_telling(const Job& job, std::string& store_error);
using ExportFn = std::function<util::Result<std::filesystem::path>(const Job&)>;

// One worker running `export_track` (or, in tests, another step) on its own job.
class ExportThread {
public:
    using Outcome = util::Result<std::filesystem::path>;
    explicit ExportThread(Job job, ExportFn run = export_track);
    // Waits for the worker and gives its outcome; a panic of the worker is rethrown here.
    Outcome join();

private:
    std::shared_ptr<Outcome> outcome_;
    util::Thread thread_;
};

}  // namespace map::builtin
