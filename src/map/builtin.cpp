#include "map/builtin.hpp"

#include <system_error>

#include "util/file.hpp"

namespace map {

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

// A file with the current header whose body does not read would otherwise count as present and
// stop the program when the track is loaded; it is made again instead.
bool is_usable_file(const std::filesystem::path& path) {
    if (!is_current_file(path)) return false;
    const auto bytes = util::read_file(path);
    return bytes && read(*bytes).has_value();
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
    std::array<bool, BUILTIN_TRACKS.size()> usable{};
    {
        std::vector<util::Thread> readers;
        for (std::size_t row = 0; row < BUILTIN_TRACKS.size(); ++row) {
            readers.emplace_back("", [&usable, &maps_dir, row] { usable[row] = is_usable_file(map_path(maps_dir, BUILTIN_TRACKS[row])); });
        }
        for (auto& r : readers) r.join();
    }
    std::vector<BuiltinTrack> out;
    for (std::size_t row = 0; row < BUILTIN_TRACKS.size(); ++row) {
        if (!usable[row]) out.push_back(BUILTIN_TRACKS[row]);
    }
    return out;
}

util::Result<std::filesystem::path> export_track(const Job& job) {
    const std::string name = "__builtin__" + job.slug;
    const Map map = TRY(Map::from_disc_files(name, job.lev, job.vram));
    const std::filesystem::path path = job.maps_dir / (name + ".zkrmap");
    if (is_usable_file(path)) return path;
    std::error_code ec;
    std::filesystem::create_directories(job.maps_dir, ec);
    if (ec) return util::fail("could not create {}: {}", job.maps_dir.string(), ec.message());
    TRY(write_file(map, path));
    return path;
}

ExportThread::ExportThread(Job job, ExportFn run)
    : outcome_(std::make_shared<Outcome>(util::fail("the map thread did not finish"))),
      thread_("", [outcome = outcome_, job = std::move(job), run = std::move(run)] { *outcome = run(job); }) {}

ExportThread::Outcome ExportThread::join() {
    thread_.join();
    return *outcome_;
}

}  // namespace builtin
}  // namespace map
