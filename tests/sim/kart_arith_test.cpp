/*
 * Checks that approach moves a value by at most one step and lands on the target, even where value
 * plus step would leave the 32-bit range.
 */
#include <gtest/gtest.h>

#include <climits>

#include "vehicle/arith.hpp"

TEST(KartArith, ApproachStopsAtTheTargetWithoutOverflow) {
    struct Row { std::int32_t v, t, step, want; };
    const Row rows[] = {
        {0, 10, 3, 3}, {0, 10, 30, 10}, {10, 0, 3, 7}, {10, 0, 30, 0}, {5, 5, 3, 5}, {0, 10, -4, 0},
        {INT32_MAX - 1, INT32_MAX, INT32_MAX, INT32_MAX},
        {INT32_MIN + 1, INT32_MIN, INT32_MAX, INT32_MIN},
    };
    for (const auto& r : rows) EXPECT_EQ(vehicle::approach(r.v, r.t, r.step), r.want) << r.v << " -> " << r.t;
}
