#pragma once
// Start-up's one-time preparation of the game files from the disc image.
#include <ostream>

#include "loader/prepared.hpp"

namespace client::disc {

using loader::prepared::DiscFiles;

// Brings the prepared-files folder to a complete state with a current MANIFEST, making what is
// missing from the image. Reports progress and failures on `err` and never fails itself:
// start-up goes on with whatever exists.
void prepare(const DiscFiles& files, std::ostream& err);
void prepare(const DiscFiles& files);  // reports on standard error

}  // namespace client::disc
