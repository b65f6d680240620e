/*
 * Checks that key codes, their names and SDL scancodes map onto one another without loss, then
 * pins a few fixed pairs and the inputs that must yield no key.
 */
#include <gtest/gtest.h>

#include <set>

#include "engine/input/key_code.hpp"

namespace {

TEST(KeyCode, NamesAndScancodesRoundTrip) {
    std::set<int> scancodes;
    // The cast turns each index into a key, so the enumerators must run from 0 to KEY_CODE_COUNT -
    // 1 without gaps.
    for (std::size_t i = 0; i < engine::KEY_CODE_COUNT; ++i) {
        auto key = static_cast<engine::KeyCode>(i);
        EXPECT_EQ(engine::key_code_from_name(engine::key_code_name(key)), key);
        EXPECT_EQ(engine::from_sdl_scancode(engine::to_sdl_scancode(key)), key) << engine::key_code_name(key);
        EXPECT_TRUE(scancodes.insert(engine::to_sdl_scancode(key)).second) << engine::key_code_name(key);
    }
    EXPECT_EQ(engine::to_sdl_scancode(engine::KeyCode::ArrowUp), SDL_SCANCODE_UP);
    EXPECT_EQ(engine::key_code_name(engine::KeyCode::NumpadEnter), "NumpadEnter");
    EXPECT_EQ(engine::from_sdl_scancode(SDL_SCANCODE_NONUSHASH), engine::KeyCode::Backslash);
    EXPECT_EQ(engine::from_sdl_scancode(SDL_SCANCODE_AUDIOPLAY), std::nullopt);
    EXPECT_EQ(engine::from_sdl_scancode(SDL_SCANCODE_UNKNOWN), std::nullopt);
    EXPECT_EQ(engine::key_code_from_name("keyw"), std::nullopt);  // case matters
    EXPECT_EQ(engine::key_code_from_name(""), std::nullopt);
}

}  // namespace
