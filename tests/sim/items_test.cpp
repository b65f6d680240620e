// Item draws, the roulette and item use: the tables, the cone of the missile target, the limits of
// projectiles and pooled mines, and the items that act on the karts themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "math/fixed.hpp"
#include "race/frame.hpp"
#include "race/items.hpp"
#include "race/race.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/item.hpp"
#include "vehicle/physics.hpp"

namespace {

using race::Race;
using vehicle::Driver;
namespace item = vehicle::item;

// The level is built and parsed once, on first use, and lives until the program ends, so races and
// item contexts may keep referring to it.
const loader::level::Level& ring() {
    static const loader::level::Level level = support::parse_lev(support::build_lev(support::race_ring_lev_spec()).bytes);
    return level;
}

// Characters follow the kart index, so kart 0 is character 0, which the mask test relies on. The
// level instances are left empty.
Race make(std::size_t n) {
    std::vector<race::KartSetup> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i].character = static_cast<std::uint8_t>(i);
    return Race::make(ring(), instance::LevelInstances{}, s, race::RaceSettings{});
}

TEST(ItemDraw, TablesHoldTheirWeights) {
    // An item's weight is the number of times its id is repeated in a table: 10 entries of 52 give
    // item 4 a chance of 10 in 52 in table B.
    auto count = [](auto& t, std::uint8_t id) { return std::count(t.begin(), t.end(), id); };
    EXPECT_EQ(item::TABLE_B.size(), 52u);
    EXPECT_EQ(count(item::TABLE_B, 4), 10);
    EXPECT_EQ(count(item::TABLE_B, 9), 5);
    EXPECT_EQ(count(item::TABLE_B, 7), 7);
    EXPECT_EQ(count(item::TABLE_D, 9), 5);
    EXPECT_EQ(count(item::TABLE_D, 7), 8);
    EXPECT_EQ(count(item::TABLE_C, 7), 5);
}

TEST(ItemDraw, Table) {
    // Generator 100 steps to 40781 (start 97 of 200), then 38058 (157 of 200).
    struct Case {
        std::size_t karts;
        std::int16_t rank;
        std::uint8_t lap;
        // Whether a homing weapon is already out before the draw.
        bool homing_held;
        std::uint8_t item, uses;
        std::uint32_t rng_after;
    };
    // The start value is scaled to the table's length: 97 * 52 / 200 gives B[25], and 157 * 52 /
    // 200 gives B[40]. With three karts the first step only chooses the table by its parity, so a
    // second step makes the draw and the generator ends at 38058.
    const Case cases[] = {
        {2, 0, 0, false, 3, 0, 40781},   // table A[9]
        {2, -3, 0, false, 3, 0, 40781},  // a negative rank counts as first
        {2, 1, 0, false, 10, 3, 40781},  // table B[25]: three bombs
        {8, 7, 0, false, 2, 0, 40781},   // last place on the first lap: table C[9]
        {8, 7, 1, false, 7, 0, 40781},   // afterwards table D[9]
        {8, 1, 0, false, 10, 3, 40781},  // second of eight: table B
        {3, 1, 0, false, 9, 0, 38058},   // odd first step: table B, drawn from the second: B[40]
        {3, 1, 0, true, 11, 3, 38058},   // a second homing weapon becomes three missiles
    };
    for (const Case& c : cases) {
        Driver d = Driver::make(0, 0);
        d.driver_rank = c.rank;
        d.lap_index = c.lap;
        d.held_item_id = item::ROULETTE;
        std::uint32_t rng = 100;
        // This flag goes in and comes out: the draw reads it to swap a second homing weapon for
        // missiles, and sets it when it hands one out. A flag already set stays set.
        bool held = c.homing_held;
        item::roll_item(d, c.karts, rng, held);
        EXPECT_EQ(d.held_item_id, c.item) << c.karts << " karts, rank " << c.rank;
        EXPECT_EQ(d.num_held_items, c.uses);
        EXPECT_EQ(rng, c.rng_after);
        EXPECT_EQ(held, c.homing_held || c.item == item::ZINGLOR);
    }
}

TEST(ItemDraw, TwoKartLeaderNeverGetsMissileMaskOrClock) {
    // The generator keeps 16 bits, so these 65536 seeds are all of its states and the check is
    // exhaustive rather than a sample.
    for (std::uint32_t seed = 0; seed < 65536; ++seed) {
        Driver d = Driver::make(0, 0);
        std::uint32_t rng = seed;
        bool held = false;
        item::roll_item(d, 2, rng, held);
        // ASSERT ends the test at the first bad seed instead of reporting thousands.
        ASSERT_TRUE(d.held_item_id != item::MISSILE && d.held_item_id != item::MASK && d.held_item_id != item::CLOCK) << seed;
    }
}

TEST(Roulette, TimerThreeRollsInTheFourthFrameAndLateButtonStopsIt) {
    Race r = make(2);
    Driver& d = r.karts[0].driver;
    d.held_item_id = item::ROULETTE;
    d.item_roll_timer = 3;
    // Three steps use up the timer and leave the roulette spinning; the step after them draws the
    // item.
    for (int f = 0; f < 3; ++f) {
        race::roulette_step(r, 2);
        EXPECT_EQ(d.held_item_id, item::ROULETTE);
    }
    race::roulette_step(r, 2);
    EXPECT_NE(d.held_item_id, item::ROULETTE);

    // The item button stops a roulette of 90 frames once 21 have passed.
    vehicle::FrameContext ctx;
    ctx.elapsed = 32;
    vehicle::KartInput press;
    press.held = press.pressed = vehicle::BUTTON_ITEM;
    // A timer of 70 means 20 of the 90 frames have passed, too few, and the press changes nothing.
    // At 69 it is 21, and the timer drops to 0. The item itself is not drawn here but by the next
    // roulette step.
    for (const auto& [timer, after] : {std::pair{70, 70}, {69, 0}}) {
        Driver k = Driver::make(0, 0);
        k.held_item_id = item::ROULETTE;
        k.item_roll_timer = static_cast<std::int16_t>(timer);
        vehicle::item_and_hop_step(k, ctx, press);
        EXPECT_EQ(k.item_roll_timer, after);
    }
}

// Views of `n` karts at rest at the given level-unit positions, facing +z.
std::vector<weapon::KartView> views_at(const std::vector<std::array<std::int32_t, 2>>& xz) {
    std::vector<weapon::KartView> v(xz.size());
    for (std::size_t k = 0; k < xz.size(); ++k) {
        v[k].pos = {xz[k][0], 0, xz[k][1]};
        // Physics positions are 256 times finer than level units; both must describe the same
        // spot.
        v[k].phys_pos = {xz[k][0] * 256, 0, xz[k][1] * 256};
        // The identity faces +z. The missile search takes its heading as a separate argument, so
        // the cone test can turn the kart without touching this matrix.
        v[k].matrix = math::IDENTITY;
    }
    return v;
}

TEST(ItemUse, MissileConeEdgesAndTies) {
    // Facing +z (heading 0): D = tz * 4096.
    auto v = views_at({{0, 0}, {0, 1}});
    // A target needs D of at least 4096, one whole unit ahead, and must lie no further sideways
    // than ahead. At (500, 499) it is 500 across and 499 ahead, so it is refused; at (500, 500) it
    // is accepted.
    EXPECT_EQ(race::missile_target(v, 0, 0), std::optional<std::uint64_t>{1});  // D = 4096
    v = views_at({{0, 0}, {0, 0}});
    EXPECT_EQ(race::missile_target(v, 0, 0), std::nullopt);                      // D = 0: beside
    v = views_at({{0, 0}, {500, 499}});
    EXPECT_EQ(race::missile_target(v, 0, 0), std::nullopt);                      // just outside 45 degrees
    v = views_at({{0, 0}, {500, 500}, {-500, 500}});
    EXPECT_EQ(race::missile_target(v, 0, 0), std::optional<std::uint64_t>{1});  // a tie keeps the lower index
    // A kart out of play is passed over, and the search falls to the other half of the tie.
    v[1].out_of_play = true;
    EXPECT_EQ(race::missile_target(v, 0, 0), std::optional<std::uint64_t>{2});
    // D = 4095 from a heading whose sine and cosine make it reachable.
    int edges = 0;
    // On the axes D is a multiple of 4096, so the value just below the limit appears only at
    // slanted headings. All 4096 headings are searched with small offsets to find it.
    for (std::int16_t heading = 0; heading < 4096; heading += 1) {
        const auto [s, c] = math::sin_cos(heading);
        for (std::int32_t tx = -8; tx <= 8; ++tx) {
            for (std::int32_t tz = 1; tz <= 8; ++tz) {
                const std::int32_t d = tx * s + tz * c;
                if (d != 4095 && d != 4096) continue;
                // Points that fail the sideways limit are left out, so that D alone decides the
                // ones that remain. For D = 4095 the distance ahead shifts down to 0, and only
                // points whose sideways part is also 0 get through.
                if ((d >> 12) < std::abs((tx * c - tz * s) >> 12)) continue;
                v = views_at({{0, 0}, {tx, tz}});
                edges += d == 4095 ? 1 : 0;
                EXPECT_EQ(race::missile_target(v, 0, heading).has_value(), d == 4096) << heading << " " << tx << " " << tz;
            }
        }
    }
    // Without this the loop could pass having met no point at 4095, and the lower edge would go
    // untested.
    EXPECT_GT(edges, 0);
}

// What one item use leaves behind: the changed race and one sound queue for each kart.
struct Used {
    Race race;
    std::vector<vehicle::SoundQueue> events;
};

// Runs a single item use directly, without the roulette or the item phase. A prepared race is
// moved in through the last argument and then sets the number of karts; an empty one is replaced
// by a new race of the given size.
Used use(std::size_t karts, std::size_t user, std::uint8_t kind, std::uint32_t held, std::int8_t fruit = 0,
         Race base = Race()) {
    Used u{base.karts.empty() ? make(karts) : std::move(base), {}};
    // The fruit count is always written, so a value set in the prepared race is lost unless it is
    // passed here as well.
    u.race.karts[user].driver.num_pomrus = fruit;
    std::vector<weapon::KartView> views;
    // Views are taken after the race is prepared, so they show any rotation the test gave its
    // karts.
    race::build_views(u.race, views);
    u.events.resize(u.race.karts.size());
    race::use_item(u.race, user, kind, held, race::ItemContext{ring(), views, {}}, u.events);
    return u;
}

TEST(ItemUse, ProjectilesBombsAndTheirLimit) {
    // A bomb thrown backward at forward speed 96 along x gets -28.
    Race r = make(2);
    // A full turn is 4096, so 1024 is a quarter. Facing along x puts the whole launch speed into
    // vel[0].
    r.karts[0].driver.rot_curr_y = 1024;  // facing +x
    Used u = use(2, 0, race::USE_BOMB, race::AIM_BACKWARD, 12, std::move(r));
    ASSERT_EQ(u.race.weapons.projectiles.size(), 1u);
    const weapon::Projectile& p = u.race.weapons.projectiles[0];
    EXPECT_EQ(p.vel[0], -28);
    EXPECT_EQ(p.flags, 0x21);
    EXPECT_EQ(p.parent_safety, 60);
    EXPECT_TRUE(u.race.karts[0].driver.bomb_thrown);
    EXPECT_EQ(u.race.weapons.next_id, 1u);

    // Plain and powered missiles.
    for (const auto& [fruit, speed, flags] : {std::tuple{0, 80, 0}, {10, 96, 1}}) {
        Race m = make(2);
        m.karts[0].driver.rot_curr_y = 1024;
        Used v = use(2, 0, race::USE_MISSILE, 0, static_cast<std::int8_t>(fruit), std::move(m));
        ASSERT_EQ(v.race.weapons.projectiles.size(), 1u);
        EXPECT_EQ(v.race.weapons.projectiles[0].vel[0], speed);
        EXPECT_EQ(v.race.weapons.projectiles[0].flags, flags);
    }

    // Twelve projectiles in play: a thirteenth is not made.
    Race full = make(2);
    // The projectiles are default ones: the limit counts entries in the list, whatever their
    // state.
    full.weapons.projectiles.resize(race::MAX_PROJECTILES);
    Used f = use(2, 0, race::USE_MISSILE, 0, 0, std::move(full));
    EXPECT_EQ(f.race.weapons.projectiles.size(), race::MAX_PROJECTILES);
    // A refused shot uses up no id and queues no sound, so nothing in the race shows that it was
    // tried.
    EXPECT_EQ(f.race.weapons.next_id, 0u);
    EXPECT_TRUE(f.events[0].empty());
}

TEST(ItemUse, MinesThrownDroppedAndPooled) {
    struct Case {
        std::uint8_t kind;
        std::uint32_t held;
        std::int8_t fruit;
        weapon::MineKind mine;
        weapon::MineState::Kind state;
        std::int16_t vz;
    };
    // Ten fruit turn TNT into nitro and a green beaker into a red one. The aim buttons matter only
    // for beakers: TNT stays on the ground even with both held, while a beaker is thrown as soon
    // as one is.
    const Case cases[] = {
        {race::USE_TNT, race::AIM_FORWARD | race::AIM_BACKWARD, 0, weapon::MineKind::Tnt, weapon::MineState::Kind::Ground, 0},
        {race::USE_TNT, 0, 10, weapon::MineKind::Nitro, weapon::MineState::Kind::Ground, 0},
        {race::USE_BEAKER, 0, 0, weapon::MineKind::GreenBeaker, weapon::MineState::Kind::Ground, 0},
        {race::USE_BEAKER, race::AIM_BACKWARD, 10, weapon::MineKind::RedBeaker, weapon::MineState::Kind::InAir, -120},
        {race::USE_BEAKER, race::AIM_FORWARD | race::AIM_BACKWARD, 0, weapon::MineKind::GreenBeaker,
         weapon::MineState::Kind::InAir, 120},
    };
    for (const Case& c : cases) {
        Used u = use(2, 0, c.kind, c.held, c.fruit);
        ASSERT_EQ(u.race.weapons.mines.size(), 1u);
        const weapon::Mine& m = u.race.weapons.mines[0];
        EXPECT_EQ(m.kind, c.mine);
        EXPECT_EQ(m.state.kind, c.state);
        EXPECT_EQ(m.parent_safety, 10);
        EXPECT_TRUE(m.pooled);
        EXPECT_FALSE(m.dead);
        if (c.state == weapon::MineState::Kind::InAir) {
            // Facing +z at heading 0 on the start slot.
            EXPECT_EQ(m.vel[1], 48);
            EXPECT_EQ(m.cooldown, 240);
        }
    }

    // Ten pooled mines: the eleventh retires the one with the smallest id, wherever it lies.
    Race r = make(2);
    for (std::uint32_t i = 0; i < 10; ++i) {
        weapon::Mine m;
        // The smallest id sits in the middle, at index 4, so retiring the first or the last entry
        // would fail.
        m.id = i == 4 ? 1 : 100 + i;
        m.pooled = true;
        m.pos = {0, -100000, 0};
        r.weapons.mines.push_back(m);
    }
    // New ids start above those of the ten mines, so the mine about to be added cannot be the
    // smallest itself.
    r.weapons.next_id = 200;
    Used u = use(2, 0, race::USE_TNT, 0, 0, std::move(r));
    // The retired mine is marked, not erased. The list grows to 11 and the old indices hold, while
    // clearing pooled on one mine and adding a new one keeps the pool at ten.
    ASSERT_EQ(u.race.weapons.mines.size(), 11u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(u.race.weapons.mines[i].overflowed, i == 4);
        EXPECT_EQ(u.race.weapons.mines[i].pooled, i != 4);
    }
}

TEST(ItemUse, ClockShieldAndMask) {
    // Three karts play three parts: kart 0 uses the clock, kart 1 is hit unprotected and kart 2
    // holds a shield.
    Race r = make(3);
    r.karts[2].driver.shield = vehicle::Shield{};
    r.karts[2].driver.shield->holding = true;
    Used u = use(3, 0, race::USE_CLOCK, 0, 10, std::move(r));
    const auto& k = u.race.karts;
    EXPECT_EQ(k[0].driver.clock_send, 30);
    EXPECT_EQ(k[0].driver.num_times_clock_weapon_used, 1);
    // The flash reaches every kart, the user and the shielded one included; only the slowdown is
    // selective.
    for (const auto& kart : k) EXPECT_EQ(kart.driver.clock_flash, 4);
    EXPECT_EQ(k[0].driver.clock_receive, 0);
    EXPECT_EQ(k[1].driver.clock_receive, 11520);
    EXPECT_EQ(k[2].driver.clock_receive, 0);  // the held shield took it
    // The first two sounds and their order are fixed, but more may follow, so the size has only a
    // lower limit.
    ASSERT_GE(u.events[0].size(), 2u);
    EXPECT_EQ(u.events[0][0], vehicle::SoundCommand::global(0x44));
    EXPECT_EQ(u.events[0][1], vehicle::SoundCommand::voice(14, 0));

    // Shield and mask through the item phase of a player.
    for (const std::uint8_t held : {item::SHIELD, item::MASK}) {
        Race s = make(1);
        Driver& d = s.karts[0].driver;
        d.held_item_id = held;
        d.num_pomrus = 10;
        // The item phase acts on this flag together with the held item. It is set by hand here
        // because no button step runs first.
        d.actions_flag_set |= vehicle::ACTION_ITEM_USED;
        std::vector<weapon::KartView> views;
        race::build_views(s, views);
        std::vector<vehicle::SoundQueue> events(1);
        const vehicle::KartInput input;
        race::item_phase(s, ring(), std::span(&input, 1), views, {}, events);
        // The phase clears the request once served, otherwise the item would be used again in the
        // next frame.
        EXPECT_FALSE(d.actions_flag_set & vehicle::ACTION_ITEM_USED);
        ASSERT_EQ(events[0].size(), 1u);
        if (held == item::SHIELD) {
            ASSERT_TRUE(d.shield);
            EXPECT_TRUE(d.shield->blue);
            EXPECT_EQ(d.shield->duration, 0);
            // The new shield starts out held, the same state that absorbed the clock for kart 2
            // above.
            EXPECT_TRUE(d.shield->holding);
            EXPECT_EQ(events[0][0].bytes[1], 87);
        } else {
            ASSERT_TRUE(d.mask);
            // The mask loses 32 for each frame driven, so 11520 lasts 360 frames.
            EXPECT_EQ(d.mask->duration, 11520);
            EXPECT_TRUE(d.mask->good_guy);  // character 0
            EXPECT_EQ(events[0][0].bytes[1], 83);
        }
    }
}

}  // namespace
