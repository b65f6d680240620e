// The track catalogue: every map the program knows, decoded once at start-up and kept.
#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <mutex>

#include "client/data/data_dir.hpp"
#include "client/data/disc.hpp"
#include "client/data/maps.hpp"
#include "loader/prepared.hpp"
#include "util/unicode.hpp"

namespace client::maps {
namespace fs = std::filesystem;

namespace {

// Eleven bytes long: `take` cuts this many off a game track's name to get the slug it looks up in
// BUILTIN_TRACKS.
constexpr std::string_view BUILTIN_PREFIX = "__builtin__";

// The test is case-sensitive, and the bare prefix with nothing after it counts as a game name too.
// Both `take` and `add_custom_track` refuse custom maps by this test, so the two must keep sharing
// it.
bool is_game_track_name(std::string_view name) { return name.size() >= BUILTIN_PREFIX.size() && name.starts_with(BUILTIN_PREFIX); }

// Byte-wise, stable: maps of equal names keep their order.
void sort_by_name(std::vector<CatalogueEntry>& entries) {
    // Every entry must hold a map, since the comparison dereferences it. Bytes compare as
    // unsigned, so "Zoo" sorts before "ant".
    std::stable_sort(entries.begin(), entries.end(),
                     [](const CatalogueEntry& a, const CatalogueEntry& b) { return a.map->name < b.map->name; });
}

// The pointer aims into the vector, so callers use it only while they hold the lock and before
// they change the entries. If several entries share an id, the earliest one answers for all of
// them.
const CatalogueEntry* first_with(const std::vector<CatalogueEntry>& entries, TrackId id) {
    for (const auto& e : entries) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

// Wants the slug exactly as the table spells it; case is not folded here.
std::optional<TrackId> builtin_id(std::string_view slug) {
    for (const auto& row : BUILTIN_TRACKS) {
        if (row.slug == slug) return row.id;
    }
    return std::nullopt;
}

// Accepts one map file of one folder, or says on `err` why not.
void take(const fs::path& path, bool builtin_folder, std::vector<CatalogueEntry>& out, std::ostream& err) {
    // The game's tracks go through `decoded`, whose kept results `scan` drops once both folders
    // are read; custom files are decoded directly.
    const map::builtin::DecodedFile file = builtin_folder ? map::builtin::decoded(path) : map::builtin::decode_file(path);
    if (!file.map) {
        err << file.error << '\n';
        return;
    }
    const std::string& name = file.map->name;
    // The id 0 only fills the field: both branches below set the real id or return before the
    // entry is stored.
    CatalogueEntry entry{path, file.map, file.hash, 0};
    if (builtin_folder) {
        // "__builtin__abc" gives the slug "abc". The prefix is tested first because `substr`
        // throws when a name is shorter than the eleven bytes it skips.
        const auto id = is_game_track_name(name) ? builtin_id(std::string_view(name).substr(BUILTIN_PREFIX.size())) : std::nullopt;
        if (!is_game_track_name(name)) {
            err << path.string() << ": that folder is for the game's own tracks\n";
            return;
        }
        if (!id) {
            err << path.string() << ": not one of the game's tracks\n";
            return;
        }
        entry.id = *id;
    } else {
        if (is_game_track_name(name)) {
            err << path.string() << ": a custom track cannot be named for one of the game's tracks\n";
            return;
        }
        // The id follows from the hash alone, so two files with the same content get the same id
        // whatever they are called.
        entry.id = map::custom_track_id(file.hash);
    }
    out.push_back(std::move(entry));
}

void scan_folder(const fs::path& dir, bool builtin_folder, std::vector<CatalogueEntry>& out, std::ostream& err) {
    std::error_code ec;
    // With an error code passed in, a missing folder sets `ec` instead of throwing, and the loop
    // is then not entered. Subfolders are not descended into.
    fs::directory_iterator it(dir, ec);
    // A folder that cannot be listed holds nothing for us; an error part-way ends its listing.
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        // The match is case-sensitive. A file called just ".zkrmap" has an empty extension by the
        // filesystem rules and is passed over.
        if (path.filename().extension() != ".zkrmap") continue;
        take(path, builtin_folder, out, err);
    }
}

}  // namespace

// Reads and decodes everything into a local list first and takes the lock only to publish it, so
// lookups do not wait for the disk. The result is added to what the catalogue already holds, not
// put in its place, so a second scan of the same folders would enter each map twice.
void TrackCatalogue::scan(const fs::path& builtin_dir, const fs::path& custom_dir, std::ostream& err) {
    client::disc::sweep_leftovers(custom_dir);
    std::vector<CatalogueEntry> found;
    scan_folder(builtin_dir, true, found, err);
    scan_folder(custom_dir, false, found, err);
    // Start-up's reads of the game's tracks have served their turn: the maps live on here.
    map::builtin::forget_decoded();
    // Only the new entries are sorted; those already in the catalogue stay in front of them.
    sort_by_name(found);
    // A game track without a map here cannot be switched to: it is left out, so that nothing
    // tries to load it.
    std::array<bool, BUILTIN_TRACKS.size()> left_out{};
    for (const auto& row : BUILTIN_TRACKS) {
        // Indexing by `row.id` relies on the ids of BUILTIN_TRACKS lying below its size, which
        // names.cpp also needs when it indexes the table by id.
        left_out[row.id] = std::none_of(found.begin(), found.end(), [&](const CatalogueEntry& e) { return e.id == row.id; });
    }
    std::lock_guard lock(mutex_);
    // Entries that were in the catalogue before this point also count as a map for their track, so
    // their flags are cleared before publishing.
    for (const auto& e : entries_) {
        if (e.id < left_out.size()) left_out[e.id] = false;
    }
    // The flags and the entries change under one lock, so no reader sees a track marked against an
    // older list.
    left_out_ = left_out;
    entries_.insert(entries_.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
}

// Custom ids lie beyond the table, so they are never reported as left out.
bool TrackCatalogue::left_out(TrackId id) const {
    std::lock_guard lock(mutex_);
    return id < left_out_.size() && left_out_[id];
}

// The caller gets its own share of the map, which stays alive even if `remove_inside` drops the
// entry afterwards.
std::shared_ptr<const map::Map> TrackCatalogue::find_map(TrackId id) const {
    std::lock_guard lock(mutex_);
    const CatalogueEntry* e = first_with(entries_, id);
    return e ? e->map : nullptr;
}

std::optional<MapHash> TrackCatalogue::map_hash(TrackId id) const {
    std::lock_guard lock(mutex_);
    const CatalogueEntry* e = first_with(entries_, id);
    return e ? std::optional(e->hash) : std::nullopt;
}

// The top bit of an id separates custom tracks from the game's. For a game track, hash 0 means any
// version will do, and a track with neither an entry nor a left-out mark counts as present. A
// custom track needs an entry matching both id and hash, and 0 is no wildcard there.
bool TrackCatalogue::has_map(TrackId id, MapHash hash) const {
    std::lock_guard lock(mutex_);
    if ((id & 0x80000000u) == 0) {
        if (id < left_out_.size() && left_out_[id]) return false;
        if (hash == 0) return true;
        const CatalogueEntry* e = first_with(entries_, id);
        return e == nullptr || e->hash == hash;
    }
    return std::any_of(entries_.begin(), entries_.end(), [&](const CatalogueEntry& e) { return e.id == id && e.hash == hash; });
}

// The ids come in catalogue order, which `resolve` uses to number custom tracks by position.
std::vector<TrackId> TrackCatalogue::custom_track_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<TrackId> ids;
    for (const auto& e : entries_) {
        if (e.id & 0x80000000u) ids.push_back(e.id);
    }
    return ids;
}

// A copy of the list, so the caller can walk it without the lock while the catalogue changes.
std::vector<CatalogueEntry> TrackCatalogue::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

// The lock is held from the duplicate check through the file write, so two threads adding one
// track cannot both find it absent and write it twice. If the write fails, TRY returns before the
// list is touched.
util::Result<Added> TrackCatalogue::add(std::shared_ptr<const map::Map> map, MapHash hash, TrackId id,
                                        std::span<const std::uint8_t> file_bytes, const fs::path& custom_dir) {
    std::lock_guard lock(mutex_);
    if (const CatalogueEntry* e = first_with(entries_, id)) {
        // Same id and same hash is the same track: nothing is written, and `false` tells the
        // caller that it was already here.
        if (e->hash == hash) return Added{id, false};
        return util::fail("a different track already has the id {:#x}", id);
    }
    const fs::path path = TRY(write_map_file(custom_dir, map->name, id, file_bytes));
    entries_.push_back(CatalogueEntry{path, std::move(map), hash, id});
    // Sorting again can shift the positions of custom tracks, and with them the numbers `resolve`
    // accepts.
    sort_by_name(entries_);
    return Added{id, true};
}

// Neither checks for a duplicate id nor sorts. An entry whose id is already present stays hidden
// behind the earlier one in lookups by id.
void TrackCatalogue::append(CatalogueEntry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
}

// Like `add`, but the caller supplies the writing and the entry goes to the end unsorted, so the
// positions of existing tracks do not move. `write` runs with the lock held and only if the id is
// new; other users of the catalogue wait for it.
util::Result<Added> TrackCatalogue::append_received(std::shared_ptr<const map::Map> map, MapHash hash, TrackId id,
                                                    const std::function<util::Result<fs::path>()>& write) {
    std::lock_guard lock(mutex_);
    if (const CatalogueEntry* e = first_with(entries_, id)) {
        if (e->hash == hash) return Added{id, false};
        return util::fail("a different track already has the id {:#x}", id);
    }
    const fs::path path = TRY(write());
    entries_.push_back(CatalogueEntry{path, std::move(map), hash, id});
    return Added{id, true};
}

std::size_t TrackCatalogue::remove_inside(const fs::path& custom_dir) { return remove_inside(custom_dir, [] {}); }

std::size_t TrackCatalogue::remove_inside(const fs::path& custom_dir, const std::function<void()>& while_held) {
    const fs::path dir = custom_dir.lexically_normal();
    const auto inside = [&](const CatalogueEntry& e) {
        // The comparison is purely on path text and touches no disk. For the folder "maps/own",
        // "maps/own/a.zkrmap" becomes "a.zkrmap" and is inside, while "maps/b.zkrmap" becomes
        // "../b.zkrmap" and is not. An empty result means no relative path exists, as between an
        // absolute and a relative one.
        const fs::path rel = e.path.lexically_normal().lexically_relative(dir);
        return !rel.empty() && *rel.begin() != ".." && rel != ".";
    };
    std::lock_guard lock(mutex_);
    const auto before = entries_.size();
    std::erase_if(entries_, inside);
    const std::size_t removed = before - entries_.size();
    // Runs after the entries are gone but before the lock is released, so the caller's work
    // finishes before another thread can look up or add a track. This method itself deletes no
    // files.
    while_held();
    return removed;
}

std::optional<std::pair<fs::path, MapHash>> TrackCatalogue::custom_file(TrackId id) const {
    // Game tracks are turned away by the id alone, before the lock is needed.
    if ((id & 0x80000000u) == 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    const CatalogueEntry* e = first_with(entries_, id);
    if (!e) return std::nullopt;
    return std::pair(e->path, e->hash);
}

TrackCatalogue& catalogue() {
    // Built on the first call; the language makes that initialisation happen once even when
    // threads race for it.
    static TrackCatalogue instance;
    return instance;
}

void load_catalogue() {
    static std::once_flag once;
    // `scan` adds to the list, so running it once is what keeps tracks from appearing twice. Later
    // callers wait until the first has finished.
    std::call_once(once, [] { catalogue().scan(client::disc::prepared_dir() / "maps", custom_tracks_dir(), std::cerr); });
}

std::shared_ptr<const map::Map> find_map(TrackId id, const TrackCatalogue& cat) { return cat.find_map(id); }
std::optional<MapHash> map_hash(TrackId id, const TrackCatalogue& cat) { return cat.map_hash(id); }
bool has_map(TrackId id, MapHash hash, const TrackCatalogue& cat) { return cat.has_map(id, hash); }
std::vector<TrackId> custom_track_ids(const TrackCatalogue& cat) { return cat.custom_track_ids(); }

// Whatever is not alphanumeric or a hyphen becomes "_", so no separator or dot from a name reaches
// the path: "../a b" gives "___a_b".
std::string file_stem(std::string_view map_name) {
    // Names come from peers too: anything that is not valid UTF-8 is read leniently first.
    const std::string text = util::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(map_name.data()), map_name.size()));
    const std::u32string chars = util::decode_utf8(text).value_or(std::u32string{});
    std::string stem;
    for (const char32_t c : chars) {
        std::string one;
        util::append_utf8(one, util::is_alphanumeric(c) || c == U'-' ? c : U'_');
        // Measured in encoded bytes but cut between whole characters, so the limit cannot split a
        // multi-byte one.
        if (stem.size() + one.size() > MAX_STEM_BYTES) break;
        stem += one;
    }
    return stem;
}

util::Result<fs::path> write_map_file(const fs::path& folder, std::string_view map_name, TrackId id,
                                      std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return util::fail("{}: {}", folder.string(), ec.message());
    const std::string stem = file_stem(map_name);
    // A name "Ice Run" gives "Ice_Run.zkrmap". If that is taken, the id is added, as in
    // "Ice_Run-8000abcd.zkrmap". The status call does not follow links, so a dangling link also
    // counts as taken.
    fs::path path = folder / (stem + ".zkrmap");
    // An empty stem would make ".zkrmap", a name without an extension that no scan reads back.
    if (stem.empty() || fs::exists(fs::symlink_status(path, ec))) path = folder / fmt::format("{}-{:08x}.zkrmap", stem, id);
    TRY(loader::prepared::write_atomically(path, bytes));
    return path;
}

// Only writes the file; the catalogue gains no entry from this call.
util::Result<fs::path> save_custom_map(std::string_view map_name, TrackId id, std::span<const std::uint8_t> bytes) {
    return write_map_file(custom_tracks_dir(), map_name, id, bytes);
}

util::Result<Added> add_custom_track(map::Map map, TrackCatalogue& cat, const fs::path& custom_dir) {
    // A file saved under such a name would be refused by `take` at the next scan.
    if (is_game_track_name(map.name)) return util::fail("a custom track cannot be named for one of the game's tracks");
    // Hashing and encoding happen outside the catalogue's lock.
    const MapHash hash = TRY(map::hash(map));
    const TrackId id = map::custom_track_id(hash);
    const std::vector<std::uint8_t> bytes = TRY(map::encode(map));
    // The map is moved from last, after its hash and bytes have been taken.
    return cat.add(std::make_shared<const map::Map>(std::move(map)), hash, id, bytes, custom_dir);
}

util::Result<Added> add_custom_track(map::Map map) { return add_custom_track(std::move(map), catalogue(), custom_tracks_dir()); }

}  // namespace client::maps
