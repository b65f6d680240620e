/*
 * Sets a kart at several heights over level ground 40 units high and checks that its shadow stays
 * by the ground while fading with the kart's height.
 */
#include <gtest/gtest.h>

#include "vehicle/shadow.hpp"

namespace {

TEST(GroundShadow, FadesOverTheUnitsAboveTheGround) {
    struct Case {
        std::int32_t above;  // level units above the ground
        std::uint32_t visible;
        std::int32_t alpha;
    };
    // Alpha is 256 less the height, capped at 256: 100 gives 156, 255 still gives 1, and 256 hides
    // the shadow. Below the ground it stays whole down to -9.
    for (const Case c : {Case{100, 1, 156}, Case{300, 0, 0}, Case{255, 1, 1}, Case{256, 0, 0}, Case{0, 1, 256},
                         Case{-9, 1, 256}, Case{-10, 0, 0}}) {
        vehicle::Driver kart;
        kart.quad_block_height = 40 * 256;
        kart.pos_curr = {700 * 256, (40 + c.above) * 256, -300 * 256};
        kart.axis_angle3_normal_vec = {0, 4096, 0};
        vehicle::GroundShadow s;
        vehicle::ground_shadow(s, kart, gte::Gte{});
        EXPECT_EQ(s.visible, c.visible) << c.above;
        if (!c.visible) continue;
        EXPECT_EQ(s.alpha, c.alpha) << c.above;
        EXPECT_EQ(s.x, 700);
        // Three units over the ground's 40, whatever the kart's height.
        EXPECT_EQ(s.y, 43);
        EXPECT_EQ(s.z, -300);
        EXPECT_EQ(s.matrix.m[1][1], 4096);  // a level surface keeps the shadow flat
    }
}

}  // namespace
