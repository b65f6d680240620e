#pragma once
// Start-up's making of the map files of the game's own tracks.
#include <ostream>

#include "loader/prepared.hpp"
#include "map/builtin.hpp"

namespace client::maps {

using map::builtin::BUILTIN_TRACKS;
using map::builtin::BuiltinTrack;

// Makes every missing map file of the game's tracks in the "maps" folder of the prepared folder,
// one worker thread per track. Reports on `err` and never fails itself: start-up goes on with the
// tracks that exist. A worker's panic ends the program.
void make_builtin_maps(const loader::prepared::DiscFiles& files, std::ostream& err);
void make_builtin_maps(const loader::prepared::DiscFiles& files);  // reports on standard error

// Runs `run` on one worker per job and joins them in job order until the first error, which is
// returned; otherwise the number of jobs done. A panic of a joined worker becomes a panic here;
// the workers not joined are still waited for, and a panic among them too.
util::Result<std::size_t> run_exports(std::vector<map::builtin::Job> jobs, const map::builtin::ExportFn& run);

}  // namespace client::maps
