#pragma once
// Custom tracks arrive as files dropped on the window: a patch of the disc image (".xdelta") or a
// map file (".zkrmap"). Each accepted file becomes an import job on the I/O task pool; the
// catalogue's finishing step (`finish_imports`) polls the jobs in `Importing` and adds their maps.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/tasks/tasks.hpp"
#include "map/map.hpp"
#include "util/result.hpp"

namespace client::drop_map {

// Message: one dropped file. A refused file is never read: its bytes stay empty.
struct Dropped {
    std::string name;  // the final component of the path, invalid UTF-8 replaced
    std::vector<std::uint8_t> bytes;
};

// A job's outcome: the map, or the error text the player sees.
using ImportResult = util::Result<map::Map>;

struct Import {
    std::string name;  // the dropped file's name, extension included
    engine::tasks::Task<ImportResult> task;
};

// Resource: the imports under way, oldest first.
struct Importing {
    std::vector<Import> entries;
};

// Resource: the disc image that patches apply over; none when start-up found no image.
struct ImportImage {
    std::optional<std::filesystem::path> image;
};

// The largest dropped file read: the map reader's own limit, far above any patch of a track.
inline constexpr std::uint64_t MAX_DROPPED_FILE = std::uint64_t{256} << 20;

enum class DropKind : std::uint8_t { Patch, MapFile, Refused };

// The name split at its last "." (no "." gives the whole name as stem and no extension).
struct NameParts {
    std::string stem;
    std::string extension;
};
NameParts split_name(std::string_view name);
// What a name asks for, judged from its extension with the letters A to Z lower-cased.
DropKind judge(std::string_view name);

// Import jobs; each owns its input.
struct PatchJob {
    std::optional<std::filesystem::path> image;
    std::string stem;
    std::vector<std::uint8_t> bytes;
};
struct MapJob {
    std::vector<std::uint8_t> bytes;
};
using Job = std::variant<PatchJob, MapJob>;

ImportResult import_patch_task(PatchJob job);
ImportResult read_map_task(MapJob job);
// The body of an import task: runs its job once.
ImportResult run_import(Job job);

// The dropped file's bytes, or the error logged for it: the system's read error, or "larger than
// 256 MiB" for a file over MAX_DROPPED_FILE (checked before anything is read).
util::Result<std::vector<std::uint8_t>> read_dropped(const std::filesystem::path& path);

// Systems, each frame in this order.
void read_dropped_files(engine::Ctx& ctx);
void start_imports(engine::Ctx& ctx);
// The catalogue's finishing step: polls `Importing` and shows each finished import's outcome.
void finish_imports(engine::Ctx& ctx);

class DropMapPlugin : public engine::Plugin {
public:
    explicit DropMapPlugin(std::optional<std::filesystem::path> image) : image_(std::move(image)) {}
    void build(engine::App& app) override;

private:
    std::optional<std::filesystem::path> image_;
};

}  // namespace client::drop_map
