/*
 * Turns files dropped on the window into import jobs on the I/O task pool. read_dropped_files
 * judges a file by its name, loads the bytes and sends a Dropped message; start_imports judges the
 * same name again, packs the input into a Job and puts the running task at the back of Importing.
 * Errors inside a job travel in its result instead of being reported here.
 */
#include "client/tracks/drop_map.hpp"

#include <fmt/format.h>

#include <fstream>
#include <system_error>

#include "client/common/toast.hpp"
#include "engine/window/window.hpp"
#include "map/import.hpp"
#include "util/log.hpp"
#include "util/unicode.hpp"

namespace client::drop_map {

namespace {

constexpr toast::Rgb WHITE{1.0f, 1.0f, 1.0f};
constexpr toast::Rgb LIGHT_RED{1.0f, 0.4f, 0.4f};

std::string file_name(const std::filesystem::path& path) {
    const std::string native = path.filename().native();
    return util::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(native.data()), native.size()));
}

}  // namespace

// "a.b.xdelta" splits into "a.b" and "xdelta"; a name ending in a dot has an empty extension,
// which judge refuses.
NameParts split_name(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {std::string(name), {}};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1))};
}

DropKind judge(std::string_view name) {
    std::string ext = split_name(name).extension;
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (ext == "xdelta") return DropKind::Patch;
    if (ext == "zkrmap") return DropKind::MapFile;
    return DropKind::Refused;
}

ImportResult import_patch_task(PatchJob job) {
    if (!job.image) return util::fail("importing a patch needs the disc image (ZKR_BIN, or \"iso\" in the config)");
    return map::import::import_patch(*job.image, std::move(job.stem), job.bytes);
}

ImportResult read_map_task(MapJob job) { return map::read(job.bytes); }

ImportResult run_import(Job job) {
    if (auto* patch = std::get_if<PatchJob>(&job)) return import_patch_task(std::move(*patch));
    return read_map_task(std::move(std::get<MapJob>(job)));
}

util::Result<std::vector<std::uint8_t>> read_dropped(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    // A failed size query does not end the read; its error is kept and explains the failure if
    // opening fails too.
    if (!ec && size > MAX_DROPPED_FILE) return util::fail("larger than 256 MiB");
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        const std::error_code why = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
        return util::fail("{}", why.message());
    }
    // The file may grow after its size was taken: never read past the cap.
    std::vector<std::uint8_t> bytes;
    std::vector<char> chunk(1u << 20);
    while (in) {
        // The last read comes up short and sets the fail bit, which ends the loop, but gcount
        // still gives its bytes: 2.5 MiB arrives as two full chunks and one half chunk.
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (bytes.size() + got > MAX_DROPPED_FILE) return util::fail("larger than 256 MiB");
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    }
    // Reaching the end of the file also sets the fail bit, so bad() is what marks a real read
    // error.
    if (in.bad()) return util::fail("{}", std::make_error_code(std::errc::io_error).message());
    return bytes;
}

void read_dropped_files(engine::Ctx& ctx) {
    for (const engine::FileDropped& drop : ctx.read<engine::FileDropped>()) {
        std::string name = file_name(drop.path);
        // A file the import would refuse is not read at all.
        if (judge(name) == DropKind::Refused) {
            // Sent with empty bytes so that start_imports can tell the player which kinds are
            // accepted; a read failure below is logged and sends no message.
            ctx.write(Dropped{std::move(name), {}});
            continue;
        }
        auto bytes = read_dropped(drop.path);
        if (!bytes) {
            util::log::get("client::drop_map").error("{}: {}", drop.path.string(), bytes.error());
            continue;
        }
        ctx.write(Dropped{std::move(name), std::move(*bytes)});
    }
}

void start_imports(engine::Ctx& ctx) {
    for (const Dropped& dropped : ctx.read<Dropped>()) {
        Job job;
        switch (judge(dropped.name)) {
            case DropKind::Patch: {
                ctx.write(toast::Toast{fmt::format("Importing {}...", dropped.name), 3000, WHITE, 28.0f});
                const auto* image = ctx.try_res<ImportImage>();
                // The bytes are copied because the message is read through a const reference and
                // the task needs its own input. Without an image the job still starts, and its
                // error text becomes the outcome.
                job = PatchJob{image ? image->image : std::nullopt, split_name(dropped.name).stem, dropped.bytes};
                break;
            }
            case DropKind::MapFile: job = MapJob{dropped.bytes}; break;
            case DropKind::Refused:
                ctx.write(toast::Toast{fmt::format("{}: drop {}", dropped.name, "an .xdelta patch or a .zkrmap"), 5000, LIGHT_RED, 28.0f});
                continue;
        }
        auto task = engine::tasks::io_pool().spawn([job = std::move(job)]() mutable { return run_import(std::move(job)); });
        ctx.res_mut<Importing>().entries.push_back(Import{dropped.name, std::move(task)});
    }
}

}  // namespace client::drop_map
