#pragma once
// The steps of one race frame, in the order `Race::step` runs them, one function per step. Steps
// that belong to the level's objects, the items and weapons or the retail bots are empty until
// those are built; each says what goes in it. Filling one must leave a race without items,
// hazards and bots exactly as it is.
#include <cstdint>
#include <span>
#include <vector>

#include "race/race.hpp"
#include "weapon/step.hpp"

namespace race {

// The per-frame lists the steps hand on to each other; kept between frames only for their storage.
struct FrameScratch {
    std::vector<HazardTarget> targets;
    instance::DoorViews doors;
    std::vector<vehicle::KartInput> inputs;
    std::vector<vehicle::SoundQueue> events;
    std::vector<vehicle::KartStepBytes> bytes;
    std::vector<std::uint64_t> lap_events;
    std::vector<weapon::KartView> views;
};

// The frame's record for the kart physics.
vehicle::FrameContext frame_context(const Race& race);

// 1. The number of players; panics "one pad for each player" unless there is one pad each.
std::size_t check_pads(const Race& race, std::span<const Pad> pads);
// 2. Clock weapon effects of every kart.
void clock_effects_step(Race& race);
// 3. What the level's hazards test against: every kart's pose, then every live mine.
void hazard_targets(const Race& race, std::vector<HazardTarget>& out);
// 4. The level's objects and hazards (a fresh tick), `instance_frame`, the door summary: the door
// views for items and weapons, and every kart's `door_access_flags`.
void level_step(Race& race, const loader::level::Level& level, std::span<const HazardTarget> targets,
                instance::DoorViews& doors);
// 5. The start countdown and its beep.
void countdown_step(Race& race);
// 6. Catch-up stats of the masked karts.
void catch_up_step(Race& race, const loader::level::Level& level);
// 7. The players' inputs from their pads (or the autopilot).
void input_step(Race& race, const loader::level::Level& level, std::span<const Pad> pads,
                std::vector<vehicle::KartInput>& inputs);
// 8. One empty event list per kart, and the kart views items aim with.
void event_lists_step(Race& race, std::vector<vehicle::SoundQueue>& events, std::vector<weapon::KartView>& views);
// 9. The players' item use.
void item_use_step(Race& race, const loader::level::Level& level, std::span<const vehicle::KartInput> inputs,
                   std::span<const weapon::KartView> views, const instance::DoorViews& doors,
                   std::span<vehicle::SoundQueue> events);
// 10. The frame's hazard contacts against the karts and the mines.
void hazard_contacts_step(Race& race, const loader::level::Level& level, std::span<vehicle::SoundQueue> events);
// 11 and the grounding of 12. The players' movement, kart contacts, walls, ground, pose and
// attachments; one pair of bytes per player.
void movement_step(Race& race, const loader::level::Level& level, std::span<const vehicle::KartInput> inputs,
                   std::span<vehicle::SoundQueue> events, std::vector<vehicle::KartStepBytes>& bytes);
// 12, its end. The autopilot's correction of airborne autopilot karts.
void air_correction_step(Race& race, const loader::level::Level& level);
// 13. The retail bots drive; model poses are refreshed.
void bots_drive_step(Race& race, const loader::level::Level& level, std::span<vehicle::SoundQueue> events);
// 14. The weapons move; their events become `weapon_tick`.
void weapons_step(Race& race, const loader::level::Level& level, const instance::DoorViews& doors,
                  std::span<vehicle::SoundQueue> events);
// 15. The weapon events applied, the karts' boost flame, jump meter and rain clouds, the weapon
// markers and the item roulette.
void weapon_events_step(Race& race, const loader::level::Level& level, std::span<vehicle::SoundQueue> events);
// 16. Fruit count, effects, skid marks and held sounds: one frame record per kart.
void kart_outputs_step(Race& race, std::span<vehicle::SoundQueue> events,
                       std::span<const vehicle::KartStepBytes> bytes, std::vector<KartFrame>& frames);
// 17. The retail bots' race decisions.
void bot_decisions_step(Race& race, const loader::level::Level& level, std::span<KartFrame> frames);
// 18. Laps, places, finishes and the winner; each kart's lap word goes into its frame record.
void laps_step(Race& race, const loader::level::Level& level, std::vector<std::uint64_t>& lap_events,
               std::span<KartFrame> frames);
// 19. The race clock and the frame counter.
void clock_step(Race& race);

// The six catch-up stats of a kart of `character` that is `r` (-4096..4096, > 0 behind) off the
// leader's pace at `strength`.
void catch_up_stats(vehicle::Stats& stats, std::uint8_t character, std::int32_t r, std::uint16_t strength);
// The pace of a kart that is `behind` the leader by `gap` (leader minus kart progress) on a track
// `length` long: -4096..4096.
std::int32_t catch_up_ratio(std::int64_t gap, std::int64_t length);

}  // namespace race
