#pragma once
// The brain bots' places in the drive tick: a new online race's bots, and each frame's pads.
#include "engine/app/app.hpp"

namespace client::learned {

// Adds the `Brains` resource and fills the drive tick's brain stages (after the drive plugin).
void add_stages(engine::App& app);

// The brain bots' stages; added after the drive plugin.
class LearnedPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override { add_stages(app); }
};

}  // namespace client::learned
