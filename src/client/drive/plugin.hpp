#pragma once
// The drive plugin: the race's presentation resources and the places where every system that
// steps the race or follows it runs. Nothing it orders runs unless `Drive` exists.
//
// The places are sets, each gated by `drive_exists`:
//  - FixedUpdate, one after another every fixed step: the drive tick, the screen-flash step, the
//    moving race objects' bodies;
//  - Update, one after another every frame: the nineteen `UpdateSlot`s in their order;
//  - Update, `KART_GROUP`: systems with no order among them, after the kart transforms and the
//    chase camera;
//  - PostUpdate, `SMOKE_PAIR`: before transform propagation; the overhead names after it.
// A system joins its place with `.in_set(client::drive::slot(...))`: the drive adds its own (the
// tick, the flash step, the camera, its overlays and commands), and each subsystem's plugin, added
// after this one, adds its systems and its stages of the tick.
#include <cstdint>

#include "engine/app/app.hpp"

namespace client::drive {

enum class FixedSlot : std::uint8_t { Tick, Flash, Bodies, Count };

enum class UpdateSlot : std::uint8_t {
    KartEntities,
    KartRig,
    KartTransforms,
    Submersion,
    Follow,
    DebugCommands,
    ObjectTransforms,
    RainStreaks,
    WeatherWidth,
    Weather,
    Confetti,
    SpiderThreads,
    SpiderShadows,
    FlashOverlay,
    DebugHud,
    Pomrus,
    SplitToasts,
    Reserves,
    Reward,
    Count,
};

engine::SystemSet slot(FixedSlot s);
engine::SystemSet slot(UpdateSlot s);
inline const engine::SystemSet KART_GROUP{"client::drive::kart_group"};
inline const engine::SystemSet SMOKE_PAIR{"client::drive::smoke_pair"};

struct DriveStages;
// Adds the race presentation (camera, fly-in, rain, view) to the tick's stages.
void add_presentation(DriveStages& stages);

class DrivePlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::drive
