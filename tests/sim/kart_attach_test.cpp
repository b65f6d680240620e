// Shields, masks and clouds, and the kart's look after it moved.
#include <gtest/gtest.h>

#include "vehicle/attach.hpp"

namespace {

using vehicle::Driver;
using vehicle::SoundCommand;
using vehicle::SoundQueue;

Driver shielded(bool blue = false) {
    Driver d = Driver::make(3, 0);
    vehicle::Shield s;
    s.holding = true;
    s.blue = blue;
    s.duration = 32;
    s.grow_frame = 8;
    d.shield = s;
    return d;
}

TEST(KartShield, ExpiresPopsAndIsShot) {
    SoundQueue q;
    // Duration 32 runs out this frame and the shield goes, with its sound, on the next.
    Driver d = shielded();
    vehicle::shield_step(d, 7, q);
    ASSERT_TRUE(d.shield.has_value());
    EXPECT_EQ(d.shield->duration, 0);
    EXPECT_EQ(d.shield->scale, (vehicle::I16x2{1899, 1720}));  // pulse[7 mod 6]
    vehicle::shield_step(d, 8, q);
    EXPECT_FALSE(d.shield.has_value());
    EXPECT_EQ(q.back(), SoundCommand::one_shot(88, 0));

    // A blue shield never runs out; a hit makes it pop over 11 frames.
    Driver b = shielded(true);
    b.shield->duration = 0;
    b.shield->pop_on_damage = true;
    q.clear();
    vehicle::shield_step(b, 0, q);
    EXPECT_EQ(b.shield->pop_frame, std::optional<std::int32_t>(1));
    EXPECT_EQ(b.shield->scale, (vehicle::I16x2{2150, 1612}));
    for (int i = 0; i < 10; ++i) vehicle::shield_step(b, 0, q);
    ASSERT_TRUE(b.shield.has_value());
    EXPECT_EQ(b.shield->scale, (vehicle::I16x2{179, 537}));
    vehicle::shield_step(b, 0, q);
    EXPECT_FALSE(b.shield.has_value());
    EXPECT_EQ(q, (SoundQueue{SoundCommand::one_shot(88, 0)}));

    // Shot: the thrown shield keeps its colour; a retail bot says nothing.
    Driver s = shielded(true);
    s.shield->shoot = true;
    s.actions_flag_set |= vehicle::ACTION_RETAIL_BOT;
    q.clear();
    vehicle::shield_step(s, 0, q);
    EXPECT_FALSE(s.shield.has_value());
    EXPECT_EQ(s.shield_shot, std::optional<bool>(true));
    EXPECT_EQ(q.size(), 3u);

    // The glint at 768 steps to 1024 and jumps to 3072 with a 30-frame pause.
    Driver g = shielded(true);
    g.shield->highlight_rot_y = 768;
    vehicle::shield_step(g, 0, q);
    EXPECT_EQ(g.shield->highlight_rot_y, 3072);
    EXPECT_EQ(g.shield->highlight_timer, 30);
    EXPECT_TRUE(g.shield->highlight_hidden);
}

TEST(KartMask, FadesOutAndBlowsTheCloudAway) {
    Driver d = Driver::make(0, 0);
    d.mask = vehicle::MaskHead{};
    d.mask->duration = 32;
    vehicle::mask_step(d, 32);
    EXPECT_TRUE(d.mask->fading);
    for (int i = 0; i < 15; ++i) vehicle::mask_step(d, 32);
    ASSERT_TRUE(d.mask.has_value());
    vehicle::mask_step(d, 32);
    EXPECT_FALSE(d.mask.has_value());

    Driver c = Driver::make(0, 0);
    c.cloud = vehicle::Cloud{};
    c.cloud->time_ms = 7680;
    c.mask = vehicle::MaskHead{};
    EXPECT_FALSE(vehicle::cloud_step(c, 32));
    EXPECT_FALSE(c.cloud.has_value());
    ASSERT_EQ(c.fading_clouds.size(), 1u);
}

TEST(KartCloud, RunsOutAndDrawsTheItemOfAnItemCloud) {
    Driver d = Driver::make(0, 0);
    d.held_item_id = 2;
    d.cloud = vehicle::Cloud{};
    d.cloud->effect = 1;
    d.cloud->time_ms = 64;
    EXPECT_FALSE(vehicle::cloud_step(d, 32));
    EXPECT_EQ(d.held_item_id, 16);  // the roulette keeps turning
    EXPECT_EQ(d.item_roll_timer, 5);
    EXPECT_TRUE(vehicle::cloud_step(d, 32));
    EXPECT_FALSE(d.cloud.has_value());
    // Fading clouds shrink and go once their time word turns negative.
    d.fading_clouds[0].time_ms = 1;
    vehicle::cloud_step(d, 32);
    EXPECT_TRUE(d.fading_clouds.empty());
}

TEST(KartPoseStep, SquishPopsBackAndBoostsLift) {
    coll::Collision c;
    SoundQueue q;
    Driver d = Driver::make(0, 0);
    d.axis_angle2_normal_vec = {0, 4096, 0};
    d.squish_timer = 64;
    vehicle::pose_step(d, c, q);
    EXPECT_EQ(d.inst_scale_y, 0);
    d.squish_timer = 0;
    vehicle::pose_step(d, c, q);
    EXPECT_EQ(d.inst_scale_y, vehicle::KART_SCALE);
    EXPECT_EQ(d.matrix_array, vehicle::KartAnim::of(vehicle::KartAnim::Kind::SquishRecover));
    EXPECT_EQ(q.back(), SoundCommand::one_shot(91, 0));
    EXPECT_EQ(d.matrix_facing_dir.m[1][1], 4096);

    // A boost at top speed rears the kart up, and it settles once the boost is over.
    Driver w = Driver::make(0, 0);
    w.axis_angle2_normal_vec = {0, 4096, 0};
    w.reserves = 500;
    w.fire_speed = 13140;
    for (int i = 0; i < 12; ++i) vehicle::pose_step(w, c, q);
    EXPECT_EQ(w.matrix_array, vehicle::KartAnim::of(vehicle::KartAnim::Kind::WheelieHold));
    w.reserves = 0;
    vehicle::pose_step(w, c, q);
    EXPECT_EQ(w.matrix_array, vehicle::KartAnim::of(vehicle::KartAnim::Kind::WheelieRecover));
    for (int i = 0; i < 9; ++i) vehicle::pose_step(w, c, q);
    EXPECT_EQ(w.matrix_array, vehicle::KartAnim::none());
}

// A tumbling kart keeps its squash and scale, but its display matrix still follows its heading.
TEST(KartPoseStep, TumblingKeepsItsScaleButTurns) {
    coll::Collision c;
    SoundQueue q;
    Driver d = Driver::make(0, 0);
    d.phys_state = vehicle::PhysState::Tumble;
    d.axis_angle2_normal_vec = {0, 4096, 0};
    d.rot_curr_y = 1024;
    d.jump_height_curr = -3000;
    d.inst_scale_y = 2000;
    vehicle::pose_step(d, c, q);
    EXPECT_EQ(d.inst_scale_y, 2000);
    EXPECT_EQ(d.jump_squish_stretch, 0);
    EXPECT_EQ(d.matrix_facing_dir.m[0][2], 4096);  // facing +x
    EXPECT_EQ(d.matrix_facing_dir.m[2][2], 0);
}

}  // namespace
