#pragma once
// The kart's attachments, stepped once per race frame: the shield, the mask and the rain clouds,
// and the kart's look after it moved (squash and stretch, the wheelie, its drawn position).
#include <cstdint>

#include "coll/records.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/sound.hpp"

namespace vehicle {

// Grows, pulses, times out, is shot or pops.
void shield_step(Driver& driver, std::uint32_t race_frame, SoundQueue& sounds);

// Turns and bobs the mask; a mask whose time is up fades out and goes.
void mask_step(Driver& driver, std::int32_t elapsed);

// Moves the clouds over the kart, ages the fading ones and ends the active one when its time is up
// or a mask blows it away. Returns true when an item roulette must be drawn at once (a cloud of
// effect 1 ended over a kart holding an item).
bool cloud_step(Driver& driver, std::int32_t elapsed);

// Squash and stretch, the wheelie and squish-recover animations, the display matrix, the drawn
// position and the wake.
void pose_step(Driver& driver, coll::Collision& collision, SoundQueue& sounds);

}  // namespace vehicle
