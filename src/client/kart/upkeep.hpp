#pragma once
// How the drive tick keeps every kart's `KartMotion` current: after each stepped frame the new
// pose, shadow and animation go in and the running correction decays by one step; after a
// re-simulation the change it made to a kart is folded into the correction so that the kart stays
// where it was shown, unless the jump is too long to hide. The race is only read.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/common/pose.hpp"
#include "client/common/smoothing.hpp"
#include "race/race.hpp"

namespace client::kart {

// The motion update of one stepped frame for kart `kart`, with the record's own `decay`.
void step_motion(KartMotion& m, const race::KartSim& kart);

// A re-simulation of `frames` frames moved the kart from `shown` (its pose before) to where it is
// now: smooth over the difference, or start afresh when it is too long to hide.
void absorb_correction(KartMotion& m, const race::KartSim& kart, const engine::Transform& shown, std::uint32_t frames);

// A held race: every previous value takes the current one, so the kart stands still on screen
// whatever the fraction of the step.
void freeze_motion(KartMotion& m);

// A fresh record that keeps the smoothed re-simulation depth.
KartMotion fresh_motion(const race::KartSim& kart, float depth);

// One kart entity as the tick sees it; `own` is the kart this machine drives (or watches).
struct MotionEntry {
    KartMotion* motion = nullptr;
    KartSlot* slot = nullptr;
    bool own = false;
};

// The measured ping to the player in `slot`, when there is one.
using PingOf = std::function<std::optional<std::chrono::nanoseconds>(std::uint64_t slot)>;

// After a stepped frame: the own kart takes `own_slot` (none keeps its slot), every other kart its
// decay from the smoothing setting, then every kart of the race its motion update.
void update_motions(std::vector<MotionEntry>& entries, const race::Race& race, std::optional<std::uint64_t> own_slot,
                    const Smoothing& smoothing, const PingOf& ping);

// A race was just set up: the own kart takes `own_slot` (none keeps its slot) and every kart of
// the race a fresh record; an entity whose slot is no kart of it keeps its record.
void start_motions(std::vector<MotionEntry>& entries, const race::Race& race, std::optional<std::uint64_t> own_slot);

// After a re-simulation of `frames` frames, with the karts as they were before it.
void correct_motions(std::vector<MotionEntry>& entries, const race::Race& race, const std::vector<race::KartSim>& before,
                     std::uint32_t frames);

}  // namespace client::kart
