#pragma once
// The pause menu in the engine: its resources, the input system after the command line's keys,
// the drawing system, and the public lobby polling.
#include "client/lobby/lobby.hpp"
#include "client/pause/menu.hpp"
#include "engine/assets/assets.hpp"
#include "engine/engine.hpp"
#include "engine/render/image.hpp"

namespace client::pause {

// Resource: the ramp image behind the volume knobs.
struct VolumeRamp {
    engine::Handle<engine::Image> image;
};

// TODO(lobby): whether this player is in a lobby is not known until the lobby keeps its network
// handle; until then only a running lobby race counts.
LobbyView lobby_view(const lobby::Lobby* lobby);

void volume_ramp(engine::Ctx& ctx);
void menu_input(engine::Ctx& ctx);

class PausePlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::pause
