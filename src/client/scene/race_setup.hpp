#pragma once
// The race scene's drive record for a loaded level and a racer.
#include <cstdint>

#include "client/drive/drive.hpp"
#include "engine/ecs/world.hpp"
#include "loader/level.hpp"
#include "loader/model.hpp"

namespace client::scene {

// The frame counts of the first eight animations of the racer model's first part (0 for each
// missing one); a model without parts is a programming error.
vehicle::U16x8 anim_frame_counts(const loader::model::Model& racer_model);

// The camera pose of a chase camera state: eye at its position, looking 2.56 units along its
// yaw and pitch, roll in turns.
drive::CameraPose camera_pose(const camera::CameraState& cam);

// A new drive record: the chase camera after one update behind a probe kart on the first start
// slot, both camera poses at it, and the level's header words.
drive::Drive new_race(const loader::level::Level& level, const loader::model::Model& racer_model, std::uint32_t racer);

// A race scene gets a fresh drive record; the viewer has none.
void insert_drive(engine::World& world, const loader::level::Level& level, const loader::model::Model& racer_model,
                  std::uint32_t racer, bool race);

// A new racer for the running race, without rebuilding it: the drive record's racer and frame
// counts, and the local player's kart takes the racer's character, class stats and frame counts
// with its current frame kept within the new animation. Nothing else of the race changes. Needs
// `RacerModels` and `Drive` (a programming error otherwise); a race not set up yet, or watched
// without a kart of our own, changes only the drive record.
void set_racers(engine::World& world, std::uint32_t racer);

// The local kart's part of `set_racers`.
void set_racer(vehicle::Driver& driver, std::uint32_t racer, const vehicle::U16x8& counts);

}  // namespace client::scene
