#pragma once
// What the race hands each kart's step every frame.
#include <cstdint>

namespace vehicle {

struct PhysicsContext {
    std::uint32_t step = 32;        // elapsed game time of one frame, in 1/960 s
    std::int32_t race_time = 0;     // the race clock, ms
    std::uint32_t frame = 0;        // the frame counter
    std::int32_t countdown = 0;     // positive while the start lights run
    std::uint8_t kart_collisions = 1;
    std::uint8_t physics_flag = 0;  // set: every kart's steering is neutral and its buttons empty
    std::uint8_t mask_rescue = 1;   // set: a kart that falls off the track is carried back by the mask
};

}  // namespace vehicle
