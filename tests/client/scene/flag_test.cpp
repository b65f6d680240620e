#include <gtest/gtest.h>

#include "client/scene/loading.hpp"

namespace {

using client::loading::LoadingScreen;

TEST(FlagUniform, SlidesInEasedAndLeavesAccelerating) {
    const float step = 1000.0f / 60.0f;
    LoadingScreen s = LoadingScreen::spawned(6300);
    ASSERT_TRUE(client::loading::flag_uniform(s, 0, 1280, 720, 2, 3).has_value());
    EXPECT_EQ(s.offset, 6300);
    int within = 0, in_place = 0;
    for (int n = 1; n <= 200 && !in_place; ++n) {
        auto u = client::loading::flag_uniform(s, step, 1280, 720, 2, 3);
        ASSERT_TRUE(u.has_value());
        if (!within && s.offset <= 500) within = n;
        if (s.offset == 0) {
            in_place = n;
            EXPECT_EQ(u->flag.w, 1.0f);  // covers the window once in place
        } else {
            EXPECT_EQ(u->flag.w, 0.0f);
        }
    }
    EXPECT_EQ(within, 38);
    EXPECT_EQ(in_place, 101);

    // Leaving from in place in a window wide enough for all 40 trailing columns.
    s.leaving = true;
    int gone = 0;
    for (int n = 1; n <= 400 && !gone; ++n) {
        auto u = client::loading::flag_uniform(s, step, 4000, 720, 2, 3);
        if (!u) gone = n;
        else EXPECT_EQ(u->flag.w, 0.0f);
    }
    EXPECT_EQ(gone, 116);  // 115 steps of leaving, then nothing
    EXPECT_LE(s.offset, -9000);
    EXPECT_FALSE(client::loading::flag_uniform(s, step, 4000, 720, 2, 3).has_value());
}

TEST(FlagUniform, SmallOffsetsSnapNegativeOnesStayAndStepZeroKeepsTheWave) {
    LoadingScreen s = LoadingScreen::spawned(7.5f);
    client::loading::flag_uniform(s, 16, 1280, 720, 2, 3);
    EXPECT_EQ(s.offset, 0);
    s.offset = -20;
    client::loading::flag_uniform(s, 16, 1280, 720, 2, 3);
    EXPECT_EQ(s.offset, -20);

    LoadingScreen a = LoadingScreen::spawned(0);
    a.phase = 1000;
    a.ripple = 3200;
    auto u = client::loading::flag_uniform(a, 0, 1280, 720, 2, 3);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(a.phase, 1000);
    EXPECT_EQ(a.ripple, 3200);
    EXPECT_EQ(u->flag.y, 100);  // the current ripple angle
    EXPECT_EQ(u->flag.x, -3006);
    EXPECT_EQ(u->screen, (glm::vec4{1280, 720, 2, 3}));
    // Depths stay in the march's range; lights within 0 to 8191.
    for (const auto& c : u->columns) {
        EXPECT_GE(c.x, 640 - 1);
        EXPECT_LE(c.x, 640 + 182);
        EXPECT_GE(c.y, -1);
        EXPECT_LE(c.y, 8192);
    }
    // The wave moves along the flag: neighbouring columns differ.
    EXPECT_NE(u->columns[0].x, u->columns[1].x);
}

TEST(FlagUniform, TrailingColumnsGrowWithTheWindowsWidth) {
    const std::int32_t narrow = client::loading::trailing_columns(1280, 720, 2, 3);
    const std::int32_t wide = client::loading::trailing_columns(4000, 720, 2, 3);
    EXPECT_GE(narrow, 2);
    EXPECT_LT(narrow, wide);
    EXPECT_EQ(wide, 40);
    // Only the window's shape in console pixels counts.
    EXPECT_EQ(client::loading::trailing_columns(1920, 1080, 3, 4.5f), narrow);
}

}  // namespace
