// Eight players race three laps of the fixture ring from a checked-in pad script; the state hash
// of every frame is compared with the checked-in sequence. Set BRUMAK_UPDATE_GOLDEN=1 to record
// the script anew (an integer pursuit of the ring) and to rewrite the hashes, after a deliberate
// change of the simulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "math/fixed.hpp"
#include "race/race.hpp"
#include "race/race_text.hpp"
#include "util/fnv1a.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "support/pad_script.hpp"

namespace {

using race::Pad;
using race::Race;

constexpr std::size_t KARTS = 8;
constexpr int AFTER_FINISH = 60;
constexpr int MAX_FRAMES = 4000;

const loader::level::Level& ring() {
    static const loader::level::Level level = support::parse_lev(support::build_lev(support::race_ring_lev_spec()).bytes);
    return level;
}

std::string golden(const char* name) { return std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/" + name; }

bool updating() {
    const char* update = std::getenv("BRUMAK_UPDATE_GOLDEN");
    return update && std::string(update) == "1";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Race start() {
    std::vector<race::KartSetup> players(KARTS);
    for (std::size_t i = 0; i < KARTS; ++i) players[i].character = static_cast<std::uint8_t>(i);
    race::RaceSettings settings;
    settings.online = true;
    settings.laps = 3;
    Race r = Race::make(ring(), instance::LevelInstances{}, players, settings);
    r.kart_collisions = true;  // whatever the environment says
    return r;
}

Pad pad_of(bool gas, std::uint8_t steer) {
    return (gas ? vehicle::BUTTON_GAS : 0u) | (std::uint64_t{steer} << 32) | (std::uint64_t{128} << 40) |
           (std::uint64_t{128} << 48);
}

// The recording driver: revs on the grid from a frame of its own, then chases a point on its lane
// of the ring ahead of it, steering in steps of 16 that it rethinks every other frame.
Pad pursue(const Race& r, std::size_t k, Pad previous) {
    const vehicle::Driver& d = r.karts[k].driver;
    const std::uint32_t frame = r.records.frame;
    if (!r.started() && r.countdown > 32) return pad_of(frame >= 60 + 6 * k, 128);
    if (frame % 2 == 1) return previous;
    const std::int32_t x = d.pos_curr.x >> 8, z = d.pos_curr.z >> 8;
    const std::int32_t radius = k % 2 ? 1680 : 1400;
    const std::int32_t ahead = math::ratan2(z, x) + 400;
    const auto [s, c] = math::sin_cos(ahead);
    const std::int32_t tx = radius * c >> 12, tz = radius * s >> 12;
    const std::int32_t want = math::ratan2(tx - x, tz - z);
    const std::int32_t err = ((want - d.angle + 2048) & 0xFFF) - 2048;
    const std::int32_t axis = std::clamp(128 - err * 2, 0, 255) / 16 * 16;
    return pad_of(true, static_cast<std::uint8_t>(axis));
}

bool all_finished(const Race& r) {
    return std::all_of(r.karts.begin(), r.karts.end(),
                       [](const race::KartSim& k) { return k.driver.actions_flag_set & vehicle::ACTION_FINISHED; });
}

TEST(RaceGolden, EightPlayersRaceThreeLaps) {
    Race r = start();
    support::PadScript script;
    if (!updating()) {
        auto parsed = support::parse_pad_script(read_file(golden("race_pads.txt")));
        ASSERT_TRUE(parsed) << parsed.error();
        script = *std::move(parsed);
        ASSERT_FALSE(script.frames.empty());
    }
    std::string hashes;
    std::vector<Pad> pads(KARTS, race::NEUTRAL_PAD);
    int done_at = -1;
    for (int f = 0; f < MAX_FRAMES; ++f) {
        if (updating()) {
            if (done_at >= 0 && f == done_at + AFTER_FINISH) break;
            for (std::size_t k = 0; k < KARTS; ++k) pads[k] = pursue(r, k, pads[k]);
            script.frames.push_back(pads);
        } else {
            if (static_cast<std::size_t>(f) == script.frames.size()) break;
            pads = script.frames[static_cast<std::size_t>(f)];
        }
        r.step(ring(), pads);
        hashes += fmt::format("{:016x}\n", race::state_hash(r));
        // The hash folds constant pieces and known records in one step each: it must stay the
        // FNV-1a of the text the race prints.
        ASSERT_EQ(race::state_hash(r), util::fnv1a64(race::race_text(r))) << "frame " << f;
        if (done_at < 0 && all_finished(r)) done_at = f + 1;
    }
    ASSERT_GE(done_at, 0) << "not every kart finished";
    EXPECT_EQ(static_cast<std::size_t>(done_at + AFTER_FINISH), script.frames.size());

    // Laps, places, the finish order and the winner.
    const vehicle::LapRecords& rec = r.records;
    ASSERT_EQ(rec.finish_frames.size(), KARTS);
    EXPECT_TRUE(std::is_sorted(rec.finish_frames.begin(), rec.finish_frames.end()));
    EXPECT_EQ(rec.next_place, static_cast<std::int16_t>(KARTS));
    std::vector<std::int16_t> places;
    for (std::size_t k = 0; k < KARTS; ++k) {
        const vehicle::Driver& d = r.karts[k].driver;
        EXPECT_EQ(d.lap_index, 3) << k;
        EXPECT_EQ(rec.lap_times[k].size(), 3u) << k;
        EXPECT_EQ(rec.split_times[k].size(), 6u) << k;
        places.push_back(d.driver_rank);
        // A kart's finish frame sits at its place in the finishing order.
        EXPECT_LT(rec.finish_frames[static_cast<std::size_t>(d.driver_rank)], static_cast<std::uint32_t>(done_at + 1));
    }
    std::vector<std::int16_t> sorted = places;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < KARTS; ++i) EXPECT_EQ(sorted[i], static_cast<std::int16_t>(i));
    ASSERT_TRUE(rec.winner);
    EXPECT_EQ(r.karts[rec.winner->kart].driver.driver_rank, 0);
    EXPECT_EQ(rec.winner->frame, rec.finish_frames[0]);

    if (updating()) {
        std::ofstream(golden("race_pads.txt"), std::ios::binary) << support::write_pad_script(script);
        std::ofstream(golden("race_hashes.txt"), std::ios::binary) << hashes;
    }
    const std::string want = read_file(golden("race_hashes.txt"));
    EXPECT_EQ(hashes, want);
}

}  // namespace
