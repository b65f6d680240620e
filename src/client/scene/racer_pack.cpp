/*
 * Splits a racer pack, taken by value so its parts can be moved out, into scene resources; the
 * body becomes the single entry of the `RacerModels` list.
 */
#include "client/scene/racer_pack.hpp"

#include "client/common/scene.hpp"

namespace client::scene {

void insert_racer_pack(engine::World& world, assets::RacerPack pack) {
    world.insert_resource(RacerModels{{std::move(pack.model)}});
    world.insert_resource(TireIcons{std::move(pack.tire_icons)});
    world.insert_resource(KartIcons{pack.shadow_icons, std::move(pack.tiremark_icon), std::move(pack.smoke_icon)});
    world.insert_resource(FlameModels{std::move(pack.flame_models)});
}

}  // namespace client::scene
