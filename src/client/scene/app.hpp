#pragma once
// The level scene in the application: the first track's level, the scene's resources, plugins and
// one-shot systems, and its first build.
#include <cstdint>

#include "engine/app/app.hpp"

namespace client::scene {

// Shows the first track in the viewer: the race scene joins once the karts and the race view do.
void add_level_scene(engine::App& app, std::uint32_t racer);

}  // namespace client::scene
