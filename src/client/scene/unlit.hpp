#pragma once
// Unlit drawing. The engine's one standard material is unlit by construction: every mesh shows
// base colour x texture x vertex colour and no light reaches it, so there is no shader text to
// edit and nothing that can fail. The plugin stays so that the application's assembly reads as
// the list of what it relies on.
#include "engine/app/app.hpp"

namespace client::unlit {

class UnlitPlugin : public engine::Plugin {
public:
    void build(engine::App&) override {}
};

}  // namespace client::unlit
