#pragma once
// The level's object lists as one race holds them (built from the level when the race is set up,
// then copied with every snapshot) and the two counters the race frame keeps beside them.
//
// Positions are whole level units (i32), angles 12-bit (4096 a turn), matrices 4.12. Every list
// record starts with the frame counts of its model's first eight animations (`anim_frames`,
// zeros for the lists that need none) and `instance`, the index of its definition in the level.
// The list number of a record's list (the order below, 0 to 12) is its kind for presentation.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "loader/level.hpp"
#include "math/types.hpp"
#include "util/record.hpp"
#include "vehicle/driver.hpp"

namespace loader::dram {
struct Dram;
}

namespace instance {

using vehicle::I16x2;
using vehicle::I16x3;
using vehicle::I32x3;
using AnimFrames = std::array<std::uint32_t, 8>;

// The race's generator starts here on every peer.
inline constexpr std::uint32_t RNG_START = 100;

// List numbers (kinds).
enum class Kind : std::uint8_t {
    Armadillo = 0,
    Fireball = 1,
    FlameJet = 2,
    Minecart = 3,
    Roller = 4,
    Drum = 5,
    Turtle = 6,
    Spider = 7,
    Seal = 8,
    Door = 9,
    Plant = 10,
    Fruit = 11,
    Crate = 12,
};
inline constexpr std::size_t KIND_COUNT = 13;

// Walks back and forth along a straight line, turning half a turn at each end.
#define INSTANCE_ARMADILLO_FIELDS(X)                                                               \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(I32x3, pos) X(I16x2, vel) X(I16x3, angles) \
    X(std::int16_t, target_yaw) X(std::int16_t, walk) X(std::int16_t, delay) X(std::int16_t, frame)    \
    X(math::Matrix, matrix) X(std::int16_t, rolling) X(bool, turning)
BRUMAK_RECORD(Armadillo, INSTANCE_ARMADILLO_FIELDS)

#define INSTANCE_FIREBALL_FIELDS(X)                                                                \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(I32x3, pos) X(std::int32_t, base_y)     \
    X(std::int16_t, vel_y) X(std::int16_t, timer) X(std::int16_t, delay)
BRUMAK_RECORD(Fireball, INSTANCE_FIREBALL_FIELDS)

#define INSTANCE_FLAME_JET_FIELDS(X)                                                               \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(I32x3, pos) X(I16x2, dir)               \
    X(std::int32_t, phase) X(std::int32_t, delay) X(math::Matrix, matrix)
BRUMAK_RECORD(FlameJet, INSTANCE_FLAME_JET_FIELDS)

// `angles` and `target_angles` are (pitch, yaw, roll).
#define INSTANCE_MINECART_FIELDS(X)                                                                \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(std::uint64_t, point_index) X(I32x3, pos) \
    X(math::SVec3, from) X(math::SVec3, to) X(math::SVec3, delta) X(std::int16_t, step)            \
    X(I16x3, angles) X(I16x3, target_angles) X(std::int16_t, anim_frame) X(math::Matrix, matrix)
BRUMAK_RECORD(Minecart, INSTANCE_MINECART_FIELDS)

// `point_index` is the recorded path it rides back and forth.
#define INSTANCE_ROLLER_FIELDS(X) \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(std::uint64_t, point_index) X(bool, barrel)
BRUMAK_RECORD(Roller, INSTANCE_ROLLER_FIELDS)

#define INSTANCE_DRUM_FIELDS(X) X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(std::uint64_t, point_index)
BRUMAK_RECORD(Drum, INSTANCE_DRUM_FIELDS)

#define INSTANCE_TURTLE_FIELDS(X)                                                                  \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(std::int32_t, timer) X(std::int16_t, anim_frame) \
    X(bool, rising) X(std::uint8_t, sunk)
BRUMAK_RECORD(Turtle, INSTANCE_TURTLE_FIELDS)

#define INSTANCE_SPIDER_FIELDS(X)                                                                  \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(I32x3, pos) X(std::int32_t, base_y)     \
    X(std::int32_t, scale) X(std::int16_t, delay) X(std::int16_t, anim_frame) X(math::Matrix, matrix) \
    X(std::uint8_t, idle_loops) X(std::uint8_t, at_rest) X(bool, dropping)
BRUMAK_RECORD(Spider, INSTANCE_SPIDER_FIELDS)

// `angles` and `saved_angles` are the x, y and z rotations (pitch, yaw, roll).
#define INSTANCE_SEAL_FIELDS(X)                                                                    \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(I32x3, pos) X(std::int32_t, progress)   \
    X(math::SVec3, start) X(math::SVec3, delta) X(I16x3, angles) X(std::int16_t, yaw_target)        \
    X(std::int16_t, walk_counter) X(I16x3, saved_angles) X(math::Matrix, matrix) X(bool, forward)   \
    X(bool, turning)
BRUMAK_RECORD(Seal, INSTANCE_SEAL_FIELDS)

// The teeth: a door that opens by `dir` one animation frame a frame, holds open for `hold`
// (32 a frame) and closes again. `open_request` stays raised from the start of an opening until
// the door is closed again; while any door has it the karts may pass door quads.
#define INSTANCE_DOOR_FIELDS(X)                                                                    \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(I32x3, pos) X(std::int32_t, hold)       \
    X(math::Matrix, matrix) X(std::int16_t, open) X(std::int8_t, dir) X(bool, open_request)         \
    X(bool, sound_request)
BRUMAK_RECORD(Door, INSTANCE_DOOR_FIELDS)

// `phase` indexes `anim_frames`; `frame` counts within it, `loops` the passes of a phase.
// `side` is the level's second flag of the plant, handed to the kart it eats.
#define INSTANCE_PLANT_FIELDS(X)                                                                   \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(I32x3, pos) X(math::Matrix, matrix)    \
    X(std::uint16_t, sleep) X(std::int16_t, frame) X(std::uint8_t, loops) X(std::uint8_t, phase)   \
    X(std::uint8_t, state) X(bool, voice) X(bool, side)
BRUMAK_RECORD(Plant, INSTANCE_PLANT_FIELDS)

#define INSTANCE_FRUIT_FIELDS(X) X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(std::uint8_t, taken)
BRUMAK_RECORD(Fruit, INSTANCE_FRUIT_FIELDS)

// Crate kinds.
inline constexpr std::uint8_t CRATE_FRUIT = 0;
inline constexpr std::uint8_t CRATE_WEAPON = 1;
inline constexpr std::uint8_t CRATE_PLAIN = 2;  // breaks once for good
// A whole crate's scale.
inline constexpr std::int16_t CRATE_WHOLE = 4096;

// `paused` keeps a broken crate away for good (its timer stands still).
#define INSTANCE_CRATE_FIELDS(X)                                                                   \
    X(AnimFrames, anim_frames) X(std::uint64_t, instance) X(std::uint32_t, respawn_timer)           \
    X(std::int32_t, times_broken) X(std::int16_t, scale) X(std::uint8_t, kind) X(bool, respawning)  \
    X(bool, paused)
BRUMAK_RECORD(Crate, INSTANCE_CRATE_FIELDS)

using RecordedPath = std::vector<loader::level::RecordedPoint>;

struct LevelInstances {
    std::vector<Armadillo> armadillos;
    std::vector<Fireball> fireballs;
    std::vector<FlameJet> flame_jets;
    std::vector<Minecart> minecarts;
    std::vector<Roller> rollers;
    std::vector<Drum> drums;
    std::vector<Turtle> turtles;
    std::vector<Spider> spiders;
    std::vector<Seal> seals;
    std::vector<Door> doors;
    std::vector<Plant> plants;
    std::vector<Fruit> fruits;
    std::vector<Crate> crates;
    // The level's first position path (the minecarts ride it) and its recorded paths.
    std::vector<math::SVec3> minecart_path;
    std::vector<RecordedPath> paths;

    // The race's random state: a 16-bit generator kept in 32 bits, stepped only through
    // `vehicle::race_rng_step`, in the order the frame's phases run. Not part of the state hash.
    std::uint32_t rng = RNG_START;
    // +1 after the hazard phase of every frame; the last value of the hash's header line.
    std::uint32_t instance_frame = 0;

    // The lists of `level`'s instance definitions; `dram` is the level's file, whose models give
    // the animation lengths. Definitions that a list cannot take are left out.
    static LevelInstances build(const loader::level::Level& level, const loader::dram::Dram& dram);
    // The same from the LEV payload alone (the payload the level was parsed from).
    static LevelInstances build(const loader::level::Level& level, std::span<const std::uint8_t> payload);

    bool operator==(const LevelInstances&) const = default;
};

// The frame counts of the first eight animations of the model at `offset` of a level payload
// (0 past the model's animations, and all 0 for an offset that names no readable model).
AnimFrames setup_model(std::span<const std::uint8_t> payload, std::uint32_t offset);

// A body the level's hazards test against: the karts (radius 24, the kart's model id), then the
// live mines (their model ids 39, 6, 71, 70 as radius).
struct HazardTarget {
    I32x3 pos{};
    std::int16_t radius = 0;
    bool operator==(const HazardTarget&) const = default;
};

// What the weapons and items see of a door in a frame.
#define INSTANCE_DOOR_VIEW_FIELDS(X)                                                               \
    X(std::uint64_t, instance) X(std::int32_t, nx) X(std::int32_t, nz) X(std::int32_t, x0)          \
    X(std::int32_t, y0) X(std::int32_t, z0) X(bool, opened)
BRUMAK_RECORD(DoorView, INSTANCE_DOOR_VIEW_FIELDS)

// The door views of the frame and whether some door is opening (0 or 1).
struct DoorViews {
    std::vector<DoorView> views;
    std::uint32_t door_opening = 0;
    bool operator==(const DoorViews&) const = default;
};

// The door's facing on the ground (the z column of its rotation, x and z).
I16x2 door_normal(const Door& door);

// Builds the door views of `lists` into `out`.
void door_views(const LevelInstances& lists, DoorViews& out);

}  // namespace instance
