// A new kart put on its start position of the drivable fixture level.
#include <gtest/gtest.h>

#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/grid.hpp"

namespace {

// Puts a Driver with leftover values on a start position and checks what place_on_grid makes of
// it: a position in 1/256 units, upright normals, cleared speed and flags, and the search settings
// in the caller's Collision. The first test finds ground under the start; the second covers a
// start with no ground in reach and a level without checkpoint nodes.
TEST(KartGrid, StandsOnTheGroundUnderItsStart) {
    const loader::level::Level level = support::parse_lev(support::drivable_lev());
    vehicle::Driver d = vehicle::Driver::make(0, 3);
    d.anim_num_frames[0] = 0x8000 | 21;  // only the low 14 bits of the half count
    d.speed = 900;
    d.actions_flag_set = 0x00080040 | 0x10;
    coll::Collision c;
    vehicle::place_on_grid(d, c, level, {100, 64, -300}, {0, 1024, 0});

    EXPECT_EQ(c.sps.quad_block_coll.quad_flags_wanted, vehicle::KART_QUAD_FLAGS_WANTED);
    EXPECT_EQ(c.sps.quad_block_coll.search_flags, vehicle::KART_SEARCH_FLAGS);
    // x and z are scaled by 256, while y comes from the ground at 0 and not from the start's 64.
    EXPECT_EQ(d.pos_curr, (math::Vec3{100 * 256, 0, -300 * 256}));
    EXPECT_EQ(d.pos_prev, d.pos_curr);
    EXPECT_EQ(d.quad_block_height, 0);
    EXPECT_TRUE(d.last_valid.has_value());
    for (const math::SVec3& n : {d.axis_angle1_normal_vec, d.axis_angle2_normal_vec, d.axis_angle3_normal_vec,
                                 d.axis_angle4_normal_vec}) {
        EXPECT_EQ(n, (math::SVec3{0, 4096, 0}));
    }
    EXPECT_EQ(d.actions_flag_set, vehicle::ACTION_BEHIND_LINE | 0x10);
    EXPECT_EQ(d.distance_to_finish_checkpoint, 5000u * 8);
    EXPECT_EQ(d.angle, 1024);
    EXPECT_EQ(d.rot_prev, (vehicle::I16x4{0, 1024, 0, 0}));
    EXPECT_EQ(d.speed, 0);
    // 0x8015 >> 1 is 0x400A, and the mask takes off the high bit that came down with the shift,
    // leaving frame 10.
    EXPECT_EQ(d.anim_frame, (0x8015 >> 1) & 0x3FFF);
    EXPECT_EQ(d.inst_pos, (vehicle::I32x3{100, 0, -300}));
    EXPECT_TRUE(d.init_pending);
}

TEST(KartGrid, NoGroundWithinReachLeavesItBelowTheStart) {
    const loader::level::Level level = support::parse_lev(support::drivable_lev());
    vehicle::Driver d = vehicle::Driver::make(0, 0);
    coll::Collision c;
    // The search ends 128 below the start and the kart is left there: 500 - 128 = 372, with no
    // valid block and its normal straight up.
    vehicle::place_on_grid(d, c, level, {100, 500, 100}, {0, 0, 0});  // ground is 500 below
    EXPECT_EQ(d.pos_curr, (math::Vec3{100 * 256, 372 * 256, 100 * 256}));
    EXPECT_EQ(d.quad_block_height, 372 * 256);
    EXPECT_FALSE(d.last_valid.has_value());
    EXPECT_EQ(d.axis_angle3_normal_vec, (math::SVec3{0, 4096, 0}));

    // A level without checkpoint nodes starts the distance at 0.
    const loader::level::Level bare = support::parse_lev(support::minimal_lev());
    vehicle::Driver e = vehicle::Driver::make(0, 0);
    vehicle::place_on_grid(e, c, bare, {0, 0, 0}, {0, 0, 0});
    EXPECT_EQ(e.distance_to_finish_checkpoint, 0u);
    EXPECT_EQ(e.pos_curr.y, -128 * 256);
}

}  // namespace
