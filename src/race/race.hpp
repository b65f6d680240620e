#pragma once
// The race: the complete state of one race and its frame step. A `Race` is a plain value: copying
// it is a snapshot, and stepping a copy with the same level and pads gives an equal race and equal
// outputs. The step reads nothing but the race, the level and the pads.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "coll/records.hpp"
#include "instance/instances.hpp"
#include "loader/level.hpp"
#include "race/bots.hpp"
#include "race/pad.hpp"
#include "util/record.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/effects.hpp"
#include "vehicle/input.hpp"
#include "vehicle/laps.hpp"
#include "vehicle/physics.hpp"
#include "vehicle/sound.hpp"
#include "vehicle/step.hpp"
#include "vehicle/tick.hpp"
#include "weapon/weapon.hpp"

namespace race {


inline constexpr std::size_t MAX_KARTS = 8;
inline constexpr std::uint8_t NO_COUNTDOWN_EVENT = 255;
inline constexpr std::int32_t COUNTDOWN_MS = 3840;
inline constexpr std::int32_t COUNTDOWN_END = -960;
inline constexpr std::uint32_t INTRO_FRAMES = 166;
inline constexpr std::uint8_t FREE_DRIVING_LAPS = 255;

// Control modes of `NavState::mode`.
inline constexpr std::uint16_t NAV_FOLLOW_LANE = 0;
inline constexpr std::uint16_t NAV_CHANGE_LANE = 1;
inline constexpr std::uint16_t NAV_PAD = 2;

// The race's own lane and autopilot state of a kart (never hashed).
struct NavState {
    std::uint16_t mode = NAV_PAD;
    std::uint8_t prev_lane = 0;
    std::uint32_t prev_frame = 0;
    std::int32_t look_base = 300;
    std::int32_t look_speed = 12;
    std::int32_t blend_gain = 16;
    std::int32_t blend_weight = 0;
    std::int32_t predict_frames = 6;
    std::int32_t steer_full = 192;
    std::int32_t gap_steer_full = 64;
    std::int32_t air_turn = 64;
    std::uint8_t steer_curve = 1;
    std::uint8_t jump_enabled = 1;
    std::uint8_t gap_enabled = 1;
    std::uint32_t frame = 0;
    std::uint16_t stuck = 0;
    std::uint16_t stuck_timer = 0;
    std::uint8_t lane = 0;
    bool operator==(const NavState&) const = default;
};

// What the caller says of one player.
struct KartSetup {
    vehicle::U16x8 anim_num_frames{};
    std::uint8_t character = 0;  // below 16
    std::uint8_t lane_fixed = 0;
    std::uint8_t lane = 0;
    std::uint8_t autopilot = 0;  // 1: the race's autopilot drives the kart
    bool operator==(const KartSetup&) const = default;
};

// One kart of the race.
struct KartSim {
    vehicle::Driver driver;
    coll::Collision collision;
    std::uint32_t prev_buttons = 0;
    NavState nav;

    // Player `index` (below 8) on its start slot.
    static KartSim make(const loader::level::Level& level, std::size_t index, const KartSetup& setup);
    bool operator==(const KartSim&) const = default;
};

// What one kart produced in one frame, for presentation and sound.
struct KartFrame {
    vehicle::SoundQueue events;
    vehicle::KartEffects effects;
    std::uint64_t lap_events = 0;  // vehicle::LAP_COMPLETED / LAP_LAST_BEGUN / LAP_FINISHED and the lap's time
    vehicle::KartStepBytes bytes;  // `physics` not 0: the chase camera snaps
    bool operator==(const KartFrame&) const = default;
};

#define RACE_FEEDBACK_FIELDS(X) X(std::int32_t, last_frame)
BRUMAK_RECORD(Feedback, RACE_FEEDBACK_FIELDS)

// Karts in `mask` (bit i = kart index i) get their stats bent toward the leading human's pace.
struct CatchUp {
    std::uint16_t strength = 0;  // 0-240
    std::uint8_t mask = 0;
    bool operator==(const CatchUp&) const = default;
};

// One retail bot the race adds after the players.
struct RetailBot {
    std::uint8_t character = 0;
    vehicle::U16x8 anim_num_frames{};
    bool operator==(const RetailBot&) const = default;
};

struct RetailBots {
    std::vector<RetailBot> characters;
    bool cup = false;
    std::int16_t difficulty = 0;
    std::optional<std::uint8_t> track;  // the game track id, for one of the game's own tracks
    bool operator==(const RetailBots&) const = default;
};

struct RaceSettings {
    bool online = false;  // a race with a countdown and a lap count; otherwise free driving
    std::uint8_t laps = 3;
    std::optional<RetailBots> retail_bots;
    std::optional<CatchUp> catch_up;
};

// A body the level's hazards test against.
using HazardTarget = instance::HazardTarget;

struct Race {
    // The lap count, race time, frame counter, places, finishes, winner and the per-kart lap, split
    // and half-lap lists.
    vehicle::LapRecords records;
    std::int32_t countdown = 0;
    std::uint32_t countdown_start = 0;
    Feedback feedback;
    instance::LevelInstances instances;
    std::vector<KartSim> karts;  // the players in pad order, then the retail bots
    vehicle::Tick tick;
    weapon::Weapons weapons;
    weapon::Tick weapon_tick;
    std::optional<Bots> bots;
    std::vector<std::int32_t> clock_effects;
    std::optional<CatchUp> catch_up;
    bool kart_collisions = true;
    std::uint8_t countdown_event = NO_COUNTDOWN_EVENT;

    // A new race on `level`: the players' karts, then the retail bots, the header and, online, the
    // players revving on the grid.
    static Race make(const loader::level::Level& level, instance::LevelInstances instances,
                     std::span<const KartSetup> players, const RaceSettings& settings);

    // One frame from exactly one pad per player; one record per kart.
    std::vector<KartFrame> step(const loader::level::Level& level, std::span<const Pad> pads);

    // The karts before the first retail bot.
    std::size_t player_count() const;
    bool started() const { return countdown <= 0; }
    bool operator==(const Race&) const = default;
};

// FNV-1a of the race's debug text: the header line, one line per kart and the events line.
std::uint64_t state_hash(const Race& race);

}  // namespace race
