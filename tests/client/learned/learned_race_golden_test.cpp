// One player on scripted pads and three brain bots on the built-in brain race 1,500 frames of the
// ring with three bot lanes. Per frame: the FNV-1a of the bots' pads and the race's state hash,
// compared with the checked-in trace (BRUMAK_UPDATE_GOLDEN=1 rewrites it). The float code of the
// bots is built so that every build type gives the same file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "client/learned/brains.hpp"
#include "fmt/format.h"
#include "race/race.hpp"
#include "support/bot_lanes.hpp"
#include "support/lev_level.hpp"
#include "util/fnv1a.hpp"

namespace {

using namespace client::learned;

constexpr int FRAMES = 1500;

const loader::level::Level& ring() {
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes);
    return level;
}

std::string golden_path() { return std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/brain_race_hashes.txt"; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The player: gas, with a slow weave of the steering and a hop now and then.
race::Pad scripted(int f) {
    std::uint32_t buttons = race::PAD_GAS;
    if (f % 97 == 40) buttons |= race::PAD_HOP;
    const std::uint8_t steer = static_cast<std::uint8_t>(128 + ((f / 30) % 3 - 1) * 40);
    return race::make_pad(buttons, steer);
}

TEST(BrainRaceGolden, ThreeBrainBotsOnTheBuiltInBrain) {
    std::vector<race::KartSetup> players(4);
    for (std::size_t i = 0; i < players.size(); ++i) players[i].character = static_cast<std::uint8_t>(i + 1);
    race::RaceSettings settings;
    settings.online = true;
    settings.laps = 3;
    race::Race r = race::Race::make(ring(), instance::LevelInstances{}, players, settings);

    Brains brains;
    unsetenv("BRAIN_POLICY");
    const std::uint32_t slots[] = {1, 2, 3};
    const auto name = setup_race(brains, ring(), 0, r, slots, 160);
    ASSERT_TRUE(name) << name.error();
    ASSERT_EQ(brains.bots.size(), 3u);

    std::string trace;
    std::vector<race::Pad> pads(4);
    for (int f = 0; f < FRAMES; ++f) {
        sync_list(brains, ring(), 0, r, 0);
        const auto bot_pads = step_bots(brains, StepWorld{ring(), r});
        ASSERT_EQ(bot_pads.size(), 3u);
        util::Fnv1a h;
        pads[0] = scripted(f);
        for (const auto& [slot, pad] : bot_pads) {
            pads[slot] = pad;
            for (int i = 0; i < 8; ++i) {
                const std::uint8_t byte = static_cast<std::uint8_t>(pad >> (8 * i));
                h.update(std::span(&byte, 1));
            }
        }
        r.step(ring(), pads);
        trace += fmt::format("{:016x} {:016x}\n", h.finish(), race::state_hash(r));
    }
    for (const std::uint32_t s : slots)
        EXPECT_TRUE(r.karts[s].driver.actions_flag_set & vehicle::ACTION_FINISHED)
            << "slot " << s << " lap " << int(r.karts[s].driver.lap_index) << " reward " << brains.bots[s - 1].reward;

    const char* update = std::getenv("BRUMAK_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") std::ofstream(golden_path(), std::ios::binary) << trace;
    EXPECT_EQ(trace, read_file(golden_path()));
}

}  // namespace
