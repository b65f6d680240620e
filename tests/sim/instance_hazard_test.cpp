// Frame sequences of the level's hazards.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "instance/hazard.hpp"

namespace {

using namespace instance;
using vehicle::Tick;

// Drives hazards one frame at a time from hand-set fields and checks when they move, hurt and
// sound. Most loops give each frame a fresh Tick, the object a hazard publishes its contacts,
// sounds, loops and effects into, so counts refer to that frame alone. State between frames lives
// in the hazard itself, which is why the order of calls decides the frame numbers expected. The
// roller and drum test also goes through the full step, which runs whole lists and advances the
// shared frame counter.
std::size_t count_sounds(const Tick& t, std::uint8_t id) {
    return static_cast<std::size_t>(std::count_if(t.sounds.begin(), t.sounds.end(), [id](const vehicle::Sound3D& s) { return s.id == id; }));
}

TEST(Hazard, TurnTowardTakesTheShortWayAndHalfATurnNegative) {
    EXPECT_EQ(hazard::turn_toward(0, 100, 32), 32);
    // 4000 is only 96 behind 0, so the turn goes down and wraps: 0 - 32 becomes 4064.
    EXPECT_EQ(hazard::turn_toward(0, 4000, 32), 4096 - 32);
    // Exactly half a turn is equally far both ways, and the tie goes to the negative side.
    EXPECT_EQ(hazard::turn_toward(0, 2048, 32), 4096 - 32);
    // The remaining 10 is less than the step of 32, so the result lands on the target and does not
    // overshoot.
    EXPECT_EQ(hazard::turn_toward(10, 20, 32), 20);
    // -2058 wraps to 2038, which is 2028 above 10 and just under half a turn, so the step is
    // upward.
    EXPECT_EQ(hazard::turn_toward(10, -2058, 32), (10 + 32));  // -2058 is 2038 ahead
}

TEST(Hazard, FireballWaitsThenLaunchesEveryNinetyFrames) {
    Fireball f;
    f.pos = {0, 500, 0};
    f.base_y = 500;
    f.vel_y = 96;
    // The wait runs down by 32 a frame: 1440 / 32 = 45 silent frames, with the launch on frame 46.
    f.delay = 1440;
    std::vector<int> launches;
    int first_contact = -1;
    for (int frame = 1; frame <= 250; ++frame) {
        Tick t;
        hazard::fireball(f, t);
        if (count_sounds(t, 129) == 1) launches.push_back(frame);
        if (!t.contacts.empty() && first_contact < 0) first_contact = frame;
        if (frame <= 45) {
            EXPECT_TRUE(t.contacts.empty() && t.sounds.empty() && t.sparks.empty()) << frame;
            EXPECT_EQ(f.pos[1], 500);
        }
        if (frame == 46) {
            EXPECT_EQ(f.pos[1], 500 - 1088);
            EXPECT_EQ(f.vel_y, 200);
            ASSERT_EQ(t.contacts.size(), 1u);
            EXPECT_EQ(t.contacts[0].pos[1], 500 + 96);
            EXPECT_EQ(t.contacts[0].damage, vehicle::DamageKind::Burn);
            EXPECT_EQ(t.sparks[0].prev_y, 500);
        }
        if (frame == 47) {
            // The speed of 200 is added to the position first and only then reduced by 10, so this
            // frame moves the full 200.
            EXPECT_EQ(f.pos[1], 500 - 1088 + 200);
            EXPECT_EQ(f.vel_y, 190);
            // -190 * 384 is -72960, too large for 16 bits, so the spark's speed is held at -32767.
            EXPECT_EQ(t.sparks[0].vel_y, -190 * 384 < -32767 ? -32767 : -190 * 384);
        }
    }
    EXPECT_EQ(first_contact, 46);
    EXPECT_EQ(launches, (std::vector<int>{46, 136, 226}));
}

TEST(Hazard, FlameJetBurnsFortyFiveThenFortyFourFrames) {
    FlameJet j;
    j.delay = 3;
    std::vector<int> burning;
    for (int frame = 0; frame < 260; ++frame) {
        Tick t;
        hazard::flame_jet(j, static_cast<std::uint32_t>(frame), t);
        if (!t.flames.empty()) {
            burning.push_back(frame);
            EXPECT_EQ(t.flames[0].ticks, static_cast<std::uint32_t>(frame));
            EXPECT_EQ(t.loops.size(), 1u);
            ASSERT_EQ(t.contacts.size(), 1u);
            EXPECT_EQ(t.contacts[0].shape.kind, vehicle::ContactShape::Kind::Hitbox);
            EXPECT_EQ(t.contacts[0].shape.box.max, (vehicle::I32x3{64, 128, 320}));
        }
    }
    // The first burn lasts 45 frames because it includes phase 0. Later burns begin at phase 1 and
    // last 44, each followed by 62 quiet frames, giving a cycle of 106: 110, then 216. The loop
    // ends at 260, just as the third burn does.
    std::vector<int> want;
    for (int f = 3; f < 48; ++f) want.push_back(f);     // phases 0 to 44
    for (int f = 110; f < 154; ++f) want.push_back(f);  // phases 1 to 44 after the restart
    for (int f = 216; f < 260; ++f) want.push_back(f);
    EXPECT_EQ(burning, want);
}

TEST(Hazard, MinecartRidesSegmentsAndWrapsToTheStart) {
    struct Case {
        std::vector<math::SVec3> path;
    };
    // The first path is a single straight segment, the second adds a corner, so the wrap is tried
    // both with and without a change of heading.
    for (const Case& c : {Case{{{0, 0, 0}, {800, 0, 0}}}, Case{{{0, 0, 0}, {800, 0, 0}, {800, 0, 800}}}}) {
        Minecart m;
        m.anim_frames[0] = 5;
        m.point_index = 1;
        m.from = c.path[0];
        m.to = c.path[1];
        // Kept as from minus to, the same convention the list builder uses.
        m.delta = {-800, 0, 0};
        gte::Gte g;
        std::vector<std::int32_t> xs;
        const std::size_t segments = c.path.size() - 1;
        // A segment takes 8 frames, so this covers the whole path plus one more segment after the
        // wrap.
        for (std::size_t f = 0; f < 8 * (segments + 1); ++f) {
            Tick t;
            // These wrong angles are put in just before the wrap. A gradual turn could not reach
            // the target in one frame, so matching it afterwards proves a snap.
            if (f == 8 * segments) m.angles = {7, 7, 7};  // the wrap snaps the heading
            hazard::minecart(m, c.path, t, g);
            xs.push_back(m.pos[0]);
            ASSERT_EQ(t.contacts.size(), 1u);
            EXPECT_EQ(t.contacts[0].shape.kind, vehicle::ContactShape::Kind::Cylinder);
            EXPECT_EQ(t.loops.size(), 1u);
            EXPECT_LT(m.anim_frame, 5);
            if (f == 8 * segments) {
                EXPECT_EQ(m.point_index, 1u);
                // The target heading may lie outside one turn, while the stored angle is kept
                // within 0 to 4095, hence the mask.
                EXPECT_EQ(m.angles[0], m.target_angles[0] & 0xFFF);
                EXPECT_EQ(m.angles[2], m.target_angles[2]);
            }
        }
        // 800 units over 8 frames is 100 a frame, and the first call already moves the cart.
        EXPECT_EQ(xs[0], 100);
        EXPECT_EQ(xs[7], 800);
        // After the last point it starts again from point 0, never driving back along the path.
        EXPECT_EQ(xs[8 * segments], 100);
    }
}

TEST(Hazard, SealTurnsWithSoundOnlyOnWrapsWhileTurning) {
    Seal s;
    s.anim_frames[0] = 10;  // the walk counter wraps every fifth frame
    s.start = {0, 0, 0};
    s.delta = {-450, 0, 0};
    s.forward = true;
    gte::Gte g;
    int sounds = 0, wraps_walking = 0, turn_frames = 0;
    std::int32_t max_x = 0;
    for (int f = 0; f < 300; ++f) {
        // Both values must be read before the update, which changes them. A counter lower than
        // before marks a wrap, and a sound is allowed if the seal was turning on either side of
        // the call.
        const bool turning_before = s.turning;
        const std::int16_t counter_before = s.walk_counter;
        Tick t;
        hazard::seal(s, t, g);
        max_x = std::max(max_x, s.pos[0]);
        ASSERT_EQ(t.contacts.size(), 1u);
        if (count_sounds(t, 119) > 0) {
            ++sounds;
            EXPECT_TRUE(turning_before || s.turning) << f;
        }
        // Counts wraps made while walking. Without at least one, the check that such wraps stay
        // silent would prove nothing.
        if (s.walk_counter < counter_before && !turning_before && !s.turning) ++wraps_walking;
        if (s.turning) ++turn_frames;
    }
    EXPECT_GT(sounds, 0);
    EXPECT_GT(wraps_walking, 0);
    // The far end is start minus delta, 0 + 450, and the seal reaches it exactly without passing
    // it.
    EXPECT_EQ(max_x, 450);
    EXPECT_GT(turn_frames, 0);
}

TEST(Hazard, SpiderWaitsHarmlessThenDropsAndClimbs) {
    Spider s;
    s.anim_frames = {30, 4};
    s.base_y = 0;
    // The start matches what the builder sets: 1216 from the base height, at rest and about to
    // drop.
    s.pos = {0, 1216, 0};
    s.delay = 69;
    s.scale = 8192;
    s.at_rest = 1;
    s.dropping = true;
    int first_contact = -1;
    bool drop_sound = false, climb_sound = false;
    std::int32_t lowest = 1216;
    for (int f = 1; f <= 200; ++f) {
        Tick t;
        hazard::spider(s, t);
        if (f <= 69) {
            EXPECT_TRUE(t.contacts.empty()) << f;
        }
        if (!t.contacts.empty() && first_contact < 0) first_contact = f;
        drop_sound |= count_sounds(t, 122) > 0;
        climb_sound |= count_sounds(t, 121) > 0;
        lowest = std::min(lowest, s.pos[1]);
        // The stretch stays within 2048 either side of the starting 8192.
        EXPECT_GE(s.scale, 6144);
        EXPECT_LE(s.scale, 10240);
    }
    EXPECT_EQ(first_contact, 70);
    EXPECT_TRUE(drop_sound);
    EXPECT_TRUE(climb_sound);
    // The drop ends exactly at base_y and does not go beyond it.
    EXPECT_EQ(lowest, 0);
}

TEST(Hazard, TurtleRestsRisesRestsSinks) {
    Turtle t;
    t.anim_frames[0] = 5;
    t.rising = true;
    t.sunk = 1;
    std::vector<std::int16_t> frames;
    for (int f = 0; f < 100; ++f) {
        hazard::turtle(t);
        frames.push_back(t.anim_frame);
    }
    // Index 29 is the thirtieth call, the last one of the rest.
    EXPECT_EQ(frames[29], 0);  // resting 30 frames
    EXPECT_EQ(frames[30], 1);
    EXPECT_EQ(frames[33], 4);
    // Five frames make 4 the top. This call finds the top and reverses, then indexes 35 to 64 are
    // the 30 resting frames.
    EXPECT_EQ(frames[34], 4);  // the top
    EXPECT_FALSE(t.rising && frames[34] != 4);
    EXPECT_EQ(frames[64], 4);  // resting at the top
    EXPECT_EQ(frames[65], 3);  // now sunk, stepping down
    EXPECT_EQ(frames[67], 1);
    // The lower end of the cycle is frame 1, not the 0 it started from. The reversal is at 68, the
    // rest runs from 69 to 98, and 99 steps up to 2.
    EXPECT_EQ(frames[68], 1);  // at the bottom it rises again after a rest
    EXPECT_EQ(frames[98], 1);
    EXPECT_EQ(frames[99], 2);
}

TEST(Hazard, PlantSleepsBitesRecoilsAndEats) {
    Plant p;
    p.anim_frames = {2, 3, 4, 5, 0, 2, 20, 30};
    p.sleep = 300;
    std::vector<int> bites;
    for (int f = 1; f <= 330; ++f) {
        Tick t;
        hazard::plant::update(p, t);
        if (!t.contacts.empty()) {
            bites.push_back(f);
            EXPECT_EQ(t.contacts[0].mines, vehicle::MineContact::Ignored);
            EXPECT_EQ(t.contacts[0].damage, vehicle::DamageKind::Eat);
        }
    }
    // With one entry at most per frame, 16 bites between 309 and 324 mean the run has no gap.
    ASSERT_EQ(bites.size(), 16u);
    EXPECT_EQ(bites.front(), 309);
    EXPECT_EQ(bites.back(), 324);

    // Caught: it chews (mines only), then plays its last phases with the voice and spits once.
    Tick t;
    hazard::plant::bite(p, t);
    EXPECT_EQ(count_sounds(t, 109), 1u);
    ASSERT_EQ(t.contacts.size(), 1u);
    EXPECT_EQ(t.contacts[0].mines, vehicle::MineContact::Only);
    std::size_t spits = 0, s110 = 0, s111 = 0;
    // Sixty updates are enough for the whole meal to finish, so the totals below are final and the
    // plant is back in state 0.
    for (int f = 0; f < 60; ++f) {
        Tick u;
        hazard::plant::update(p, u);
        spits += u.spits.size();
        s110 += count_sounds(u, 110);
        s111 += count_sounds(u, 111);
    }
    EXPECT_EQ(spits, 1u);
    EXPECT_EQ(s110, 2u);
    EXPECT_EQ(s111, 1u);
    EXPECT_EQ(p.state, 0);
    EXPECT_FALSE(p.voice);

    Plant bad;
    // There are eight animation counts, so phases run from 0 to 7 and 8 must throw before it is
    // used as an index.
    bad.phase = 8;
    EXPECT_ANY_THROW(hazard::plant::update(bad, t));
}

TEST(Hazard, TeethHoldWhileAKartStays) {
    Door d;
    d.anim_frames[0] = 10;
    d.matrix = math::IDENTITY;  // facing +z
    d.dir = 1;
    // The door opens because of this request, not because a kart is near. The last part of the
    // test relies on that difference.
    d.open_request = true;
    d.sound_request = true;
    const std::vector<HazardTarget> kart{{{0, 0, 100}, 24}};
    const std::vector<HazardTarget> nobody;
    Tick t;
    hazard::teeth::update(d, nobody, t);
    EXPECT_EQ(count_sounds(t, 117), 1u);
    // With the call above this makes ten updates. Ten frames put the fully open position at index
    // 9, and the hold is still at its full value.
    for (int f = 0; f < 9; ++f) hazard::teeth::update(d, nobody, t);
    EXPECT_EQ(d.open, 9);
    EXPECT_EQ(d.hold, 1920);
    // A kart in front keeps renewing the hold.
    for (int f = 0; f < 200; ++f) {
        Tick u;
        hazard::teeth::update(d, kart, u);
        EXPECT_EQ(count_sounds(u, 117), 0u);
        // A renewal each frame lets the hold lose at most one step of 32.
        EXPECT_GE(d.hold, 1920 - 32);
    }
    // Alone, it closes 60 frames later, then stays shut while a kart merely comes near.
    int closing_at = -1;
    for (int f = 1; f <= 100; ++f) {
        Tick u;
        hazard::teeth::update(d, nobody, u);
        if (count_sounds(u, 117) == 1 && closing_at < 0) closing_at = f;
    }
    // The hold lasts 1920 / 32 = 60 frames, so the closing sound comes on the next one.
    EXPECT_EQ(closing_at, 61);
    EXPECT_EQ(d.open, 0);
    EXPECT_FALSE(d.open_request);
    for (int f = 0; f < 10; ++f) hazard::teeth::update(d, kart, t);
    EXPECT_EQ(d.open, 0);
    EXPECT_EQ(d.dir, 0);
}

TEST(Hazard, RollerOrdersAndDrums) {
    std::vector<std::uint64_t> two, three;
    for (std::uint32_t t = 0; t < 7; ++t) {
        two.push_back(hazard::roller::point_at(2, t));
        three.push_back(hazard::roller::point_at(3, t));
    }
    // The order runs to the end and back without repeating the end points, a period of 2 * (n -
    // 1): 2 for two points, 4 for three. For one point the period would be 0, so that case throws.
    EXPECT_EQ(two, (std::vector<std::uint64_t>{0, 1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(three, (std::vector<std::uint64_t>{0, 1, 2, 1, 0, 1, 2}));
    EXPECT_ANY_THROW(hazard::roller::point_at(1, 0));

    LevelInstances l;
    l.drums.push_back({{}, 7, 1});
    l.rollers.push_back({{}, 8, 0, true});
    l.paths = {{{{10, 20, 30}, {}}, {{40, 50, 60}, {}}, {{70, 80, 90}, {}}}};
    Tick t;
    hazard::step(l, {}, t);
    ASSERT_EQ(t.contacts.size(), 2u);
    EXPECT_EQ(t.contacts[0].instance, 8u);  // rollers before drums
    EXPECT_EQ(t.contacts[0].pos, (I32x3{10, 20, 30}));
    EXPECT_EQ(t.loops[0].second.id, 116);
    // The drum moves before it publishes, from its starting point 1 to point 2, and its contact is
    // shifted by fixed offsets in x and z.
    EXPECT_EQ(t.contacts[1].pos, (I32x3{70 + 273, 80, 90 - 272}));
    EXPECT_EQ(t.contacts[1].shape.kind, vehicle::ContactShape::Kind::Column);
    // The counter rises after use, so the first step placed the roller with frame 0.
    EXPECT_EQ(l.instance_frame, 1u);
    hazard::step(l, {}, t);
    // The same Tick is passed again, yet index 0 holds the new contact, so a step begins by
    // dropping the contacts of the previous one.
    EXPECT_EQ(t.contacts[0].pos, (I32x3{40, 50, 60}));
    // Drums go round: after the third point comes point 0, while a roller would turn back.
    EXPECT_EQ(t.contacts[1].pos, (I32x3{10 + 273, 20, 30 - 272}));

    // Without path 0 the drums publish nothing.
    LevelInstances bare;
    bare.drums.push_back({{}, 7, 1});
    hazard::step(bare, {}, t);
    EXPECT_TRUE(t.contacts.empty());
}

TEST(Hazard, ArmadilloWaitsWalksTurns) {
    Armadillo a;
    a.anim_frames = {4, 6};
    a.vel = {10, 0};
    a.angles = {0, 0, 0};
    a.target_yaw = 2048;
    a.delay = 5;
    a.rolling = 1;
    gte::Gte g;
    int turned_at = -1;
    for (int f = 1; f <= 80; ++f) {
        Tick t;
        hazard::armadillo::update(a, t, g);
        EXPECT_EQ(t.contacts.empty(), f <= 5) << f;
        if (count_sounds(t, 112) == 1 && turned_at < 0) turned_at = f;
    }
    // 40 frames of walking, then a half turn at 256 a frame (8 frames).
    EXPECT_EQ(turned_at, 5 + 40 + 8);
    EXPECT_EQ(a.vel[0], -10);
    EXPECT_EQ(a.angles[1], 2048);
}

TEST(Hazard, CratesRegrowAfterThirtyFramesOverSixteen) {
    Crate c{{}, 1, 30, 1, 0, CRATE_FRUIT, true, false};
    for (int f = 0; f < 30; ++f) hazard::crate(c);
    EXPECT_EQ(c.scale, 0);
    // Regrowth adds 4096 / 16 = 256 a frame.
    for (int f = 0; f < 16; ++f) hazard::crate(c);
    EXPECT_EQ(c.scale, 4096);
    // The flag outlives full size by one frame, so code that reads it must not take it to mean the
    // crate is still small.
    EXPECT_TRUE(c.respawning);
    hazard::crate(c);
    EXPECT_FALSE(c.respawning);
    Crate plain{{}, 2, 30, 1, 0, CRATE_PLAIN, true, true};
    // Longer than the 46 frames a fruit crate needs, so a regrowing crate would show up here.
    for (int f = 0; f < 60; ++f) hazard::crate(plain);
    EXPECT_EQ(plain.scale, 0);  // broken for good
}

}  // namespace
