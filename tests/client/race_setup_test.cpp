/*
 * Builds a level from a test spec and checks what new_race takes from it, the model and the racer
 * number into a Drive. The same inputs then go through insert_drive, whose last argument decides
 * whether the world holds a Drive afterwards. A separate test turns a CameraState into a pose and
 * checks its scale and direction.
 */
#include <gtest/gtest.h>

#include "client/scene/race_setup.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace client::scene {
namespace {

TEST(RaceSetup, NewRaceFromTheLevelAndTheRacer) {
    auto desc = support::drivable_lev_spec();
    // Each poke is offset, value and byte width. The two-byte 0xFFFE at 264 must be read as
    // signed, giving -2, and the 9 at 292 turns up in level_words[6].
    desc.header_pokes = {{260, 0x12345678, 4}, {264, 0xFFFE, 2}, {266, 7, 2}, {292, 9, 4}};
    const auto level = support::parse_lev(support::build_lev(desc).bytes);
    loader::model::Model model;
    model.lods.resize(1);
    for (const std::uint16_t n : {5, 7, 0}) {
        loader::model::Animation a;
        a.frame_count = n;
        model.lods[0].animations.push_back(a);
    }
    const drive::Drive d = new_race(level, model, 3);
    EXPECT_EQ(d.anim_num_frames, (vehicle::U16x8{5, 7, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(d.racer, 3u);
    EXPECT_EQ(d.level_word, 0x12345678u);
    EXPECT_EQ(d.level_pair, (std::array<std::int32_t, 2>{-2, 7}));
    EXPECT_EQ(d.level_words[4], 0u);
    EXPECT_EQ(d.level_words[6], 9u);
    EXPECT_EQ(d.camera_previous, d.camera_current);
    // The camera looks 2.56 units from its eye.
    float dist2 = 0;
    for (std::size_t k = 0; k < 3; ++k) dist2 += (d.camera_current.look[k] - d.camera_current.eye[k]) * (d.camera_current.look[k] - d.camera_current.eye[k]);
    EXPECT_NEAR(std::sqrt(dist2), 2.56f, 1e-4f);

    engine::World world;
    insert_drive(world, level, model, 3, true);
    EXPECT_TRUE(world.contains_resource<drive::Drive>());
    // The world already holds a Drive here, so false has to remove it, not just skip the insert.
    insert_drive(world, level, model, 3, false);
    EXPECT_FALSE(world.contains_resource<drive::Drive>());
    EXPECT_ANY_THROW(anim_frame_counts(loader::model::Model{}));
}

TEST(RaceSetup, CameraPoseAngles) {
    camera::CameraState cam{};
    cam.pos = {100, 200, -300};
    cam.pitch = 0;
    cam.yaw = 0;  // b = half a turn: looking along -(0, 0, -1) * 2.56... i.e. toward +z
    const drive::CameraPose p = camera_pose(cam);
    EXPECT_NEAR(p.eye[0], 1.0f, 1e-6f);
    EXPECT_NEAR(p.look[2] - p.eye[2], 2.56f, 1e-4f);
    cam.roll = 1024;
    EXPECT_NEAR(camera_pose(cam).roll, 0.25f, 1e-6f);
}

}  // namespace
}  // namespace client::scene
