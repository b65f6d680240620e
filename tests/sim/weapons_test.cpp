// Mines, projectiles and the homing weapon stepped against hand-made kart views, without a level
// (probes find nothing) unless a case says otherwise.
#include <gtest/gtest.h>

#include <vector>

#include "math/fixed.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "weapon/step.hpp"

namespace {

using weapon::KartView;
using weapon::Mine;
using weapon::MineState;

// Holds what a weapon context works on, so a test reads the results from f.tick and f.karts after
// the step. The null last argument of ctx means no level; cases that need ground build their own
// context with flat() there. A context must not outlive its Frame.
struct Frame {
    std::vector<KartView> karts;
    std::uint32_t rng = 100;
    weapon::Tick tick;
    coll::Collision scratch;
    weapon::Context ctx() { return {karts, rng, tick, {}, false, scratch, nullptr}; }
};

// Places one kart per position, in order, so the index in the list is the slot that hits and
// parents refer to. The physics position is the same point in 1/256 units: 100 becomes 25600.
// Rank, protection and the like keep their defaults until a test sets them.
std::vector<KartView> karts_at(std::initializer_list<weapon::I32x3> pos) {
    std::vector<KartView> v;
    for (const auto& p : pos) {
        KartView k;
        k.pos = p;
        k.phys_pos = {p[0] * 256, p[1] * 256, p[2] * 256};
        k.matrix = math::IDENTITY;
        v.push_back(k);
    }
    return v;
}

// The parent is the slot of the owning kart. Tests that need another state, such as a TNT already
// on a head, overwrite the state afterwards.
Mine ground_mine(weapon::MineKind kind, weapon::I32x3 pos, std::uint64_t parent) {
    Mine m;
    m.kind = kind;
    m.pos = pos;
    m.scale_xz = m.scale_y = 4096;
    m.parent = parent;
    m.pooled = true;
    return m;
}

// Follows one TNT through its whole life: kart 0 touches it from 100 units away and gets a hit of
// damage 0 that merely puts the TNT on its head, and the real blast comes when the countdown ends.
// The owner, kart 1, stands 5000 units off and takes no part.
TEST(Mines, TntRiddenCountsBeepsAndBlows) {
    Frame f;
    f.karts = karts_at({{0, 0, 0}, {5000, 0, 0}});
    weapon::Weapons w;
    w.mines.push_back(ground_mine(weapon::MineKind::Tnt, {100, 0, 0}, 1));
    auto ctx = f.ctx();
    weapon::mines_step(w, ctx);
    ASSERT_EQ(w.mines.size(), 1u);
    EXPECT_EQ(w.mines[0].state.kind, MineState::Kind::Landing);
    ASSERT_EQ(f.tick.hits.size(), 1u);
    EXPECT_EQ(f.tick.hits[0].damage, 0);
    EXPECT_EQ(f.tick.hits[0].reason, weapon::HitReason::Mine);
    // Ride until it sits, then count the beeps and the blast.
    int frames = 0, beeps = 0;
    // The limit of 200 frames turns a TNT that does not blow into a failed check instead of an
    // endless loop. The tick is cleared before each step, so no beep is counted twice and after
    // the loop it holds the events of the blast frame alone.
    while (!w.mines.empty() && frames < 200) {
        f.tick.clear();
        auto c = f.ctx();
        weapon::mines_step(w, c);
        for (const auto& s : f.tick.sounds) beeps += s.id == 62 ? 1 : 0;
        ++frames;
        if (!w.mines.empty() && w.mines[0].state.kind == MineState::Kind::Sitting) {
            // Nobody hops here, so the count of jumps needed to shake the TNT off must stay at its
            // starting value, which may be 7 or 8.
            EXPECT_TRUE(w.mines[0].state.sitting.jumps == 7 || w.mines[0].state.sitting.jumps == 8);
        }
    }
    EXPECT_EQ(beeps, 6);
    ASSERT_FALSE(f.tick.detonations.empty());
    EXPECT_TRUE(f.tick.detonations[0].blowup);
    // The reason is Mine when the TNT is picked up and Tnt when it blows on the kart.
    EXPECT_EQ(f.tick.hits.front().reason, weapon::HitReason::Tnt);
}

TEST(Mines, BlastReachOfNitroAndTnt) {
    struct Case {
        weapon::MineKind kind;
        std::int32_t x;  // of kart 1; kart 0, the owner, sits on the mine
        bool reached;
    };
    using weapon::MineKind;
    // The reach is exclusive: a nitro hits at 127 units but not at 128, a TNT at 319 but not at
    // 320. The pair at 200 shows that the two kinds use different reaches.
    const Case cases[] = {{MineKind::Nitro, 127, true}, {MineKind::Nitro, 128, false}, {MineKind::Nitro, 200, false},
                          {MineKind::Tnt, 200, true},   {MineKind::Tnt, 319, true},    {MineKind::Tnt, 320, false}};
    for (const Case& c : cases) {
        Frame f;
        f.karts = karts_at({{0, 0, 0}, {c.x, 0, 0}});
        std::vector<Mine> mines = {ground_mine(c.kind, {0, 0, 0}, 0)};
        auto ctx = f.ctx();
        // Called directly on the mine at index 0, without mines_step around it. The mine is
        // therefore still in the list afterwards, marked dead, and can be inspected.
        weapon::push_explosion(mines, 0, ctx);
        std::vector<std::uint64_t> victims;
        for (const auto& h : f.tick.hits) {
            EXPECT_EQ(h.reason, weapon::HitReason::Mine);
            EXPECT_EQ(h.damage, 2);
            // The owner is named as attacker for both victims, also for the hit on itself: a mine
            // does not spare the kart that laid it.
            EXPECT_EQ(h.attacker, std::optional<std::uint64_t>{0});
            victims.push_back(h.victim);
        }
        EXPECT_EQ(victims, c.reached ? (std::vector<std::uint64_t>{0, 1}) : std::vector<std::uint64_t>{0}) << c.x;
        EXPECT_EQ(f.tick.flashes.size(), victims.size());
        EXPECT_EQ(f.tick.damage_colors.size(), victims.size());
        // The blast, then the mine's own end.
        ASSERT_EQ(f.tick.detonations.size(), 2u);
        EXPECT_TRUE(f.tick.detonations[0].blowup);
        EXPECT_FALSE(f.tick.detonations[1].blowup);
        EXPECT_TRUE(mines[0].dead);
    }
}

TEST(Mines, ContactCases) {
    struct Case {
        weapon::MineKind kind;
        bool protected_, carrying, squished;
        std::optional<std::uint64_t> attacker;
        std::uint8_t damage;
        std::int16_t colour;
        bool ends;
    };
    // The attacker is missing when the victim already carries a TNT or is squished, although the
    // mine has kart 1 as its parent in every case. The colour is 30 or -30 depending on the case,
    // and a protected kart is still reported, with damage 0.
    const Case cases[] = {
        {weapon::MineKind::Tnt, true, false, false, 1, 0, 30, true},          // protected: the TNT blows
        {weapon::MineKind::Tnt, false, true, false, std::nullopt, 2, 30, true},  // a second TNT
        {weapon::MineKind::Nitro, false, false, true, std::nullopt, 2, 30, true},
        {weapon::MineKind::Nitro, false, false, false, 1, 2, -30, true},
        {weapon::MineKind::GreenBeaker, false, false, false, 1, 1, -30, true},
    };
    for (const Case& c : cases) {
        Frame f;
        f.karts = karts_at({{0, 0, 0}, {5000, 0, 0}});
        f.karts[0].protected_ = c.protected_;
        f.karts[0].squished = c.squished;
        weapon::Weapons w;
        if (c.carrying) {
            // The 7 is the number of jumps left. This TNT goes into the list before the one on the
            // ground, and it belongs to the same rider, kart 0, that is about to touch the second.
            Mine carried = ground_mine(weapon::MineKind::Tnt, {0, 40, 0}, 1);
            carried.state = MineState::sat({0, 10, 7});
            w.mines.push_back(carried);
        }
        // 60 units is close enough to trigger each kind used here, while the owner at 5000 stays
        // out of it.
        w.mines.push_back(ground_mine(c.kind, {60, 0, 0}, 1));
        auto ctx = f.ctx();
        weapon::mines_step(w, ctx);
        ASSERT_FALSE(f.tick.hits.empty());
        const weapon::Hit& h = f.tick.hits[0];
        EXPECT_EQ(h.victim, 0u);
        EXPECT_EQ(h.attacker, c.attacker);
        EXPECT_EQ(h.damage, c.damage);
        EXPECT_EQ(f.tick.damage_colors.at(0).second, c.colour);
        // In the carrying case an empty list means that both TNTs are gone, the one on the head as
        // well as the one touched.
        EXPECT_EQ(w.mines.empty(), c.ends) << static_cast<int>(c.kind);
    }
    // A beaker exactly 80 units away is not triggered; a TNT there is.
    for (const auto& [kind, taken] : {std::pair{weapon::MineKind::GreenBeaker, false}, {weapon::MineKind::Tnt, true}}) {
        Frame f;
        f.karts = karts_at({{80, 0, 0}});
        weapon::Weapons w;
        // Owner 5 is no kart of this frame, so the outcome depends on kind and distance and not on
        // who laid the mine.
        w.mines.push_back(ground_mine(kind, {0, 0, 0}, 5));
        auto ctx = f.ctx();
        weapon::mines_step(w, ctx);
        EXPECT_EQ(!f.tick.hits.empty(), taken);
    }
}

// The hop flag stays set for the whole test, so each step counts as one hop. Starting from 7
// jumps, seven hops bring the count to 0 with the TNT still sitting, and the eighth finds nothing
// left and throws it off.
TEST(Mines, HoppingThrowsTheTntOffOnTheEighthHop) {
    Frame f;
    f.karts = karts_at({{0, 0, 0}});
    f.karts[0].hopped = true;
    weapon::Weapons w;
    Mine m = ground_mine(weapon::MineKind::Tnt, {0, 40, 0}, 0);
    m.pooled = false;
    m.state = MineState::sat({0, 0, 7});
    w.mines.push_back(m);
    for (int hop = 0; hop < 7; ++hop) {
        auto ctx = f.ctx();
        weapon::mines_step(w, ctx);
        ASSERT_EQ(w.mines[0].state.kind, MineState::Kind::Sitting);
    }
    auto ctx = f.ctx();
    weapon::mines_step(w, ctx);
    EXPECT_EQ(w.mines[0].state.kind, MineState::Kind::Falling);
    EXPECT_EQ(w.mines[0].stop_fall_y, 0);  // the kart's height of the first falling frame
}

TEST(Projectiles, TurnsSnapsAndHalfTurns) {
    struct Case {
        std::int32_t from, want, step, out;
    };
    // Angles run from 0 to 4095 and wrap. An exact half turn goes downward, from 0 to 4032. A rest
    // smaller than the step snaps to the goal: 4090 to 10 is 16 units across the wrap, so a step
    // of 64 lands on 10. From 4000 the way to 10 is 106 units, so one step gives 4064, and from
    // 100 to 4000 the short way is down, to 96.
    const Case cases[] = {{0, 2048, 64, 4096 - 64}, {0, 100, 64, 64}, {0, 40, 64, 40}, {4000, 10, 64, 4064}, {4090, 10, 64, 10},
                          {100, 4000, 4, 96}};
    for (const Case& c : cases) EXPECT_EQ(weapon::turn_toward(c.from, c.want, c.step), c.out) << c.from << "->" << c.want;
}

// Without a level the bomb finds no ground and explodes in its first step, at x 100. The owner is
// 100 units away and would be in reach, since kart 1 is hit at 200.
TEST(Projectiles, NoGroundExplodesAndBlastsSpareTheOwner) {
    Frame f;
    f.karts = karts_at({{0, 0, 0}, {300, 0, 0}, {500, 0, 0}});
    weapon::Weapons w;
    weapon::Projectile p;
    p.kind = weapon::ProjectileKind::Bomb;
    p.pos = {100, 0, 0};
    p.parent = 0;
    p.parent_safety = 60;
    w.projectiles.push_back(p);
    // This TNT lies 100 units from the bomb and the one below 50 units from it, so distance cannot
    // explain why the second survives; its sitting state on kart 1 does.
    w.mines.push_back(ground_mine(weapon::MineKind::Tnt, {200, 0, 0}, 2));
    Mine riding = ground_mine(weapon::MineKind::Tnt, {150, 0, 0}, 2);
    riding.state = MineState::sat({1, 0, 7});
    w.mines.push_back(riding);
    auto ctx = f.ctx();
    weapon::projectiles_step(w, ctx);
    EXPECT_TRUE(w.projectiles.empty());
    ASSERT_EQ(f.tick.explosions.size(), 1u);
    // The TNT set off by the bomb adds no hits in this step: kart 2 is 300 units from it, inside
    // the reach of 320, and still goes unhit.
    ASSERT_EQ(f.tick.hits.size(), 1u);  // kart 1 at 200 units; the owner and kart 2 (400) are spared
    EXPECT_EQ(f.tick.hits[0].victim, 1u);
    EXPECT_EQ(f.tick.hits[0].reason, weapon::HitReason::Bomb);
    // Both mines can still be read by index because projectiles_step marks a mine dead without
    // taking it out of the list.
    EXPECT_TRUE(w.mines[0].dead);    // the TNT on the ground goes off
    EXPECT_FALSE(w.mines[1].dead);   // the one on a head is left alone
}

// The flat ground of the drivable level at height 0 from -2048 to 2048 in x and z.
const loader::level::Level& flat() {
    // Built on first use and shared by the tests that need ground under a mine or projectile.
    static const loader::level::Level level = support::parse_lev(support::build_lev(support::drivable_lev_spec()).bytes);
    return level;
}

// Fired by kart 0 and without a target unless the test sets one. The velocity and rot_y are given
// separately, so a test has to keep them in agreement.
weapon::Projectile missile_at(weapon::I32x3 pos, weapon::I16x3 vel, std::int16_t rot_y) {
    weapon::Projectile p;
    p.kind = weapon::ProjectileKind::Missile;
    p.pos = pos;
    p.vel = vel;
    p.rot_y = rot_y;
    p.parent = 0;
    return p;
}

TEST(Projectiles, AKartTouchedHighUpTakesTheColourButOnlyTheBlastHits) {
    struct Case {
        const char* what;
        std::int32_t dy;  // of kart 1 above the missile resting 48 over the ground
        std::size_t colours, hits;
        bool exploded;
    };
    // Kart 1 is 50 units to the side, so the missile is about 158 units from it in the first case
    // and about 71 in the second. A touch gives one colour and sets off the missile; the blast
    // then adds a second colour and the hit if the kart is within its reach. That is why the
    // counts are 1 and 0, then 2 and 1.
    const Case cases[] = {
        {"150 above: touched, outside the blast", 150, 1, 0, true},
        {"50 above: touched and blasted", 50, 2, 1, true},
        {"200 above: not touched", 200, 0, 0, false},
    };
    for (const Case& c : cases) {
        Frame f;
        // The owner waits in a far corner of the ground, so what is recorded comes from kart 1.
        f.karts = karts_at({{-1500, 0, -1500}, {50, 48 + c.dy, 0}});
        weapon::Weapons w;
        w.projectiles.push_back(missile_at({0, 10, 0}, {0, 0, 0}, 0));
        // The collision scratch is prepared before a step that probes a real level; the tests on
        // flat ground do this before each step.
        weapon::reset_scratch(f.scratch);
        weapon::Context ctx{f.karts, f.rng, f.tick, {}, false, f.scratch, &flat()};
        weapon::projectiles_step(w, ctx);
        EXPECT_EQ(w.projectiles.empty(), c.exploded) << c.what;
        if (!c.exploded) {
            // The missile starts at height 10 and is raised to its resting height of 48. With no
            // velocity it stays at the same x and z.
            EXPECT_EQ(w.projectiles[0].pos, (weapon::I32x3{0, 48, 0})) << c.what;
        }
        EXPECT_EQ(f.tick.damage_colors.size(), c.colours) << c.what;
        for (const auto& dc : f.tick.damage_colors) EXPECT_EQ(dc, (weapon::DamageColor{1, 30})) << c.what;
        ASSERT_EQ(f.tick.hits.size(), c.hits) << c.what;
        if (c.hits != 0) {
            EXPECT_EQ(f.tick.hits[0].reason, weapon::HitReason::Missile) << c.what;
        }
    }
}

// The target lies on +z while the missile flies along +x, so any steering during the blind frames
// would show at once in rot_y.
TEST(Projectiles, ABlindMissileKeepsItsCourseThenSteers) {
    Frame f;
    f.karts = karts_at({{-1500, 0, -1500}, {0, 48, 1800}});
    weapon::Weapons w;
    weapon::Projectile p = missile_at({0, 10, 0}, {80, 0, 0}, 1024);
    p.target = 1;
    p.blind = 2;
    w.projectiles.push_back(p);
    struct Step {
        std::int16_t blind, rot_y;
        weapon::I16x3 vel;
    };
    // Two blind frames along +x, then a turn of 64 toward the target on +z.
    const auto [s, c] = math::sin_cos(960);
    // The step that takes blind from 1 to 0 still keeps the course; steering starts one step
    // later, with 1024 - 64 = 960. The speed comes from the sine and cosine times 5, shifted down
    // by 8: a full 4096 gives 80, and at 960 the velocity is about 79 along x and 7 along z.
    const Step steps[] = {{1, 1024, {80, 0, 0}},
                          {0, 1024, {80, 0, 0}},
                          {0, 960, {static_cast<std::int16_t>((s * 5) >> 8), 0, static_cast<std::int16_t>((c * 5) >> 8)}}};
    // The same missile is carried from step to step, so the rows have to stay in this order.
    for (const Step& st : steps) {
        weapon::reset_scratch(f.scratch);
        weapon::Context ctx{f.karts, f.rng, f.tick, {}, false, f.scratch, &flat()};
        weapon::projectiles_step(w, ctx);
        ASSERT_EQ(w.projectiles.size(), 1u);
        const weapon::Projectile& q = w.projectiles[0];
        EXPECT_EQ(q.blind, st.blind);
        EXPECT_EQ(q.rot_y, st.rot_y);
        EXPECT_EQ(q.vel, st.vel);
        EXPECT_EQ(q.target, std::optional<std::uint64_t>{1});
    }
}

TEST(Zinglor, TargetsAndPassesOver) {
    auto karts = karts_at({{0, 0, 0}, {0, 0, 1000}, {0, 0, 2000}, {0, 0, 3000}});
    // Rank equals slot here, so the owner leads and kart 1 is next. Once kart 1 has finished, the
    // choice moves on to kart 2, although the rank table was made before and is not rebuilt.
    for (std::size_t k = 0; k < karts.size(); ++k) karts[k].rank = static_cast<std::int16_t>(k);
    const weapon::RankTable ranks = weapon::slots_by_rank(karts);
    const weapon::Nodes nodes{};
    weapon::Zinglor z;
    z.parent = 0;
    EXPECT_EQ(weapon::zinglor::pick_target(ranks, nodes, karts, z), std::optional<std::uint64_t>{1});
    karts[1].finished = true;
    EXPECT_EQ(weapon::zinglor::pick_target(ranks, nodes, karts, z), std::optional<std::uint64_t>{2});

    // A strike on the kart in third place (rank 2) passes over it and everyone behind.
    Frame f;
    f.karts = karts_at({{0, 0, 0}, {5000, 0, 0}, {9000, 0, 0}, {0, 0, 9000}, {-9000, 0, 0}});
    // Karts 0 to 3 get the ranks 3, 2, 1 and 0, and kart 4 is last with 4. The owner is thus the
    // leader, kart 3, and the hunted kart 1 is one place ahead of kart 0.
    for (std::size_t k = 0; k < 4; ++k) f.karts[k].rank = static_cast<std::int16_t>(3 - k);
    f.karts[4].rank = 4;
    weapon::Weapons w;
    weapon::Zinglor s;
    s.parent = 3;
    s.target = 1;
    s.flags = 0x4;
    // 50 units from kart 0 and far from all the others, including the target at 5000, so the
    // weapon strikes a kart it was not hunting.
    s.pos = {0, 0, 50};
    s.scale = {4096, 4096, 4096};
    w.zinglors.push_back(s);
    auto ctx = f.ctx();
    weapon::zinglors_step(w, ctx, weapon::slots_by_rank(f.karts));
    ASSERT_EQ(w.zinglors.size(), 1u);
    ASSERT_EQ(f.tick.hits.size(), 1u);
    EXPECT_EQ(f.tick.hits[0].victim, 0u);
    EXPECT_EQ(f.tick.hits[0].reason, weapon::HitReason::Zinglor);
    ASSERT_EQ(w.zinglors.size(), 1u);
    // Bit k stands for slot k. Kart 4 is marked without being hit, while the karts ahead, among
    // them the target, stay unmarked.
    EXPECT_EQ(w.zinglors[0].drivers_hit, 0b10001u);  // kart 0 (rank 3) and kart 4 behind it
    // Striking a kart on the way does not end the hunt.
    EXPECT_FALSE(w.zinglors[0].fading);
}

// The fade starts at frame 1, so five steps leave the weapon in the list and the sixth removes it.
// The held flag has to last until that removal and drop in the same step.
TEST(Zinglor, FadesForSixFramesThenLetsGo) {
    Frame f;
    weapon::Weapons w;
    w.zinglor_held = true;
    weapon::Zinglor z;
    z.fading = true;
    z.fade_frame = 1;
    w.zinglors.push_back(z);
    for (int i = 0; i < 5; ++i) {
        auto ctx = f.ctx();
        // An empty rank table is enough, since a fading weapon has no need to look for a kart.
        weapon::zinglors_step(w, ctx, {});
        ASSERT_EQ(w.zinglors.size(), 1u);
        EXPECT_TRUE(w.zinglor_held);
    }
    auto ctx = f.ctx();
    weapon::zinglors_step(w, ctx, {});
    EXPECT_TRUE(w.zinglors.empty());
    EXPECT_FALSE(w.zinglor_held);
    EXPECT_TRUE(f.tick.hits.empty());
}

TEST(Zinglor, LosingTheGroundTurnsItBackThenItFades) {
    struct Case {
        const char* what;
        bool target;
        int turning;  // frames of turning back before the fade
    };
    // The number is how many steps the weapon survives before the fade begins: the fade starts in
    // step 121 with a target, and in the very first step without one.
    const Case cases[] = {{"hunting a kart: 120 frames", true, 120}, {"without a target: at once", false, 0}};
    for (const Case& c : cases) {
        Frame f;
        // Both karts are thousands of units from the weapon, so no strike can interrupt the
        // turning back.
        f.karts = karts_at({{-9000, 0, -9000}, {9000, 0, 9000}});
        f.karts[0].rank = 1;
        f.karts[1].rank = 0;
        const weapon::RankTable ranks = weapon::slots_by_rank(f.karts);
        weapon::Weapons w;
        w.zinglor_held = true;
        weapon::Zinglor z;
        z.parent = 0;
        if (c.target) z.target = 1;
        z.flags = 0x4 | 0x100;  // chasing, over ground until now
        z.pos = {3000, 0, 3000};
        z.scale = {4096, 4096, 4096};
        z.node_curr = z.node_next = 255;
        w.zinglors.push_back(z);
        for (int frame = 1; frame <= c.turning; ++frame) {
            auto ctx = f.ctx();
            weapon::zinglors_step(w, ctx, ranks);
            ASSERT_EQ(w.zinglors.size(), 1u) << c.what;
            ASSERT_FALSE(w.zinglors[0].fading) << c.what << " frame " << frame;
            EXPECT_EQ(w.zinglors[0].turn_around_frames, frame) << c.what;
            // Of the two bits, 0x4 for chasing has been cleared and 0x8 set in its place.
            EXPECT_EQ(w.zinglors[0].flags & 0xC, 0x8) << c.what;  // back toward its node
        }
        // Drops the sounds of the turning frames, so that the two counted below belong to the step
        // that begins the fade.
        f.tick.sounds.clear();
        auto ctx = f.ctx();
        weapon::zinglors_step(w, ctx, ranks);
        ASSERT_EQ(w.zinglors.size(), 1u) << c.what;
        EXPECT_TRUE(w.zinglors[0].fading) << c.what;
        EXPECT_EQ(w.zinglors[0].fade_frame, 1) << c.what;
        ASSERT_EQ(f.tick.sounds.size(), 2u) << c.what;
        for (const auto& snd : f.tick.sounds) EXPECT_EQ(snd.id, 79) << c.what;
        // The fade has just been set to frame 1, so six more steps finish it, as in the test
        // before.
        for (int i = 0; i < 6; ++i) {
            auto fade = f.ctx();
            weapon::zinglors_step(w, fade, ranks);
        }
        EXPECT_TRUE(w.zinglors.empty()) << c.what;
        EXPECT_FALSE(w.zinglor_held) << c.what;
        EXPECT_TRUE(f.tick.hits.empty()) << c.what;
    }
}

TEST(Mines, AThrownMineBouncesWhileItsCooldownRunsThenSettles) {
    struct Case {
        const char* what;
        std::int32_t y;
        std::int16_t vy, cooldown;
        std::int32_t y_after;
        std::int16_t vy_after;
        MineState::Kind state;
    };
    // Over flat ground at height 0; a step moves first, then falls by 4.
    const Case cases[] = {
        {"sunk 30: lifted out and up by 40 + 30", -20, -10, 1000, 0, 70, MineState::Kind::InAir},
        {"20 above: at least 40 up", 30, -10, 1000, 20, 40, MineState::Kind::InAir},
        {"rising faster keeps its speed", -10, 50, 1000, 40, 46, MineState::Kind::InAir},
        {"more than 48 above: flies on", 0, 50, 1000, 50, 46, MineState::Kind::InAir},
        // Settled, the ground step of the same frame pulls it down by 4 again.
        {"cooldown run out: settles on the ground", 30, -10, 32, 0, -4, MineState::Kind::Ground},
    };
    for (const Case& c : cases) {
        Frame f;
        f.karts = karts_at({{-1500, 0, -1500}});
        weapon::Weapons w;
        Mine m = ground_mine(weapon::MineKind::Tnt, {0, c.y, 0}, 0);
        m.state = MineState::of(MineState::Kind::InAir);
        m.vel = {0, c.vy, 0};
        // One step takes 32 off the cooldown, so 1000 leaves the mine bouncing and 32 runs out
        // within this very step.
        m.cooldown = c.cooldown;
        w.mines.push_back(m);
        weapon::reset_scratch(f.scratch);
        weapon::Context ctx{f.karts, f.rng, f.tick, {}, false, f.scratch, &flat()};
        weapon::mines_step(w, ctx);
        ASSERT_EQ(w.mines.size(), 1u) << c.what;
        EXPECT_EQ(w.mines[0].pos[1], c.y_after) << c.what;
        EXPECT_EQ(w.mines[0].vel[1], c.vy_after) << c.what;
        EXPECT_EQ(w.mines[0].state.kind, c.state) << c.what;
        if (c.state == MineState::Kind::Ground) {
            // For a settled mine this is the height of the ground below it, not the height of 20
            // at which it was caught.
            EXPECT_EQ(w.mines[0].stop_fall_y, 0) << c.what;
        }
    }
}

}  // namespace
