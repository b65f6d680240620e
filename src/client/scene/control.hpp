#pragma once
// Scene control's decision for one frame: which track and racer the scene should show, given
// the level keys, the lobby's race, the track shown before a lobby race and the pending pick.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "client/data/assets.hpp"
#include "client/common/scene.hpp"
#include "engine/ecs/world.hpp"

namespace client::scene {

struct ControlInputs {
    std::int32_t level_step = 0;                // -1, 0 or 1 from the level keys
    std::optional<TrackId> lobby_track;         // the lobby race's track, while one exists
    bool have_map = false;                      // that track's map is here
    bool connected = false;                     // in a lobby with a network connection
    std::optional<TrackId> before;              // the track shown before a lobby race
    std::optional<std::uint32_t> picked_racer;  // the pending pick
    std::optional<TrackId> picked_track;
    TrackId current = 0;
    std::uint32_t racer = 0;
    std::span<const TrackId> tracks;  // every track in order (never empty)
};

struct ControlDecision {
    std::optional<TrackId> before;  // the track shown before a lobby race, as it stays
    bool act = false;               // false: nothing changes this frame
    TrackId target = 0;
    std::uint32_t racer = 0;
    bool racer_changed = false;
};

ControlDecision decide_scene(const ControlInputs& in);

// Where scene control reads a racer's pack when the racer changes (the located disc in the
// program). Without it a racer change changes the choice and the window's title only. A racer
// whose files do not load is refused with the error, and the racer before stays.
struct RacerSource {
    std::function<util::Result<assets::RacerPack>(std::uint32_t)> load;
};

// The pending choice of the console and menus; taken by scene control every frame.
struct Picked {
    std::optional<std::uint32_t> racer;
    std::optional<TrackId> track;
};

// The track shown before a lobby race replaced it.
struct LevelBeforeRace {
    std::optional<TrackId> track;
};

// Once per frame: the level keys and the pending choice decide the scene; a new track wipes the
// scene and builds the new one, and the window title names track and racer. Nothing changes while
// a loading lasts or a lobby race's loading screen slides in; a lobby race's first pass puts that
// screen up, and every change of scene begins a loading.
void update_scene(engine::World& world);

}  // namespace client::scene
