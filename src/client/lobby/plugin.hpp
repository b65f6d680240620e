#pragma once
// This player's side of online play in the application: its resources and its per-frame chain.
#include "engine/app/app.hpp"

namespace client::lobby {

class LobbyPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::lobby
