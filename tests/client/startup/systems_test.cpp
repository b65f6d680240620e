// The racer cycling keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "client/startup/systems.hpp"

namespace {

using namespace client;

// Feeds cycled_racer a racer, a key map with two keys on NextRacer and a lambda that stands in for
// the keyboard, and checks the step, the wrap between 15 and 0, and the empty result when no key
// or both directions are pressed.
TEST(CycleRacer, KeysStepWrapAndCancel) {
    config::Controls controls = config::default_controls();
    controls[config::Control::NextRacer] = {engine::KeyCode::KeyN, engine::KeyCode::KeyM};
    controls[config::Control::PreviousRacer] = {engine::KeyCode::KeyP};
    struct Case {
        std::uint32_t racer;
        std::vector<engine::KeyCode> pressed;
        std::optional<std::uint32_t> want;
    };
    using K = engine::KeyCode;
    // Two keys of one action count once: N and M together take racer 7 to 8, not 9.
    const std::vector<Case> cases = {
        {3, {}, std::nullopt},          {3, {K::KeyN}, 4u},        {15, {K::KeyN}, 0u}, {0, {K::KeyP}, 15u},
        {7, {K::KeyN, K::KeyP}, std::nullopt}, {7, {K::KeyN, K::KeyM}, 8u},
    };
    for (const Case& c : cases) {
        const auto got = main::cycled_racer(c.racer, controls, [&](K k) {
            return std::find(c.pressed.begin(), c.pressed.end(), k) != c.pressed.end();
        });
        EXPECT_EQ(got, c.want) << c.racer;
    }
}

}  // namespace
