#pragma once
// The brain bots' places in the drive tick: a new online race's bots, and each frame's pads.
#include "engine/app/app.hpp"

namespace client::learned {

// Adds the `Brains` resource and fills the drive tick's brain stages (after the drive plugin).
void add_stages(engine::App& app);

}  // namespace client::learned
