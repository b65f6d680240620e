#pragma once
// Every element of the race HUD, added in the order the application assembles them.
#include "engine/engine.hpp"

namespace client::hud {

class HudPlugins : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::hud
