#pragma once
// The race's effects in the drive's places: the moving race objects' bodies and transforms, the
// crate explosions, the level's particle sprites, the confetti, the screen flash and the rain.
#include "engine/app/app.hpp"

namespace client::effects {

// Added after the drive plugin, whose places it joins.
class RaceEffectsPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::effects
