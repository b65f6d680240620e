/*
 * Declares the plain records that hold the weapons between frames and the events that moving them
 * produces. Weapons owns the lists in play, and a Tick gathers hits, blasts, sounds, crate touches
 * and opened doors while those lists are stepped. Apart from MineState, the records take their
 * fields from an X-macro list, so one edit there changes the type and the field order together.
 * Karts are named by index, with std::optional where there may be none.
 */
#pragma once
// The weapons in play and the weapon events of one race frame. Printed on the last line of the
// race's debug text that peers hash: record names, field order and integer widths bind.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "math/types.hpp"
#include "util/record.hpp"
#include "vehicle/tick.hpp"

namespace weapon {

using I16x3 = std::array<std::int16_t, 3>;
using I32x3 = std::array<std::int32_t, 3>;

// A new kind needs its case in debug_name, which panics on a value it does not list.
enum class ProjectileKind : std::uint8_t { Bomb = 0, Missile = 1, Shield = 2 };
std::string_view debug_name(ProjectileKind k);

// A new kind needs a case in both debug_name and mine_hazard_radius, since each panics on a value
// it does not list.
enum class MineKind : std::uint8_t { Tnt = 0, Nitro = 1, GreenBeaker = 2, RedBeaker = 3 };
std::string_view debug_name(MineKind k);

// Names what struck the kart, while the strength travels apart in Hit::damage, for example 2 for a
// Zinglor contact.
enum class HitReason : std::uint8_t { Tnt = 0, Bomb = 1, Mine = 2, Missile = 3, Potion = 4, Zinglor = 5 };
std::string_view debug_name(HitReason r);

#define WEAPON_LANDING_FIELDS(X) X(std::uint64_t, target) X(std::int16_t, height) X(std::int16_t, spin)
BRUMAK_RECORD(Landing, WEAPON_LANDING_FIELDS)
#define WEAPON_SITTING_FIELDS(X) X(std::uint64_t, target) X(std::int16_t, frames) X(std::int32_t, jumps)
BRUMAK_RECORD(Sitting, WEAPON_SITTING_FIELDS)
#define WEAPON_FALLING_FIELDS(X) X(std::uint64_t, target)
BRUMAK_RECORD(Falling, WEAPON_FALLING_FIELDS)

// What a mine is doing. Only the fields of the current kind are meaningful; the others stay zero
// so that equal states compare equal.
struct MineState {
    enum class Kind : std::uint16_t { Ground = 0, Landing = 1, Sitting = 2, Falling = 3, InAir = 4 };
    Kind kind = Kind::Ground;
    Landing landing;
    Sitting sitting;
    Falling falling;

    // For the kinds that carry no data, Ground and InAir. With Kind::Landing it would give a
    // Landing left at its defaults.
    static constexpr MineState of(Kind k) { return {k, {}, {}, {}}; }
    // These three set the kind and its one record together and leave the other two empty. A stale
    // target left in falling would make two otherwise equal Sitting states compare unequal.
    static MineState landed(const Landing& l) { return {Kind::Landing, l, {}, {}}; }
    static MineState sat(const Sitting& s) { return {Kind::Sitting, {}, s, {}}; }
    static MineState fell(const Falling& f) { return {Kind::Falling, {}, {}, f}; }
    bool operator==(const MineState&) const = default;

    static constexpr bool debug_variant = true;
    // Hands the visitor the record of the current kind, or the kind's name when it has none, so
    // idle fields stay out of the printed text. F must accept a std::string_view and all three
    // records, since every branch is compiled.
    template <class F>
    void visit_debug(F&& f) const {
        switch (kind) {
            case Kind::Ground: f(std::string_view("Ground")); break;
            case Kind::Landing: f(landing); break;
            case Kind::Sitting: f(sitting); break;
            case Kind::Falling: f(falling); break;
            case Kind::InAir: f(std::string_view("InAir")); break;
        }
    }
};

// Weapon code fills this with bare braces, as in {k, z.parent, HitReason::Zinglor, 2, false}, so
// the field order here decides which index is the victim and which the attacker. Swapping the two
// would still compile.
#define WEAPON_HIT_FIELDS(X)                                                                      \
    X(std::uint64_t, victim) X(std::optional<std::uint64_t>, attacker) X(HitReason, reason)          \
    X(std::uint8_t, damage) X(bool, rain)
BRUMAK_RECORD(Hit, WEAPON_HIT_FIELDS)

#define WEAPON_EXPLOSION_FIELDS(X) X(ProjectileKind, kind) X(bool, powered) X(I32x3, pos) X(std::uint64_t, parent)
BRUMAK_RECORD(Explosion, WEAPON_EXPLOSION_FIELDS)

#define WEAPON_DETONATION_FIELDS(X) X(MineKind, kind) X(I32x3, pos) X(math::Matrix, rot) X(bool, blowup)
BRUMAK_RECORD(Detonation, WEAPON_DETONATION_FIELDS)

#define WEAPON_CRATE_HIT_FIELDS(X) X(std::uint64_t, instance) X(std::int16_t, model) X(std::uint64_t, owner)
BRUMAK_RECORD(CrateHit, WEAPON_CRATE_HIT_FIELDS)

// A kart and the damage colour it takes: (kart index, timer).
using DamageColor = std::pair<std::uint64_t, std::int16_t>;

// The weapon events of one frame, applied to the karts and the level after the weapons moved.
#define WEAPON_TICK_FIELDS(X)                                                                     \
    X(std::vector<Hit>, hits) X(std::vector<Explosion>, explosions) X(std::vector<Detonation>, detonations) \
    X(std::vector<CrateHit>, crate_hits) X(std::vector<std::uint64_t>, opened_doors)                \
    X(std::vector<std::uint64_t>, flashes) X(std::vector<DamageColor>, damage_colors)               \
    X(std::vector<vehicle::Sound3D>, sounds)
// Built with the body macro so that the struct can also declare clear(). Weapons::pending holds
// one of these too.
struct Tick {
    BRUMAK_RECORD_BODY(Tick, WEAPON_TICK_FIELDS)

    // Empties every list, keeping their storage.
    void clear();
};

// The flags are also written from outside the projectiles' own step: a homing weapon that ends
// sets 0x4000 on the bombs whose parent matches its own.
#define WEAPON_PROJECTILE_FIELDS(X)                                                               \
    X(std::uint32_t, id) X(ProjectileKind, kind) X(I32x3, pos) X(I16x3, vel) X(std::uint16_t, flags) \
    X(std::int16_t, rot_y) X(std::int16_t, roll) X(math::SVec3, normal) X(std::uint64_t, parent)      \
    X(std::optional<std::uint64_t>, target) X(std::int16_t, parent_safety) X(std::int16_t, blind)     \
    X(std::int32_t, time_alive) X(bool, dead)
BRUMAK_RECORD(Projectile, WEAPON_PROJECTILE_FIELDS)

#define WEAPON_MINE_FIELDS(X)                                                                     \
    X(std::uint32_t, id) X(MineKind, kind) X(I32x3, pos) X(math::Matrix, rot) X(std::int16_t, scale_xz) \
    X(std::int16_t, scale_y) X(I16x3, vel) X(std::uint64_t, parent) X(MineState, state)               \
    X(std::int16_t, cooldown) X(std::int16_t, parent_safety) X(std::int32_t, stop_fall_y)             \
    X(bool, pooled) X(bool, overflowed) X(bool, dead)
BRUMAK_RECORD(Mine, WEAPON_MINE_FIELDS)

// The homing weapon.
#define WEAPON_ZINGLOR_FIELDS(X)                                                                  \
    X(std::uint32_t, id) X(I32x3, pos) X(I16x3, vel) X(std::uint16_t, flags) X(std::int16_t, rot_y)  \
    X(std::uint64_t, parent) X(std::optional<std::uint64_t>, target) X(std::int16_t, parent_safety)   \
    X(std::uint32_t, distance_to_target) X(I16x3, scale) X(bool, fading) X(std::int32_t, path_progress) \
    X(std::int32_t, fade_frame) X(std::uint32_t, drivers_hit) X(std::int32_t, dist_from_ground)      \
    X(std::uint64_t, node_curr) X(std::uint64_t, node_next) X(std::uint8_t, node_curr_index)          \
    X(std::uint8_t, node_next_index) X(std::int16_t, turn_around_frames) X(bool, dead)
BRUMAK_RECORD(Zinglor, WEAPON_ZINGLOR_FIELDS)

// The weapons in play.
#define WEAPON_WEAPONS_FIELDS(X)                                                                  \
    X(std::vector<Projectile>, projectiles) X(std::vector<Mine>, mines) X(std::vector<Zinglor>, zinglors) \
    X(bool, zinglor_held) X(Tick, pending) X(std::uint32_t, next_id)
BRUMAK_RECORD(Weapons, WEAPON_WEAPONS_FIELDS)

// The radius a mine of `kind` offers to the level's hazards.
std::int16_t mine_hazard_radius(MineKind kind);

}  // namespace weapon
