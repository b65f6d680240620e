// The level's hazards in the race frame: the hazard phase with its door summary plus the hazard
// contacts, for 60 hazards against 8 karts and 10 mines (goal: at most 5 us a frame); building
// the instance lists of 200 definitions (goal: at most 100 us); and a kart's movement through a
// row of instance hitboxes that it touches in every collision pass (goal: at most 6 us).
// Measured (Release, shared 16-core build machine): BM_HazardPhaseAndContacts 3.9-4.2 us (40
// contacts a frame), BM_BuildInstances200 9-11 us, BM_KartPassesInstanceHitboxes 0.5 us (1 pass
// through), 1.4 us (3), 10 us (15 passes, each walking the level and testing the row's hitboxes
// still ahead: the collision search's own cost; the touch itself is under 2% of it). Measured again
// later on a quieter machine: 5.9-6.1 us at 15 passes (the coprocessor model 36% of it, the BSP
// hitbox tests 34%).
#include <benchmark/benchmark.h>

#include <vector>

#include "gte/gte.hpp"
#include "instance/hazard.hpp"
#include "instance/touch.hpp"
#include "math/fixed.hpp"
#include "race/frame.hpp"
#include "race/race.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/physics.hpp"

namespace {

struct Ring {
    std::vector<std::uint8_t> bytes = support::build_lev(support::hazard_ring_lev_spec()).bytes;
    loader::level::Level level = support::parse_lev(bytes);
};

const Ring& ring() {
    static const Ring r;
    return r;
}

// The ring's hazards repeated until 60 (crates and fruit come along), 8 karts spread over the
// ring and 10 ground mines among the hazards.
race::Race busy_race() {
    const Ring& lev = ring();
    const instance::LevelInstances one = instance::LevelInstances::build(lev.level, lev.bytes);
    instance::LevelInstances lists = one;
    const auto hazards = [](const instance::LevelInstances& l) {
        return l.armadillos.size() + l.fireballs.size() + l.flame_jets.size() + l.minecarts.size() + l.rollers.size() +
               l.drums.size() + l.turtles.size() + l.spiders.size() + l.seals.size() + l.doors.size() + l.plants.size();
    };
    const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
    while (hazards(lists) + hazards(one) <= 60) {
        append(lists.armadillos, one.armadillos);
        append(lists.fireballs, one.fireballs);
        append(lists.flame_jets, one.flame_jets);
        append(lists.minecarts, one.minecarts);
        append(lists.rollers, one.rollers);
        append(lists.drums, one.drums);
        append(lists.turtles, one.turtles);
        append(lists.spiders, one.spiders);
        append(lists.seals, one.seals);
        append(lists.doors, one.doors);
        append(lists.plants, one.plants);
        append(lists.crates, one.crates);
        append(lists.fruits, one.fruits);
    }
    while (hazards(lists) < 60) lists.fireballs.push_back(one.fireballs[0]);
    std::vector<race::KartSetup> players(8);
    for (std::size_t i = 0; i < 8; ++i) players[i].character = static_cast<std::uint8_t>(i);
    race::Race r = race::Race::make(lev.level, lists, players, race::RaceSettings{});
    for (std::size_t k = 0; k < 8; ++k) {
        const auto [s, c] = math::sin_cos(static_cast<std::int32_t>(k * 512));
        r.karts[k].driver.inst_pos = {1500 * c >> 12, 0, 1500 * s >> 12};
    }
    for (std::uint32_t m = 0; m < 10; ++m) {
        weapon::Mine mine;
        mine.id = m;
        mine.kind = weapon::MineKind(m % 4);
        const auto [s, c] = math::sin_cos(static_cast<std::int32_t>(m * 410 + 100));
        mine.pos = {1550 * c >> 12, 0, 1550 * s >> 12};
        r.weapons.mines.push_back(mine);
    }
    return r;
}

void BM_HazardPhaseAndContacts(benchmark::State& state) {
    const Ring& lev = ring();
    const race::Race start = busy_race();
    race::Race r = start;
    std::vector<race::HazardTarget> targets;
    instance::DoorViews doors;
    std::vector<vehicle::SoundQueue> events(r.karts.size());
    std::int64_t frames = 0, contacts = 0;
    for (auto _ : state) {
        // The mines the contacts destroy come back every 256 frames.
        if ((frames & 255) == 255) {
            state.PauseTiming();
            r = start;
            state.ResumeTiming();
        }
        race::hazard_targets(r, targets);
        race::level_step(r, lev.level, targets, doors);
        for (vehicle::SoundQueue& e : events) e.clear();
        race::hazard_contacts_step(r, lev.level, events);
        contacts += static_cast<std::int64_t>(r.tick.contacts.size());
        benchmark::DoNotOptimize(r.tick);
        ++frames;
    }
    state.counters["contacts"] = benchmark::Counter(static_cast<double>(contacts) / static_cast<double>(std::max<std::int64_t>(frames, 1)));
}
BENCHMARK(BM_HazardPhaseAndContacts);

// 200 definitions: the ring's hazards, crates and fruit over and over, sharing its models.
void BM_BuildInstances200(benchmark::State& state) {
    support::LevSpec s = support::hazard_ring_lev_spec();
    const std::vector<support::LevInstanceSpec> base = s.instances;
    s.bsp[1].hitboxes.clear();
    s.instances.clear();
    while (s.instances.size() < 200) s.instances.push_back(base[s.instances.size() % base.size()]);
    const std::vector<std::uint8_t> bytes = support::build_lev(s).bytes;
    const loader::level::Level level = support::parse_lev(bytes);
    for (auto _ : state) {
        instance::LevelInstances l = instance::LevelInstances::build(level, bytes);
        benchmark::DoNotOptimize(l);
    }
}
BENCHMARK(BM_BuildInstances200);

// Teeth in a row along +z, 6 units apart (the argument says how many): the kart passes through one
// in every collision pass, up to the fifteen passes of a movement.
void BM_KartPassesInstanceHitboxes(benchmark::State& state) {
    const auto row = static_cast<std::uint32_t>(state.range(0));
    support::LevSpec s = support::drivable_lev_spec();
    s.bsp[1].min.y = -300;
    s.bsp[1].max.y = 300;
    for (std::uint32_t i = 0; i < row; ++i) {
        const auto z = static_cast<std::int16_t>(-960 + 6 * static_cast<int>(i));
        s.instances.push_back({"teeth", "teeth", {0, 225, z}, 0, 1, {}, {}, 0, {10}});
        support::LevHitboxSpec h;
        h.flags = 0x80;
        h.pos = {0, 225, z};
        h.radius = 2;
        h.min = {-2, 200, static_cast<std::int16_t>(z - 2)};
        h.max = {2, 250, static_cast<std::int16_t>(z + 2)};
        h.instance = i;
        s.bsp[1].hitboxes.push_back(h);
    }
    const std::vector<std::uint8_t> bytes = support::build_lev(s).bytes;
    const loader::level::Level level = support::parse_lev(bytes);
    instance::LevelInstances lists = instance::LevelInstances::build(level, bytes);
    vehicle::Driver d0 = vehicle::Driver::make(0, 0);
    coll::Collision c0;
    vehicle::prepare_collision(c0);
    d0.pos_curr = {0, 200 * 256, -1000 * 256};
    d0.axis_angle2_normal_vec = {0, 4096, 0};
    gte::Gte g;
    d0.matrix_moving_dir = math::matrix_from_normal(g, d0.axis_angle2_normal_vec, 0);
    d0.speed = 25600;
    d0.fire_speed = 25600;
    d0.actions_flag_set_prev_frame = vehicle::ACTION_ON_GROUND;
    vehicle::FrameContext ctx;
    ctx.instances = instance::kart_touch(lists);
    vehicle::SoundQueue q;
    std::int64_t passes = 0, steps = 0;
    vehicle::Driver d = d0;
    coll::Collision c = c0;
    for (auto _ : state) {
        // Back to the start each time (the copies are part of the measured time).
        d = d0;
        c = c0;
        q.clear();
        benchmark::DoNotOptimize(vehicle::motion_step(d, c, level, ctx, q));
        passes += c.sps.num_bsp_hitboxes_hit;
        ++steps;
    }
    state.counters["instances_passed"] = benchmark::Counter(static_cast<double>(passes) / static_cast<double>(std::max<std::int64_t>(steps, 1)));
}
BENCHMARK(BM_KartPassesInstanceHitboxes)->Arg(1)->Arg(3)->Arg(15);

}  // namespace
