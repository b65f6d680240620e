#pragma once
// The host's countdown before a race: the race setup completed with bots, the notices once a
// second, and the hand-over of the race to the network thread when it reaches zero.
#include <cstdint>
#include <functional>
#include <string>

#include "client/common/lobby.hpp"
#include "client/data/maps.hpp"

namespace client::lobby {

// Completes `setup` with bot slots and characters, makes it the lobby's pending setup and starts
// the five-second countdown at `now` (the game clock's seconds). Returns the countdown's length.
std::uint32_t countdown_text(Lobby& lobby, RaceSetup setup, float now);

// Offers a custom track's map file to the guests; nothing for the game's own tracks.
void share_track(const Lobby& lobby, std::uint32_t track, const maps::TrackCatalogue& catalogue);
// Hands a new race to the network thread.
void send_race_setup(const Lobby& lobby, std::uint32_t track, std::uint8_t laps, const maps::TrackCatalogue& catalogue);
// Hands a restart to the network thread.
void send_start_race(const Lobby& lobby, std::uint32_t track, std::uint64_t map_hash, std::uint8_t laps,
                     const maps::TrackCatalogue& catalogue);

// One frame of the host's countdown at `now`: at most one second counted down.
void step_countdown(Lobby& lobby, float now, const maps::TrackCatalogue& catalogue);

}  // namespace client::lobby
