#pragma once
// Rebuilding a scene: the wipe of its entities, the one-shot systems that spawn a new one, and
// the viewer and level options that ask for a rebuild.
#include <cstdint>
#include <string>
#include <vector>

#include "client/scene/mesh_options.hpp"
#include "engine/app/app.hpp"
#include "engine/ecs/world.hpp"

namespace client::scene {

// The one-shot systems of a scene: those of every scene, then those of a race or of the viewer.
struct SceneSystems {
    std::vector<engine::SystemId> always, in_race, in_viewer;
};

// Every entity with a transform or a UI node, but not the low-resolution image's camera and sprite.
std::vector<engine::Entity> collect_scene_entities(engine::World& world);
// Despawns each that still exists, with its descendants.
void despawn_entities(engine::World& world, std::vector<engine::Entity> entities);
// Runs the scene's systems for a race or for the viewer, each to completion.
void run_scene_system(engine::World& world, bool race);

// "Level: hidden on, cull off, colors hi, crate fixup on".
std::string level_status(const resources::MeshOptions& options);

inline constexpr std::uint8_t NO_OPTION = 255;
inline constexpr const char* REFUSED = "Not in a lobby or a race (/lobby close)";

// Carries out the frame's viewer and level commands: a status report, or a rebuild queued as a
// world command; refused while this player is in a lobby or an online race.
void debug_level_actions(engine::Ctx& ctx);

// Slot 0-3 sets a mesh option, NO_OPTION switches between race and viewer (the fly camera starts
// where the chase camera was); then the whole scene is rebuilt and a toast says what happened.
void apply_level_option(engine::World& world, std::uint8_t slot, std::uint8_t value);

}  // namespace client::scene
