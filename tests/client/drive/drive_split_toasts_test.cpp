/*
 * Checks the time texts and the toast shown when a player passes a mark. Each player has a list of
 * mark times; the toast compares the player's newest one with the others' times at that same mark.
 * The caller keeps a count of marks already announced, which each call reads and updates, so
 * successive calls depend on one another.
 */
#include <gtest/gtest.h>

#include <vector>

#include "client/drive/split_toasts.hpp"

namespace {

using client::drive::race_time_text;
using client::drive::split_toast;
using Times = std::vector<std::vector<std::int32_t>>;

TEST(SplitToasts, TimeText) {
    struct Case {
        std::int32_t t;
        const char* text;
    };
    // Times are in milliseconds and are cut, not rounded: 83456 gives 23.45 and 3599999 stays at
    // 59:59.99. Negative times show as zero, and minutes run on past 59 with no hours.
    for (const Case c : {Case{83456, "1:23.45"}, Case{960, "0:00.96"}, Case{60000, "1:00.00"}, Case{-5, "0:00.00"},
                         Case{0, "0:00.00"}, Case{3599999, "59:59.99"}, Case{3600000, "60:00.00"}}) {
        EXPECT_EQ(race_time_text(c.t), c.text) << c.t;
    }
}

TEST(SplitToasts, FirstAtAMarkSeesItsTimeOthersTheGap) {
    struct Case {
        Times times;
        std::uint64_t slot;
        const char* text;
        bool green;
    };
    // The gap is taken from the best time at the mark: 84456 - 83456 = 1000, shown as +0:01.00.
    const std::vector<Case> cases = {
        {{{83456}, {}}, 0, "1:23.45", true},
        {{{83456}, {84456}}, 1, "+0:01.00", false},
        {{{70000, 83456}, {70000, 84456}, {1}}, 1, "+0:01.00", false},  // a shorter list takes no part
        {{{83456}, {83456}}, 1, "1:23.45", true},  // a tie is green for both
        {{{83456}, {83456}}, 0, "1:23.45", true},
        {{{-20}}, 0, "0:00.00", true},
    };
    for (const Case& c : cases) {
        // Starts from zero for each case, or the count left by one case would silence the next.
        std::uint64_t announced = 0;
        const auto t = split_toast(announced, c.times, c.slot, true);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->text, c.text);
        EXPECT_EQ(t->color.g == 1.0f, c.green) << c.text;
        EXPECT_EQ(t->duration_ms, 3000u);
        EXPECT_FLOAT_EQ(t->size, 28.0f);
        EXPECT_EQ(announced, c.times[c.slot].size());
    }
}

TEST(SplitToasts, OnlyTheNewestMarkOnceAndNeverOffline) {
    Times times = {{100, 200, 300}, {90, 250, 310, 400, 500}};
    std::uint64_t announced = 0;
    ASSERT_TRUE(split_toast(announced, times, 0, true));
    EXPECT_FALSE(split_toast(announced, times, 0, true));  // nothing new
    times[0].push_back(410);
    times[0].push_back(505);  // 3 -> 5 entries: one toast, for the fifth
    const auto t = split_toast(announced, times, 0, true);
    ASSERT_TRUE(t);
    // The gap is cut to hundredths, so 5 ms reads as zero, but the plus sign still marks it as a
    // gap.
    EXPECT_EQ(t->text, "+0:00.00");  // 505 - 500 = 5 units
    EXPECT_EQ(announced, 5u);
    EXPECT_FALSE(split_toast(announced, times, 0, true));
    // A re-simulation that moves a mark's time changes nothing already shown.
    times[0][4] = 600;
    EXPECT_FALSE(split_toast(announced, times, 0, true));

    // Offline: nothing, and the count starts again.
    EXPECT_FALSE(split_toast(announced, times, 0, false));
    EXPECT_EQ(announced, 0u);
    // The same list toasts again because the offline call set the count back to 0.
    EXPECT_TRUE(split_toast(announced, times, 0, true));
}

}  // namespace
