// A rain cloud brought by a weapon hit.
#include <gtest/gtest.h>

#include "vehicle/cloud.hpp"

namespace {

using vehicle::Driver;

TEST(KartCloud, NewCloudThenASecondHit) {
    Driver d = Driver::make(0, 0);
    d.inst_pos = {100, 20, -50};
    std::uint32_t rng = 7;
    vehicle::add_cloud(d, 40, rng);
    ASSERT_TRUE(d.cloud);
    EXPECT_EQ(d.cloud->pos, (vehicle::I32x3{100, 148, -50}));
    EXPECT_EQ(d.cloud->effect, 0);  // no item held
    EXPECT_EQ(d.cloud->born, 40u);
    EXPECT_EQ(d.cloud->time_ms, 7680);
    EXPECT_EQ(d.cloud->scale, (vehicle::I16x3{4096, 4096, 4096}));
    EXPECT_EQ(rng, 7u);

    d.cloud->time_ms = 100;
    vehicle::add_cloud(d, 50, rng);
    EXPECT_EQ(rng, (7u * 25173 + 13849) & 0xFFFF);
    EXPECT_EQ(d.cloud->time_ms, 7680);
    EXPECT_EQ(d.cloud->effect, rng % 400 / 100);
    EXPECT_EQ(d.cloud->born, 40u);

    // A kart holding an item whose delay is over gets the item cloud; one still waiting does not.
    Driver e = Driver::make(1, 0);
    e.held_item_id = 3;
    vehicle::add_cloud(e, 0, rng);
    EXPECT_EQ(e.cloud->effect, 1);
    Driver f = Driver::make(1, 0);
    f.held_item_id = 3;
    f.no_item_timer = 5;
    vehicle::add_cloud(f, 0, rng);
    EXPECT_EQ(f.cloud->effect, 0);
}

}  // namespace
