#pragma once
// The particles the karts ask for in a stepped race frame (landing and wall sparks, wheel dust,
// exhaust puffs, bubbles, wake and mud), and the level's own particles made from the frame's
// hazard and weapon events. Presentation only: nothing here is rolled back, and a re-simulation
// makes nothing again, since only the newest stepped frame's reports are read.
#include <cstdint>
#include <span>
#include <vector>

#include "race/race.hpp"
#include "render/particles.hpp"

namespace client::drive {

inline constexpr std::uint32_t KART_PARTICLE_SEED = 0x2545F491u;

struct OwnedParticle {
    std::uint64_t owner = 0;  // the kart slot that made it
    render::particles::Particle particle;
};

// The drive tick's particle list, in emission order. It outlives races; a level spawn starts it anew.
struct Particles {
    std::vector<OwnedParticle> entries;
    std::uint32_t random = KART_PARTICLE_SEED;
};

// One stepped frame `frame`: each kart's report in slot order makes its particles, then every
// particle steps once and bubbles that reached the surface pop.
void kart_particles(Particles& list, std::span<const race::KartFrame> reports, const race::Race& race, std::uint32_t frame);

// The level's particle events of the race's last frame.
struct LevelEvents {
    std::vector<render::particles::SparkEvent> sparks;
    std::vector<render::particles::FlameEvent> flames;
    std::vector<render::particles::SpitEvent> spits;
    std::vector<render::particles::DetonationEvent> detonations;
};
LevelEvents level_events(const race::Race& race);

struct DriveStages;
// Joins the tick's stages: the kart particles and the level's particles come first after each
// stepped frame.
void add_particles(DriveStages& stages);

}  // namespace client::drive
