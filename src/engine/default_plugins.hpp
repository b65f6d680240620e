#pragma once
// The engine's standard plugin set. Replace a member's settings before adding the set:
//     app.add_plugins(engine::default_plugins().set(engine::log::LogPlugin{...}));
#include "engine/app/app.hpp"

namespace engine {

PluginGroup default_plugins();

}  // namespace engine
