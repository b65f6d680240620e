/*
 * Checks the integer particle simulation, from single particles up to whole lists. Command lists
 * or spawn functions build a Particle, step moves it by one frame and reports whether it lives on,
 * and interpolate, corners, color and trail derive what is drawn without a step. Randomness comes
 * from a seed passed by reference: drawing advances it, so the order of draws decides the values.
 * The last cases go through step_entries and Particles::advance, which turns events into entries
 * and moves them in the same call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "render/particles.hpp"

namespace {

namespace pt = render::particles;
using pt::Particle;

Particle plain(std::uint16_t lifetime, std::uint16_t flags = 0) {
    Particle p;
    p.lifetime = lifetime;
    p.flags = flags;
    return p;
}

TEST(Particle, LifetimeCountsSteps) {
    // step returns true as many times as the lifetime says, so with lifetime 0 the first call
    // already returns false.
    for (const std::uint16_t life : {0, 1, 4, 80}) {
        Particle p = plain(life);
        int steps = 0;
        while (p.step()) ++steps;
        EXPECT_EQ(steps, life);
    }
    std::uint32_t s = 7;
    Particle spark = Particle::from_commands(pt::templates::SPARK, s);
    spark.flags = 0;  // only the lifetime may end it here
    int steps = 0;
    while (spark.step()) ++steps;
    EXPECT_EQ(steps, 4);
    Particle dead = plain(5, pt::DEAD);
    EXPECT_FALSE(dead.step());
}

TEST(Particle, SpreadDrawsAndTheirOrder) {
    // Without spread bits nothing is drawn.
    const pt::Command quiet[] = {pt::Setup{1, 0, 3}, pt::AxisCommand{0x07, 5, 6, 7, 100, 100, 100, pt::X}};
    std::uint32_t s = 0x1234u;
    // The 100s are spreads, but the command lacks the bits that switch them on, so the seed must
    // come back unchanged.
    const Particle q = Particle::from_commands(quiet, s);
    EXPECT_EQ(s, 0x1234u);
    EXPECT_EQ(q.axes[pt::X], (pt::Axis{5, 6, 7}));
    EXPECT_EQ(q.mask, 1u);

    // The tyre chunk draws x velocity, z velocity, y velocity, rotation value and velocity, frame value.
    std::uint32_t a = 0x1D872B41u, b = a;
    const Particle t = Particle::from_commands(pt::templates::TYRE_CHUNK, a);
    // Replays the draws by hand on b, a copy of the starting seed. The calls below must keep their
    // order, z before y, and the final a == b shows that the template drew no more than these six
    // times.
    const auto next = [&](std::int32_t sp) { return pt::spread(pt::draw(b), sp); };
    EXPECT_EQ(t.axes[pt::X].velocity, -800 + next(1600));
    EXPECT_EQ(t.axes[pt::Z].velocity, -800 + next(1600));
    EXPECT_EQ(t.axes[pt::Y].velocity, -1600 + next(800));
    EXPECT_EQ(t.axes[pt::ROTATION].value, next(1024));
    EXPECT_EQ(t.axes[pt::ROTATION].velocity, 192 + next(64));
    EXPECT_EQ(t.axes[pt::FRAME].value, next(3584));
    EXPECT_EQ(a, b);
    EXPECT_EQ(t.flags, 0x0121);
    EXPECT_EQ(t.lifetime, 80);

    // The shift rounds down, so a negative spread reaches the spread itself.
    struct Case {
        std::uint32_t r;
        std::int32_t s, expect;
    };
    // The results match (r * s) >> 16: 1 * -512 shifted is -1, not 0, and 65535 * -512 gives -512,
    // while 65535 * 512 stops at 511.
    for (const Case c : {Case{0, -512, 0}, Case{1, -512, -1}, Case{65535, -512, -512}, Case{65535, 512, 511},
                         Case{32768, 1600, 800}}) {
        EXPECT_EQ(pt::spread(c.r, c.s), c.expect) << c.r << " " << c.s;
    }
}

TEST(Particle, VelocitiesKeepTheirLowSixteenBits) {
    std::uint32_t s = 1;
    const Particle p = Particle::from_commands(pt::templates::SPARK, s);
    EXPECT_EQ(p.axes[pt::RED].velocity, -16384);
    EXPECT_EQ(p.axes[pt::GREEN].velocity, -8192);
    EXPECT_EQ(p.axes[pt::BLUE].velocity, -4096);
}

TEST(Particle, TyreChunkBouncesThreeTimesThenShrinks) {
    std::uint32_t s = 99;
    Particle p = pt::spawn_templated({100, 0, -50}, 0x00400040u, 4, s);
    ASSERT_TRUE(p.bounce);
    EXPECT_EQ(p.bounce->ground, 0);
    EXPECT_EQ(p.bounce->state & 1u, 1u);
    std::vector<std::int32_t> scales{p.axes[pt::SCALE].value};
    int steps = 0;
    while (p.step()) {
        ++steps;
        if (scales.back() != p.axes[pt::SCALE].value) scales.push_back(p.axes[pt::SCALE].value);
    }
    // The step that ends the particle returns false and skips the loop body, so its scale is added
    // here. After 4094 come 2047 and then 0, which meets the check for a last scale of 0 or less.
    scales.push_back(p.axes[pt::SCALE].value);
    ASSERT_GE(scales.size(), 4u);
    EXPECT_EQ(scales[0], 4096);
    EXPECT_EQ(scales[1], 4095);
    EXPECT_EQ(scales[2], 4094);
    for (std::size_t i = 3; i < scales.size(); ++i) EXPECT_EQ(scales[i], scales[i - 1] - 2047);
    EXPECT_LE(scales.back(), 0);
    EXPECT_LT(steps, 80);  // the scale ended it, not the lifetime
}

TEST(Particle, AnimationFrameStopsOrWraps) {
    struct Case {
        std::int32_t value;
        std::uint16_t flags;
        std::int32_t expect;
    };
    // Four frames: F = 1024.
    for (const Case c : {Case{1034, 0, 1023}, Case{1034, pt::FRAME_WRAPS, 10}, Case{-20, 0, 0},
                         Case{-20, pt::FRAME_WRAPS, 1004}, Case{500, 0, 500}}) {
        // With no velocity set, the step changes the value only at the bounds: 1034 stops at 1023
        // or wraps to 1034 - 1024 = 10, and -20 stops at 0 or wraps to 1004.
        Particle p = plain(3, c.flags);
        p.mask = 1u << pt::FRAME;
        p.frame_count = 4;
        p.axes[pt::FRAME].value = c.value;
        ASSERT_TRUE(p.step());
        EXPECT_EQ(p.axes[pt::FRAME].value, c.expect) << c.value << " " << c.flags;
    }
}

TEST(Particle, SquareWaveReplacesItsOffset) {
    std::uint32_t s = 5;
    Particle p = Particle::from_commands(pt::templates::GROUND[1], s);
    ASSERT_TRUE(p.driver);
    EXPECT_EQ(p.driven_axis, pt::Y);
    // Phase 0, frequency 38400: ages 0 and 1 are low (offset 0 clamped to 1), age 2 high (512);
    // each offset replaces the one before.
    Particle plain_y = p;
    // The copy without a driver follows the same underlying motion, so the difference is the
    // wave's offset alone. If offsets added up, the third step would differ by 1 + 1 + 512 = 514.
    plain_y.driver.reset();
    for (const std::int32_t lift : {1, 1, 512}) {
        ASSERT_TRUE(p.step());
        ASSERT_TRUE(plain_y.step());
        EXPECT_EQ(p.axes[pt::Y].value, plain_y.axes[pt::Y].value + lift);
    }
}

TEST(Particle, CornersNeedScaleWithoutLensOrSecondScale) {
    Particle p = plain(3);
    p.axes[pt::SCALE].value = 4096;
    EXPECT_FALSE(p.corners(4, 3));
    p.mask = (1u << pt::SCALE) | (1u << pt::LENS);
    EXPECT_FALSE(p.corners(4, 3));
    p.mask = (1u << pt::SCALE) | (1u << pt::SCALE2);
    EXPECT_FALSE(p.corners(4, 3));

    p.mask = 1u << pt::SCALE;
    const pt::Corners flat{{{-16, -6}, {16, -6}, {-16, 6}, {16, 6}}};
    EXPECT_EQ(p.corners(4, 3), flat);
    // A quarter turn: sine 4096, cosine 0.
    p.mask |= 1u << pt::ROTATION;
    p.axes[pt::ROTATION].value = 1024;
    const pt::Corners turned{{{-12, 8}, {-12, -8}, {12, 8}, {12, -8}}};
    // The turn comes before the doubling of x: the corner (-16, -6) is (-8, -6) undoubled, turns
    // to (-6, 8) and doubles to (-12, 8).
    EXPECT_EQ(p.corners(4, 3), turned);
    // Big quads are sixteen times as large, not twice.
    p.mask = 1u << pt::SCALE;
    p.flags = pt::BIG_QUAD;
    // The size is multiplied by 16 where a plain quad uses 2, so 4 * 16 doubled gives 128 and 3 *
    // 16 gives 48.
    EXPECT_EQ(p.corners(4, 3)->at(3), (std::pair<std::int32_t, std::int32_t>{128, 48}));
}

TEST(Particle, InterpolateIsTheClosedFormOfAStep) {
    std::uint32_t s = 0xC0FFEEu;
    for (const auto& tpl : {pt::templates::BURST, pt::templates::SPARK, pt::templates::MUD_CHUNK}) {
        Particle p = Particle::from_commands(tpl, s);
        const Particle at1 = p.interpolate(1.0f);
        const Particle at0 = p.interpolate(0.0f);
        const Particle at_nan = p.interpolate(std::numeric_limits<float>::quiet_NaN());
        Particle stepped = p;
        ASSERT_TRUE(stepped.step());
        for (std::size_t i = 0; i < pt::AXES; ++i) {
            EXPECT_EQ(at1.axes[i].value, stepped.axes[i].value) << i;
            EXPECT_EQ(at0.axes[i].value, p.axes[i].value);
            EXPECT_EQ(at_nan.axes[i].value, p.axes[i].value);
        }
    }
    // Two frames of a constant acceleration: v + (v + a).
    Particle q = plain(9);
    q.mask = 1;
    q.axes[0] = {0, 100, -30};
    // The closed form is v * t + a * t * (t - 1) / 2, since a step adds the velocity before the
    // acceleration changes it: 200 - 30 = 170 at t = 2.
    EXPECT_EQ(q.interpolate(2.0f).axes[0].value, 170);
    EXPECT_EQ(q.interpolate(0.5f).axes[0].value, 54);  // 50 + 3.75 rounds to 54
    q.axes[0] = {std::numeric_limits<std::int32_t>::max() - 5, 32767, 0};
    // 2147483642 plus a motion held at 2147483647 is 4294967289, which wraps to -7 in 32 bits.
    EXPECT_EQ(q.interpolate(1.0e12f).axes[0].value, -7);  // the motion saturates, the sum wraps
}

TEST(Particle, ColourAndTrail) {
    Particle p = plain(3);
    EXPECT_EQ(p.color(), 0x808080u);
    p.mask = 1u << pt::RED;
    p.axes[pt::RED].value = 70000;
    // With only red present its level goes to all three channels; 70000 >> 8 is 273 and is held at
    // 255.
    EXPECT_EQ(p.color(), 0xFFFFFFu);
    p.mask |= (1u << pt::GREEN) | (1u << pt::BLUE);
    p.axes[pt::GREEN].value = -5;
    p.axes[pt::BLUE].value = 0x1200;
    // Red sits in the low byte and blue in the high one, with green -5 raised to 0.
    EXPECT_EQ(p.color(), 0x1200FFu);

    p.previous = {512, -512, 0};
    EXPECT_EQ(p.trail(), (pt::Vec3i{512, -512, 0}));
    p.mask |= 1u << pt::SCALE;
    p.axes[pt::SCALE].value = 32768;
    // A present scale shrinks the trail: (512 * 32768) >> 16 = 256.
    EXPECT_EQ(p.trail(), (pt::Vec3i{256, -256, 0}));
}

TEST(Particle, TrailSpawnersStandOneFrameBehind) {
    std::uint32_t s = 3;
    const pt::Vec3i a{1000, 2000, 3000}, b{10, -20, 30};
    const Particle l = pt::spawn_trail_long(a, b, 1, s);
    EXPECT_EQ(l.mark, 1);
    EXPECT_EQ(l.kind, 1);
    EXPECT_EQ(l.flags, (0x08A0 & ~0x20) | 0x40);
    // The start is position minus velocity, 2000 + 20 = 2020, so one step of that velocity reaches
    // the given point.
    EXPECT_EQ(l.axes[pt::Y].value, 2020);
    EXPECT_EQ(l.axes[pt::Y].velocity, -20);
    const Particle sh = pt::spawn_trail_short(a, b, 0, s);
    EXPECT_EQ(sh.flags, 0x08A3);
    EXPECT_EQ(sh.axes[pt::X].value, 990);
    EXPECT_EQ(sh.mark, 0);
}

TEST(Particles, StepKeepsOrderAndDropsEnded) {
    std::vector<pt::ParticleEntry> list;
    // The mark repeats the lifetime to tell entries apart, and the zeros sit between survivors so
    // that removing them must close gaps without reordering.
    for (std::uint16_t life : {3, 0, 5, 0, 1}) {
        Particle p = plain(life);
        p.mark = static_cast<std::uint8_t>(life);
        list.push_back(pt::ParticleEntry::spawn(p));
    }
    pt::step_entries(list);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].particle.mark, 3);
    EXPECT_EQ(list[1].particle.mark, 5);
    EXPECT_EQ(list[2].particle.mark, 1);
    EXPECT_EQ(list[0].age, 1u);
    list[0].offset = 3.0f;  // age 2 + 3 passes its limit 4
    pt::step_entries(list);
    ASSERT_EQ(list.size(), 1u);
    // The entry with lifetime 1 ends by its own step, the one with 3 by its offset although its
    // particle still had steps left.
    EXPECT_EQ(list[0].particle.mark, 5);
}

TEST(Particles, DetonationKindsAndTheShardFlag) {
    const pt::DetonationEvent dets[] = {{{1, 2, 3}, 1}, {{1, 2, 3}, 2}, {{1, 2, 3}, 3}, {{1, 2, 3}, 4}};
    pt::Particles off;
    off.advance({.detonations = dets});
    EXPECT_TRUE(off.lists[pt::Particles::SHARDS].empty());

    pt::Particles on;
    on.shard_flag = 1;
    on.advance({.detonations = dets});
    const auto& shards = on.lists[pt::Particles::SHARDS];
    ASSERT_EQ(shards.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        const Particle& p = shards[i].particle;
        const bool green = i < 5;
        EXPECT_EQ(p.fade_channel, green ? 1 : 0);
        EXPECT_EQ(p.axes[green ? pt::GREEN : pt::RED].value, 51200);
        EXPECT_EQ(p.axes[green ? pt::RED : pt::GREEN].value, 1);
        EXPECT_EQ(p.axes[pt::X].value, 1 + 256 + 0);  // moved by one step of its zero velocity
    }
}

TEST(Particles, FlamesMakeASpriteAndAHeatLens) {
    const pt::FlameEvent flame{{10, 20, 30}, 100, -100, 0x5};
    pt::Particles ps;
    ps.advance({.flames = std::span(&flame, 1)});
    ASSERT_EQ(ps.lists[pt::Particles::FIRE].size(), 1u);
    ASSERT_EQ(ps.lists[pt::Particles::HEAT].size(), 1u);
    const Particle& f = ps.lists[pt::Particles::FIRE][0].particle;
    const Particle& h = ps.lists[pt::Particles::HEAT][0].particle;
    EXPECT_EQ(f.axes[pt::X].velocity, 100);
    EXPECT_EQ(h.axes[pt::Z].velocity, -100);
    // Differences are compared because they hold whatever value the lens starts at.
    EXPECT_EQ(h.axes[pt::ROTATION].value - h.axes[pt::LENS].value, -1024);
    EXPECT_EQ(h.axes[pt::SCALE].value - h.axes[pt::LENS].value, -1536);
    EXPECT_EQ(h.axes[pt::LENS].velocity, h.axes[pt::SCALE].velocity);
    EXPECT_GT(h.axes[pt::LENS].velocity, 0);
    EXPECT_FALSE(h.corners(8, 8));  // lenses are never drawn as quads
    EXPECT_EQ(h.axes[pt::Y].value - f.axes[pt::Y].value, 4096 - 64);  // its own start height on top
}

}  // namespace
