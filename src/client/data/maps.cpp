#include "client/data/maps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <system_error>

#include "loader/disc.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace client::maps {
namespace {

namespace builtin = map::builtin;

// Reads every job on this thread, then makes the maps on one worker each. An error of the image,
// or of writing the maps folder, goes to `fault` as well.
util::Result<std::size_t> make(const std::filesystem::path& image, const std::filesystem::path& maps_dir,
                               const std::vector<BuiltinTrack>& tracks, std::optional<disc::MakeFault>& fault) {
    const auto from_image = [&](std::string why) {
        const std::string text = loader::prepared::image_error(image, why);
        fault = disc::image_fault(image, std::move(why));
        return util::fail_text(text);
    };
    std::error_code ec;
    std::filesystem::create_directories(maps_dir, ec);
    if (ec) {
        fault = disc::FolderFault{maps_dir, ec.message()};
        return util::fail("could not create {}: {}", maps_dir.string(), ec.message());
    }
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
            // An archive without the game's entries is another disc's.
            if (!bytes && entry >= disc->bigfile.entries.size()) {
                fault = disc::ImageFault{image, bytes.error(), true};
                return util::fail_text(loader::prepared::image_error(image, bytes.error()));
            }
            if (!bytes) return from_image(bytes.error());
            *into = std::move(*bytes);
        }
        jobs.push_back(std::move(job));
    }
    // Each worker notes only in its own job's slot; the error told is that of the first job in
    // order that failed, since the joining stops there.
    struct Slot {
        bool failed = false;
        std::string store_error;
    };
    std::vector<Slot> slots(jobs.size());
    std::vector<std::string> slugs;
    for (const builtin::Job& job : jobs) slugs.push_back(job.slug);
    auto made = run_exports(std::move(jobs), [&](const builtin::Job& job) {
        Slot& slot = slots[static_cast<std::size_t>(std::find(slugs.begin(), slugs.end(), job.slug) - slugs.begin())];
        auto exported = builtin::export_track_telling(job, slot.store_error);
        slot.failed = !exported;
        return exported;
    });
    if (!made) {
        // Every worker has finished: a folder that refused any map is told, whichever job came
        // first, since the tracks after it would be missing too.
        const auto store = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.failed && !s.store_error.empty(); });
        if (store != slots.end()) {
            fault = disc::FolderFault{maps_dir, store->store_error};
        } else {
            // The image's entries read, but what they hold does not parse: not the game's disc.
            fault = disc::ImageFault{image, made.error(), true};
        }
    }
    return made;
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

std::optional<disc::MakeFault> make_builtin_maps(const loader::prepared::DiscFiles& files, std::ostream& err) {
    const std::filesystem::path maps_dir = files.dir / "maps";
    const auto track_0_missing = [&] {
        const auto missing = builtin::missing(maps_dir);
        return std::any_of(missing.begin(), missing.end(), [](const BuiltinTrack& t) { return t.id == 0; });
    };
    if (builtin::missing(maps_dir).empty()) return std::nullopt;
    if (!files.image) {
        // The first loads take track 0: without its map start-up cannot go on.
        if (track_0_missing()) {
            return disc::NoImageFault{fmt::format("The map of {} is missing from {}, and there is no disc image to make it from",
                                                  BUILTIN_TRACKS[0].name, maps_dir.string())};
        }
        err << "The game's own tracks are missing, and there is no disc image to make them from\n";
        return std::nullopt;
    }
    err << "Making the game's own tracks from the disc (this is done once)...\n";
    const auto tracks = builtin::missing(maps_dir);
    std::optional<disc::MakeFault> fault;
    auto made = tracks.empty() ? util::Result<std::size_t>(0) : make(*files.image, maps_dir, tracks, fault);
    if (made) {
        err << fmt::format("Made {} tracks in {}\n", *made, maps_dir.string());
        return std::nullopt;
    }
    // A level of another track that does not parse leaves the others to race on; any other fault,
    // or one that leaves track 0 out, ends start-up, which tells it once.
    const auto* image = fault ? std::get_if<disc::ImageFault>(&*fault) : nullptr;
    if (!fault || (image && image->other_files && !track_0_missing())) {
        err << fmt::format("Could not make the game's own tracks: {}\n", made.error());
        return std::nullopt;
    }
    return fault;
}

std::optional<disc::MakeFault> make_builtin_maps(const loader::prepared::DiscFiles& files) {
    return make_builtin_maps(files, std::cerr);
}

}  // namespace client::maps
