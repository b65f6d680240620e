#pragma once
// The kart's per-frame upkeep after the weapons: the boost flame and its sound, the rev meter of a
// revved start, the jump meter, the fruit counter, and what presentation and sound get of the
// kart this frame (exhaust puffs, landing and wall sparks, dust, skid marks, held sounds).
#include <cstdint>
#include <optional>
#include <vector>

#include "math/types.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/sound.hpp"

namespace vehicle {

struct ExhaustPuff {
    I32x3 pos;  // offset from `pos_curr`, same units
    I32x3 vel;
    std::uint8_t boost_ready = 0;
    std::uint8_t under_water = 0;
    bool operator==(const ExhaustPuff&) const = default;
};

struct LandingBurst {
    I32x3 pos;
    I32x3 spread;
    I32x3 vel;
    bool operator==(const LandingBurst&) const = default;
};

struct DustPoints {
    std::vector<I32x3> points;  // level units, offsets from the kart
    math::Matrix matrix;
    std::uint8_t kind = 0;      // 0 dirt, 1 and 2 grass, 3 snow
    bool operator==(const DustPoints&) const = default;
};

// What the kart shows this frame besides its own record.
struct KartEffects {
    std::vector<ExhaustPuff> sparks;
    std::optional<LandingBurst> burst;
    std::uint32_t single = 0;  // bit 0: a wall spark at `single_pos`
    I32x3 single_pos{};
    math::Matrix single_matrix{};
    std::optional<DustPoints> burst_points;
    bool operator==(const KartEffects&) const = default;
};

inline constexpr std::uint8_t SOUND_FLAME = 14;
inline constexpr std::uint8_t SOUND_SCRAPE = 20;
inline constexpr std::uint8_t SOUND_OVER_REV = 0x0F;
inline constexpr std::uint8_t SOUND_FRUIT = 0x42;
inline constexpr std::uint8_t SOUND_FRUIT_FULL = 0x41;
inline constexpr std::uint8_t VOICE_BIG_JUMP = 7;

// The boost flame: its held sound, its animation and its fade-out once the boost is over.
void boost_flame_step(Driver& driver, SoundQueue& sounds);

// The rev meter of a revved start with the gas `gas` held; true when the engine over-revved this
// frame (its sound is the caller's).
bool approach_limited(RevEngine& rev, std::int32_t accel_speed, std::int32_t sacred_fire, bool gas, std::int32_t step);

// The revving kart's frame: the rev meter, the needle, the boost window and the body squash.
void rev_step(Driver& driver, SoundQueue& sounds);

// The jump meter: long jumps give a boost on landing.
void jump_meter_step(Driver& driver, SoundQueue& sounds);

// Collected fruit counts up one by one, five frames apart.
void fruit_step(Driver& driver, SoundQueue& sounds);

// The kart's effects, skid marks and held sounds of the frame (nothing for an eaten kart).
// `mud_particles` is the caller's to clear for every kart first.
void kart_effects(Driver& driver, std::uint32_t frame, SoundQueue& sounds, KartEffects& out);

// The firing sound of a weapon launch of `type` (0 bomb, 1 missile, 2 and 3 mines, 4 homing) at
// `pos` (level units).
void queue_voice(std::uint32_t flags, std::uint8_t slot, std::uint8_t type, I32x3 pos, SoundQueue& sounds);

}  // namespace vehicle
