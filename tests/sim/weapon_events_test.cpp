// The weapon events of a frame applied to the karts: damage colours, hits and the rain clouds they
// bring, the players' jump meter, and the bomb and TNT markers the kart physics reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "race/frame.hpp"
#include "race/race.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/cloud.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/effects.hpp"
#include "vehicle/item.hpp"

namespace {

using race::Race;
using vehicle::SoundCommand;
using vehicle::SoundQueue;

// The static local parses the level on the first call and later calls return the same object, so
// the reference stays valid for as long as a race made from it is used.
const loader::level::Level& ring() {
    static const loader::level::Level level = support::parse_lev(support::build_lev(support::race_ring_lev_spec()).bytes);
    return level;
}

// Kart i gets character i. The level instance lists are left empty, so a race made here has karts
// and a track but no crates or other listed objects.
Race make(std::size_t n) {
    std::vector<race::KartSetup> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i].character = static_cast<std::uint8_t>(i);
    return Race::make(ring(), instance::LevelInstances{}, s, race::RaceSettings{});
}

// Runs the weapon events step alone, not a whole race frame. Its input is what the test wrote into
// r.weapon_tick, r.weapons and the drivers beforehand. The queues are new on each call, one per
// kart, so the returned sounds belong to this one step.
std::vector<SoundQueue> apply(Race& r) {
    std::vector<SoundQueue> events(r.karts.size());
    race::weapon_events_step(r, ring(), events);
    return events;
}

bool has(const SoundQueue& q, const SoundCommand& c) { return std::ranges::find(q, c) != q.end(); }

TEST(WeaponEvents, TheLaterDamageColourOfAKartStays) {
    Race r = make(2);
    // Kart 0 is listed twice, with kart 1 between. The entries are applied in list order and each
    // overwrites the timer, so kart 0 ends at 200, not at 100 or the sum of 300.
    r.weapon_tick.damage_colors = {{0, 100}, {1, 50}, {0, 200}};
    apply(r);
    EXPECT_EQ(r.karts[0].driver.damage_color_timer, 200);
    EXPECT_EQ(r.karts[1].driver.damage_color_timer, 50);
}

TEST(WeaponEvents, OnlyAHitThatTookEffectBringsRain) {
    struct Case {
        const char* what;
        std::uint8_t held;
        std::int16_t no_item_timer;
        std::int16_t invincible;
        bool rain;
        bool cloud;
        std::uint8_t effect;
        std::uint8_t held_after;  // a cloud of effect 1 turns the item into the running roulette
    };
    // Effect 1 needs both a held item and a no_item_timer of 0: item 3 with timer 0 gets it, the
    // same item with timer 5 gets effect 0 and is kept. An invincible_timer of 500 makes the hit
    // fail, and then its rain flag brings nothing.
    const Case cases[] = {
        {"no item: effect 0", vehicle::NO_ITEM, 0, 0, true, true, 0, vehicle::NO_ITEM},
        {"an item ready: effect 1", 3, 0, 0, true, true, 1, vehicle::item::ROULETTE},
        {"an item still waiting: effect 0", 3, 5, 0, true, true, 0, 3},
        {"the hit had no effect: no cloud", 3, 0, 500, true, false, 0, 3},
        {"no rain: no cloud", 3, 0, 0, false, false, 0, 3},
    };
    for (const Case& c : cases) {
        Race r = make(2);
        vehicle::Driver& d = r.karts[1].driver;
        d.held_item_id = c.held;
        d.no_item_timer = c.no_item_timer;
        d.invincible_timer = c.invincible;
        // Remembered so the end of the loop can show that a first cloud leaves the race's random
        // sequence untouched; an extra draw would shift every later random result.
        const std::uint32_t rng = r.instances.rng;
        // Kart 1 is the victim and kart 0 the attacker; the last value is the rain flag of the
        // case.
        r.weapon_tick.hits = {weapon::Hit{1, 0, weapon::HitReason::Potion, vehicle::DAMAGE_SPIN, c.rain}};
        apply(r);
        ASSERT_EQ(d.cloud.has_value(), c.cloud) << c.what;
        EXPECT_FALSE(r.karts[0].driver.cloud) << c.what;
        EXPECT_EQ(d.held_item_id, c.held_after) << c.what;
        // The checks below read through the optional cloud, so the cases without one stop here.
        if (!c.cloud) continue;
        EXPECT_EQ(d.cloud->effect, c.effect) << c.what;
        EXPECT_EQ(d.cloud->time_ms, 7680 - 32) << c.what;  // the clouds' pass of the same frame
        EXPECT_EQ(d.cloud->rain_frames, 30) << c.what;
        if (c.effect == 1) {
            EXPECT_EQ(d.num_held_items, 0) << c.what;
        }
        EXPECT_EQ(r.instances.rng, rng) << c.what;  // a new cloud draws nothing
    }

    // A second rain hit renews the cloud's time and draws its effect.
    Race r = make(2);
    vehicle::Driver& d = r.karts[1].driver;
    r.weapon_tick.hits = {weapon::Hit{1, 0, weapon::HitReason::Potion, vehicle::DAMAGE_SPIN, true}};
    apply(r);
    ASSERT_TRUE(d.cloud);
    // A nearly spent time makes the renewal visible. The state and the invincibility are set back
    // to 0 so that nothing left by the first hit can turn the second one away.
    d.cloud->time_ms = 100;
    d.kart_state = 0;
    d.invincible_timer = 0;
    // The step function advances the copy it is given and returns the drawn value, so the copy
    // afterwards holds the generator state the race must reach with exactly one draw.
    std::uint32_t expected = r.instances.rng;
    const std::uint32_t drawn = vehicle::race_rng_step(expected);
    // This hit has no attacker and no damage, yet its rain still counts.
    r.weapon_tick.hits = {weapon::Hit{1, std::nullopt, weapon::HitReason::Potion, vehicle::DAMAGE_NONE, true}};
    apply(r);
    ASSERT_TRUE(d.cloud);
    EXPECT_EQ(d.cloud->time_ms, 7680 - 32);
    // The remainder by 400 divided by 100 gives an effect from 0 to 3; a draw of 1250, for
    // example, leaves 50 and gives 0, while 1390 leaves 190 and gives 1.
    EXPECT_EQ(d.cloud->effect, drawn % 400 / 100);
    EXPECT_EQ(r.instances.rng, expected);
}

TEST(WeaponEvents, JumpMeterOfAPlayer) {
    struct Case {
        std::int16_t boost;
        bool voice;
        std::int32_t strength;  // of the landing reaction; -1: none
    };
    // The landing strength falls in steps with the boost: 2000 gives 256, 1000 gives 128, 700
    // still reacts with strength 0, and 600 gives no reaction at all. The voice line comes for
    // 2000 but not for 1000.
    const Case cases[] = {{2000, true, 256}, {1000, false, 128}, {700, false, 0}, {600, false, -1}};
    for (const Case& c : cases) {
        Race r = make(1);
        vehicle::Driver& d = r.karts[0].driver;
        d.jump_landing_boost = c.boost;
        // Two frames in the air after a hop: the voice line comes in the first only.
        for (int frame = 0; frame < 2; ++frame) {
            d.actions_flag_set |= vehicle::ACTION_IN_HOP;
            const auto events = apply(r);
            EXPECT_EQ(has(events[0], SoundCommand::voice(vehicle::VOICE_BIG_JUMP, d.driver_id)), c.voice && frame == 0)
                << c.boost << " frame " << frame;
            EXPECT_EQ(d.jump_meter, c.boost);
            EXPECT_EQ(d.jump_meter_timer, 1440);
        }
        // A landing is the hop flag set in the previous frame and clear in this one. The test
        // moves the flags over by hand because apply runs no other part of the frame.
        d.actions_flag_set_prev_frame = d.actions_flag_set;
        d.actions_flag_set &= ~vehicle::ACTION_IN_HOP;
        const auto events = apply(r);
        EXPECT_EQ(has(events[0], SoundCommand::boost_strength(c.strength)), c.strength >= 0) << c.boost;
        EXPECT_EQ(d.jump_meter_timer, 1440) << c.boost;  // the landing frame changes nothing else
        // With both frames now on the ground the landing is over, and the timer can start to run
        // down.
        d.actions_flag_set_prev_frame = d.actions_flag_set;
        // 45 steps of 32 ms use up the 1440 ms exactly. The meter keeps its value on the step that
        // brings the timer to 0 and is cleared by the next one.
        for (int step = 0; step < 45; ++step) apply(r);
        EXPECT_EQ(d.jump_meter_timer, 0) << c.boost;
        EXPECT_EQ(d.jump_meter, c.boost) << c.boost;
        apply(r);
        EXPECT_EQ(d.jump_meter, 0) << c.boost;
    }
}

TEST(WeaponEvents, BombAndTntMarkers) {
    using weapon::MineState;
    using weapon::ProjectileKind;
    auto bomb = [](ProjectileKind kind, std::uint64_t parent, std::uint16_t flags, bool dead) {
        weapon::Projectile p;
        p.kind = kind;
        p.parent = parent;
        p.flags = flags;
        p.dead = dead;
        return p;
    };
    auto mine = [](MineState state, std::int16_t scale_y, bool dead) {
        weapon::Mine m;
        m.state = state;
        m.scale_y = scale_y;
        m.dead = dead;
        return m;
    };
    struct Case {
        const char* what;
        std::vector<weapon::Projectile> projectiles;
        std::vector<weapon::Mine> mines;
        bool bomb_thrown;
        std::optional<std::int16_t> tnt;
    };
    // The first number of a landing or sitting state is the index of the kart that carries the
    // TNT.
    const MineState landing_on_0 = MineState::landed({0, 10, 0}), sitting_on_0 = MineState::sat({0, 4, 0}),
                    sitting_on_1 = MineState::sat({1, 4, 0});
    // The flags 0x21 and 0x4021 differ in bit 14 alone, which is enough to stop a live own bomb
    // from counting. For TNT the first live mine on the kart decides: 1500 wins over the later
    // 2500, and a dead one is passed over.
    const Case cases[] = {
        {"own bomb", {bomb(ProjectileKind::Bomb, 0, 0x21, false)}, {}, true, std::nullopt},
        {"own bomb with bit 14", {bomb(ProjectileKind::Bomb, 0, 0x4021, false)}, {}, false, std::nullopt},
        {"own dead bomb", {bomb(ProjectileKind::Bomb, 0, 0, true)}, {}, false, std::nullopt},
        {"own missile", {bomb(ProjectileKind::Missile, 0, 0, false)}, {}, false, std::nullopt},
        {"another's bomb", {bomb(ProjectileKind::Bomb, 1, 0, false)}, {}, false, std::nullopt},
        {"TNT on the ground", {}, {mine(MineState::of(MineState::Kind::Ground), 3000, false)}, false, std::nullopt},
        {"TNT landing on the kart", {}, {mine(landing_on_0, 3000, false)}, false, 3000},
        {"TNT sitting on another", {}, {mine(sitting_on_1, 3000, false)}, false, std::nullopt},
        {"dead TNT, then one sitting", {}, {mine(sitting_on_0, 1000, true), mine(sitting_on_0, 2000, false)}, false, 2000},
        {"the first of two", {}, {mine(landing_on_0, 1500, false), mine(sitting_on_0, 2500, false)}, false, 1500},
    };
    for (const Case& c : cases) {
        Race r = make(2);
        // Both markers start with values no case expects, so a step that left them alone would
        // fail, also where the result is false or empty.
        r.karts[0].driver.bomb_thrown = !c.bomb_thrown;
        r.karts[0].driver.tnt_scale_y = 77;
        r.weapons.projectiles = c.projectiles;
        r.weapons.mines = c.mines;
        apply(r);
        EXPECT_EQ(r.karts[0].driver.bomb_thrown, c.bomb_thrown) << c.what;
        EXPECT_EQ(r.karts[0].driver.tnt_scale_y, c.tnt) << c.what;
    }
}

}  // namespace
