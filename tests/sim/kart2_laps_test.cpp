// Laps, line crossings and places on the drivable fixture's ring of checkpoint nodes.
#include <gtest/gtest.h>

#include <vector>

#include "math/fixed.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/laps.hpp"

namespace {

using vehicle::Driver;

const loader::level::Level& ring() {
    static const loader::level::Level level = support::parse_lev(support::drivable_lev());
    return level;
}

// Puts the kart on the ring of radius 1536 at a 12-bit angle (0 is node 0, the line; the course
// runs toward larger angles) on the quad under it, facing along the course.
void put_on_ring(Driver& d, std::int32_t angle) {
    const auto [s, c] = math::sin_cos(angle);
    const std::int32_t x = 1536 * c >> 12, z = 1536 * s >> 12;
    d.pos_curr = {x * 256, 0, z * 256};
    d.last_valid = static_cast<std::uint32_t>((z + 2048) / 1024 * 4 + (x + 2048) / 1024);
    // Forward axis (the third column): the tangent (-sin, 0, cos).
    d.matrix_moving_dir = math::IDENTITY;
    d.matrix_moving_dir.m[0][2] = static_cast<std::int16_t>(-s);
    d.matrix_moving_dir.m[2][2] = c;
    d.matrix_moving_dir.m[0][0] = c;
    d.matrix_moving_dir.m[2][0] = s;
}

Driver new_kart(std::uint8_t slot) {
    Driver d = Driver::make(slot, 0);
    d.actions_flag_set |= vehicle::ACTION_BEHIND_LINE;
    d.distance_to_finish_checkpoint = 5000 * 8;
    return d;
}

struct Race {
    std::vector<Driver> karts;
    vehicle::LapRecords records;
    std::vector<std::uint64_t> all_events;  // kart 0's non-zero words

    explicit Race(std::size_t n, std::uint8_t laps) : records(n, laps) {
        for (std::size_t i = 0; i < n; ++i) karts.push_back(new_kart(static_cast<std::uint8_t>(i)));
    }
    void frame() {
        std::vector<Driver*> ptrs;
        for (Driver& d : karts) ptrs.push_back(&d);
        std::vector<std::uint64_t> events(karts.size());
        vehicle::progress_step(ptrs, ring(), records, events);
        if (events[0] != 0) all_events.push_back(events[0]);
        vehicle::advance_race_clock(records, 0);
    }
    // Moves kart 0 from angle `from` to `to` in steps of 16 (either way), one frame each.
    void drive(std::int32_t from, std::int32_t to) {
        const std::int32_t step = to >= from ? 16 : -16;
        for (std::int32_t a = from; step > 0 ? a <= to : a >= to; a += step) {
            put_on_ring(karts[0], a);
            frame();
        }
    }
};

TEST(KartLaps, ForwardCrossingsCountLapsAfterTheFirst) {
    Race run(1, 3);
    const Driver& d = run.karts[0];
    run.drive(-600, 200);  // starts behind the line: the crossing only clears the bit
    EXPECT_EQ(d.lap_index, 0);
    EXPECT_FALSE(d.actions_flag_set & vehicle::ACTION_BEHIND_LINE);
    EXPECT_TRUE(run.all_events.empty());

    run.drive(216, 4096 + 200);
    ASSERT_EQ(d.lap_index, 1);
    ASSERT_EQ(run.all_events.size(), 1u);
    const std::uint64_t first = run.all_events[0];
    EXPECT_TRUE(first & vehicle::LAP_COMPLETED);
    EXPECT_FALSE(first & vehicle::LAP_LAST_BEGUN);
    EXPECT_EQ(run.records.lap_times[0].size(), 1u);
    EXPECT_EQ(static_cast<std::int32_t>(first & 0xFFFFFFFF), run.records.lap_times[0][0]);
    // The first lap runs from the race's start: the line crossing off the grid starts no lap.
    EXPECT_GT(run.records.lap_times[0][0], 256 * 32);
    EXPECT_EQ(run.records.split_times[0].size(), 2u);  // half way round, then the line

    run.drive(4096 + 216, 2 * 4096 + 200);
    ASSERT_EQ(run.all_events.size(), 2u);
    EXPECT_TRUE(run.all_events[1] & vehicle::LAP_LAST_BEGUN);
    EXPECT_EQ(run.records.lap_times[0][1], 256 * 32);  // one turn of 4096 in steps of 16, 32 ms each
    run.drive(2 * 4096 + 216, 3 * 4096 + 200);
    ASSERT_EQ(run.all_events.size(), 3u);
    EXPECT_TRUE(run.all_events[2] & vehicle::LAP_FINISHED);
    EXPECT_TRUE(d.actions_flag_set & vehicle::ACTION_FINISHED);
    EXPECT_EQ(d.driver_rank, 0);
    ASSERT_EQ(run.records.finish_frames.size(), 1u);
    EXPECT_EQ(run.records.winner, (vehicle::Winner{0, run.records.finish_frames[0]}));
    EXPECT_EQ(run.records.split_times[0].size(), 6u);
    EXPECT_EQ(run.records.next_place, 1);
}

TEST(KartLaps, BackOverTheLineAndForwardAgainCountsNoLap) {
    Race run(1, 3);
    const Driver& d = run.karts[0];
    run.drive(-600, 4096 + 200);
    ASSERT_EQ(d.lap_index, 1);
    run.drive(4096 + 184, 4096 - 600);  // reverse back over the line
    EXPECT_TRUE(d.actions_flag_set & vehicle::ACTION_BEHIND_LINE);
    EXPECT_GE(d.distance_driven_backwards, 600u);
    run.drive(4096 - 584, 4096 + 200);  // and forward again
    EXPECT_EQ(d.lap_index, 1);
    EXPECT_FALSE(d.actions_flag_set & vehicle::ACTION_BEHIND_LINE);
    EXPECT_EQ(run.records.lap_times[0].size(), 1u);
    run.drive(4096 + 216, 2 * 4096 + 200);  // the next whole lap counts
    EXPECT_EQ(d.lap_index, 2);
}

TEST(KartLaps, WrongWayWhenFacingBackAlongTheCourse) {
    Race run(1, 3);
    Driver& d = run.karts[0];
    put_on_ring(d, 1000);
    run.frame();
    EXPECT_FALSE(d.actions_flag_set & vehicle::ACTION_WRONG_WAY);
    for (auto& row : d.matrix_moving_dir.m) row[2] = static_cast<std::int16_t>(-row[2]);
    run.frame();
    EXPECT_TRUE(d.actions_flag_set & vehicle::ACTION_WRONG_WAY);
}

TEST(KartLaps, PlacesByLapsThenDistanceThenSlot) {
    struct Case {
        const char* what;
        std::array<std::int32_t, 3> angle;
        std::array<std::uint8_t, 3> laps;
        std::array<std::int16_t, 3> rank;
    };
    const Case cases[] = {
        {"same spot: lower slot ahead", {1000, 1000, 1000}, {0, 0, 0}, {0, 1, 2}},
        {"further along is ahead", {1000, 1400, 1200}, {0, 0, 0}, {2, 0, 1}},
        {"more laps beat distance", {1400, 1000, 1000}, {0, 1, 0}, {1, 0, 2}},
    };
    for (const Case& c : cases) {
        Race run(3, 3);
        for (std::size_t i = 0; i < 3; ++i) {
            run.karts[i].actions_flag_set &= ~vehicle::ACTION_BEHIND_LINE;
            run.karts[i].lap_index = c.laps[i];
            put_on_ring(run.karts[i], c.angle[i]);
        }
        run.frame();
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(run.karts[i].driver_rank, c.rank[i]) << c.what << " kart " << i;
    }

    // A finished kart keeps its place whatever the others do.
    Race run(2, 1);
    run.karts[1].actions_flag_set = (run.karts[1].actions_flag_set & ~vehicle::ACTION_BEHIND_LINE) | vehicle::ACTION_FINISHED;
    run.karts[1].driver_rank = 0;
    run.karts[1].lap_index = 1;
    run.karts[0].lap_index = 5;
    put_on_ring(run.karts[0], 1000);
    put_on_ring(run.karts[1], 100);
    run.frame();
    EXPECT_EQ(run.karts[1].driver_rank, 0);
    EXPECT_EQ(run.karts[0].driver_rank, 1);
}

TEST(KartLaps, LevelWithoutNodesCountsNothing) {
    const loader::level::Level bare = support::parse_lev(support::minimal_lev());
    Driver d = new_kart(0);
    d.distance_to_finish_curr = 100;
    d.pos_curr = {5000 * 256, 0, 0};
    vehicle::LapRecords r(1, 3);
    std::vector<std::uint64_t> events(1);
    Driver* p = &d;
    vehicle::progress_step({&p, 1}, bare, r, events);
    EXPECT_EQ(d.distance_to_finish_curr, 100u);
    EXPECT_EQ(events[0], 0u);
    EXPECT_EQ(r.half_laps[0], 0);
    EXPECT_EQ(d.driver_rank, 0);
}

}  // namespace
