// The opening fly-over on the fixture grid with straight eye and target paths, laid into the start
// grid's frame (the grid's first slot turned so that the frame is the identity).
#include <gtest/gtest.h>

#include <vector>

#include "camera/camera.hpp"
#include "math/fixed.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using camera::CameraState;
using loader::level::Level;

const Level& fly_level() {
    static const Level level = [] {
        support::LevSpec s = support::drivable_lev_spec();
        std::vector<support::LevV3> target, eye;
        for (std::int16_t i = 0; i < 142; ++i) target.push_back({static_cast<std::int16_t>(i * 8), 196, -4000});
        for (std::int16_t i = 0; i < 150; ++i) eye.push_back({static_cast<std::int16_t>(i * 16), 100, 0});
        s.extra_points = {target, eye};
        s.starts[0].second = {0, -1024, 0};
        return support::parse_lev(support::build_lev(s).bytes);
    }();
    return level;
}

// The fly-in pose alone (weight 0) of one frame.
CameraState path_pose(std::uint32_t frame) {
    CameraState cam;
    camera::fly_in::update(cam, fly_level(), frame);
    return cam;
}

// Slots 1 and 2 stand at (1792, 64, -128) and (1280, 64, -256) over ground at height 0: the path
// is laid around their midpoint x 1536, z -192, at ground height + 64.
constexpr std::int32_t GRID_X = 1536, GRID_Z = -192, LIFT = 64;

TEST(FlyIn, EyeAndTargetStopAtTheirLastSegments) {
    struct Case {
        std::uint32_t frame;
        std::int32_t eye_x, target_x;
    };
    // Frame 141: both at 4060/4096 of segment 140; frame 142: the target holds at point 140
    // while the eye runs on; frame 149: the eye at 3992/4096 of segment 148; from 150 on it
    // holds at point 148.
    for (const Case c : {Case{0, 0, 0}, Case{75, 1200, 600}, Case{141, 2255, 1127}, Case{142, 2271, 1120},
                         Case{149, 2383, 1120}, Case{150, 2368, 1120}, Case{165, 2368, 1120}}) {
        const CameraState cam = path_pose(c.frame);
        EXPECT_EQ(cam.pos, (math::SVec3{static_cast<std::int16_t>(c.eye_x + GRID_X), 100 + LIFT, GRID_Z})) << c.frame;
        EXPECT_EQ(cam.yaw, math::ratan2(c.eye_x - c.target_x, 4000) & 0xFFF) << c.frame;
        EXPECT_EQ(cam.pitch, 2048) << c.frame;  // the target path sits 96 above the eye path's height
        EXPECT_EQ(cam.roll, 0);
    }
}

TEST(FlyIn, BlendWeightsEaseIntoTheChaseCamera) {
    // Symmetric about 2048: n = 19 and n = 11 share the angle 750 (1213 = 2048 - 835, 2883 = 2048 + 835).
    const std::vector<std::int16_t> want = {0,    12,   45,   100,  177,  274,  391,  525,  678,  844,  1023,
                                            1213, 1415, 1621, 1832, 2048, 2264, 2475, 2681, 2883, 3073, 3252,
                                            3418, 3571, 3705, 3822, 3919, 3996, 4051, 4084, 4096};
    std::vector<std::int16_t> seen;
    for (std::uint32_t f = 135; f <= 165; ++f) seen.push_back(camera::fly_in::blend_weight(f).value());
    EXPECT_EQ(seen, want);
    EXPECT_FALSE(camera::fly_in::blend_weight(134));
    EXPECT_FALSE(camera::fly_in::blend_weight(166));

    // A whole fly-in over a chase pose that stands still: exactly on the path up to frame 136,
    // then mixed by the weight the frame before wrote.
    CameraState cam;
    const math::SVec3 chase{100, 500, 900};
    for (std::uint32_t f = 0; f <= 165; ++f) {
        const std::int16_t w = cam.blend;
        cam.pos = chase;
        cam.yaw = cam.pitch = cam.roll = 0;
        camera::fly_in::update(cam, fly_level(), f);
        const math::SVec3 path = path_pose(f).pos;
        EXPECT_EQ(cam.pos.x, path.x + (((chase.x - path.x) * w) >> 12)) << f;
        if (f <= 136) {
            EXPECT_EQ(cam.pos, path) << f;
        }
    }
    EXPECT_EQ(cam.blend, 4096);
}

TEST(FlyIn, NothingPastTheIntroOrWithoutAFullPath) {
    Level short_path = fly_level();
    short_path.extra_points->eye.resize(149);
    Level no_path = fly_level();
    no_path.extra_points.reset();
    EXPECT_TRUE(camera::fly_in::has_path(fly_level()));
    EXPECT_FALSE(camera::fly_in::has_path(short_path));
    EXPECT_FALSE(camera::fly_in::has_path(no_path));

    CameraState chase;
    chase.pos = {1, 2, 3};
    chase.yaw = 77;
    chase.blend = 4096;
    for (const auto& [level, frame] : {std::pair<const Level*, std::uint32_t>{&fly_level(), 166}, {&short_path, 10}, {&no_path, 10}}) {
        CameraState cam = chase;
        camera::fly_in::update(cam, *level, frame);
        EXPECT_EQ(cam, chase) << frame;
    }
}

}  // namespace
