#pragma once
// The race scene's resource: while it exists the drive systems run. It holds what presentation
// keeps between fixed steps (the chase camera's previous and current pose, which the display
// blends by the fixed clock's overstep), values read from the level's header for the drive
// systems, the racer this machine drives with its animation frame counts, and the drive tick's own
// state. The race itself is in `RaceSession`.
#include <array>
#include <cstdint>

#include "camera/camera.hpp"
#include "client/drive/present.hpp"
#include "client/drive/tick.hpp"
#include "engine/ecs/world.hpp"
#include "engine/time/time.hpp"
#include "vehicle/driver.hpp"

namespace client::drive {

// A camera pose in world units; roll in turns (1.0 = a full turn).
struct CameraPose {
    std::array<float, 3> eye{};
    std::array<float, 3> look{};
    float roll = 0.0f;
    bool operator==(const CameraPose&) const = default;
};

struct Drive {
    camera::CameraState camera;
    Weather weather;
    FinishView finish;
    std::uint32_t level_word = 0;
    std::array<std::int32_t, 2> level_pair{};
    std::array<std::uint32_t, 9> level_words{};
    TickState tick;
    std::uint64_t racer = 0;
    vehicle::U16x8 anim_num_frames{};
    CameraPose camera_previous;
    CameraPose camera_current;
};

// Marker of the kart this machine drives.
struct Kart {};

// Run condition of every drive system.
bool drive_exists(const engine::World& world);

// Whether the race is held: the tick did not step it (offline paused or frozen, online waiting for
// a late player or for its start), and what shows it stands at its last step.
bool race_held(const Drive* drive);

// How far the display stands past the race's last step, as a fraction of a step, for what moves on
// from that step by itself (smoke and sprites along their velocities, hazards towards their next
// point): the fixed clock's overstep, but 0 while the race is held, so that these stand at the
// last step as the karts do.
float shown_fraction(const engine::FixedTime& fixed, const Drive* drive);

}  // namespace client::drive
