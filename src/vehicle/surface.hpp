#pragma once
// How a kart answers a hit on a wall or the ground, and how it is put back on the track after a
// mask grab or a plant let it go.
#include <cstdint>

#include "coll/records.hpp"
#include "loader/level.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/sound.hpp"
#include "vehicle/terrain.hpp"

namespace vehicle {

enum class SurfaceResult : std::uint8_t {
    None = 0,     // no contact response
    Slid = 1,     // the velocity into the surface was removed (or the hit only glanced)
    Slammed = 2,  // the kart crashed into the wall: the physics step ends for this frame
};

// Answers the collision record's current hit (`sps.hit`: plane, point and quad) with the surface
// kind `kind`. The separation margin of the hit object is
// taken from `sps.input1.scrub_depth`, and `sps.reset_only_40` remembers a ground bounce within the
// current movement.
SurfaceResult surface_response(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                               const SurfaceKind& kind, SoundQueue& sounds);

// Puts the kart back on the track at its last valid checkpoint, hanging from the mask, ready to
// drop into a revved start.
void recover(Driver& driver, coll::Collision& collision, const loader::level::Level& level);

// Whether the racer's mask is the good one (racers 14 and above have none of their own).
bool good_guy(std::uint8_t racer);

// A kart's mask of `duration` ms: created when absent, refreshed (not fading) when present.
void put_on_mask(Driver& driver, std::int16_t duration);

}  // namespace vehicle
