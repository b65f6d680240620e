#pragma once
// The karts' motion upkeep in the drive tick: after each stepped frame, at a race's set-up, while
// the race is held and after a re-simulation, every kart entity's `KartMotion` follows the race.
namespace client::drive {
struct DriveStages;
}

namespace client::kart {

// Adds the four stages; part of the presentation, after the camera and the rain.
void add_motion_stages(drive::DriveStages& stages);

}  // namespace client::kart
