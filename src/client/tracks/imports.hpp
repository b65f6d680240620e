#pragma once
// Finishing the custom-track imports: each finished job's map goes into the catalogue (and its
// file into the custom-tracks folder), and the player learns the outcome from a toast.
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "client/data/maps.hpp"
#include "client/common/toast.hpp"
#include "map/map.hpp"
#include "util/result.hpp"

namespace client::maps {

// The toast for one finished import named `name` (the dropped file's name), after handing its map
// to `add_custom_track`: "Added track ..." or "Already have track ..." (also logged), else
// "{name}: {error}".
toast::Toast finish_import(std::string_view name, util::Result<map::Map> result, TrackCatalogue& cat,
                           const std::filesystem::path& custom_dir);
// The same with the process's catalogue and custom-tracks folder.
toast::Toast finish_import(std::string_view name, util::Result<map::Map> result);

// Goes through the import jobs in order: a job still running stays (the others keep their order);
// a finished one leaves the list and gives its toast. Each entry has a `name` and a `task` whose
// `poll()` is none while it runs, else the job's `util::Result<map::Map>`; a job that panicked
// panics again in `poll()`, on the caller's thread.
template <class Entry, class Finish>
std::vector<toast::Toast> poll_imports(std::vector<Entry>& entries, Finish&& finish) {
    std::vector<toast::Toast> toasts;
    std::vector<Entry> running;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        auto done = entries[i].task.poll();
        if (!done) {
            running.push_back(std::move(entries[i]));
            continue;
        }
        toasts.push_back(finish(entries[i].name, std::move(*done)));
    }
    entries = std::move(running);
    return toasts;
}

template <class Entry>
std::vector<toast::Toast> poll_imports(std::vector<Entry>& entries) {
    return poll_imports(entries, [](std::string_view name, util::Result<map::Map> r) { return finish_import(name, std::move(r)); });
}

}  // namespace client::maps
