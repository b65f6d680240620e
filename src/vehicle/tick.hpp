#pragma once
// What the karts and the level produced in one race frame: rebuilt at the start of every frame,
// read by presentation and sound, and covered by the state hash (field order binds).
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "util/record.hpp"
#include "vehicle/driver.hpp"

namespace vehicle {

// What a hazard volume does to the kart it catches (there is no value 0).
enum class DamageKind : std::uint8_t { Spin = 1, Blast = 2, Squish = 3, Burn = 4, Eat = 5 };
std::string_view debug_name(DamageKind k);

// How mines treat a hazard volume.
enum class MineContact : std::uint8_t { Ignored = 0, IfNoDriver = 1, Only = 2 };
std::string_view debug_name(MineContact m);

// A box turned about the level's y axis, in the hazard's local frame.
#define VEHICLE_HITBOX_FIELDS(X) X(math::Matrix, matrix) X(I32x3, min) X(I32x3, max)
BRUMAK_RECORD(Hitbox, VEHICLE_HITBOX_FIELDS)

// The volume of a contact; only `Hitbox` carries fields.
struct ContactShape {
    enum class Kind : std::uint16_t { Sphere = 0, Cylinder = 1, Column = 2, Hitbox = 3 };
    Kind kind = Kind::Sphere;
    Hitbox box;  // meaningful for Kind::Hitbox only; kept zero otherwise

    static constexpr ContactShape of(Kind k) { return {k, {}}; }
    static ContactShape hitbox(const Hitbox& b) { return {Kind::Hitbox, b}; }
    bool operator==(const ContactShape&) const = default;

    static constexpr bool debug_variant = true;
    template <class F>
    void visit_debug(F&& f) const {
        switch (kind) {
            case Kind::Sphere: f(std::string_view("Sphere")); break;
            case Kind::Cylinder: f(std::string_view("Cylinder")); break;
            case Kind::Column: f(std::string_view("Column")); break;
            case Kind::Hitbox: f(box); break;
        }
    }
};

#define VEHICLE_CONTACT_FIELDS(X)                                                                 \
    X(I32x3, pos) X(DamageKind, damage) X(std::uint32_t, hit_radius) X(std::int32_t, sound) X(bool, voice) \
    X(ContactShape, shape) X(MineContact, mines) X(std::uint64_t, instance)
BRUMAK_RECORD(Contact, VEHICLE_CONTACT_FIELDS)

#define VEHICLE_SPARK_FIELDS(X) X(I32x3, pos) X(std::int32_t, prev_y) X(std::int16_t, vel_y)
BRUMAK_RECORD(Spark, VEHICLE_SPARK_FIELDS)

#define VEHICLE_SPIT_FIELDS(X) X(I32x3, pos) X(I16x2, facing)
BRUMAK_RECORD(Spit, VEHICLE_SPIT_FIELDS)

#define VEHICLE_FLAME_FIELDS(X) X(I32x3, pos) X(I16x2, dir) X(std::uint32_t, ticks)
BRUMAK_RECORD(Flame, VEHICLE_FLAME_FIELDS)

// A sound played at a place.
#define VEHICLE_SOUND3D_FIELDS(X) X(std::uint8_t, id) X(I32x3, pos)
BRUMAK_RECORD(Sound3D, VEHICLE_SOUND3D_FIELDS)

// A looping sound held by a level instance (its instance number first).
using SoundLoop = std::pair<std::uint64_t, Sound3D>;

#define VEHICLE_TICK_FIELDS(X)                                                                    \
    X(std::vector<Contact>, contacts) X(std::vector<Spark>, sparks) X(std::vector<Spit>, spits)       \
    X(std::vector<Flame>, flames) X(std::vector<Sound3D>, sounds) X(std::vector<SoundLoop>, loops)
struct Tick {
    BRUMAK_RECORD_BODY(Tick, VEHICLE_TICK_FIELDS)

    // Empties every list, keeping their storage for the next frame.
    void clear();
};

}  // namespace vehicle
