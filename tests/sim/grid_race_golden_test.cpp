// Eight players weave over a bumpy 1,936-quad grid among twelve missiles and bombs (half of them
// flying at the karts, each homing once its blind time runs out), ten mines and a homing weapon:
// the heaviest frame the collision search, the weapons and the kart physics run, as the weapons
// benchmark measures it.
// Each frame's state hash and a hash of what the frame hands out (sounds, effects, lap events,
// step bytes) are compared with the checked-in sequence, so that work on the speed of those paths
// cannot change a result. BRUMAK_UPDATE_GOLDEN=1 rewrites the sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmt/format.h"
#include "race/race.hpp"
#include "support/armed_grid.hpp"
#include "support/grid_lev.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "util/fnv1a.hpp"
#include "support/golden.hpp"

namespace {

using race::Pad;
using race::Race;

constexpr std::size_t KARTS = 8;
constexpr int FRAMES = 240;

std::int16_t bumps(int col, int row) { return static_cast<std::int16_t>((col * 7 + row * 3) % 11 * 6 - 30); }

const loader::level::Level& grid() {
    static const loader::level::Level level = [] {
        support::GridLevOptions o;
        o.height = bumps;
        support::LevSpec s = support::grid_lev_spec(o);
        for (std::size_t i = 0; i < s.starts.size(); ++i) {
            s.starts[i].first = {static_cast<std::int16_t>(-2800 + 800 * static_cast<int>(i)), 80, -6000};
            s.starts[i].second = {0, 0, 0};
        }
        return support::parse_lev(support::build_lev(s).bytes);
    }();
    return level;
}

Race armed() {
    std::vector<race::KartSetup> players(KARTS);
    for (std::size_t i = 0; i < players.size(); ++i) players[i].character = static_cast<std::uint8_t>(i);
    Race r = Race::make(grid(), instance::LevelInstances{}, players, race::RaceSettings{});
    weapon::Weapons& w = r.weapons;
    for (std::int32_t i = 0; i < 12; ++i) {
        weapon::Projectile p;
        p.id = w.next_id++;
        p.kind = i % 3 == 0 ? weapon::ProjectileKind::Missile : weapon::ProjectileKind::Bomb;
        p.pos = {-5000 + 800 * i, 80, -2000};
        p.vel = {0, 0, static_cast<std::int16_t>(i % 2 == 0 ? 80 : -60)};
        p.parent = static_cast<std::uint64_t>(i % 8);
        p.target = static_cast<std::uint64_t>((i + 1) % 8);
        p.blind = static_cast<std::int16_t>(20 + 8 * i);
        w.projectiles.push_back(p);
    }
    support::add_mines_and_homing(w);
    return r;
}

// Gas throughout, a steer that changes every eight frames, a hop now and then.
Pad pad(std::size_t k, int f) {
    const auto ki = static_cast<int>(k);
    const int steer = 128 + ((ki * 37 + f / 8 * 19) % 9 - 4) * 24;
    std::uint32_t buttons = vehicle::BUTTON_GAS;
    if ((f + 5 * ki) % 40 == 0) buttons |= vehicle::BUTTON_HOP;
    return buttons | (std::uint64_t{static_cast<std::uint8_t>(steer)} << 32) | (std::uint64_t{128} << 40) |
           (std::uint64_t{128} << 48);
}

std::uint64_t outputs_hash(const std::vector<race::KartFrame>& frames) {
    std::vector<std::uint8_t> bytes;
    const auto put = [&bytes](std::int64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i)));
    };
    for (const race::KartFrame& f : frames) {
        put(static_cast<std::int64_t>(f.events.size()));
        for (const vehicle::SoundCommand& c : f.events) bytes.insert(bytes.end(), c.bytes.begin(), c.bytes.end());
        put(static_cast<std::int64_t>(f.lap_events));
        put(f.bytes.off_track);
        put(f.bytes.physics);
        put(static_cast<std::int64_t>(f.effects.sparks.size()));
        for (const vehicle::ExhaustPuff& p : f.effects.sparks) {
            for (const std::int32_t v : p.pos) put(v);
            for (const std::int32_t v : p.vel) put(v);
        }
        put(f.effects.single);
        for (const std::int32_t v : f.effects.single_pos) put(v);
        put(f.effects.burst ? 1 : 0);
        put(f.effects.burst_points ? static_cast<std::int64_t>(f.effects.burst_points->points.size()) : -1);
    }
    return util::fnv1a64(bytes);
}

std::string golden() { return std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/grid_weapons_race_hashes.txt"; }

TEST(GridRaceGolden, ArmedRaceOnTheBenchmarkGrid) {
    Race r = armed();
    std::vector<Pad> pads(KARTS);
    std::string text;
    std::size_t explosions = 0, hits = 0;
    for (int f = 0; f < FRAMES; ++f) {
        for (std::size_t k = 0; k < KARTS; ++k) pads[k] = pad(k, f);
        const std::vector<race::KartFrame> frames = r.step(grid(), pads);
        explosions += r.weapon_tick.explosions.size();
        hits += r.weapon_tick.hits.size();
        text += fmt::format("{:016x} {:016x}\n", race::state_hash(r), outputs_hash(frames));
    }
    // The run reaches the weapons' contact paths, not only their flight.
    EXPECT_GT(explosions, 0u);
    EXPECT_GT(hits, 0u);

    support::expect_golden(golden(), text);
}

}  // namespace
