#include "client/data/maps.hpp"

#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <system_error>

#include "loader/disc.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace client::maps {
namespace {

namespace builtin = map::builtin;

// Reads every job on this thread, then makes the maps on one worker each. An error of opening or
// reading the image goes to `fault` as well.
util::Result<std::size_t> make(const std::filesystem::path& image, const std::filesystem::path& maps_dir,
                               const std::vector<BuiltinTrack>& tracks, std::optional<disc::ImageFault>& fault) {
    const auto from_image = [&](std::string why) {
        const std::string text = loader::prepared::image_error(image, why);
        fault = disc::ImageFault{image, std::move(why)};
        return util::fail_text(text);
    };
    std::error_code ec;
    std::filesystem::create_directories(maps_dir, ec);
    if (ec) return util::fail("could not create {}: {}", maps_dir.string(), ec.message());
    auto disc = loader::disc::Disc::open(image);
    if (!disc) return from_image(disc.error());
    std::vector<builtin::Job> jobs;
    for (const BuiltinTrack& track : tracks) {
        const std::uint32_t lev = builtin::lev_entry(track.id);
        builtin::Job job{std::string(track.slug), {}, {}, maps_dir};
        for (auto [entry, into] : {std::pair{lev, &job.lev}, std::pair{lev - 1, &job.vram}}) {
            auto bytes = disc->read_entry(entry);
            if (!bytes && bytes.error() == loader::kShortReadText)
                return from_image(fmt::format("{}: the image ends before it", track.name));
            if (!bytes) return from_image(bytes.error());
            *into = std::move(*bytes);
        }
        jobs.push_back(std::move(job));
    }
    return run_exports(std::move(jobs), builtin::export_track);
}

}  // namespace

util::Result<std::size_t> run_exports(std::vector<builtin::Job> jobs, const builtin::ExportFn& run) {
    std::vector<builtin::ExportThread> workers;
    workers.reserve(jobs.size());
    for (builtin::Job& job : jobs) {
        try {
            workers.emplace_back(std::move(job), run);
        } catch (const std::system_error&) {
            util::panic("failed to spawn thread");
        }
    }
    std::size_t made = 0;
    std::optional<std::string> error;
    std::size_t joined = 0;
    for (; joined < workers.size() && !error; ++joined) {
        std::optional<builtin::ExportThread::Outcome> outcome;
        try {
            outcome = workers[joined].join();
        } catch (...) {
            util::panic("a map thread panicked");
        }
        if (*outcome) ++made;
        else error = outcome->error();
    }
    // The workers not joined yet still finish before the step goes on; only a panic counts.
    bool later_panic = false;
    for (; joined < workers.size(); ++joined) {
        try {
            workers[joined].join();
        } catch (...) {
            later_panic = true;
        }
    }
    if (later_panic) util::panic("a scoped thread panicked");
    if (error) return util::fail_text(*error);
    return made;
}

std::optional<disc::ImageFault> make_builtin_maps(const loader::prepared::DiscFiles& files, std::ostream& err) {
    const std::filesystem::path maps_dir = files.dir / "maps";
    if (builtin::missing(maps_dir).empty()) return std::nullopt;
    if (!files.image) {
        err << "The game's own tracks are missing, and there is no disc image to make them from\n";
        return std::nullopt;
    }
    err << "Making the game's own tracks from the disc (this is done once)...\n";
    const auto tracks = builtin::missing(maps_dir);
    std::optional<disc::ImageFault> fault;
    auto made = tracks.empty() ? util::Result<std::size_t>(0) : make(*files.image, maps_dir, tracks, fault);
    if (made) err << fmt::format("Made {} tracks in {}\n", *made, maps_dir.string());
    else err << fmt::format("Could not make the game's own tracks: {}\n", made.error());
    return fault;
}

std::optional<disc::ImageFault> make_builtin_maps(const loader::prepared::DiscFiles& files) {
    return make_builtin_maps(files, std::cerr);
}

}  // namespace client::maps
