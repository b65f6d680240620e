// Two players lap the hazard ring for 1,200 frames, chasing points on their lanes: the state hash
// of every frame and the level's tick of a few frames are compared with the checked-in trace.
// Set BRUMAK_UPDATE_GOLDEN=1 to rewrite it after a deliberate change of the simulation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "instance/instances.hpp"
#include "math/fixed.hpp"
#include "race/debug_text.hpp"
#include "race/race.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using race::Pad;
using race::Race;

constexpr int FRAMES = 1200;
constexpr int TICK_FRAMES[] = {60, 300, 700, 1100};

struct Ring {
    std::vector<std::uint8_t> bytes = support::build_lev(support::hazard_ring_lev_spec()).bytes;
    loader::level::Level level = support::parse_lev(bytes);
};

const Ring& ring() {
    static const Ring r;
    return r;
}

std::string golden_path() { return std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/hazards_race_hashes.txt"; }

bool updating() {
    const char* update = std::getenv("BRUMAK_UPDATE_GOLDEN");
    return update && std::string(update) == "1";
}

Pad pad_of(bool gas, std::uint8_t steer) {
    return (gas ? vehicle::BUTTON_GAS : 0u) | (std::uint64_t{steer} << 32) | (std::uint64_t{128} << 40) |
           (std::uint64_t{128} << 48);
}

// Each kart chases a point ahead of it on its own circle, steering in steps of 16.
Pad pursue(const Race& r, std::size_t k) {
    const vehicle::Driver& d = r.karts[k].driver;
    const std::int32_t x = d.pos_curr.x >> 8, z = d.pos_curr.z >> 8;
    const std::int32_t radius = k == 0 ? 1450 : 1650;
    const std::int32_t ahead = math::ratan2(z, x) + 400;
    const auto [s, c] = math::sin_cos(ahead);
    const std::int32_t tx = radius * c >> 12, tz = radius * s >> 12;
    const std::int32_t want = math::ratan2(tx - x, tz - z);
    const std::int32_t err = ((want - d.angle + 2048) & 0xFFF) - 2048;
    const std::int32_t axis = std::clamp(128 - err * 2, 0, 255) / 16 * 16;
    return pad_of(true, static_cast<std::uint8_t>(axis));
}

weapon::Mine mine(weapon::MineKind kind, instance::I32x3 pos, std::uint32_t id) {
    weapon::Mine m;
    m.id = id;
    m.kind = kind;
    m.pos = pos;
    m.rot = math::IDENTITY;
    m.scale_xz = 4096;
    m.scale_y = 4096;
    m.pooled = true;
    return m;
}

TEST(HazardsGolden, TwoPlayersThroughEveryHazard) {
    const Ring& lev = ring();
    instance::LevelInstances lists = instance::LevelInstances::build(lev.level, lev.bytes);
    ASSERT_EQ(lists.armadillos.size(), 1u);
    ASSERT_EQ(lists.minecarts.size(), 1u);
    ASSERT_EQ(lists.rollers.size(), 2u);
    ASSERT_EQ(lists.drums.size(), 1u);
    ASSERT_EQ(lists.seals.size(), 1u);
    ASSERT_EQ(lists.crates.size(), 3u);
    ASSERT_EQ(lists.fruits.size(), 2u);
    std::vector<race::KartSetup> players(2);
    players[1].character = 3;
    race::RaceSettings settings;
    settings.online = true;
    settings.laps = 3;
    Race r = Race::make(lev.level, lists, players, settings);
    r.kart_collisions = true;
    // Two mines lie in hazard volumes: one where the fireball rises, one in the flame jet's reach.
    const instance::I32x3 fireball = r.instances.fireballs[0].pos;
    const instance::FlameJet& jet = r.instances.flame_jets[0];
    r.weapons.mines = {mine(weapon::MineKind::Nitro, {fireball[0], fireball[1] - 900, fireball[2]}, 1),
                       mine(weapon::MineKind::GreenBeaker,
                            {jet.pos[0] + (jet.matrix.m[0][2] * 100 >> 12), jet.pos[1], jet.pos[2] + (jet.matrix.m[2][2] * 100 >> 12)},
                            2)};
    r.weapons.next_id = 3;

    std::string trace;
    std::set<std::string> kinds;  // contact kinds seen, by damage and shape
    std::size_t detonations = 0;
    std::vector<Pad> pads(2);
    for (int f = 1; f <= FRAMES; ++f) {
        for (std::size_t k = 0; k < 2; ++k) pads[k] = pursue(r, k);
        r.step(lev.level, pads);
        trace += fmt::format("{:016x}\n", race::state_hash(r));
        detonations += r.weapon_tick.detonations.size();
        for (const vehicle::Contact& c : r.tick.contacts) {
            kinds.insert(fmt::format("{}/{}", vehicle::debug_name(c.damage), static_cast<int>(c.shape.kind)));
        }
        if (std::find(std::begin(TICK_FRAMES), std::end(TICK_FRAMES), f) != std::end(TICK_FRAMES)) {
            race::TextWriter w;
            race::write_debug(w, r.tick);
            trace += fmt::format("frame {}: {}\n", f, w.text());
        }
    }
    // Every kind of volume showed up, and the karts met the level.
    EXPECT_EQ(kinds.size(), 7u);
    EXPECT_EQ(detonations, 2u);  // both mines went off in their volumes
    EXPECT_EQ(r.instances.instance_frame, static_cast<std::uint32_t>(FRAMES));
    const bool touched = std::any_of(r.instances.fruits.begin(), r.instances.fruits.end(), [](const auto& x) { return x.taken; }) ||
                         std::any_of(r.instances.crates.begin(), r.instances.crates.end(), [](const auto& c) { return c.times_broken > 0; });
    EXPECT_TRUE(touched);

    if (updating()) std::ofstream(golden_path(), std::ios::binary) << trace;
    std::ifstream in(golden_path(), std::ios::binary);
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(trace, want.str());
}

}  // namespace
