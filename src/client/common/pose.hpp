#pragma once
// What a kart shows between two fixed steps. The race steps at 30 Hz while frames are drawn at any
// rate and a rollback may rewrite the past, so the drawn pose is never the simulation's own: the
// drive tick keeps the last two steps' poses here with a smoothing offset that absorbs corrections,
// and every frame shows the blend at the fraction of the next step already elapsed.
#include <array>
#include <cstdint>
#include <optional>

#include <glm/gtc/quaternion.hpp>

#include "engine/transform/transform.hpp"
#include "math/types.hpp"
#include "race/race.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/shadow.hpp"

namespace client::kart {

// The racer's index in the race's kart list. The drive tick keeps the local kart's equal to the
// local player's slot.
struct KartSlot {
    std::uint64_t value = 0;
};

// The animation shown before a rollback changed it, fading out.
struct MotionBlend {
    std::uint8_t from_anim = 0;
    std::int16_t from_frame = 0;
    float prev_weight = 0.0f;
    float weight = 0.0f;
};

struct KartMotion {
    std::optional<MotionBlend> blend;
    engine::Transform prev;
    engine::Transform curr;
    engine::Transform prev_offset;
    engine::Transform offset;
    vehicle::GroundShadow prev_shadow;
    vehicle::GroundShadow shadow;
    float decay = 0.0f;
    float depth = 2.0f;
    std::array<std::int32_t, 3> scale{3276, 3276, 3276};
    std::uint8_t anim = 0;
    std::int16_t frame = 0;
    std::uint8_t prev_anim = 0;
    std::int16_t prev_frame = 0;
    std::int16_t wheel_rotation = 0;
    std::int16_t hazard_timer = 0;
    bool hidden = false;
    bool burning = false;

    // The kart as it stands now, with nothing to interpolate or smooth.
    static KartMotion from_kart(const race::KartSim& kart);
    // The transform to show at fraction `f` of the step after `curr`.
    engine::Transform display_pose(float f) const;
};

// Shortest-arc spherical interpolation: a negative dot product flips `b`, and nearly equal
// rotations blend linearly (normalised) where the arc's sine would lose all precision.
glm::quat slerp_short(glm::quat a, glm::quat b, float f);

// The rotation of a 4.12 basis, rebuilt from its up (second) and forward (third) columns so that a
// skewed or scaled fixed-point matrix still gives a unit quaternion; a zero column gives identity.
glm::quat fixed_basis_to_quat(const math::Matrix& m);

// The driver's drawn pose as an engine transform (world units).
engine::Transform kart_pose(const vehicle::Driver& driver);

// Whether the kart is not drawn at all: fallen out of the race, or a bot's kart being blasted away.
bool kart_hidden(const vehicle::Driver& driver);

}  // namespace client::kart
