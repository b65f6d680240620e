#pragma once
// The confetti mesh: one entity whose 1000 vertices are rewritten every frame from the drive
// record's confetti, placed between the last two fixed steps.
#include "engine/ecs/system.hpp"
#include "engine/ecs/world.hpp"

namespace client::confetti {

struct ConfettiMesh {};

// System: makes the entity on its first run, then hides it or writes the pieces.
void show_confetti(engine::World& world, engine::Ctx& ctx);

}  // namespace client::confetti
