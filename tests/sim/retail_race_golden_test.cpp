// One autopilot player and seven retail bots race three laps of the ring with three bot lanes; the
// state hash of every frame is compared with the checked-in sequence. Set BRUMAK_UPDATE_GOLDEN=1
// to rewrite it after a deliberate change of the simulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "race/race.hpp"
#include "race/race_text.hpp"
#include "util/fnv1a.hpp"
#include "support/bot_lanes.hpp"
#include "support/lev_level.hpp"
#include "support/golden.hpp"

namespace {

using race::Race;

constexpr int MAX_FRAMES = 9000;

const loader::level::Level& ring() {
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes);
    return level;
}

std::string golden(const char* name) { return std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/" + name; }

Race start() {
    std::vector<race::KartSetup> players(1);
    players[0].character = 3;
    players[0].autopilot = 1;
    race::RaceSettings settings;
    settings.online = true;
    settings.laps = 3;
    race::RetailBots bots;
    for (std::uint8_t c : {15, 1, 2, 4, 5, 6, 7}) bots.characters.push_back({c, {}});
    bots.difficulty = 120;
    settings.retail_bots = bots;
    Race r = Race::make(ring(), instance::LevelInstances{}, players, settings);
    r.kart_collisions = true;
    return r;
}

bool all_finished(const Race& r) {
    return std::all_of(r.karts.begin(), r.karts.end(),
                       [](const race::KartSim& k) { return k.driver.actions_flag_set & vehicle::ACTION_FINISHED; });
}

TEST(RetailRaceGolden, SevenBotsAndAnAutopilotRaceThreeLaps) {
    Race r = start();
    ASSERT_EQ(r.karts.size(), 8u);
    std::string hashes;
    const std::vector<race::Pad> pads(1, race::NEUTRAL_PAD);
    int frames = 0;
    for (; frames < MAX_FRAMES && !all_finished(r); ++frames) {
        r.step(ring(), pads);
        hashes += fmt::format("{:016x}\n", race::state_hash(r));
        // The hash folds constant pieces and known records in one step each: it must stay the
        // FNV-1a of the text the race prints.
        ASSERT_EQ(race::state_hash(r), util::fnv1a64(race::race_text(r))) << "frame " << frames;
    }
    ASSERT_TRUE(all_finished(r)) << "after " << frames << " frames";
    const vehicle::LapRecords& rec = r.records;
    std::vector<std::int16_t> places;
    for (const race::KartSim& k : r.karts) places.push_back(k.driver.driver_rank);
    std::sort(places.begin(), places.end());
    for (std::size_t i = 0; i < places.size(); ++i) EXPECT_EQ(places[i], static_cast<std::int16_t>(i));
    ASSERT_TRUE(rec.winner);
    EXPECT_EQ(r.karts[rec.winner->kart].driver.driver_rank, 0);

    support::expect_golden(golden("retail_race_hashes.txt"), hashes);
}

}  // namespace
