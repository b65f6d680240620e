// The frame limiter on a fake clock.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "client/startup/frame.hpp"

namespace {

using namespace client;

// A clock that moves only when the limiter sleeps or spins, with a sleep that oversleeps.
class FakeClock final : public frame::FrameClock {
public:
    frame::Clock::time_point t{};
    frame::Clock::duration oversleep{};
    std::vector<frame::Clock::duration> sleeps;
    int spins = 0;
    frame::Clock::time_point now() override { return t; }
    void sleep(frame::Clock::duration d) override {
        sleeps.push_back(d);
        t += d + oversleep;
    }
    void pause() override {
        ++spins;
        t += std::chrono::microseconds(100);
    }
};

TEST(FrameLimiter, CapsDeadlinesOverrunsAndChanges) {
    using std::chrono::microseconds;
    using std::chrono::nanoseconds;
    // 1/60 s cut to whole nanoseconds.
    const nanoseconds P60{16'666'666};
    FakeClock clock;
    frame::Limiter l;
    for (int i = 0; i < 3; ++i) frame::limit(l, 0, clock);
    EXPECT_TRUE(clock.sleeps.empty());
    EXPECT_EQ(clock.spins, 0);

    // 60 a second: deadlines 16.667 ms apart whatever the sleep's error.
    clock.oversleep = microseconds(300);
    const auto start = clock.t;
    frame::limit(l, 60, clock);
    const auto first = *l.base;
    EXPECT_EQ(first - start, P60);
    frame::limit(l, 60, clock);
    EXPECT_EQ(*l.base - first, P60);
    EXPECT_GE(clock.t, *l.base);

    // A frame of three periods: no wait now, none in the next frame, then one period after it.
    const auto sleeps = clock.sleeps.size();
    clock.t += nanoseconds(3 * 16'666'667);
    const auto slow = clock.t;
    frame::limit(l, 60, clock);
    EXPECT_EQ(clock.sleeps.size(), sleeps);
    EXPECT_EQ(*l.base, slow - P60);
    frame::limit(l, 60, clock);
    EXPECT_EQ(clock.sleeps.size(), sleeps);
    EXPECT_EQ(*l.base, slow);
    frame::limit(l, 60, clock);
    EXPECT_EQ(*l.base, slow + P60);

    // A new cap measures from the last deadline; from no cap, from the last call.
    const auto base = *l.base;
    frame::limit(l, 30, clock);
    EXPECT_EQ(*l.base, base + nanoseconds(33'333'333));
    frame::limit(l, 0, clock);
    const auto none = *l.base;
    frame::limit(l, 100, clock);
    EXPECT_EQ(*l.base, none + nanoseconds(10'000'000));
}

}  // namespace
