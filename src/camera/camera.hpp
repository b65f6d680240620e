#pragma once
// The chase camera of a race, computed in the race's own integer fixed point (level units, 12-bit
// angles) so that every machine frames a kart the same way. It is presentation only: it reads the
// followed kart and the level, never writes the race, and is neither hashed nor rolled back. It
// owns a collision record and coprocessor state of its own for its ground probes and matrix
// products, so it never disturbs a kart's.
#include <cstdint>
#include <optional>

#include "coll/records.hpp"
#include "loader/level.hpp"
#include "math/types.hpp"
#include "util/record.hpp"
#include "vehicle/driver.hpp"

namespace camera {

// `flags` bits, set by the caller before an update and cleared by every `chase_update`.
inline constexpr std::uint32_t FLAG_SNAP = 1u << 3;        // follow the current speed at once
inline constexpr std::uint32_t FLAG_BOOST_KICK = 1u << 7;  // a boost pulls the camera back

// `last_hit_kind` of a quad block.
inline constexpr std::int32_t HIT_QUAD = 1;

// `pos` and the angles are what the view uses; the rest is the follow state between frames.
// `blend` is the fly-in weight in 4.12 (0: the fly-in path alone, 4096: the chase pose alone).
#define CAMERA_STATE_FIELDS(X)                                                                       \
    X(coll::Collision, collision) X(std::int32_t, last_hit_kind) X(std::uint32_t, last_hit_index)      \
    X(std::int32_t, pull_back) X(std::int32_t, boost_count) X(std::uint32_t, flags)                    \
    X(std::int32_t, follow_speed) X(math::Vec3, damp) X(math::Vec3, prev) X(math::Vec3, look_at)        \
    X(std::int16_t, roll_follow) X(std::int16_t, look_ahead) X(std::int16_t, height_from)              \
    X(std::int16_t, height_blend) X(std::int16_t, height) X(math::SVec3, pos) X(std::int16_t, pitch)   \
    X(std::int16_t, yaw) X(std::int16_t, roll) X(std::int16_t, blend) X(std::uint8_t, plant_view)
BRUMAK_RECORD(CameraState, CAMERA_STATE_FIELDS)

// One frame (32 ms) of the camera behind `kart`.
void chase_update(CameraState& cam, const vehicle::Driver& kart, const loader::level::Level& level);

// The distance behind the kart at a followed speed, before any boost pull-back: 179 units up
// to speed 1,024, widening to 224 from 5,120 on.
std::int32_t chase_distance(std::int32_t follow_speed);

// Turns the camera where it stands toward `target` (level units) and keeps it as `look_at`.
void look_at_reset(CameraState& cam, math::Vec3 target);

// Whether the level's camera keeps at least 64 units above height 0. The level reader does not
// keep the mesh header's flag word that would say so, so no level asks for the floor.
bool level_has_camera_floor(const loader::level::Level& level);

namespace fly_in {

// Frames of the opening fly-over: frames 0 to LAST are flown; the last BLEND_FRAMES of them
// ease into the chase camera.
inline constexpr std::uint32_t LAST = 165;
inline constexpr std::uint32_t BLEND_FRAMES = 30;
inline constexpr std::size_t TARGET_POINTS = 142;
inline constexpr std::size_t EYE_POINTS = 150;

// Whether the level has a fly-in path (both point lists at full length). The race set-up decides
// on its intro through this same test, so every peer agrees.
bool has_path(const loader::level::Level& level);

// Overrides the chase pose of race frame `frame` with the fly-in pose, blended by `blend`, and
// writes the weight of the next frame. Does nothing past LAST or without a path.
void update(CameraState& cam, const loader::level::Level& level, std::uint32_t frame);

// The weight written after frame `frame` (n = LAST - frame counts down to 0); none before the
// blend starts.
std::optional<std::int16_t> blend_weight(std::uint32_t frame);

}  // namespace fly_in

}  // namespace camera
