// The level's instance lists as a race set-up builds them from synthetic instance definitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instance/instances.hpp"
#include "instance/touch.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using instance::LevelInstances;
using support::LevInstanceSpec;

// Runs synthetic instance definitions through the whole set-up path and checks the lists that come
// out. The helper encodes a level description to bytes, parses those bytes back into a level, and
// hands both the level and the same bytes to the list builder. Each test varies the names, models,
// angles, paths or extra words of the definitions and reads the matching list. The last tests call
// the animation reader and the tagger directly. Definition order matters throughout, because
// results are checked by position in a list.
struct Built {
    loader::level::Level level;
    LevelInstances lists;
};

// The defaults give a level with no position paths, no recorded paths and an empty word table.
// Recorded paths are filled with points whose x is their own index. The words act as the table
// that a digit in an instance's name looks up, so a test can choose delays freely.
Built build(std::vector<LevInstanceSpec> defs, std::vector<std::vector<support::LevV3>> position_paths = {},
            std::size_t recorded = 0, std::size_t recorded_points = 2, std::vector<std::uint16_t> words = {}) {
    support::LevSpec desc = support::minimal_lev_spec();
    desc.instances = std::move(defs);
    desc.position_paths = std::move(position_paths);
    for (std::size_t i = 0; i < recorded; ++i) {
        desc.recorded_paths.emplace_back();
        for (std::size_t k = 0; k < recorded_points; ++k) {
            desc.recorded_paths.back().push_back({{static_cast<std::int16_t>(k), 0, 0}, {}});
        }
    }
    desc.extra_words = std::move(words);
    const auto bytes = support::build_lev(desc).bytes;
    Built b{support::parse_lev(bytes), {}};
    b.lists = LevelInstances::build(b.level, bytes);
    return b;
}

LevInstanceSpec def(std::string name, std::string model, std::vector<std::uint16_t> anims = {}) {
    LevInstanceSpec d;
    d.name = std::move(name);
    d.model_name = std::move(model);
    // The y of 200 is the base height that the fireball and spider checks expect back.
    d.pos = {100, 200, 300};
    d.anim_frames = std::move(anims);
    return d;
}

// Spaces the points 100 apart along x, so a coordinate tells which point was chosen: x = 300 is
// point 3. The cast to 16 bits holds for n up to 328, as the last x is then 32700.
std::vector<support::LevV3> points(int n) {
    std::vector<support::LevV3> p;
    for (int i = 0; i < n; ++i) p.push_back({static_cast<std::int16_t>(i * 100), 0, 0});
    return p;
}

TEST(InstanceBuild, CratesGoByTypeWordFirst) {
    auto plant = def("plant1", "plant");
    plant.w60 = 7;
    auto weapon = def("box", "box");
    weapon.w60 = 8;
    std::vector<LevInstanceSpec> defs{plant, weapon};
    // These three words all land in kind 2, whereas 7 gives kind 0 and 8 gives kind 1. The models
    // are a plant, a box and fruits, so the empty plant and fruit lists below show that the type
    // word overrides the model name.
    for (std::int32_t t : {92, 100, 101}) {
        defs.push_back(def("x", "fruit"));
        defs.back().w60 = t;
    }
    const Built b = build(defs);
    EXPECT_TRUE(b.lists.plants.empty());
    EXPECT_TRUE(b.lists.fruits.empty());
    ASSERT_EQ(b.lists.crates.size(), 5u);
    const std::vector<std::uint8_t> kinds{0, 1, 2, 2, 2};
    for (std::size_t i = 0; i < 5; ++i) {
        const instance::Crate& c = b.lists.crates[i];
        EXPECT_EQ(c.instance, i);
        EXPECT_EQ(c.kind, kinds[i]);
        EXPECT_EQ(c.scale, 4096);
        EXPECT_FALSE(c.respawning);
        EXPECT_EQ(c.respawn_timer, 0u);
    }
    // A new build starts from this fixed random state, which keeps later runs repeatable.
    EXPECT_EQ(b.lists.rng, 100u);
    EXPECT_EQ(b.lists.instance_frame, 0u);
}

TEST(InstanceBuild, NameDigits) {
    // U+0663, a digit of another script, ends in the odd byte 0xA3 but is no digit here.
    const std::string other_three = "f\xD9\xA3";
    // Only the last character of a name carries the variant. The four words at the end serve
    // plants as pairs and the other table users singly, so one table checks both ways of indexing.
    const Built b = build({def("fb3", "fireball"), def("fb2", "fireball"), def("fb", "fireball"),
                           def(other_three, "fireball"), def("p1", "plant"), def("p0", "plant"), def("p5", "plant"),
                           def("s3", "spider"), def("s2", "spider"), def("s", "spider"), def("t3", "turtle", {17}),
                           def("t2", "turtle", {17}), def(other_three, "turtle", {17}), def("j1", "flamejet"),
                           def("a9", "armadillo")},
                          {}, 0, 2, {30, 0, 200, 1});
    ASSERT_EQ(b.lists.fireballs.size(), 4u);
    // Only "fb3" waits. The even digit, the plain letter and the non-ASCII name all start at 0.
    const std::vector<std::int16_t> delays{1440, 0, 0, 0};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(b.lists.fireballs[i].delay, delays[i]) << i;
        EXPECT_EQ(b.lists.fireballs[i].vel_y, 96);
        EXPECT_EQ(b.lists.fireballs[i].base_y, 200);
    }
    ASSERT_EQ(b.lists.plants.size(), 3u);
    // A plant's digit picks a pair of words, a sleep time and a side. Digit 1 reads words 2 and 3,
    // which are 200 and 1, and digit 0 reads 30 and 0. Digit 5 would need words 10 and 11, past
    // the four given, so it gets zeros.
    EXPECT_EQ(b.lists.plants[0].sleep, 200);
    EXPECT_TRUE(b.lists.plants[0].side);
    EXPECT_EQ(b.lists.plants[1].sleep, 30);
    EXPECT_FALSE(b.lists.plants[1].side);
    EXPECT_EQ(b.lists.plants[2].sleep, 0);
    EXPECT_FALSE(b.lists.plants[2].side);
    ASSERT_EQ(b.lists.spiders.size(), 3u);
    EXPECT_EQ(b.lists.spiders[0].delay, 91);
    EXPECT_EQ(b.lists.spiders[1].delay, 69);
    EXPECT_EQ(b.lists.spiders[2].delay, 0);
    // A spider starts 1216 away from its base height, and base_y keeps the unshifted value from
    // the definition.
    EXPECT_EQ(b.lists.spiders[0].pos[1], 200 + 1216);
    EXPECT_EQ(b.lists.spiders[0].base_y, 200);
    ASSERT_EQ(b.lists.turtles.size(), 3u);
    EXPECT_EQ(b.lists.turtles[0].anim_frame, 17);  // starts at the top
    EXPECT_FALSE(b.lists.turtles[0].rising);
    EXPECT_EQ(b.lists.turtles[0].sunk, 0);
    // Turtles split on whether the last byte is odd. '3' is 0x33 and starts at the top, '2' is
    // 0x32 and starts at frame 0, rising.
    EXPECT_EQ(b.lists.turtles[1].anim_frame, 0);
    EXPECT_TRUE(b.lists.turtles[1].rising);
    EXPECT_EQ(b.lists.turtles[1].sunk, 1);
    EXPECT_EQ(b.lists.turtles[2].anim_frame, 17);  // the last byte decides, whatever the character
    ASSERT_EQ(b.lists.flame_jets.size(), 1u);
    EXPECT_EQ(b.lists.flame_jets[0].delay, 0);  // entry 1 of the table
    ASSERT_EQ(b.lists.armadillos.size(), 1u);
    EXPECT_EQ(b.lists.armadillos[0].delay, 0);  // past the table
}

TEST(InstanceBuild, AnglesGiveMatrixDirectionsAndYaws) {
    auto jet = def("j", "flamejet");
    jet.s54 = {0, 1024, 0};  // a quarter turn about y
    auto dillo = def("a2", "armadillo", {8, 12, 5});
    // One full turn is 4096, so this is the same heading as 1024. The extra turn checks that the
    // stored angle is reduced.
    dillo.s54 = {0, 4096 + 1024, 0};
    const Built b = build({jet, dillo}, {}, 0, 2, {0, 0, 77});
    const instance::FlameJet& j = b.lists.flame_jets[0];
    const auto m02 = j.matrix.m[0][2], m22 = j.matrix.m[2][2];
    // The direction comes from the matrix's third column, scaled by 75 and shifted down by 5. A
    // full-scale entry of 4096 gives 75 * 4096 >> 5 = 9600, which fits in 16 bits.
    EXPECT_EQ(j.dir[0], static_cast<std::int16_t>((-75 * m02) >> 5));
    EXPECT_EQ(j.dir[1], static_cast<std::int16_t>((75 * m22) >> 5));
    // Without this the sign in the first direction check could go unnoticed, since zero equals its
    // own negative.
    EXPECT_NE(m02, 0);
    const instance::Armadillo& a = b.lists.armadillos[0];
    EXPECT_EQ(a.anim_frames, (instance::AnimFrames{8, 12, 5, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a.angles[1], 1024);
    // Flipping bit 0x800 adds or removes half a turn, here 1024 to 3072, so the first turn faces
    // it back the way it came.
    EXPECT_EQ(a.target_yaw, 1024 ^ 0x800);
    EXPECT_EQ(a.delay, 77);
    EXPECT_EQ(a.rolling, 1);
    EXPECT_EQ(a.vel[0], static_cast<std::int16_t>(a.matrix.m[0][2] >> 7));
}

TEST(InstanceBuild, PathChoices) {
    const Built nine = build({def("m", "minecart"), def("m0", "minecart"), def("m1", "minecart"), def("m2", "minecart"),
                              def("m9", "minecart")},
                             {points(9)});
    ASSERT_EQ(nine.lists.minecarts.size(), 5u);
    // With nine points the digits start carts at 1, 3 and 6. No digit counts as '0', and '9' is
    // treated like '2'. The index names the point a cart is heading to, so 1 is the lowest start.
    const std::vector<std::uint64_t> starts{1, 1, 3, 6, 6};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(nine.lists.minecarts[i].point_index, starts[i]) << i;
    const instance::Minecart& c = nine.lists.minecarts[2];
    EXPECT_EQ(c.from, (math::SVec3{200, 0, 0}));
    EXPECT_EQ(c.to, (math::SVec3{300, 0, 0}));
    // Stored as from minus to, 200 - 300 = -100, so it points backwards along the ride.
    EXPECT_EQ(c.delta, (math::SVec3{-100, 0, 0}));
    EXPECT_EQ(c.target_angles[1], -1024 - 2048);  // facing +x
    EXPECT_EQ(nine.lists.minecart_path.size(), 9u);
    EXPECT_TRUE(build({def("m", "minecart")}, {points(2)}).lists.minecarts.empty());

    // Rollers on two recorded paths of two points.
    const Built rollers = build({def("barrel2", "barrel"), def("barrel1", "barrel"), def("snow0", "snowball"),
                                 def("barrel", "barrel")},
                                {}, 2);
    // The digit must name an existing recorded path. "barrel1" and "snow0" fit, "barrel2" is
    // beyond the two paths, and "barrel" has no digit, so two of the four definitions make no
    // roller.
    ASSERT_EQ(rollers.lists.rollers.size(), 2u);
    EXPECT_EQ(rollers.lists.rollers[0].point_index, 1u);
    EXPECT_TRUE(rollers.lists.rollers[0].barrel);
    EXPECT_EQ(rollers.lists.rollers[1].point_index, 0u);
    EXPECT_FALSE(rollers.lists.rollers[1].barrel);
    // A single point leaves nowhere to roll to, so the roller is left out at build time.
    EXPECT_TRUE(build({def("barrel0", "barrel")}, {}, 1, 1).lists.rollers.empty());

    // Drums start on the minecart path's middle for a '0', else at 1; none without a recorded path.
    const Built drums = build({def("drum0", "drum"), def("drum", "drum")}, {points(7)}, 1, 1);
    ASSERT_EQ(drums.lists.drums.size(), 2u);
    // Seven points give 7 / 2 = 3. The one-point recorded path is enough for a drum, unlike a
    // roller.
    EXPECT_EQ(drums.lists.drums[0].point_index, 3u);
    EXPECT_EQ(drums.lists.drums[1].point_index, 1u);
    EXPECT_TRUE(build({def("drum0", "drum")}, {points(7)}).lists.drums.empty());

    // Seals need their position path of two points.
    const Built seals = build({def("seal1", "seal"), def("seal0", "seal"), def("seal", "seal")}, {points(1), points(3)});
    // Only "seal1" survives: path 1 has three points, path 0 has one, and a name without a digit
    // picks no path.
    ASSERT_EQ(seals.lists.seals.size(), 1u);
    EXPECT_EQ(seals.lists.seals[0].instance, 0u);
    EXPECT_EQ(seals.lists.seals[0].start, (math::SVec3{0, 0, 0}));
    EXPECT_EQ(seals.lists.seals[0].delta, (math::SVec3{-100, 0, 0}));
    EXPECT_TRUE(seals.lists.seals[0].forward);
}

TEST(InstanceBuild, SetupModelReadsAnimationCountsSafely) {
    // More than eight animations keep the first eight; an offset outside the payload reads zeros.
    const Built b = build({def("t", "teeth", {1, 2, 3, 4, 5, 6, 7, 8, 9}), def("u", "teeth")});
    EXPECT_EQ(b.lists.doors[0].anim_frames, (instance::AnimFrames{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(b.lists.doors[1].anim_frames, instance::AnimFrames{});
    const std::vector<std::uint8_t> tiny{1, 2, 3};
    EXPECT_EQ(instance::setup_model(tiny, 0), instance::AnimFrames{});
    // This offset lies near the top of the 32-bit range, where adding a small size in 32 bits
    // wraps round to a low number and could pass a bounds check.
    EXPECT_EQ(instance::setup_model(tiny, 0xFFFFFFF0u), instance::AnimFrames{});
}

// Every element of the hazard ring, tagged list by list: each level instance once, under its own
// list and place, and an empty list gives no tags.
TEST(InstanceTags, EachElementOnceUnderItsListAndPlace) {
    const auto bytes = support::build_lev(support::hazard_ring_lev_spec()).bytes;
    const loader::level::Level level = support::parse_lev(bytes);
    const LevelInstances lists = LevelInstances::build(level, bytes);
    std::vector<int> seen(level.instances.size(), 0);
    for (std::size_t k = 0; k < instance::KIND_COUNT; ++k) {
        // The cast relies on the kinds being numbered from 0 without gaps up to KIND_COUNT.
        const auto kind = static_cast<instance::Kind>(k);
        const auto tags = instance::tag_list(lists, kind);
        for (std::size_t i = 0; i < tags.size(); ++i) {
            EXPECT_EQ(tags[i].kind, kind);
            EXPECT_EQ(tags[i].index, i);
            // Has to stop the test, because the next line uses the value as an index into seen.
            ASSERT_LT(tags[i].instance, seen.size());
            ++seen[tags[i].instance];
        }
    }
    const auto crates = instance::tag_list(lists, instance::Kind::Crate);
    ASSERT_EQ(crates.size(), 3u);
    EXPECT_EQ(crates[2], (instance::Tag{instance::Kind::Crate, 2, lists.crates[2].instance}));
    EXPECT_EQ(instance::tag_list(lists, instance::Kind::Fruit).size(), 2u);
    EXPECT_EQ(instance::tag_list(lists, instance::Kind::Door).size(), 1u);  // the teeth
    // Every definition of the ring makes one element, and no instance is tagged twice.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << i;
    EXPECT_TRUE(instance::tag_list(LevelInstances{}, instance::Kind::Spider).empty());
}

}  // namespace
