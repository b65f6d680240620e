#pragma once
// The steps the race frame runs for each player kart, in the frame's order: pending damage and the
// physics frame; the velocity correction and boost pads, then (after the kart contacts, which are
// the race's) the push out of walls; then the grounding pass and its tail: the kart's pose, the
// state animation or the rev meter of a revving kart, the mask and the shield.
#include <cstdint>
#include <span>
#include <vector>

#include "coll/records.hpp"
#include "loader/level.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/input.hpp"
#include "vehicle/physics.hpp"
#include "vehicle/sound.hpp"

namespace vehicle {

// What the frame keeps per player kart.
struct KartStepBytes {
    std::uint8_t off_track = 0;
    std::uint8_t physics = 0;
    bool operator==(const KartStepBytes&) const = default;
};

// The tumble's direction for a kart with a pending tumble: one step of the race's generator.
void tumble_roll(Driver& driver, std::uint32_t& rng);

// The damage the kart was dealt since its last frame.
void take_pending_damage(Driver& driver, SoundQueue& sounds);

// Pending damage, then the physics frame; returns the physics byte.
std::uint8_t physics_pass(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                          const FrameContext& context, const KartInput& input, std::size_t kart_index,
                          SoundQueue& sounds);

// Before the kart contacts: the side push removed, kill flags, boost pads.
void correction_pass(Driver& driver, SoundQueue& sounds);
// After the kart contacts: the push out of walls.
void wall_pass(Driver& driver);

// The grounding pass and its tail; returns the off-track byte.
std::uint8_t grounding_pass(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                            const FrameContext& context, SoundQueue& sounds);

// One kart's whole frame without other karts (no contacts): the steps above in order.
KartStepBytes kart_step(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                        const FrameContext& context, const KartInput& input, std::size_t kart_index,
                        std::uint32_t& rng, SoundQueue& sounds);

// Every player kart of one race frame, in the frame's order: pending damage, the tumble rolls and
// the physics frame of every player; then per player the correction, its contact with the nearest
// other kart (when the frame allows contacts) and the wall push; then per player the grounding
// pass and its tail. `karts` lists every kart, the players first and then the retail bots, which
// are only ever the other kart of a contact; `collisions`, `inputs` and `sounds` are the
// players'. `feedback_frame` is the race's frame of the last bump sound.
std::vector<KartStepBytes> players_step(std::span<Driver* const> karts, std::span<coll::Collision* const> collisions,
                                        std::span<const KartInput> inputs, std::span<SoundQueue* const> sounds,
                                        const loader::level::Level& level, const FrameContext& context,
                                        std::uint32_t& rng, std::int32_t& feedback_frame);

}  // namespace vehicle
