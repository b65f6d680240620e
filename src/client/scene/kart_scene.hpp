#pragma once
// The scene's karts: the local player's kart built for a freshly built scene, and the mark that
// tells a scene's kart entities from the rest of it.
#include <glm/gtc/quaternion.hpp>

#include "engine/app/app.hpp"
#include "engine/ecs/world.hpp"
#include "engine/transform/transform.hpp"
#include "loader/level.hpp"

namespace client::scene {

// Where the local kart stands before the race moves it: the level's first start record, turned a
// quarter turn further about the vertical.
engine::Transform kart_start(const loader::level::Level& level);

// One-shot system: the local player's kart (racing when the drive resource exists).
void spawn_kart_parts(engine::World& world, engine::Ctx& ctx);

// Runs `spawn_kart_parts` and marks every entity it made with `KartScene`.
void build_kart_scene(engine::World& world);

}  // namespace client::scene
