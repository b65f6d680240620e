// Three players race the fixture ring with four weapon crates beside their lanes; every item is
// handed out in turn and used (a shield shot, a backward bomb, a missile on a target, a TNT that a
// hopping kart runs into, a thrown red beaker, the homing weapon, the clock, the mask and the turbo).
// The state hash of each of 900 frames is compared with the checked-in sequence; a copy of the race
// taken halfway gives the same tail. BRUMAK_UPDATE_GOLDEN=1 rewrites the sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "instance/instances.hpp"
#include "math/fixed.hpp"
#include "race/race.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/item.hpp"
#include "support/golden.hpp"

namespace {

using race::Pad;
using race::Race;
namespace item = vehicle::item;

constexpr std::size_t KARTS = 3;
constexpr int FRAMES = 900;
constexpr int COPY_AT = 450;

struct Ring {
    std::vector<std::uint8_t> bytes;
    loader::level::Level level;
    instance::LevelInstances lists;
};

const Ring& ring() {
    static const Ring r = [] {
        support::LevSpec s = support::race_ring_lev_spec();
        s.bsp[1].min.y = -300;
        s.bsp[1].max.y = 300;
        for (std::int32_t i = 0; i < 4; ++i) {
            const auto [sn, cs] = math::sin_cos(512 + 1024 * i);
            const auto x = static_cast<std::int16_t>(1540 * cs >> 12), z = static_cast<std::int16_t>(1540 * sn >> 12);
            s.instances.push_back({"crate", "box", {x, 0, z}, 0, 1, {}, {}, 8, {}});
            support::LevHitboxSpec hb;
            hb.flags = 0x80 | (1 << 8);
            hb.pos = {x, 50, z};
            hb.radius = 40;
            hb.min = {static_cast<std::int16_t>(x - 40), 0, static_cast<std::int16_t>(z - 40)};
            hb.max = {static_cast<std::int16_t>(x + 40), 100, static_cast<std::int16_t>(z + 40)};
            hb.instance = static_cast<std::uint32_t>(i);
            s.bsp[1].hitboxes.push_back(hb);
        }
        Ring out;
        out.bytes = support::build_lev(s).bytes;
        out.level = support::parse_lev(out.bytes);
        out.lists = instance::LevelInstances::build(out.level, out.bytes);
        return out;
    }();
    return r;
}

std::string golden() { return std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/weapons_race_hashes.txt"; }

Pad pad_of(std::uint32_t buttons, std::uint8_t steer) {
    return buttons | (std::uint64_t{steer} << 32) | (std::uint64_t{128} << 40) | (std::uint64_t{128} << 48);
}

// An item handed to a kart, used one frame later with the given aim buttons.
struct Handout {
    int frame;
    std::size_t kart;
    std::uint8_t item;
    std::int8_t fruit;
    std::uint32_t aim;
};
constexpr Handout HANDOUTS[] = {
    {150, 0, item::SHIELD, 0, 0},   {210, 1, item::BOMB, 12, 0x2},   {270, 2, item::MISSILE, 0, 0},
    {330, 0, item::TNT, 0, 0},      {390, 1, item::POTION, 10, 0x1}, {450, 2, item::ZINGLOR, 0, 0},
    {510, 0, item::CLOCK, 0, 0},    {570, 1, item::MASK, 0, 0},      {630, 2, item::TURBO, 10, 0},
    {690, 0, item::THREE_MISSILES, 0, 0}, {750, 1, item::TNT, 10, 0}, {810, 2, item::BOMB, 0, 0},
};

// Revs on the grid, then chases a point on its lane of the ring; the item button as scheduled (a
// shield is shot 20 frames after it is raised, a bomb set off 30 frames after it is thrown); kart 2
// hops every 16 frames from frame 340 to 520.
Pad drive(Race& r, std::size_t k, int f) {
    const vehicle::Driver& d = r.karts[k].driver;
    if (!r.started() && r.countdown > 32) return pad_of(f >= 60 + 6 * static_cast<int>(k) ? vehicle::BUTTON_GAS : 0, 128);
    const std::int32_t x = d.pos_curr.x >> 8, z = d.pos_curr.z >> 8;
    const std::int32_t radius = k == 1 ? 1680 : 1400;
    const auto [s, c] = math::sin_cos(math::ratan2(z, x) + 400);
    const std::int32_t want = math::ratan2((radius * c >> 12) - x, (radius * s >> 12) - z);
    const std::int32_t err = ((want - d.angle + 2048) & 0xFFF) - 2048;
    const auto steer = static_cast<std::uint8_t>(std::clamp(128 - err * 2, 0, 255) / 16 * 16);
    std::uint32_t buttons = vehicle::BUTTON_GAS;
    for (const Handout& h : HANDOUTS) {
        if (h.kart != k) continue;
        const bool use = f == h.frame + 1 || (h.item == item::SHIELD && f == h.frame + 21) ||
                         (h.item == item::BOMB && h.aim == 0 && f == h.frame + 31);
        if (use) buttons |= vehicle::BUTTON_ITEM | h.aim;
    }
    if (k == 2 && f >= 340 && f < 520 && f % 16 == 0) buttons |= vehicle::BUTTON_HOP;
    return pad_of(buttons, steer);
}

void hand_out(Race& r, int f) {
    for (const Handout& h : HANDOUTS) {
        if (h.frame != f) continue;
        vehicle::Driver& d = r.karts[h.kart].driver;
        d.held_item_id = h.item;
        d.num_held_items = h.item == item::THREE_MISSILES ? 3 : 0;
        d.no_item_timer = 0;
        d.item_roll_timer = 0;
        d.num_pomrus = h.fruit;
    }
}

struct Counts {
    std::size_t hits = 0, explosions = 0, detonations = 0, crate_hits = 0, zinglors = 0, clouds = 0;
};

std::vector<std::uint64_t> run(Race& r, int from, int to, Counts* counts) {
    std::vector<std::uint64_t> hashes;
    std::vector<Pad> pads(KARTS);
    for (int f = from; f < to; ++f) {
        hand_out(r, f);
        for (std::size_t k = 0; k < KARTS; ++k) pads[k] = drive(r, k, f);
        r.step(ring().level, pads);
        hashes.push_back(race::state_hash(r));
        if (counts) {
            counts->hits += r.weapon_tick.hits.size();
            counts->explosions += r.weapon_tick.explosions.size();
            counts->detonations += r.weapon_tick.detonations.size();
            counts->crate_hits += r.weapon_tick.crate_hits.size();
            counts->zinglors += r.weapons.zinglors.size();
            for (const auto& k : r.karts) counts->clouds += k.driver.cloud ? 1 : 0;
        }
    }
    return hashes;
}

TEST(WeaponsGolden, EveryItemInTurn) {
    std::vector<race::KartSetup> players(KARTS);
    for (std::size_t i = 0; i < KARTS; ++i) players[i].character = static_cast<std::uint8_t>(i);
    race::RaceSettings settings;
    settings.online = true;
    settings.laps = 3;
    Race r = Race::make(ring().level, ring().lists, players, settings);
    r.kart_collisions = true;

    Counts counts;
    std::vector<std::uint64_t> hashes = run(r, 0, COPY_AT, &counts);
    Race copy = r;
    const std::vector<std::uint64_t> tail = run(r, COPY_AT, FRAMES, &counts);
    hashes.insert(hashes.end(), tail.begin(), tail.end());
    EXPECT_EQ(run(copy, COPY_AT, FRAMES, nullptr), tail);

    EXPECT_GT(counts.hits, 0u);
    EXPECT_GT(counts.explosions, 0u);
    EXPECT_GT(counts.detonations, 0u);
    EXPECT_GT(counts.zinglors, 0u);
    EXPECT_GT(counts.clouds, 0u);
    EXPECT_GT(counts.crate_hits, 0u);

    std::string text;
    for (const std::uint64_t h : hashes) text += fmt::format("{:016x}\n", h);
    support::expect_golden(golden(), text);
}

}  // namespace
