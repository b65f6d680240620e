#pragma once
// The brain bots' places in the drive tick: a new online race's bots, and each frame's pads.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "client/drive/tick.hpp"
#include "client/learned/brains.hpp"
#include "engine/app/app.hpp"

namespace client::learned {

// The set-up stage over the loaded level: the brain loaded and one bot per slot, at the lobby's bot
// difficulty (kept in the race as the strength of its catch-up rule).
util::Result<drive::BrainsSetUp> setup_stage(Brains& brains, const loader::level::Level& level, TrackId track,
                                      const race::Race& race, std::span<const std::uint32_t> slots);
// The bot stage over the loaded level: the list kept in step with the race, then every bot's pad.
std::vector<std::pair<std::uint32_t, race::Pad>> bot_stage(Brains& brains, const loader::level::Level& level, TrackId track,
                                                           const drive::RaceRollback& rb);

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
