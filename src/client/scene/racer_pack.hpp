#pragma once
// A racer's pack as the scene's resources.
#include "client/data/assets.hpp"
#include "engine/ecs/world.hpp"

namespace client::scene {

// Inserts, in this order, the racer's body (`RacerModels`), its tyre pictures (`TireIcons`), its
// shadow, tyre-mark and smoke pictures (`KartIcons`) and its flame models (`FlameModels`),
// replacing those of the racer before.
void insert_racer_pack(engine::World& world, assets::RacerPack pack);

}  // namespace client::scene
