#pragma once
// The brain bots' places in the drive tick: a new online race's bots, and each frame's pads.
#include "engine/app/app.hpp"

namespace client::learned {

// Adds the `Brains` resource and fills the drive tick's brain stages (after the drive plugin).
void add_stages(engine::App& app);

// The selected slot's rewards set to 0.
void reset_reward(engine::World& world);

// The brain bots' stages, the reward text of the race overlay and its reset; added after the
// drive plugin.
class LearnedPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::learned

namespace client::drive::overlay {

// The autopilot's reward in the overlay's reward text while "debug_hud" is on.
void show_reward(engine::Ctx& ctx);

}  // namespace client::learned
