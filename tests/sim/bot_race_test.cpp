// The retail bots in the race frame: whom they chase, when they fire at the players near them, and
// the order in which they drive.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "race/bot/drive.hpp"
#include "race/frame.hpp"
#include "race/race.hpp"
#include "support/bot_lanes.hpp"
#include "support/lev_level.hpp"
#include "vehicle/bot.hpp"
#include "vehicle/cloud.hpp"

namespace {

using vehicle::Driver;

// A race of `n` karts: kart 0 a player, the others retail bots, every kart at the origin.
race::Race field(std::size_t n) {
    race::Race r;
    r.records = vehicle::LapRecords(n, 3);
    r.bots = race::Bots{};
    for (std::size_t k = 0; k < n; ++k) {
        race::KartSim ks;
        ks.driver = Driver::make(static_cast<std::uint8_t>(k), 0);
        ks.driver.driver_rank = static_cast<std::int16_t>(k);
        if (k > 0) {
            ks.driver.bot = vehicle::BotData{};
            ks.driver.actions_flag_set |= vehicle::ACTION_RETAIL_BOT;
        }
        r.karts.push_back(ks);
    }
    return r;
}

// A race generator state whose next step, modulo `m`, gives `v`.
std::uint32_t seed_for(std::uint32_t m, std::uint32_t v) {
    for (std::uint32_t s = 0; s < 0x10000; ++s) {
        std::uint32_t x = s;
        if (vehicle::race_rng_step(x) % m == v) return s;
    }
    ADD_FAILURE() << "no seed";
    return 0;
}

std::optional<std::uint64_t> best_human(std::vector<std::int16_t> ranks, std::vector<bool> retail) {
    race::Race r = field(ranks.size());
    for (std::size_t k = 0; k < ranks.size(); ++k) {
        r.karts[k].driver.driver_rank = ranks[k];
        auto& f = r.karts[k].driver.actions_flag_set;
        f = retail[k] ? (f | vehicle::ACTION_RETAIL_BOT) : (f & ~vehicle::ACTION_RETAIL_BOT);
    }
    loader::level::Level level;
    std::vector<race::KartFrame> frames(ranks.size());
    r.bots->path_change_delay = 7;
    race::bot::decisions(r, level, frames);
    EXPECT_EQ(r.bots->path_change_delay, 8);
    return r.bots->best_human;
}

TEST(BotDecisions, BestHuman) {
    EXPECT_EQ(best_human({2, 0, 1, 3}, {false, true, true, true}), 0u);
    EXPECT_EQ(best_human({2, 0, 1, 3}, {false, false, true, true}), 1u);  // the better placed
    EXPECT_EQ(best_human({2, 0, 1, 3}, {true, true, true, true}), 3u);    // all bots: the worst placed
    EXPECT_EQ(best_human({8, -1}, {false, true}), std::nullopt);          // nobody ranked 0 to 7
    // Karts 0 and 1 share place 0: only kart 0, a bot, counts, so the worst placed bot is named.
    EXPECT_EQ(best_human({0, 0, 1}, {true, false, true}), 2u);
}

TEST(BotDecisions, WeaponRolls) {
    struct Bot {
        std::int16_t rank;
        std::int32_t x;  // level units from the player, along x
    };
    struct Case {
        const char* what;
        std::int32_t race_time;
        std::int16_t player_rank;
        std::vector<Bot> bots;      // karts 1, 2, ...
        std::uint32_t modulus, v;  // the first roll
        std::optional<std::size_t> shooter;
        std::optional<weapon::ProjectileKind> kind;  // a projectile, else a mine
    };
    using weapon::ProjectileKind;
    const Case cases[] = {
        {"before 20 s", 19199, 1, {{0, 1000}}, 200, 1, std::nullopt, std::nullopt},
        {"bomb ahead", 19200, 1, {{0, 1000}}, 200, 1, 1, ProjectileKind::Bomb},
        {"missile ahead", 19200, 1, {{0, 1000}}, 200, 2, 1, ProjectileKind::Missile},
        {"no use on 3", 19200, 1, {{0, 1000}}, 200, 3, std::nullopt, std::nullopt},
        {"700 units", 19200, 1, {{0, 700}}, 200, 1, std::nullopt, std::nullopt},
        {"768 units", 19200, 1, {{0, 768}}, 200, 1, std::nullopt, std::nullopt},
        {"769 units", 19200, 1, {{0, 769}}, 200, 1, 1, ProjectileKind::Bomb},
        {"4607 units", 19200, 1, {{0, 4607}}, 200, 1, 1, ProjectileKind::Bomb},
        {"4608 units", 19200, 1, {{0, 4608}}, 200, 1, std::nullopt, std::nullopt},
        {"5000 units", 19200, 1, {{0, 5000}}, 200, 1, std::nullopt, std::nullopt},
        {"leader, missile behind", 19200, 0, {{1, 1000}}, 800, 1, 1, ProjectileKind::Missile},
        {"leader, bomb behind", 19200, 0, {{1, 1000}}, 800, 3, 1, ProjectileKind::Bomb},
        {"leader, no use on 4", 19200, 0, {{1, 1000}}, 800, 4, std::nullopt, std::nullopt},
        {"third place: only the bot ahead", 19200, 3, {{2, 1000}, {4, 1000}}, 200, 1, 1, ProjectileKind::Bomb},
        {"third place: none behind", 19200, 3, {{5, 1000}, {4, 1000}}, 800, 1, std::nullopt, std::nullopt},
        {"shared rank: the first kart only", 19200, 1, {{0, 5000}, {0, 1000}}, 200, 1, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        race::Race r = field(1 + c.bots.size());
        r.records.race_time = c.race_time;
        r.karts[0].driver.driver_rank = c.player_rank;
        for (std::size_t b = 0; b < c.bots.size(); ++b) {
            r.karts[1 + b].driver.driver_rank = c.bots[b].rank;
            r.karts[1 + b].driver.inst_pos = {c.bots[b].x, 0, 0};
            r.karts[1 + b].driver.pos_curr = {c.bots[b].x * 256, 0, 0};
        }
        r.instances.rng = seed_for(c.modulus, c.v);
        loader::level::Level level;
        std::vector<race::KartFrame> frames(r.karts.size());
        race::bot::decisions(r, level, frames);
        for (std::size_t k = 1; k < r.karts.size(); ++k) {
            const std::int16_t cooldown = r.karts[k].driver.bot->weapon_cooldown;
            if (c.shooter == k) {
                EXPECT_GE(cooldown, 240) << c.what;
                EXPECT_LE(cooldown, 495) << c.what;
            } else {
                EXPECT_EQ(cooldown, 0) << c.what << " kart " << k;
            }
        }
        if (!c.shooter) {
            EXPECT_TRUE(r.weapons.projectiles.empty() && r.weapons.mines.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(r.weapons.projectiles.size(), 1u) << c.what;
        EXPECT_EQ(r.weapons.projectiles[0].kind, *c.kind) << c.what;
        EXPECT_EQ(r.weapons.projectiles[0].parent, *c.shooter) << c.what;
    }
}

TEST(BotDecisions, ARollOfNoughtDropsABeakerOrATntAndEmptiesTheFruit) {
    for (const std::uint32_t frame : {10u, 11u}) {
        race::Race r = field(2);
        r.records.race_time = 20000;
        r.records.frame = frame;
        r.karts[0].driver.driver_rank = 1;
        r.karts[1].driver.driver_rank = 0;
        r.karts[1].driver.inst_pos = {1000, 0, 0};
        r.karts[1].driver.pos_curr = {1000 * 256, 0, 0};
        r.karts[1].driver.num_pomrus = 5;
        r.instances.rng = seed_for(200, 0);
        loader::level::Level level;
        std::vector<race::KartFrame> frames(2);
        race::bot::decisions(r, level, frames);
        ASSERT_EQ(r.weapons.mines.size(), 1u) << frame;
        EXPECT_EQ(r.weapons.mines[0].kind, frame % 2 == 0 ? weapon::MineKind::GreenBeaker : weapon::MineKind::Tnt);
        EXPECT_EQ(r.karts[1].driver.num_pomrus, 0);
        EXPECT_GE(r.karts[1].driver.bot->weapon_cooldown, 240);
        // The bot's line goes with the shot.
        EXPECT_EQ(std::count(frames[1].events.begin(), frames[1].events.end(), vehicle::SoundCommand::voice(15, 1)), 1);
    }
}

// Bots at slots 1, 3 and 4 around two players; a lane of ten frames.
struct Order {
    loader::level::Level level;
    race::Race r = field(5);
    Order() {
        level.nav_paths[0].frames.resize(10);
        for (std::size_t i = 0; i < 10; ++i) {
            auto& f = level.nav_paths[0].frames[i];
            f.pos = {0, 0, static_cast<std::int16_t>(100 * i)};
            f.dist_to_next_xyz = f.dist_to_next_xz = 100;
        }
        r.karts[2].driver.bot.reset();
        for (auto& k : r.karts) {
            k.driver.actions_flag_set |= vehicle::ACTION_ON_GROUND;
            k.driver.pos_curr = {0, 0, 1000 * 256 * static_cast<std::int32_t>(k.driver.driver_id)};
            k.driver.inst_pos = {0, 0, 1000 * static_cast<std::int32_t>(k.driver.driver_id)};
        }
    }
    void step() {
        std::vector<vehicle::SoundQueue> events(5);
        race::bots_drive_step(r, level, events);
    }
};

TEST(BotOrder, FromTheLastSlotDownEachSeeingOnlyLowerBots) {
    // Each bot's start rolls the bots' generator once: the roll that boosts tells who went when.
    for (const std::size_t boosted_turn : {0u, 1u, 2u}) {
        Order o;
        std::uint32_t s1 = 0;
        for (std::uint32_t i = 1;; ++i) {
            s1 = i * 0x9E3779B9u;
            race::Rng g{0x1234, s1};
            bool ok = true;
            for (std::size_t turn = 0; turn < 3; ++turn) ok = ok && (((race::bot_rng_step(g) & 0xC0) == 0) == (turn == boosted_turn));
            if (ok) break;
        }
        o.r.bots->rng = race::Rng{0x1234, s1};
        o.step();
        const std::size_t expected = std::array<std::size_t, 3>{4, 3, 1}[boosted_turn];
        for (const std::size_t k : {1u, 3u, 4u}) {
            EXPECT_EQ(o.r.karts[k].driver.reserves > 0, k == expected) << boosted_turn << " kart " << k;
            EXPECT_TRUE(o.r.karts[k].driver.bot);  // the data went back
        }
    }
    // Bots 1 and 3 touch: 3 bumps 1 in its own step (1 is in its list); bot 4, far off, bumps nobody.
    Order o;
    o.r.kart_collisions = true;
    o.r.karts[1].driver.pos_curr = o.r.karts[3].driver.pos_curr = {0, 0, 300 * 256};
    o.r.karts[1].driver.inst_pos = o.r.karts[3].driver.inst_pos = {0, 0, 300};
    o.r.karts[1].driver.pos_curr.x = 20 * 256;
    o.r.karts[1].driver.inst_pos[0] = 20;
    for (const std::size_t k : {1u, 3u, 4u}) o.r.karts[k].driver.bot->nav_frame = 3;
    o.step();
    EXPECT_NE(o.r.karts[1].driver.bot->flags & vehicle::bot::PUSHED, 0u);
    EXPECT_NE(o.r.karts[3].driver.bot->flags & vehicle::bot::PUSHED, 0u);
    EXPECT_EQ(o.r.karts[4].driver.bot->flags & vehicle::bot::PUSHED, 0u);
}

// The bots ride their lanes through a crate or a fruit set on frame 20 of every lane. Where the
// lane marks the frames around it for touching, the bot touching it breaks the crate (and gets the
// fruit or the roulette out of it) or takes the fruit (bots collect fruit but never count it); unmarked, a bot back on its rail passes
// through it as through nothing.
TEST(BotTouches, BotsPickUpCratesAndFruitOnMarkedFrames) {
    constexpr std::size_t FRAME = 20;
    struct Case {
        const char* what;
        const char* model;
        std::int32_t type;
        bool marked;
    };
    const Case cases[] = {
        {"fruit crate", "box", 7, true},  {"weapon crate", "box", 8, true}, {"fruit", "fruit", 0, true},
        {"fruit crate, unmarked", "box", 7, false}, {"fruit, unmarked", "fruit", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        support::LevSpec s = support::race_ring_bot_lanes_lev_spec();
        s.bsp[1].min.y = -300;
        s.bsp[1].max.y = 300;
        for (std::size_t lane = 0; lane < 3; ++lane) {
            auto& frames = s.nav[lane]->frames;
            if (c.marked) {
                for (std::size_t f = FRAME - 1; f <= FRAME + 1; ++f) frames[f].special_bits |= 0x40;
            }
            const support::LevV3 p = frames[FRAME].pos;
            support::LevInstanceSpec def;
            def.name = c.type != 0 ? "crate" : "fruit";
            def.model_name = c.model;
            def.pos = p;
            def.w32 = 1;
            def.w60 = c.type;
            s.instances.push_back(def);
            support::LevHitboxSpec hb;
            hb.flags = 0x80 | (4 << 8);
            hb.pos = {p.x, static_cast<std::int16_t>(p.y + 40), p.z};
            hb.radius = 60;
            hb.min = {static_cast<std::int16_t>(p.x - 60), static_cast<std::int16_t>(p.y - 20), static_cast<std::int16_t>(p.z - 60)};
            hb.max = {static_cast<std::int16_t>(p.x + 60), static_cast<std::int16_t>(p.y + 100), static_cast<std::int16_t>(p.z + 60)};
            hb.instance = static_cast<std::uint32_t>(s.instances.size() - 1);
            s.bsp[1].hitboxes.push_back(hb);
        }
        const std::vector<std::uint8_t> bytes = support::build_lev(s).bytes;
        const loader::level::Level level = support::parse_lev(bytes);
        instance::LevelInstances lists = instance::LevelInstances::build(level, bytes);
        ASSERT_EQ(lists.crates.size() + lists.fruits.size(), 3u);

        // One player standing on the grid and seven bots, none pushing another off its rail.
        std::vector<race::KartSetup> players(1);
        race::RaceSettings settings;
        settings.laps = 3;
        race::RetailBots bots;
        for (std::uint8_t ch : {1, 2, 4, 5, 6, 7, 8}) bots.characters.push_back({ch, {}});
        bots.difficulty = 120;
        settings.retail_bots = bots;
        race::Race r = race::Race::make(level, std::move(lists), players, settings);
        r.kart_collisions = false;
        const std::vector<race::Pad> pads(1, race::NEUTRAL_PAD);

        std::int32_t fruit = 0, weapon_boxes = 0;
        for (int frame = 0; frame < 700; ++frame) {
            r.step(level, pads);
            for (std::size_t k = 1; k < r.karts.size(); ++k) {
                const vehicle::Driver& d = r.karts[k].driver;
                fruit = std::max(fruit, d.pickup_pomru_collected);
                weapon_boxes += d.num_times_hit_weapon_box;
            }
        }
        // Every lane's object was reached: each crate broken, each fruit taken, or none of them.
        std::size_t touched = 0;
        for (const instance::Crate& crate : r.instances.crates) touched += crate.times_broken > 0 ? 1 : 0;
        for (const instance::Fruit& f : r.instances.fruits) touched += f.taken ? 1 : 0;
        EXPECT_EQ(touched, c.marked ? 3u : 0u);
        EXPECT_EQ(r.karts[0].driver.pickup_pomru_collected, 0);  // the player never moved
        EXPECT_EQ(fruit > 0, c.marked && c.type != 8);
        EXPECT_EQ(weapon_boxes > 0, c.marked && c.type == 8);
    }
}

}  // namespace
