// The kart's motion: speeds in its own frame, gravity, friction and the collision passes.
#include <gtest/gtest.h>

#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/physics.hpp"

namespace {

using vehicle::Driver;

struct Flat {
    loader::level::Level level = support::parse_lev(support::drivable_lev());
    coll::Collision coll;
    vehicle::FrameContext ctx;
    vehicle::SoundQueue q;

    Driver kart(std::int32_t y_units, std::int16_t heading) {
        Driver d = Driver::make(0, 0);
        vehicle::prepare_collision(coll);
        d.pos_curr = {0, y_units * 256, -1000 * 256};
        d.axis_angle2_normal_vec = {0, 4096, 0};
        d.angle = heading;
        gte::Gte g;
        d.matrix_moving_dir = math::matrix_from_normal(g, d.axis_angle2_normal_vec, heading);
        return d;
    }
    bool move(Driver& d) { return vehicle::motion_step(d, coll, level, ctx, q); }
};

TEST(KartMotion, FallsOntoTheGroundAndStands) {
    Flat f;
    Driver d = f.kart(40, 0);
    int frames = 0;
    while (d.curr_block_touching == std::nullopt && frames < 30) {
        ASSERT_TRUE(f.move(d));
        // The fall speed becomes the kart's speed along its pitch for the next frame.
        d.speed = static_cast<std::int16_t>(std::abs(d.velocity.y));
        d.axis_rotation_y = d.velocity.y < 0 ? -1024 : 1024;
        ++frames;
    }
    EXPECT_LT(frames, 30);
    EXPECT_TRUE(d.curr_block_touching.has_value());
    EXPECT_NE(d.collision_flags & 0x8, 0);
    EXPECT_NE(d.collision_flags & 0x2, 0);
    EXPECT_GE(d.pos_curr.y, -256);  // the sphere keeps the kart on the floor
    EXPECT_LE(d.pos_curr.y, 4 * 256);
    EXPECT_EQ(d.normal_vec_up, (math::SVec3{0, 4096, 0}));
}

TEST(KartMotion, DrivesAlongItsHeadingAndCoasts) {
    Flat f;
    Driver d = f.kart(0, 0);  // heading +z
    d.speed = 4000;
    d.fire_speed = 4000;
    d.actions_flag_set_prev_frame = vehicle::ACTION_ON_GROUND;
    d.terrain_meta1 = 0;
    const std::int32_t z0 = d.pos_curr.z;
    ASSERT_TRUE(f.move(d));
    // Coasting (no target) loses the no-pedal friction; the move is the velocity of one frame.
    EXPECT_EQ(d.velocity.z, 4000 - 120);
    EXPECT_EQ(d.velocity.x, 0);
    EXPECT_EQ(d.pos_curr.z - z0, 4000 - 120);
    EXPECT_EQ(d.origin_to_center, (math::Vec3{0, 25, 0}));

    // A quarter turn later it drives along +x.
    Flat g;
    Driver e = g.kart(0, 1024);
    e.axis_rotation_x = 1024;
    e.speed = 4000;
    e.fire_speed = 4000;
    e.base_speed = 4000;
    e.actions_flag_set_prev_frame = vehicle::ACTION_ON_GROUND;
    e.terrain_meta1 = 0;
    ASSERT_TRUE(g.move(e));
    EXPECT_EQ(e.velocity.x, 4000 - 120);
    EXPECT_EQ(e.velocity.z, 0);
}

// The speed carries the direction the kart moved in last frame (backward, pushed aside, sliding),
// not its heading: friction then works on the parts along and across the heading.
TEST(KartMotion, KeepsTheDirectionOfItsMotion) {
    struct Case {
        std::int16_t motion;  // axis_rotation_x
        std::int32_t side_left;
        std::int32_t forward_left;
    };
    const vehicle::Stats st = Driver::make(0, 0).stats;
    const Case cases[] = {
        {0, 0, 2000 - st.no_pedal_friction_forward},
        {2048, 0, -(2000 - st.no_pedal_friction_forward)},
        {1024, 2000 - st.no_pedal_friction_perpendicular, 0},
        {3072, -(2000 - st.no_pedal_friction_perpendicular), 0},
    };
    for (const Case& c : cases) {
        Flat f;
        Driver d = f.kart(0, 0);  // heading +z
        d.speed = 2000;
        d.speed_approx = 2000;
        d.axis_rotation_x = c.motion;
        d.actions_flag_set_prev_frame = vehicle::ACTION_ON_GROUND;
        d.terrain_meta1 = 0;
        ASSERT_TRUE(f.move(d));
        EXPECT_EQ(d.velocity.x, c.side_left) << c.motion;
        EXPECT_EQ(d.velocity.z, c.forward_left) << c.motion;
    }
}

TEST(KartMotion, ForwardBackwardChangesCountVShifts) {
    Flat f;
    Driver d = f.kart(0, 0);
    d.v_shift_window_timer = 100;
    d.speed = 200;
    d.speed_approx = 300;      // last frame forward
    d.axis_rotation_y = 2048;  // now backward
    d.actions_flag_set_prev_frame = vehicle::ACTION_ON_GROUND;
    d.fire_speed = 0;
    ASSERT_TRUE(f.move(d));
    EXPECT_EQ(d.v_shift_count, 1);
    EXPECT_EQ(d.v_shift_window_timer, 640);
    EXPECT_EQ(d.forward_dir, -1);
}

}  // namespace
