// Surface responses of walls and the ground, and the recovery after a mask grab.
#include <gtest/gtest.h>

#include "math/fixed.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/surface.hpp"

namespace {

using vehicle::Driver;
using vehicle::SurfaceResult;

// A kart hitting a wall that faces -x at x = 100.
struct WallHit {
    Driver d = Driver::make(0, 0);
    coll::Collision c;
    loader::level::Level level;
    vehicle::SoundQueue q;

    // The kart starts 25 units short of the wall, so a positive x velocity is an approach and a
    // negative one moves away. Reserves begin above 0 so that a hit which clears them can be told
    // from one which keeps them.
    explicit WallHit(math::Vec3 v) {
        d.velocity = v;
        d.reserves = 300;
        d.pos_curr = {75 * 256, 0, 0};
        c.sps.hit.plane.normal = {-4096, 0, 0};
        c.sps.hit.hit_pos = {100, 0, 0};
        c.sps.input1.scrub_depth = 512;
    }
    SurfaceResult hit(std::uint8_t kind) { return vehicle::surface_response(d, c, level, vehicle::SURFACE_KINDS[kind], q); }
};

// Each row gives a fresh kart one touch. Kind, speed and angle decide together: a solid wall slams
// at 8000 head-on, but slides at 4000 or when an equal speed runs along the wall.
TEST(KartSurface, WallKinds) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        math::Vec3 v;
        SurfaceResult result;
        // A slide ends at -512 whatever the approach: at 4000, m = -4000 - 512 = -4512, which
        // leaves the same -512. A slam stops the kart at 0, and None leaves the velocity as it
        // was.
        std::int32_t vx_after;
        bool wall_bit, reserves_kept;
        // 0 means the touch set no rub limit, and then the timer must stay 0 as well; any other
        // limit comes with a timer of 240.
        std::int16_t rub_limit;
    };
    const Case cases[] = {
        // m = -(8000 / 8 x 4096) / 512 - 512 = -8512: the slide takes 8512 off the approach.
        {"rubber never slams", vehicle::SURFACE_RUBBER, {8000, 0, 0}, SurfaceResult::Slid, -512, true, false, 3328},
        {"solid head-on slams", vehicle::SURFACE_SOLID, {8000, 0, 0}, SurfaceResult::Slammed, 0, true, false, 3328},
        {"solid glancing slides", vehicle::SURFACE_SOLID, {8000, 0, 8000}, SurfaceResult::Slid, -512, true, false, 3328},
        {"solid slow slides", vehicle::SURFACE_SOLID, {4000, 0, 0}, SurfaceResult::Slid, -512, true, false, 3328},
        {"slowdown only rubs", vehicle::SURFACE_SLOWDOWN, {8000, 0, 0}, SurfaceResult::None, 8000, false, true, 3840},
        {"road neither rubs nor walls", vehicle::SURFACE_ROAD, {8000, 0, 0}, SurfaceResult::Slid, -512, false, true, 0},
        {"moving away", vehicle::SURFACE_SOLID, {-8000, 0, 0}, SurfaceResult::None, -8000, false, true, 0},
    };
    for (const Case& c : cases) {
        WallHit w(c.v);
        EXPECT_EQ(w.hit(c.kind), c.result) << c.name;
        EXPECT_EQ(w.d.velocity.x, c.vx_after) << c.name;
        EXPECT_EQ((w.d.actions_flag_set & 0x2000) != 0, c.wall_bit) << c.name;
        EXPECT_EQ(w.d.reserves != 0, c.reserves_kept) << c.name;
        EXPECT_EQ(w.d.wall_rub_speed_limit, c.rub_limit) << c.name;
        EXPECT_EQ(w.d.wall_rub_timer, c.rub_limit != 0 ? 240 : 0) << c.name;
        EXPECT_EQ(w.d.phys_state == vehicle::PhysState::SlamWall, c.result == SurfaceResult::Slammed) << c.name;
    }
}

TEST(KartSurface, SlamCrashesTheKart) {
    WallHit w({8000, 0, 0});
    // Speed and turn angle start away from 0, otherwise the resets below would pass without the
    // slam doing anything.
    w.d.speed = 8000;
    w.d.turn_angle_curr = 100;
    ASSERT_EQ(w.hit(vehicle::SURFACE_SOLID), SurfaceResult::Slammed);
    EXPECT_EQ(w.d.speed, 0);
    EXPECT_EQ(w.d.velocity, (math::Vec3{0, 0, 0}));
    EXPECT_EQ(w.d.kart_state, 1);
    EXPECT_EQ(w.d.anim_index, 2);
    EXPECT_EQ(w.d.matrix_array, vehicle::KartAnim::of(vehicle::KartAnim::Kind::CrashFall));
    EXPECT_EQ(w.d.turn_angle_curr, 0);
    EXPECT_NE(w.d.actions_flag_set & 0x80, 0u);  // a hard hit
    // The order in the queue is checked too: the turn code goes in before the one-shot.
    EXPECT_EQ(w.q.front(), vehicle::SoundCommand::turn_code(0, 31));
    EXPECT_EQ(w.q[1], vehicle::SoundCommand::one_shot(6, 0));
    // A second touch of the same wall widens the margin and takes less off.
    WallHit again({8000, 0, 0});
    again.c.sps.input1.scrub_depth = 512 + 256;
    EXPECT_EQ(again.hit(vehicle::SURFACE_RUBBER), SurfaceResult::Slid);
    EXPECT_EQ(again.d.velocity.x, -768);
}

loader::level::Level three_node_ring() {
    // The builder's own restart nodes are dropped so that the three pushed here get the indices 0
    // to 2, which the blocks and the links below refer to.
    support::LevSpec s = support::drivable_lev_spec();
    s.restarts.clear();
    // Node 1 lies off the level: no ground there, so the next node is taken.
    const support::LevV3 nodes[3] = {{1536, 0, 0}, {3000, 0, 3000}, {-768, 0, -1330}};
    for (std::uint8_t i = 0; i < 3; ++i) {
        support::LevRestartSpec r;
        r.pos = nodes[i];
        r.w6 = static_cast<std::uint16_t>(3000 - 1000 * i);
        // Index of the following node: 1, 2, then 0, which closes the ring.
        r.b8 = static_cast<std::uint8_t>((i + 1) % 3);
        s.restarts.push_back(r);
    }
    // Every block names node 1, the one without ground, so recovery has to move on to node 2 from
    // whichever block the kart was last on.
    for (auto& q : s.quads) q.checkpoint = 1;
    return support::parse_lev(support::build_lev(s).bytes);
}

TEST(KartSurface, RecoveryPutsTheKartOnTheNextNodeWithGround) {
    const loader::level::Level level = three_node_ring();
    Driver d = Driver::make(0, 0);
    // Recovery must pick the middle steering frame, 20 / 2 = 10.
    d.anim_num_frames[0] = 20;
    d.last_valid = 5;
    d.speed = 7000;
    d.velocity = {1, 2, 3};
    d.phys_state = vehicle::PhysState::MaskGrab;
    d.num_pomrus = 10;
    coll::Collision c;
    vehicle::recover(d, c, level);

    // x and z come from node 2. The height is 128 units above the ground there, which lies at 0.
    EXPECT_EQ(d.pos_curr, (math::Vec3{-768 * 256, 128 * 256, -1330 * 256}));
    EXPECT_EQ(d.pos_prev, d.pos_curr);
    EXPECT_EQ(d.quad_block_height, 0);
    ASSERT_TRUE(d.last_valid.has_value());
    EXPECT_EQ(d.axis_angle4_normal_vec, (math::SVec3{0, 4096, 0}));
    // The kart at (-768, -1330) looks along node 2's link to (1536, 0): 2304 in x and 1330 in z,
    // near 60 degrees. The mask keeps the angle within 0 to 4095.
    EXPECT_EQ(d.angle, math::ratan2(1536 + 768, 1330) & 0xFFF);  // facing node 0
    EXPECT_EQ(d.rot_prev, (vehicle::I16x4{0, d.angle, 0, 0}));
    EXPECT_EQ(d.speed, 0);
    EXPECT_EQ(d.velocity, (math::Vec3{0, 0, 0}));
    EXPECT_EQ(d.anim_frame, 10);
    EXPECT_EQ(d.phys_state, vehicle::PhysState::RevEngine);
    EXPECT_FALSE(d.init_pending);
    EXPECT_EQ(d.kart_state, 4);
    EXPECT_TRUE(d.rev.bool_mask_grab);
    // 4096 / 3 truncates to 1365, so the meter starts at 16005.
    EXPECT_EQ(d.rev.boost_meter, 14640 + 4096 / 3);
    ASSERT_TRUE(d.mask.has_value());
    EXPECT_EQ(d.mask->duration, 11520);
    EXPECT_TRUE(d.mask->good_guy);  // racer 0
    EXPECT_EQ(d.bool_first_frame_since_rev_engine, 1);

    // A block without a checkpoint node: the midpoint of its corners 0 and 3.
    support::LevSpec s = support::drivable_lev_spec();
    // 0xFF marks a block that has no node, which sends recovery to the block's own corners.
    for (auto& q : s.quads) q.checkpoint = 0xFF;
    const loader::level::Level plain = support::parse_lev(support::build_lev(s).bytes);
    Driver e = Driver::make(0, 1);
    e.last_valid = 0;  // spans (-2048, -2048) to (-1024, -1024)
    e.angle = 77;
    vehicle::recover(e, c, plain);
    EXPECT_EQ(e.pos_curr, (math::Vec3{-1536 * 256, 128 * 256, -1536 * 256}));
    // With no node there is no next one to face, so the old angle is kept.
    EXPECT_EQ(e.angle, 77);
    EXPECT_FALSE(e.mask->good_guy);
    EXPECT_EQ(e.mask->duration, 7680);
}

}  // namespace
