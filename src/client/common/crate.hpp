#pragma once
// The body of a crate the level spawned, which the crate explosions watch: its position in the
// race's crate list.
#include <cstddef>

namespace client::props {

struct CrateBody {
    std::size_t position = 0;
};

}  // namespace client::props
