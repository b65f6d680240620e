/*
 * Makes, checks and caches the map files of the game's own tracks. An export builds a Map from a
 * level file and a VRAM file and writes it unless a usable file is already there. That test goes
 * through decoded, which keeps results in a table shared between threads and reuses them while the
 * file's identity is unchanged. missing and next_missing apply the same test to the track table,
 * and ExportThread runs one export on a worker.
 */
#include "map/builtin.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <system_error>

#include "util/file.hpp"

namespace map {

// The level is parsed from the payload that Dram::parse has stored in the map, so the DRAM step
// must come first. Any failure returns at once and drops the partly filled map.
util::Result<Map> Map::from_disc_files(std::string name, util::Bytes lev_file, util::Bytes vram_file) {
    Map map;
    map.name = std::move(name);
    map.dram = TRY(loader::dram::Dram::parse(lev_file));
    map.level = TRY(loader::level::Level::parse(map.dram.payload));
    map.vram_images = TRY(loader::vram::parse_vram_file(vram_file));
    return map;
}

namespace builtin {

std::string map_name(const BuiltinTrack& track) { return "__builtin__" + std::string(track.slug); }

std::filesystem::path map_path(const std::filesystem::path& maps_dir, const BuiltinTrack& track) {
    return maps_dir / (map_name(track) + ".zkrmap");
}

// Each id range has its own formula: id 3 gives 8 * 3 + 1 = 25, and id 30 gives 3 * 30 + 426 =
// 516. Ids that no test catches, such as 25 to 29 and 40, use the last line: 40 gives 246.
std::uint32_t lev_entry(std::uint32_t id) {
    if (id <= 24) return 8 * id + 1;
    if (id >= 30 && id <= 38) return 3 * id + 426;
    if (id == 39) return 216;
    if (id == 41) return 514;
    if (id == 42 || id == 43) return 2 * id + 459;
    if (id >= 44 && id <= 63) return 3 * id + 415;
    if (id == 64) return 607;
    return 3 * id + 126;
}

DecodedFile decode_file(const std::filesystem::path& path) {
    DecodedFile out;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    // Checked before reading, so an oversized file is not loaded. If the size cannot be had,
    // read_file decides.
    if (!ec && size > MAX_UNPACKED_BYTES) {
        out.error = fmt::format("{}: larger than any map", path.string());
        return out;
    }
    const auto bytes = util::read_file(path);
    if (!bytes) {
        out.error = fmt::format("{}: {}", path.string(), bytes.error().message());
        return out;
    }
    auto map = read(*bytes);
    if (!map) {
        out.error = fmt::format("{}: {}", path.string(), map.error());
        return out;
    }
    const auto h = hash(*map);
    if (!h) {
        out.error = fmt::format("{}: {}", path.string(), h.error());
        return out;
    }
    // Filled in only once reading and hashing have both worked, so a non-null map comes with a
    // valid hash and an empty error.
    out.hash = *h;
    out.map = std::make_shared<const Map>(std::move(*map));
    return out;
}

namespace {

struct Identity {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                    static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

struct Kept {
    Identity id;
    DecodedFile file;
};

// Guards kept. The decode counter is atomic and needs no lock.
std::mutex kept_mutex;
std::map<std::filesystem::path, Kept> kept;
std::atomic<std::uint64_t> decodes{0};

}  // namespace

DecodedFile decoded(const std::filesystem::path& path) {
    // Taken before decoding: if the file is replaced meanwhile, the result is stored under the old
    // identity and the next call decodes again.
    const auto id = identity(path);
    if (!id) return decode_file(path);  // gone or unreadable: nothing worth keeping
    {
        std::lock_guard lock(kept_mutex);
        const auto it = kept.find(path);
        if (it != kept.end() && it->second.id == *id) return it->second.file;
    }
    // Decoded without the lock: the start-up readers work on their own files side by side.
    DecodedFile file = decode_file(path);
    decodes.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(kept_mutex);
    // Failed decodes are kept too, so a bad file is not read again until it changes. Threads that
    // miss on the same path at once may each decode it, and the last one stays.
    kept[path] = Kept{*id, file};
    return file;
}

// Maps already handed out live on, since each DecodedFile shares ownership of its map.
void forget_decoded() {
    std::lock_guard lock(kept_mutex);
    kept.clear();
}

std::uint64_t decode_count() { return decodes.load(std::memory_order_relaxed); }

// A file with the current header whose body does not read would otherwise count as present and
// stop the program when the track is loaded; it is made again instead.
bool is_usable_file(const std::filesystem::path& path) {
    if (!is_current_file(path)) return false;
    return decoded(path).map != nullptr;
}

std::optional<BuiltinTrack> next_missing(const std::filesystem::path& maps_dir, std::size_t& row) {
    while (row < BUILTIN_TRACKS.size()) {
        const BuiltinTrack& track = BUILTIN_TRACKS[row++];
        if (!is_usable_file(map_path(maps_dir, track))) return track;
    }
    return std::nullopt;
}

// Every start reads all 18 files through, so they are read side by side, one thread each.
std::vector<BuiltinTrack> missing(const std::filesystem::path& maps_dir) {
    // Each thread writes only its own element, so no lock is needed. A std::vector<bool> would not
    // do here, as its elements can share a byte.
    std::array<bool, BUILTIN_TRACKS.size()> usable{};
    {
        std::vector<util::Thread> readers;
        for (std::size_t row = 0; row < BUILTIN_TRACKS.size(); ++row) {
            readers.emplace_back("", [&usable, &maps_dir, row] { usable[row] = is_usable_file(map_path(maps_dir, BUILTIN_TRACKS[row])); });
        }
        // The threads hold references to usable and maps_dir, and the results are complete only
        // after the joins.
        for (auto& r : readers) r.join();
    }
    std::vector<BuiltinTrack> out;
    for (std::size_t row = 0; row < BUILTIN_TRACKS.size(); ++row) {
        if (!usable[row]) out.push_back(BUILTIN_TRACKS[row]);
    }
    return out;
}

util::Result<std::filesystem::path> export_track_telling(const Job& job, std::string& store_error) {
    const std::string name = "__builtin__" + job.slug;
    const Map map = TRY(Map::from_disc_files(name, job.lev, job.vram));
    const std::filesystem::path path = job.maps_dir / (name + ".zkrmap");
    // The disc files are parsed before this test, so bad ones fail even when a usable map exists.
    if (is_usable_file(path)) return path;
    std::error_code ec;
    std::filesystem::create_directories(job.maps_dir, ec);
    if (ec) {
        store_error = ec.message();
        return util::fail("could not create {}: {}", job.maps_dir.string(), ec.message());
    }
    if (auto written = write_file(map, path); !written) {
        store_error = written.error();
        return std::unexpected(written.error());
    }
    return path;
}

util::Result<std::filesystem::path> export_track(const Job& job) {
    std::string store_error;
    return export_track_telling(job, store_error);
}

// The outcome starts as an error, which stays if the worker never stores a result. The worker
// holds its own share of it, and outcome_ must be declared before thread_ so that it exists when
// the thread starts.
ExportThread::ExportThread(Job job, ExportFn run)
    : outcome_(std::make_shared<Outcome>(util::fail("the map thread did not finish"))),
      thread_("", [outcome = outcome_, job = std::move(job), run = std::move(run)] { *outcome = run(job); }) {}

ExportThread::Outcome ExportThread::join() {
    // The worker writes the outcome without a lock, so it may be read only after this join.
    thread_.join();
    return *outcome_;
}

}  // namespace builtin
}  // namespace map
