// The rain's streaks: width, alpha and interpolation between steps.
#include <gtest/gtest.h>

#include "client/effects/weather.hpp"

namespace {

client::drive::Weather raining(std::uint32_t mode, std::uint32_t first, std::uint32_t second) {
    client::drive::Weather w;
    w.rain_extra = {first, second, mode};
    w.eye_prev = {0, 0, 0};
    w.eye = {1, 0, 0};
    client::drive::RainDrop d;
    d.visible = 1;
    d.tail = {0, 0, 0};
    d.head = {0, 100, 0};
    w.rain_prev = {d, d, d};
    d.tail = {200, 0, 0};
    d.head = {200, 100, 0};
    w.rain = {d, d, d};
    w.rain[1].head[0] = 200 + 1024;  // the previous head is 1224 away: no interpolation
    w.rain[1].tail[0] = 200 + 1024;
    w.rain[2].visible = 0;
    return w;
}

TEST(Rain, WidthAlphaAndInterpolation) {
    EXPECT_FLOAT_EQ(client::weather::rain_line_width(0x20, 960, 1.0f), 4.0f);
    EXPECT_FLOAT_EQ(client::weather::rain_line_width(0x20, 240, 1.0f), 2.0f);
    EXPECT_FLOAT_EQ(client::weather::rain_line_width(0x60, 960, 1.0f), 2.0f);
    EXPECT_FLOAT_EQ(client::weather::rain_line_width(0x00, 960, 1.0f), 2.0f);

    auto s = client::weather::rain_streaks(raining(0x60, 0xFF, 0x00FF00), 0.0f);
    ASSERT_EQ(s.size(), 2u);  // the inactive drop draws nothing
    EXPECT_FLOAT_EQ(s[0].from_color.a, 0.25f);
    EXPECT_FLOAT_EQ(s[0].to_color.a, 0.25f);
    s = client::weather::rain_streaks(raining(0x20, 100, 100), 0.0f);
    EXPECT_FLOAT_EQ(s[0].from_color.a, 0.95f);
    EXPECT_FLOAT_EQ(s[0].to_color.a, 0.95f);

    // t = 0: the previous step; t = 1: the current one; the head stretched by a quarter.
    EXPECT_NEAR(s[0].to.x, 0.0f, 1e-6f);
    EXPECT_NEAR(s[0].from.y, 1.25f, 1e-6f);
    s = client::weather::rain_streaks(raining(0x20, 100, 100), 1.0f);
    EXPECT_NEAR(s[0].to.x, 3.0f, 1e-5f);  // 200 units plus the reference's 1.0
    s = client::weather::rain_streaks(raining(0x20, 100, 100), 0.5f);
    EXPECT_NEAR(s[0].to.x, 1.5f, 1e-5f);
    EXPECT_NEAR(s[1].to.x, 12.24f * 1.0f + 0.5f, 1e-4f);  // the jumped drop: only its new place

    client::drive::Weather dry;
    EXPECT_TRUE(client::weather::rain_streaks(dry, 0.5f).empty());
}

}  // namespace
