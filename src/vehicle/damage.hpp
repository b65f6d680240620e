#pragma once
// What other karts, weapons and hazards do to a kart: damage, spins, boosts and kart-to-kart
// contacts. Requests between karts travel through `Driver` fields that the next step consumes.
#include <cstdint>
#include <span>

#include "gte/gte.hpp"
#include "loader/level.hpp"
#include "math/types.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/sound.hpp"

namespace vehicle {

// Damage kinds (1 and 6 or more spin the kart out).
inline constexpr std::uint8_t DAMAGE_NONE = 0;
inline constexpr std::uint8_t DAMAGE_SPIN = 1;
inline constexpr std::uint8_t DAMAGE_TUMBLE = 2;
inline constexpr std::uint8_t DAMAGE_SQUISH = 3;
inline constexpr std::uint8_t DAMAGE_BURN = 4;
inline constexpr std::uint8_t DAMAGE_EATEN = 5;

// Boost kinds (a bit set).
inline constexpr std::uint8_t BOOST_REFILL = 0x1;       // fill the reserves up to the duration
inline constexpr std::uint8_t BOOST_DRIFT = 0x2;
inline constexpr std::uint8_t BOOST_NOT_BRAKING = 0x4;  // refused while ACTION_NO_TARGET is set
inline constexpr std::uint8_t BOOST_ITEM = 0x8;         // 8 and above

// Voice lines the vehicle code asks for.
inline constexpr std::uint8_t VOICE_HURT = 1;
inline constexpr std::uint8_t VOICE_SHIELDED = 2;
inline constexpr std::uint8_t VOICE_SPIN = 3;
inline constexpr std::uint8_t VOICE_SQUISHED = 4;
inline constexpr std::uint8_t VOICE_BUMP = 5;
inline constexpr std::uint8_t VOICE_SLAM = 6;

// The kind-0 turn code of a kart: 25 while it steers to the negative side or straight, else 41.
std::uint8_t turn_code_of(const Driver& driver);

// The fruit count after losing n (never below 0, never above 10).
std::int8_t lose_fruit(std::int8_t fruit, std::int32_t n);

// Applies damage of `kind`; false when the kart was immune or refused it.
bool apply_damage(Driver& driver, std::uint8_t kind, SoundQueue& sounds);

// The retail-bot variant: the bot's reduced state takes the hit. `attacker` is 0 for a retail bot,
// 1 for a player and 2 for none (kart contacts pass 1, then 0); the voice line is said unless 0.
bool apply_hit_kind(Driver& driver, BotData& bot, std::uint8_t kind, std::uint8_t attacker, SoundQueue& sounds);

// Starts a spin out (the spin's direction follows the kart's turning).
void start_spin(Driver& driver, SoundQueue& sounds);

// Starts or extends a turbo boost of `reserves_ms` with a strength of 0-2048; false when refused.
bool start_boost(Driver& driver, std::int16_t reserves_ms, std::uint8_t kind, std::int32_t strength,
                 SoundQueue& sounds);

// Exchanges momentum between two karts in contact along `normal` (4.12, from b toward a) with
// `depth` units of overlap; returns the impact strength.
std::uint32_t collide_karts(math::SVec3 normal, std::int32_t depth, std::int32_t weight_a, std::int32_t weight_b,
                            math::Vec3& velocity_a, math::Vec3& velocity_b);

// The reactions of `victim` to a contact with `other` (masks, held shields, item-boost rams).
// Returns `sound_allowed` unchanged.
bool kart_contact(Driver& victim, Driver& other, bool sound_allowed, bool second, std::uint32_t impact,
                  SoundQueue& sounds);

// The kart-to-kart contact of player `player` against the nearest later player or retail bot.
// `karts` holds every kart in slot order, the players first; `gte` is the player's coprocessor.
// `feedback_frame` is the race's frame of the last bump sound.
void player_contact(std::span<Driver* const> karts, std::size_t players, std::size_t player,
                    const loader::level::NavPaths& paths, std::uint32_t frame, std::int32_t& feedback_frame,
                    gte::Gte& gte, SoundQueue& sounds);

}  // namespace vehicle
