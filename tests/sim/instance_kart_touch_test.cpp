// A moving kart meets an instance hitbox: the touch decides whether it passes or bounces.
#include <gtest/gtest.h>

#include "gte/gte.hpp"
#include "instance/touch.hpp"
#include "math/fixed.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/physics.hpp"

namespace {

using vehicle::Driver;

constexpr std::int16_t HITBOX_Z = -950;

struct Road {
    std::vector<std::uint8_t> bytes;
    loader::level::Level level;
    instance::LevelInstances lists;

    // One cylinder hitbox of `hitbox_class` ahead of the kart, belonging to definition `owner`:
    // 0 a fruit, 1 a fruit crate, 2 the teeth.
    Road(std::uint8_t hitbox_class, std::uint32_t owner) {
        support::LevSpec s = support::drivable_lev_spec();
        s.instances = {{"fruit", "fruit", {0, 25, HITBOX_Z}, 0, 1, {}, {}, 0},
                       {"crate", "box", {0, 25, HITBOX_Z}, 0, 1, {}, {}, 7},
                       {"teeth", "teeth", {0, 25, HITBOX_Z}, 0, 1, {}, {}, 0}};
        support::LevHitboxSpec hb;
        hb.flags = static_cast<std::uint16_t>(0x80 | (hitbox_class << 8));
        hb.pos = {0, 225, HITBOX_Z};
        hb.radius = 10;
        hb.min = {-20, 200, HITBOX_Z - 20};
        hb.max = {20, 250, HITBOX_Z + 20};
        hb.instance = owner;
        s.bsp[1].hitboxes = {hb};
        s.bsp[1].min.y = -300;
        s.bsp[1].max.y = 300;
        bytes = support::build_lev(s).bytes;
        level = support::parse_lev(bytes);
        lists = instance::LevelInstances::build(level, bytes);
    }

    // The z the kart advanced (level units) in one frame at the top speed toward the hitbox.
    std::int32_t drive(bool with_touch, Driver& d) {
        coll::Collision coll;
        vehicle::FrameContext ctx;
        if (with_touch) ctx.instances = instance::kart_touch(lists);
        vehicle::SoundQueue q;
        d = Driver::make(0, 0);
        vehicle::prepare_collision(coll);
        d.pos_curr = {0, 200 * 256, -1000 * 256};  // in the air, clear of the road
        d.axis_angle2_normal_vec = {0, 4096, 0};
        gte::Gte g;
        d.matrix_moving_dir = math::matrix_from_normal(g, d.axis_angle2_normal_vec, 0);
        d.speed = 25600;
        d.fire_speed = 25600;
        d.actions_flag_set_prev_frame = vehicle::ACTION_ON_GROUND;
        const std::int32_t z0 = d.pos_curr.z;
        vehicle::motion_step(d, coll, level, ctx, q);
        if (coll.sps.num_bsp_hitboxes_hit > 0) passed_list = coll.sps.bsp_hitboxes_hit[0];
        return (d.pos_curr.z - z0) >> 8;
    }
    std::optional<std::uint32_t> passed_list;
};

TEST(KartInstanceTouch, PassesOrBouncesByTheTouch) {
    Driver d;
    // Without the touch an instance hitbox is a wall.
    Road wall(0, 0);
    const std::int32_t stopped = wall.drive(false, d);
    EXPECT_LT(stopped, 40);

    // A fruit of the "no effect" class is taken and passed.
    Road fruit(4, 0);
    const std::int32_t free_run = fruit.drive(true, d);
    EXPECT_GT(free_run, stopped);
    EXPECT_EQ(fruit.lists.fruits[0].taken, 1);
    EXPECT_EQ(d.pickup_pomru_collected, 1);
    EXPECT_TRUE(fruit.passed_list.has_value());

    // A crate breaks and stands solid in this frame.
    Road crate(0, 1);
    EXPECT_EQ(crate.drive(true, d), stopped);
    EXPECT_EQ(crate.lists.crates[0].scale, 0);
    EXPECT_EQ(crate.lists.crates[0].times_broken, 1);
    EXPECT_FALSE(crate.passed_list.has_value());

    // The teeth let a kart through whatever the class.
    Road teeth(0, 2);
    EXPECT_EQ(teeth.drive(true, d), free_run);
}

}  // namespace
