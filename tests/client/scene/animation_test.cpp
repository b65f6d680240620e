// The level's fixed-step count.
#include <gtest/gtest.h>

#include <vector>

#include "client/scene/animation.hpp"
#include "engine/ecs/world.hpp"

namespace {

using namespace client;

TEST(FixedTicks, CountOnePerStepAndWrapAtTheLimit) {
    struct Case {
        std::uint32_t from, want;
    };
    // The last two cases sit at the 32-bit limit: 0xFFFFFFFE still counts up to 0xFFFFFFFF, and
    // the next step wraps to 0 instead of sticking.
    const std::vector<Case> cases = {{0, 1}, {41, 42}, {0xFFFF'FFFEu, 0xFFFF'FFFFu}, {0xFFFF'FFFFu, 0}};
    for (const Case& c : cases) {
        engine::World w;
        w.insert_resource(animation::LevelTick{c.from});
        w.run_system(w.register_system(&animation::count_fixed_ticks));
        EXPECT_EQ(w.resource<animation::LevelTick>().value, c.want) << c.from;
    }
    // Without a level there is nothing to count.
    engine::World none;
    // The system must run without the resource and must not create one as a side effect.
    none.run_system(none.register_system(&animation::count_fixed_ticks));
    EXPECT_FALSE(none.contains_resource<animation::LevelTick>());
}

}  // namespace
