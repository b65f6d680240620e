#pragma once
// The retail bots: the game's own computer drivers. They do not run the kart physics: each frame a
// bot rides one of the level's three bot paths like a train on a rail, its speed set by rubber
// banding against the best human, its height following the path and gravity, and the path's
// frame flags telling it where to boost, drift and jump.
#include <cstdint>
#include <span>

#include "coll/records.hpp"
#include "loader/level.hpp"
#include "race/bots.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/physics.hpp"
#include "vehicle/sound.hpp"

namespace vehicle::bot {

// `BotData::flags` bits.
inline constexpr std::uint32_t FRESH_AIM = 1u << 0;  // heading for `nav_frame` from `estimate`
inline constexpr std::uint32_t DAMAGED = 1u << 1;
inline constexpr std::uint32_t DAMAGED_2 = 1u << 2;  // cleared with DAMAGED
inline constexpr std::uint32_t PUSHED = 1u << 3;
inline constexpr std::uint32_t BOOSTING = 1u << 4;
inline constexpr std::uint32_t LOW_GRAVITY = 1u << 5;
inline constexpr std::uint32_t STARTED = 1u << 9;

// `BotData::damage_state`.
inline constexpr std::int16_t DAMAGE_SPUN = 1;
inline constexpr std::int16_t DAMAGE_BLASTED = 2;
inline constexpr std::int16_t DAMAGE_SQUISHED = 3;
inline constexpr std::int16_t DAMAGE_EATEN = 5;

// The racer who leaves early and shrugs off most of a hit.
inline constexpr std::uint8_t EARLY_RACER = 15;

// What a bot sees of one kart, taken before its step (every field widened to 32 bits).
struct RacerSnapshot {
    std::int64_t nav_frame = 0;  // 0 for a kart that is not a bot
    std::int32_t distance_to_finish_curr = 0;
    std::int32_t lap_index = 0;
    std::int32_t actions_flag_set = 0;
    std::int32_t num_pomrus = 0;
    std::int32_t turbo_const = 0;
    std::int32_t speed_class_stat = 0;
    std::int32_t accel_speed_class_stat = 0;
    std::int32_t driver_rank = 0;
    bool has_bot = false;
    bool operator==(const RacerSnapshot&) const = default;
};
// The snapshot of a kart; `bot` is the kart's bot data when it has been taken out for a step.
RacerSnapshot snapshot(const Driver& driver, const BotData* bot = nullptr);

// The race's clock as the bots read it.
struct BotContext {
    std::uint32_t step = 32;   // time units of one frame
    std::int32_t countdown = 0;  // ms left before the go
    std::uint32_t frame = 0;
    std::uint8_t laps = 0;
    std::uint8_t kart_collisions = 1;
};

// Everything one bot's step reads and writes. `others` are the bots at lower kart slots, nearest
// first; their bot data is still in their drivers. The bot's own data is held apart in `bot`.
struct BotStep {
    std::span<Driver* const> others;
    Driver& driver;
    BotData& bot;
    coll::Collision& collision;
    race::Bots& bots;
    const loader::level::Level& level;
    const BotContext& context;
    std::span<const RacerSnapshot> racers;
    SoundQueue& sounds;
    // The race's level instances, touched by the bot as a kart; without them it touches nothing.
    InstanceTouch instances{};
};

// Points the bot at its current path frame and remembers where it came from in `estimate`;
// `from_start` takes the heading from the level's start line instead.
void aim_at_frame(Driver& driver, BotData& bot, const loader::level::Level& level, bool from_start);

// One frame of a driving bot.
void drive(BotStep& step);

// The frame of a bot that its mask lowers back onto its path; once down it drives in the same
// frame.
void lower(BotStep& step);

// After two bots were pushed apart: the one behind along the rear one's path slows to 3000 below
// the other's speed.
void bump(Driver& driver, BotData& bot, Driver& other, BotData& other_bot, const loader::level::NavPaths& paths);

// Back along the path after a fall onto a kill plane; ends in `respawn`.
void fall_back(BotStep& step);

// Back on the path between the current frame and the next, lifted and carried down by the mask.
void respawn(BotStep& step);

// The model angles of a bot kart after its step.
void model_angles(Driver& driver, std::int32_t elapsed);

}  // namespace vehicle::bot
