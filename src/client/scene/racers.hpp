#pragma once
// The karts of a lobby race: once the race's track is the loaded one and no loading screen is up,
// every racer's body and tyre pictures are read (each character once), the race's set-up entries
// are filled, and the other racers' karts are spawned. This machine's own kart is the drive
// tick's, never spawned here.
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/engine.hpp"
#include "loader/icon.hpp"
#include "loader/model.hpp"
#include "loader/prepared.hpp"

namespace client::assets {

// What a lobby race needs of one character.
struct RacerAssets {
    loader::model::Model model;
    std::vector<loader::icon::Icon> tire_icons;  // empty for racer 15
};

// Reads a character's body model and its pack's tyre pictures; panics as `load_racer` does.
RacerAssets read_racer_assets(const loader::prepared::DiscFiles& files, std::uint8_t character);

using RacerReader = std::function<RacerAssets(std::uint8_t character)>;

inline constexpr const char* NO_BOT_PATHS = "This track has no paths for bots: they sit this race out";

// System: spawns and despawns the lobby race's karts (see above), reading through `read`.
void load_racers(engine::World& world, engine::Ctx& ctx, const RacerReader& read);
// The same reading the located disc.
void load_racers(engine::World& world, engine::Ctx& ctx);

}  // namespace client::assets
