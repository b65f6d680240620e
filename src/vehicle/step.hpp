#pragma once
// The steps the race frame runs for each player kart, in the frame's order: pending damage and the
// physics frame; the velocity correction and boost pads, then (after the kart contacts, which are
// the race's) the push out of walls; then the grounding pass and its tail: the kart's pose, the
// state animation or the rev meter of a revving kart, and the shield.
#include <cstdint>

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

}  // namespace vehicle
