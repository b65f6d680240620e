#pragma once
// The kart's drawn pose (its special animation applied to its facing and position) and the step of
// its body animation. The pose is simulation state: kart contacts, weapons, clouds and masks start
// from its position, so its tables and arithmetic are exact.
#include <array>
#include <cstdint>
#include <span>

#include "math/types.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/sound.hpp"

namespace vehicle {

// One frame of a special animation: offset in 1/256 level units (turned by the facing), rotation
// angles (12-bit) and scales (4.12).
struct AnimFrame {
    I16x3 offset;
    I16x3 angles;
    I16x3 scale;
    bool operator==(const AnimFrame&) const = default;
};

inline constexpr std::size_t BLASTED_FRAMES = 27;
inline constexpr std::uint8_t FIRST_JUMP_TABLE = 7;
inline constexpr std::uint8_t LAST_JUMP_TABLE = 19;

// The frames of a special animation; empty for none and for a jump number outside 7-19.
std::span<const AnimFrame> anim_frames(KartAnim anim);

// The tumble's frames, computed on first use from the sine table alone, so every peer has the same.
const std::array<AnimFrame, BLASTED_FRAMES>& blasted_frames();

struct Pose {
    math::Matrix matrix;
    I32x3 pos;  // level units
    bool operator==(const Pose&) const = default;
};

// The kart's pose for this frame.
Pose anim_pose(const Driver& driver);

// The number of frames of body animation `index` (0 for an index past the eight).
std::int16_t anim_frame_count(const Driver& driver, std::uint8_t index);
// The middle frame of the steering animation: the body at rest.
inline std::int16_t steer_rest_frame(const Driver& driver) {
    return static_cast<std::int16_t>(anim_frame_count(driver, 0) / 2);
}

// The body-animation step of the kart's physics state, run after the grounding step. Sounds it
// starts go to `sounds`.
void anim_step(Driver& driver, SoundQueue& sounds);

// The body animation of the driving states: steering, reversing and airborne.
void anim_frame(Driver& driver);

}  // namespace vehicle
