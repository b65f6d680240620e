#pragma once
// Putting a new kart on its start position.
#include <cstdint>

#include "coll/records.hpp"
#include "loader/level.hpp"
#include "math/types.hpp"
#include "vehicle/driver.hpp"

namespace vehicle {

// What a kart's collision searches look for: ground and surface quads, trigger quads (turbo pads
// report through the step flags), BSP hitboxes and the high-detail triangles.
inline constexpr std::uint32_t KART_QUAD_FLAGS_WANTED = 0x3040;
inline constexpr std::uint32_t KART_QUAD_FLAGS_IGNORED = 0;
inline constexpr std::uint16_t KART_SEARCH_FLAGS = 0x3;
// The radius (level units) of the kart's collision sphere.
inline constexpr std::int16_t KART_SPHERE_RADIUS = 25;

// Sets a kart's collision search options (the flags above).
void prepare_collision(coll::Collision& collision);

// Searches a vertical segment from 128 level units below `place` to 128 above it (radius 0) for
// ground: the kart's four ground normals take the hit's normal and `last_valid` its quad block;
// without a hit the normals point straight up. Returns the hit point, or the segment's start.
math::SVec3 find_ground(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                        math::SVec3 place);

// Puts the kart afresh on `ground` (level units) raised by `lift` units, facing `rotation` (three
// 12-bit angles): no speed, jump, lean, squash or special animation, the body at rest at its
// normal scale, and no quad block under it yet.
void reset_on_ground(Driver& driver, math::SVec3 ground, std::int16_t lift, math::SVec3 rotation);

// Puts the kart on the ground under `start` (level units) facing `rotation` (three 12-bit angles),
// behind the finish line, ready for its first driving step.
void place_on_grid(Driver& driver, coll::Collision& collision, const loader::level::Level& level,
                   math::SVec3 start, math::SVec3 rotation);

}  // namespace vehicle
