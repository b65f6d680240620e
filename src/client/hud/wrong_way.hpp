#pragma once
// "WRONG WAY!" across the middle of the window, blinking with the race clock while the viewed
// racer keeps driving against the track.
#include "engine/engine.hpp"

namespace client::wrong_way {

struct WrongWay {};

void show_wrong_way(engine::Ctx& ctx);

class WrongWayPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::wrong_way
