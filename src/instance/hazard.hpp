#pragma once
// The level's hazards, one race frame at a time: each advances its own state machine and
// publishes into the frame's tick the contacts (damage volumes) it offers the karts and mines,
// with its sounds, looping sounds, sparks, flames and spits. Hazards read no pads and no random
// numbers, so every peer computes the same hazards.
#include <cstdint>
#include <span>

#include "gte/gte.hpp"
#include "instance/instances.hpp"
#include "vehicle/tick.hpp"

namespace instance::hazard {

// Turns the 12-bit angle `a` toward `t` by at most `s` (exactly half a turn turns negative);
// reaching the target gives the target, and the result is taken mod 4096.
std::int16_t turn_toward(std::int32_t a, std::int32_t t, std::int32_t s);

// The hazard phase of a frame: every list in its order into `tick` (which it empties first), then
// `instance_frame` + 1.
void step(LevelInstances& lists, std::span<const HazardTarget> targets, vehicle::Tick& tick);

// The per-element updates, in the phase's order.
namespace armadillo {
void update(Armadillo& a, vehicle::Tick& tick, gte::Gte& gte);
}
void fireball(Fireball& f, vehicle::Tick& tick);
void flame_jet(FlameJet& j, std::uint32_t instance_frame, vehicle::Tick& tick);
void minecart(Minecart& c, std::span<const math::SVec3> path, vehicle::Tick& tick, gte::Gte& gte);
void turtle(Turtle& t);
void spider(Spider& s, vehicle::Tick& tick);
void seal(Seal& s, vehicle::Tick& tick, gte::Gte& gte);
namespace teeth {
void update(Door& d, std::span<const HazardTarget> targets, vehicle::Tick& tick);
}
namespace plant {
void update(Plant& p, vehicle::Tick& tick);
// A kart was eaten by this plant: it starts chewing at once (with its sound and voice lines;
// quietly for a retail bot).
void bite(Plant& p, vehicle::Tick& tick);
void bite_quietly(Plant& p, vehicle::Tick& tick);
}  // namespace plant
void crate(Crate& c);
namespace roller {
// The point of an n-point path (n >= 2) a roller stands on at time t: back and forth.
std::uint64_t point_at(std::uint64_t n, std::uint32_t t);
// The roller's frame at `instance_frame`: its loop sound and its contact at its point.
void path_point(const Roller& r, std::span<const RecordedPath> paths, std::uint32_t instance_frame, vehicle::Tick& tick);
}  // namespace roller
// A drum steps along path 0; `path` is that path.
void drum(Drum& d, const RecordedPath& path, vehicle::Tick& tick);
// Where a drum's contact stands for a path point.
I32x3 drum_centre(const loader::level::RecordedPoint& p);

}  // namespace instance::hazard
