#pragma once
// What the race frame does with each player kart after its physics frame: turbo pads, the wall
// push-out, and the ground step (ground probe, landing and terrain, falls and the mask rescue,
// thrust, jumps, and the speed figures of the new velocity).
#include <cstdint>

#include "coll/records.hpp"
#include "loader/level.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/physics.hpp"
#include "vehicle/sound.hpp"

namespace vehicle {

// Whether the movement passes skip the kart (eaten by a plant, revving on the grid).
bool skips_movement(const Driver& driver);

// The side push of the physics frame is taken back, and turbo pads start their boosts.
void turbo_pads(Driver& driver, SoundQueue& sounds);

// A kart that ended behind the wall it hit is pushed back out.
void wall_push(Driver& driver);

// The jump cap of a level: its jump-speed byte as a vertical speed.
std::int32_t jump_cap(const loader::level::Level& level);

// The jump decision of the frame: returns the new vertical velocity for `velocity` (whose x and z
// a quad's lift may change too).
void jump_step(Driver& driver, coll::Collision& collision, const loader::level::Level& level, math::Vec3& velocity,
               SoundQueue& sounds);

// The ground step; returns the kart's off-track byte (1 when it fell off with a valid block to
// return to).
std::uint8_t ground_step(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                         const FrameContext& context, SoundQueue& sounds);

}  // namespace vehicle
