// The point-in-volume test of hazard contacts and the touch of level instances.
#include <gtest/gtest.h>

#include <climits>

#include "instance/touch.hpp"

namespace {

using instance::find_instance;
using instance::in_trigger;
using instance::LevelInstances;
using vehicle::Contact;
using vehicle::ContactShape;
using Kind = vehicle::ContactShape::Kind;

// The third argument is a squared radius: with 100, a point 9 units off (81) is inside, while (6,
// 0, 8) sums to exactly 100 and is outside, so the comparison is strict.
Contact volume(Kind kind, instance::I32x3 pos, std::uint32_t r2) {
    Contact c;
    c.pos = pos;
    c.hit_radius = r2;
    c.shape = ContactShape::of(kind);
    return c;
}

// The corners are offsets from the position in the box's own axes. The z range starts at 0 rather
// than being centred, so the box reaches 320 units to one side of its position only. No squared
// radius is set, since the hitbox bounds decide these cases.
Contact box(instance::I32x3 pos, math::Matrix m) {
    Contact c;
    c.pos = pos;
    c.shape = ContactShape::hitbox({m, {-64, -64, 0}, {64, 128, 320}});
    return c;
}

TEST(InTrigger, ShapesAtTheirBounds) {
    // One is 4096 in these matrices, so this is a pure quarter turn about y with no scaling. For
    // the point (1100, 50, 1990) the offset (100, 0, -10) becomes 100 along the box's z and 10
    // across its x, both within bounds. At z 2070 the part across is 70, past the limit of 64.
    const math::Matrix quarter{{{{0, 0, 4096}, {0, 4096, 0}, {-4096, 0, 0}}}};
    struct Case {
        Contact c;
        instance::I32x3 p;
        bool inside;
    };
    // The upright shapes differ in height: the cylinder accepts a point 10000 above but stops
    // between 31 and 32 below, while the column is bounded on both sides. In the wrapping case
    // INT32_MIN + 5 minus INT32_MAX - 5 comes to 11 in 32 bits, and 121 is less than 200. In the
    // last case the low halves of 70000 and 70010 are 4464 and 4474, still 10 apart.
    const Case cases[] = {
        {volume(Kind::Sphere, {0, 0, 0}, 100), {9, 0, 0}, true},
        {volume(Kind::Sphere, {0, 0, 0}, 100), {6, 0, 8}, false},
        {volume(Kind::Sphere, {0, 0, 0}, 100), {0, 9, 0}, true},
        {volume(Kind::Cylinder, {0, 0, 0}, 100), {0, 10000, 0}, true},
        {volume(Kind::Cylinder, {0, 0, 0}, 100), {0, -31, 0}, true},
        {volume(Kind::Cylinder, {0, 0, 0}, 100), {0, -32, 0}, false},
        {volume(Kind::Cylinder, {0, 0, 0}, 100), {10, 0, 0}, false},
        {volume(Kind::Column, {0, 0, 0}, 100), {0, 10000, 0}, false},
        {volume(Kind::Column, {0, 0, 0}, 100), {0, -19, 0}, true},
        {volume(Kind::Column, {0, 0, 0}, 100), {0, 20, 0}, false},
        // Offsets wrap as 32-bit integers.
        {volume(Kind::Sphere, {INT32_MAX - 5, 0, 0}, 200), {INT32_MIN + 5, 0, 0}, true},
        // A box: x and z exclusive, y from min inclusive to max exclusive.
        {box({1000, 50, 2000}, math::IDENTITY), {1000 - 64, 50, 2100}, false},
        {box({1000, 50, 2000}, math::IDENTITY), {1000 + 64, 50, 2100}, false},
        {box({1000, 50, 2000}, math::IDENTITY), {1000 + 63, 50, 2100}, true},
        {box({1000, 50, 2000}, math::IDENTITY), {1000, 50 - 64, 2100}, true},
        {box({1000, 50, 2000}, math::IDENTITY), {1000, 50 - 65, 2100}, false},
        {box({1000, 50, 2000}, math::IDENTITY), {1000, 50 + 128, 2100}, false},
        {box({1000, 50, 2000}, math::IDENTITY), {1000, 50, 2000}, false},
        {box({1000, 50, 2000}, math::IDENTITY), {1000, 50, 2319}, true},
        // Turned a quarter: the box's z runs along the level's x.
        {box({1000, 50, 2000}, quarter), {1100, 50, 1990}, true},
        {box({1000, 50, 2000}, quarter), {900, 50, 1990}, false},
        {box({1000, 50, 2000}, quarter), {1100, 50, 2070}, false},
        // Coordinates beyond 16 bits are taken by their low halves.
        {box({70000, 0, 0}, math::IDENTITY), {70010, 0, 100}, true},
    };
    int i = 0;
    for (const Case& c : cases) EXPECT_EQ(in_trigger(c.c, c.p), c.inside) << "case " << i++;
}

// Every instance has its own id, 10 to 12 for crates, then 20, 30, 40 and 50, so the id passed to
// find_instance alone picks the list and the entry.
struct TouchFixture : ::testing::Test {
    LevelInstances l;
    vehicle::Driver d;

    // Tests also call this by hand to start over. Crates, fruits, turtles and the held item are
    // replaced, but the generator and the driver's other fields carry over, so a loop must clear
    // or save those itself.
    void SetUp() override {
        d.held_item_id = 15;
        l.crates = {{{}, 10, 0, 0, 4096, instance::CRATE_FRUIT, false, false},
                    {{}, 11, 0, 0, 4096, instance::CRATE_WEAPON, false, false},
                    {{}, 12, 0, 0, 4096, instance::CRATE_PLAIN, false, false}};
        l.fruits = {{{}, 20, 0}};
        l.turtles = {{{}, 30, 0, 0, true, 1}};
        l.doors.push_back({});
        l.doors[0].instance = 40;
        l.seals.push_back({});
        l.seals[0].instance = 50;
    }
};

TEST_F(TouchFixture, CrateBreaksOnceAndRegrowsUntouchable) {
    EXPECT_EQ(find_instance(l, 10, d, 24), 1u);
    // The reference follows the crate through later calls because find_instance changes it in
    // place; adding to the list in this test would leave it dangling.
    const instance::Crate& c = l.crates[0];
    EXPECT_EQ(c.scale, 0);
    EXPECT_TRUE(c.respawning);
    EXPECT_EQ(c.respawn_timer, 30u);
    EXPECT_EQ(c.times_broken, 1);
    EXPECT_EQ(d.pickup_pomru_cooldown, 5);
    // The reward depends on the generator, so only its range of 5 to 8 is checked.
    EXPECT_GE(d.pickup_pomru_collected, 5);
    EXPECT_LE(d.pickup_pomru_collected, 8);
    EXPECT_NE(l.rng, 100u);
    // The same frame again: nothing.
    EXPECT_EQ(find_instance(l, 10, d, 24), 0u);
    EXPECT_EQ(c.times_broken, 1);
    // Regrowing: nothing, and no new break.
    l.crates[0].respawn_timer = 0;
    // A timer of 0 with a scale of 256 out of 4096 stands for a crate partly grown back. Since
    // respawning is still set, a touch must neither break it nor disturb its scale.
    l.crates[0].scale = 256;
    EXPECT_EQ(find_instance(l, 10, d, 24), 0u);
    EXPECT_EQ(c.scale, 256);
    EXPECT_EQ(c.times_broken, 1);
}

TEST_F(TouchFixture, FruitCrateRewardsKartsAndWeaponsOnly) {
    struct Case {
        std::uint16_t model;
        bool rewarded;
    };
    // The model number decides only the reward. The crate shrinks to 0 and answers 1 for all five,
    // so a toucher without a claim still uses it up.
    for (const Case k : {Case{24, true}, Case{41, true}, Case{94, true}, Case{39, false}, Case{6, false}}) {
        SetUp();
        d.pickup_pomru_collected = 0;
        // The value is read anew in each pass because SetUp does not put the generator back.
        const std::uint32_t rng = l.rng;
        EXPECT_EQ(find_instance(l, 10, d, k.model), 1u) << k.model;
        EXPECT_EQ(l.crates[0].scale, 0) << k.model;
        EXPECT_NE(l.rng, rng) << "the generator steps for every break";
        EXPECT_EQ(d.pickup_pomru_collected != 0, k.rewarded) << k.model;
    }
}

TEST_F(TouchFixture, WeaponCrateRollsOnlyForAKartFreeToTakeAnItem) {
    EXPECT_EQ(find_instance(l, 11, d, 24), 1u);
    // The crate gives no item yet: it changes 15 to 16 and starts a timer of 90, and the item is
    // drawn when the roulette ends.
    EXPECT_EQ(d.held_item_id, 16);
    EXPECT_EQ(d.item_roll_timer, 90);
    EXPECT_EQ(d.num_times_hit_weapon_box, 1);

    SetUp();
    d.held_item_id = 3;  // holding an item
    // With no delay pending the item counts as really held. The crate still breaks, but the held
    // item must not be overwritten by a roulette.
    d.no_item_timer = 0;
    EXPECT_EQ(find_instance(l, 11, d, 24), 1u);
    EXPECT_EQ(d.held_item_id, 3);
    EXPECT_EQ(l.crates[1].scale, 0);

    SetUp();
    d.actions_flag_set = vehicle::ACTION_RETAIL_BOT;  // a bot's weapon
    EXPECT_EQ(find_instance(l, 11, d, 41), 1u);
    EXPECT_EQ(d.held_item_id, 15);

    SetUp();
    EXPECT_EQ(find_instance(l, 12, d, 24), 1u);
    EXPECT_TRUE(l.crates[2].paused);  // a plain crate never comes back
}

TEST_F(TouchFixture, FruitByToucher) {
    struct Case {
        std::uint16_t model;
        std::uint32_t answer;
        std::uint8_t taken;
        std::int32_t collected;
    };
    // An answer of 1 goes with a fruit taken, and 0 leaves it in place. Model 63 removes the fruit
    // without adding to the driver's count, so taking and counting are separate outcomes.
    for (const Case k : {Case{24, 1, 1, 1}, Case{63, 1, 1, 0}, Case{41, 0, 0, 0}, Case{39, 0, 0, 0}}) {
        SetUp();
        d.pickup_pomru_collected = 0;
        EXPECT_EQ(find_instance(l, 20, d, k.model), k.answer) << k.model;
        EXPECT_EQ(l.fruits[0].taken, k.taken) << k.model;
        EXPECT_EQ(d.pickup_pomru_collected, k.collected) << k.model;
    }
    // The last case, model 39, left the fruit in place, so this touch is the first to take it.
    EXPECT_EQ(find_instance(l, 20, d, 24), 1u);
    EXPECT_EQ(find_instance(l, 20, d, 24), 0u);  // already taken
}

TEST_F(TouchFixture, TurtlesLaunchFastKarts) {
    // The limit is exclusive: exactly 5120 gives a plain contact, answer 1, with no jump. The next
    // call uses -5121 to show that the size of the speed counts, so a reversing kart is launched
    // too.
    d.speed_approx = 5120;
    EXPECT_EQ(find_instance(l, 30, d, 24), 1u);
    EXPECT_EQ(d.forced_jump_type, 0);
    d.speed_approx = -5121;
    EXPECT_EQ(find_instance(l, 30, d, 24), 2u);
    EXPECT_EQ(d.forced_jump_type, 2);  // sunk: the low bounce
    l.turtles[0].sunk = 0;
    EXPECT_EQ(find_instance(l, 30, d, 24), 2u);
    EXPECT_EQ(d.forced_jump_type, 1);
}

TEST_F(TouchFixture, TeethAndOthers) {
    EXPECT_EQ(find_instance(l, 40, d, 24), 2u);
    EXPECT_EQ(l.doors[0].dir, 0);
    // Bit 23 of the action flags is what lets a touch open the door. Without it, the call above
    // gave the same answer but left the direction at 0.
    d.actions_flag_set = 1u << 23;
    EXPECT_EQ(find_instance(l, 40, d, 24), 2u);
    EXPECT_EQ(l.doors[0].dir, 1);
    EXPECT_TRUE(l.doors[0].open_request);
    EXPECT_TRUE(l.doors[0].sound_request);
    EXPECT_EQ(find_instance(l, 40, d, 41), 1u);
    // The same toucher got 1 from this door a moment ago; a nonzero hold alone changes the answer
    // to 2.
    l.doors[0].hold = 1920;
    EXPECT_EQ(find_instance(l, 40, d, 41), 2u);
    EXPECT_EQ(find_instance(l, 50, d, 24), 1u);   // a seal
    EXPECT_EQ(find_instance(l, 999, d, 24), 1u);  // no list holds it
    // The search variant takes the toucher's model from the query instead of an argument, and its
    // effects are the same: the fruit is gone afterwards.
    coll::Input1 query;
    query.model_id = 63;
    EXPECT_EQ(instance::find_instance_for_search(l, 20, d, query), 1u);
    EXPECT_EQ(l.fruits[0].taken, 1);
}

TEST(ReadInstance, ViewsAndRange) {
    LevelInstances l;
    l.doors.push_back({});
    l.doors[0].pos = {1, 2, 3};
    l.doors[0].open = 7;
    EXPECT_EQ(instance::read_instance(l, instance::Kind::Door, 0).status, instance::VIEW_SHOWN);
    // A nonzero hold hides the door, while the open value of 7 alone did not. The view still
    // carries position and frame when hidden, the frame coming from the open value.
    l.doors[0].hold = 32;
    const instance::InstanceView v = instance::read_instance(l, instance::Kind::Door, 0);
    EXPECT_EQ(v.status, instance::VIEW_HIDDEN);
    EXPECT_EQ(v.frame, 7);
    EXPECT_EQ(v.pos, (instance::I32x3{1, 2, 3}));
    l.fruits.push_back({});
    // VIEW_NONE is an answer for an entry that exists. An index past the end throws instead, and
    // with one fruit that begins at index 1.
    EXPECT_EQ(instance::read_instance(l, instance::Kind::Fruit, 0).status, instance::VIEW_NONE);
    EXPECT_ANY_THROW(instance::read_instance(l, instance::Kind::Fruit, 1));
}

}  // namespace
