#pragma once
// One kart's physics frame: pending reactions, the physics state machine, timers, the target speed
// from the input, steering and the angular step. The kart's motion through the level follows in
// the same call.
#include <cstdint>

#include "coll/records.hpp"
#include "loader/level.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/input.hpp"
#include "vehicle/sound.hpp"

namespace vehicle {

// Neither the top speed nor `speed` goes above this.
inline constexpr std::int32_t MAX_SPEED = 25600;
// Below this `speed_approx` (or `speed`) the kart counts as nearly still.
inline constexpr std::int32_t SLOW_SPEED = 768;

// The level instances' touch that the kart's movement offers every hit on an instance hitbox:
// answers 0, 1 or 2 (2: the kart passes through). `lists` is the race's instance lists; without a
// touch every instance answers 1.
struct InstanceTouch {
    std::uint32_t (*touch)(void* lists, std::uint64_t instance, Driver& driver, std::uint16_t model) = nullptr;
    void* lists = nullptr;
};

// What the race hands every kart's physics frame.
struct FrameContext {
    std::int32_t elapsed = 32;        // ms of game time in a frame
    std::int32_t race_clock = 0;
    std::int32_t frame = 0;
    std::int32_t countdown = 0;       // positive while the start lights run
    std::uint8_t contacts_enabled = 1;
    std::uint8_t neutral_input = 0;   // set: no buttons, analog 128, for every kart
    std::uint8_t grab_allowed = 1;    // mask grabs may rescue karts
    InstanceTouch instances;
};

// Runs the kart's physics frame. Returns 1 when a grab or a plant let the kart go this frame and
// it was put back on the track, else 0.
std::uint8_t physics_step(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                          const FrameContext& context, const KartInput& input, std::size_t kart_index,
                          SoundQueue& sounds);

// The parts of the frame, in the order `physics_step` runs them (exposed for their tests).
// Pending eaten, tumble and spin requests; returns false when a spin started (the state machine
// is skipped this frame).
bool take_pending_reactions(Driver& driver, SoundQueue& sounds);
// The state machine; returns 1 when the kart was put back on the track.
std::uint8_t state_step(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                        const FrameContext& context, const KartInput& input, SoundQueue& sounds);
void timer_step(Driver& driver, const FrameContext& context);
void wobble_step(Driver& driver, const FrameContext& context, SoundQueue& sounds);
void remember_previous(Driver& driver);
void item_and_hop_step(Driver& driver, const FrameContext& context, const KartInput& input);
// The top speed of the frame before the terrain scaling.
std::int32_t top_speed(const Driver& driver);
void target_speed_step(Driver& driver, const KartInput& input);
// The frame's turn rate G; returns it after setting `simp_turn_state` and `wheel_rotation`.
std::int32_t steering_step(Driver& driver, const KartInput& input);
// The angular step; returns false when the call ends here (PlantEaten, RevEngine).
bool angular_step(Driver& driver, coll::Collision& collision, const FrameContext& context, std::int32_t turn_rate);

// The kart's motion: its speeds in its own frame with gravity and friction, then the movement
// through the level in collision passes; false when it slammed into a wall (the frame ends).
bool motion_step(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                 const FrameContext& context, SoundQueue& sounds);

// The `Driving` entry: back to driving with a fresh V-shift guard.
void enter_driving(Driver& driver);

}  // namespace vehicle
