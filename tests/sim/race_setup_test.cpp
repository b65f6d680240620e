// Race set-up, lanes, catch-up and the start-rev timing grid.
#include <gtest/gtest.h>

#include <vector>

#include "race/bot.hpp"
#include "race/frame.hpp"
#include "race/race.hpp"
#include "race/race_text.hpp"
#include "race/rev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using race::Race;

// The ring with bot lanes of the given frame counts, their frames spread along x at z 0.
loader::level::Level ring_with_lanes(std::array<std::size_t, 3> counts) {
    support::LevSpec s = support::race_ring_lev_spec();
    for (std::size_t lane = 0; lane < 3; ++lane) {
        if (counts[lane] == 0) continue;
        support::LevNavSpec nav;
        for (std::size_t f = 0; f < counts[lane]; ++f) {
            support::LevNavFrameSpec frame;
            frame.pos = {static_cast<std::int16_t>(1000 + 300 * static_cast<int>(f)), 0, static_cast<std::int16_t>(-200 * static_cast<int>(lane))};
            nav.frames.push_back(frame);
        }
        s.nav[lane] = nav;
    }
    return support::parse_lev(support::build_lev(s).bytes);
}

const loader::level::Level& laned() {
    static const loader::level::Level level = ring_with_lanes({3, 3, 3});
    return level;
}

race::RetailBots four_bots(std::optional<std::uint8_t> track, std::int16_t difficulty) {
    race::RetailBots b;
    for (std::uint8_t c : {8, 9, 10, 11}) b.characters.push_back({c, {}});
    b.track = track;
    b.difficulty = difficulty;
    return b;
}

Race make(const loader::level::Level& level, std::size_t players, std::optional<race::RetailBots> bots, bool online = true) {
    std::vector<race::KartSetup> setups(players);
    race::RaceSettings settings;
    settings.online = online;
    settings.retail_bots = std::move(bots);
    return Race::make(level, instance::LevelInstances{}, setups, settings);
}

TEST(RaceSetup, BotParametersByTrackAndDifficulty) {
    const race::bot::TrackRow row3 = race::bot::track_row(3);
    const race::bot::TrackRow row0 = race::bot::track_row(std::nullopt);
    EXPECT_EQ(row3[12], -600);
    EXPECT_EQ(row3[14 + 8], 4000);
    EXPECT_EQ(race::bot::track_row(18), row0);  // not one of the game's tracks
    struct Case {
        std::optional<std::uint8_t> track;
        std::int16_t difficulty;
    };
    for (const Case c : {Case{3, 0}, Case{3, 160}, Case{std::nullopt, 0}, Case{std::nullopt, 160}}) {
        const race::bot::TrackRow row = race::bot::track_row(c.track);
        const Race r = make(laned(), 2, four_bots(c.track, c.difficulty));
        ASSERT_TRUE(r.bots);
        EXPECT_EQ(r.bots->setup.track, c.track);
        EXPECT_EQ(r.bots->setup.difficulty, c.difficulty);
        EXPECT_EQ(r.bots->setup.players, 2u);
        for (std::size_t i = 0; i < 14; ++i) {
            if (c.difficulty == 0) {
                EXPECT_EQ(r.bots->arcade[i], row[i]) << i;
            }
            if (c.difficulty == 160) {
                EXPECT_EQ(r.bots->cup[i], row[14 + i]) << i;
            }
        }
    }
    // Truncation toward zero: lo 640, hi -2048 at difficulty 100 gives 640 - 1120.
    EXPECT_EQ(race::bot::bot_params(row0, 100).first[0], 640 - 1120);
}

TEST(RaceSetup, BotsFillTheRaceUpToEightKarts) {
    const Race r = make(laned(), 6, four_bots(std::nullopt, 0));
    ASSERT_EQ(r.karts.size(), 8u);
    EXPECT_EQ(r.player_count(), 6u);
    EXPECT_EQ(r.records.lap_times.size(), 8u);
    for (std::size_t k = 6; k < 8; ++k) {
        const vehicle::Driver& d = r.karts[k].driver;
        ASSERT_TRUE(d.bot) << k;
        EXPECT_EQ(d.driver_id, k);
        EXPECT_TRUE(d.actions_flag_set & vehicle::ACTION_RETAIL_BOT);
        EXPECT_EQ(d.bot->path, 2u);  // the seventh and eighth drivers' path
        EXPECT_EQ(d.bot->accel, k == 6 ? 40 : 70);
        EXPECT_FALSE(d.init_pending);
        EXPECT_EQ(d.phys_state, vehicle::PhysState::Driving);  // bots do not rev on the grid
    }
    EXPECT_EQ(r.bots->lists[2], (std::vector<std::uint8_t>{7, 6}));
    EXPECT_TRUE(r.bots->lists[0].empty());
    // The bots' generator starts alike on every peer: the first bot's cooldown is always the same.
    EXPECT_EQ(r.karts[6].driver.bot->weapon_cooldown, 540);
    EXPECT_EQ(r.karts[7].driver.bot->weapon_cooldown, 306);
    EXPECT_TRUE(race::race_text(r).ends_with("best_human: None })"));

    // Without a usable lane no bot joins, and the slots stay free.
    const Race none = make(support::parse_lev(support::build_lev(support::race_ring_lev_spec()).bytes), 2,
                           four_bots(std::nullopt, 0));
    EXPECT_EQ(none.karts.size(), 2u);
    ASSERT_TRUE(none.bots);
    // A bots-only race steps with no pads.
    Race only = make(laned(), 0, four_bots(std::nullopt, 0));
    ASSERT_EQ(only.karts.size(), 4u);
    EXPECT_EQ(only.player_count(), 0u);
    only.step(laned(), {});
    EXPECT_EQ(only.records.frame, 1u);
}

TEST(RaceSetup, PickLane) {
    struct Case {
        std::array<std::size_t, 3> counts;
        std::size_t index;
        std::uint8_t fixed, lane;
        std::uint8_t want;
    };
    const Case cases[] = {
        {{3, 3, 3}, 4, 0, 0, 1},  // the player's index mod 3
        {{3, 3, 3}, 4, 1, 2, 2},  // a fixed lane
        {{3, 1, 3}, 1, 0, 0, 2},  // lane 1 too short: the next
        {{0, 1, 0}, 1, 0, 0, 0},  // none usable
    };
    for (const Case& c : cases) {
        const loader::level::Level level = ring_with_lanes(c.counts);
        race::KartSetup setup;
        setup.autopilot = 1;
        setup.lane_fixed = c.fixed;
        setup.lane = c.lane;
        const race::KartSim k = race::KartSim::make(level, c.index, setup);
        EXPECT_EQ(k.nav.lane, c.want) << c.index;
        EXPECT_EQ(k.nav.mode, race::NAV_FOLLOW_LANE);
        EXPECT_EQ(k.nav.look_base, 300);
        EXPECT_EQ(k.nav.steer_full, 192);
        if (level.nav_paths[c.want].frames.size() < 2) {
            EXPECT_EQ(k.nav.frame, 0u);
        }
    }
    // Slot 0 stands at x 1280, between frames 0 (x 1000) and 1 (x 1300): frame 1 is the nearest,
    // but the kart has not passed it yet.
    race::KartSetup setup;
    setup.autopilot = 1;
    EXPECT_EQ(race::KartSim::make(laned(), 0, setup).nav.frame, 0u);
    // A pad-driven kart keeps a nav record in mode 2.
    EXPECT_EQ(race::KartSim::make(laned(), 0, race::KartSetup{}).nav.mode, race::NAV_PAD);
}

TEST(CatchUp, TargetsByStrength) {
    struct Case {
        std::uint16_t strength;
        std::int16_t a, b, c;
        std::uint8_t d;
        std::int16_t e;
        std::int8_t f;
    };
    for (const Case t : {Case{0, 14178, 15708, 554, 30, 5610, 18}, Case{240, 15013, 16633, 587, 32, 5940, 19},
                         Case{1000, 15013, 16633, 587, 32, 5940, 19}}) {
        vehicle::Stats s = vehicle::class_stats(0);
        race::catch_up_stats(s, 0, 4096, t.strength);
        EXPECT_EQ(s.speed_class_stat, t.a) << t.strength;
        EXPECT_EQ(s.accel_speed_class_stat, t.b);
        EXPECT_EQ(s.accel_class_stat, t.c);
        EXPECT_EQ(s.turn_rate, t.d);
        EXPECT_EQ(s.turn_input_delay, t.e);
        EXPECT_EQ(s.drift_turn_base, t.f);
    }
    const vehicle::Stats base = vehicle::class_stats(0);
    vehicle::Stats ahead = base;
    race::catch_up_stats(ahead, 0, -4096, 0);
    EXPECT_EQ(ahead.speed_class_stat, 12950);
    EXPECT_EQ(ahead.accel_speed_class_stat, 14450);
    EXPECT_EQ(ahead.turn_rate, base.turn_rate);
    vehicle::Stats level_pace = ahead;
    race::catch_up_stats(level_pace, 0, 0, 240);
    EXPECT_EQ(level_pace, base);
}

TEST(CatchUp, RatioOfTheGap) {
    struct Case {
        std::int64_t gap, length;
        std::int32_t r;
    };
    const Case cases[] = {
        {40000 / 6, 40000, 4096},    {-40000 / 6, 40000, -4096}, {40000 / 12, 40000, 2048}, {0, 40000, 0},
        {3 * 524280, 524280, 4096},  // a long track: the product passes 32 bits
        {-3 * 524280, 524280, -4096},
    };
    for (const Case& c : cases) EXPECT_EQ(race::catch_up_ratio(c.gap, c.length), c.r) << c.gap << " " << c.length;
}

TEST(CatchUp, MaskedKartBehindTheLeaderGetsTheTargets) {
    Race r = make(laned(), 3, std::nullopt, false);
    r.catch_up = race::CatchUp{0, 0b110};
    const std::int64_t length = 40000;
    for (race::KartSim& k : r.karts) {
        k.driver.actions_flag_set &= ~vehicle::ACTION_BEHIND_LINE;
        k.driver.lap_index = 1;
        k.driver.distance_to_finish_curr = 20000;
    }
    r.karts[1].driver.distance_to_finish_curr = static_cast<std::uint32_t>(20000 + length / 6);  // a sixth behind
    r.karts[2].driver.distance_to_finish_curr = static_cast<std::uint32_t>(20000 - length / 6);  // a sixth ahead
    race::catch_up_step(r, laned());
    EXPECT_EQ(r.karts[0].driver.stats, vehicle::class_stats(0));  // not masked: the leader
    EXPECT_EQ(r.karts[1].driver.stats.speed_class_stat, 14178);
    EXPECT_EQ(r.karts[2].driver.stats.speed_class_stat, 12950);
    // Before the go everyone drives with the class values.
    r.countdown = 100;
    race::catch_up_step(r, laned());
    EXPECT_EQ(r.karts[1].driver.stats, vehicle::class_stats(0));
    EXPECT_EQ(r.karts[2].driver.stats, vehicle::class_stats(0));
}

TEST(RevGrid, BestRun) {
    struct Case {
        race::RevGrid grid;
        std::uint8_t value;
        bool vertical;
        std::optional<race::RunCell> want;
    };
    const Case cases[] = {
        {{{2, 2, 2, 1, 2}}, 2, false, race::RunCell{0, 1, 1}},
        {{{1, 1, 0}, {2, 2, 2}}, 2, false, std::nullopt},                  // row 0 only
        {{{0, 2, 2, 2}}, 2, true, race::RunCell{0, 1, 0}},                 // one row: every score 0
        {{{2, 2, 2}, {2, 2, 2}, {2, 2, 2}}, 2, true, race::RunCell{1, 1, 1}},
        {{{2, 2, 2}, {2, 2}, {2, 2, 2}}, 2, true, race::RunCell{0, 0, 0}},  // short middle row
    };
    for (const Case& c : cases) EXPECT_EQ(race::find_best_run(c.grid, c.value, c.vertical), c.want);
    EXPECT_EQ(race::run_arms({{2, 2, 2, 1, 2}}, 2, false, 0, 4), 0u);
}

TEST(RevGrid, TimingRows) {
    const vehicle::Stats stats = vehicle::class_stats(0);
    vehicle::RevEngine rev;
    rev.boost_meter = stats.accel_speed_class_stat + stats.sacred_fire_speed / 3;
    race::RevGrid grid;
    // N = 1: two columns; column 1 holds the gas in the one frame.
    for (std::uint32_t a = 0; a <= 1; ++a) race::rev_timing_row(rev, stats, 1, 1, a, grid);
    ASSERT_EQ(grid.size(), 2u);
    for (const auto& row : grid) EXPECT_EQ(row.size(), 2u);
    EXPECT_EQ(grid[0][0], race::REV_NO_BOOST);  // never held: no fire
    // Revving long enough from the start of the countdown gives a boost in some column; a
    // locked-out engine never does.
    grid.clear();
    race::rev_timing_row(rev, stats, 30, 24, 0, grid);
    EXPECT_NE(std::count(grid[0].begin(), grid[0].end(), race::REV_NO_BOOST), 25);
    vehicle::RevEngine locked = rev;
    locked.lockout_flags = 2;  // kept until the fire is out
    locked.fire_level = 1 << 20;
    grid.clear();
    race::rev_timing_row(locked, stats, 1, 1, 1, grid);
    EXPECT_EQ(grid[0], (std::vector<std::uint8_t>{0, 0}));
}

}  // namespace
