/*
 * Checks how a race's drive record is created and changed. A new record takes its values from the
 * level header, the racer's model and the start camera; a later change of racer rewrites that
 * record and, if a race is running, the local kart as well. The last test covers the conversion
 * from the integer camera state to the pose the record stores.
 */
#include <gtest/gtest.h>

#include "client/drive/tick.hpp"
#include "client/scene/race_setup.hpp"
#include "client/common/scene.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace client::scene {
namespace {

TEST(RaceSetup, NewRaceFromTheLevelAndTheRacer) {
    auto desc = support::drivable_lev_spec();
    // Each entry is an offset, a value and a size in bytes. The two-byte values are read as
    // signed, so 0xFFFE arrives as -2 and not as 65534.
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
    // The table has eight places; those beyond the model's three animations are filled with 0.
    EXPECT_EQ(d.anim_num_frames, (vehicle::U16x8{5, 7, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(d.racer, 3u);
    EXPECT_EQ(d.level_word, 0x12345678u);
    EXPECT_EQ(d.level_pair, (std::array<std::int32_t, 2>{-2, 7}));
    EXPECT_EQ(d.level_words[4], 0u);
    EXPECT_EQ(d.level_words[6], 9u);
    // With both poses equal, a blend between them at the start does not move the camera.
    EXPECT_EQ(d.camera_previous, d.camera_current);
    // The camera looks 2.56 units from its eye.
    float dist2 = 0;
    for (std::size_t k = 0; k < 3; ++k) dist2 += (d.camera_current.look[k] - d.camera_current.eye[k]) * (d.camera_current.look[k] - d.camera_current.eye[k]);
    EXPECT_NEAR(std::sqrt(dist2), 2.56f, 1e-4f);

    engine::World world;
    // The same world is used for both calls: the one with false must remove the record left by the
    // first, not merely refrain from adding one.
    insert_drive(world, level, model, 3, true);
    EXPECT_TRUE(world.contains_resource<drive::Drive>());
    insert_drive(world, level, model, 3, false);
    EXPECT_FALSE(world.contains_resource<drive::Drive>());
    EXPECT_ANY_THROW(anim_frame_counts(loader::model::Model{}));
}

TEST(RaceSetup, SetRacersChangesOnlyTheLocalKart) {
    // Frame counts 5, 0x8003 (top bit set), 0 and five missing animations.
    loader::model::Model model;
    model.lods.resize(1);
    for (const std::uint16_t n : {5, 0x8003, 0}) {
        loader::model::Animation a;
        a.frame_count = n;
        model.lods[0].animations.push_back(a);
    }
    struct Case {
        std::uint8_t anim_index;
        std::int16_t anim_frame, want;
    };
    // The frame is limited to 0 up to count - 1: with count 5, frame 9 becomes 4 and -4 becomes 0.
    // The top bit of 0x8003 is ignored for this limit, so the count is 3 and frame 9 becomes 2. A
    // count of zero, a missing animation or an index past the table gives 0.
    for (const Case& c : {Case{0, 9, 4}, Case{0, 2, 2}, Case{1, 9, 2}, Case{2, 9, 0}, Case{5, 3, 0}, Case{9, 3, 0},
                          Case{0, -4, 0}}) {
        engine::World world;
        world.insert_resource(RacerModels{{model}});
        drive::Drive d;
        d.racer = 1;
        world.insert_resource(d);
        race::Race r;
        r.karts.resize(3);
        for (auto& k : r.karts) {
            k.driver.character = 1;
            k.driver.anim_index = c.anim_index;
            k.driver.anim_frame = c.anim_frame;
            k.driver.speed = 1234;
        }
        world.insert_resource(drive::RaceSession{drive::RaceRollback(r, 2, 1u, false), {}, 1});
        set_racers(world, 10);
        EXPECT_EQ(world.resource<drive::Drive>().racer, 10u);
        // The counts are stored as they come from the model, top bit included; the bit is dropped
        // only when the frame is limited.
        EXPECT_EQ(world.resource<drive::Drive>().anim_num_frames, (vehicle::U16x8{5, 0x8003, 0, 0, 0, 0, 0, 0}));
        const auto& karts = world.resource<drive::RaceSession>().rollback->race().karts;
        const vehicle::Driver& local = karts[1].driver;
        EXPECT_EQ(local.character, 10);
        // The stats follow the new racer's class, while motion such as the speed is carried over,
        // so a change in mid-race does not stop the kart.
        EXPECT_EQ(local.stats, vehicle::class_stats(vehicle::RACER_CLASS[10]));
        EXPECT_EQ(local.anim_frame, c.want) << int{c.anim_index} << " " << c.anim_frame;
        EXPECT_EQ(local.speed, 1234);
        EXPECT_EQ(karts[0].driver.character, 1) << "other karts keep their racer";
        EXPECT_EQ(karts[2].driver.anim_frame, c.anim_frame);
    }
    // Without a running race only the drive record changes; without a drive record it is a fault.
    engine::World world;
    world.insert_resource(RacerModels{{model}});
    world.insert_resource(drive::Drive{});
    world.insert_resource(drive::RaceSession{});
    set_racers(world, 4);
    EXPECT_EQ(world.resource<drive::Drive>().racer, 4u);
    world.remove_resource<drive::Drive>();
    EXPECT_ANY_THROW(set_racers(world, 4));
}

TEST(RaceSetup, CameraPoseAngles) {
    camera::CameraState cam{};
    cam.pos = {100, 200, -300};
    cam.pitch = 0;
    cam.yaw = 0;  // b = half a turn: looking along -(0, 0, -1) * 2.56... i.e. toward +z
    const drive::CameraPose p = camera_pose(cam);
    EXPECT_NEAR(p.eye[0], 1.0f, 1e-6f);
    EXPECT_NEAR(p.look[2] - p.eye[2], 2.56f, 1e-4f);
    // Roll is stored in turns: 1024 of 4096 is 0.25. In radians the same angle would be about
    // 1.57.
    cam.roll = 1024;
    EXPECT_NEAR(camera_pose(cam).roll, 0.25f, 1e-6f);
}

}  // namespace
}  // namespace client::scene
