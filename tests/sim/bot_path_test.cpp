// Geometry on the bot paths: passed frames, cursors, projections, gaps and the steering byte.
#include <gtest/gtest.h>

#include <vector>

#include "race/bot/path.hpp"
#include "vehicle/bot.hpp"

namespace {

using loader::level::NavFrame;
using race::bot::NavCursor;
using race::bot::Point;

// These tests build small hand-made lanes and check the bot path functions against results that
// can be worked out on paper. Lane frames hold whole level units in 16 bits, while kart positions
// carry 256 steps per unit, so each call must be given the scale it expects. A cursor pairs a
// frame index with a count of searches; it first follows the kart frame by frame and is searched
// for anew only when that leaves it too far off. Lanes are closed: the last frame joins back to
// the first, which matters for distances, projections and search windows.
NavFrame at(std::int32_t x, std::int32_t y, std::int32_t z) {
    NavFrame f{};
    f.pos = {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::int16_t>(z)};
    return f;
}

// `n` frames 100 units apart along +x.
std::vector<NavFrame> line(std::size_t n) {
    std::vector<NavFrame> v;
    // Positions are narrowed to 16 bits, so a lane can have at most 328 frames before x wraps
    // (index 327 gives 32700).
    for (std::size_t i = 0; i < n; ++i) v.push_back(at(static_cast<std::int32_t>(100 * i), 0, 0));
    return v;
}

// Takes whole units and gives the 256-per-unit scale of a kart's position. Calls that take plain
// braces such as {500, 0, 300} work in whole units instead.
math::Vec3 pos(std::int32_t x, std::int32_t y, std::int32_t z) { return {x * 256, y * 256, z * 256}; }

TEST(BotPath, LanesOfNoneOrOneFrame) {
    const std::vector<NavFrame> one = {at(40, 5, -7)};
    for (const auto& frames : {std::vector<NavFrame>{}, one}) {
        // Index 3 lies outside both lanes, yet the cursor must come back untouched: with fewer
        // than two frames there is no segment to follow.
        NavCursor c{3, 9};
        EXPECT_FALSE(race::bot::track_frame(c, frames, pos(1, 2, 3)));
        EXPECT_EQ(c, (NavCursor{3, 9}));
        EXPECT_EQ(race::bot::path_progress(frames, std::vector<std::uint64_t>{0}, 0, 256, 256), 0);
    }
    // With no frames the kart's own position comes back; with one, that frame's position does, and
    // the 50 units ahead are ignored.
    EXPECT_EQ(race::bot::project_on_path(0, {}, pos(1, 2, 3), 50).point, pos(1, 2, 3));
    EXPECT_EQ(race::bot::project_on_path(0, one, pos(1, 2, 3), 50).point, pos(40, 5, -7));
}

TEST(BotPath, PassedAtTheBisectingPlane) {
    const auto frames = line(10);
    // Frame 5 stands at x = 500, so this point lies exactly on its plane and the dot product is 0,
    // which counts as passed. The 300 units sideways make no difference.
    EXPECT_TRUE(race::bot::frame_passed(frames, 5, {500, 0, 300}).passed);
    EXPECT_EQ(race::bot::frame_passed(frames, 5, {500, 0, 300}).dot, 0);
    EXPECT_FALSE(race::bot::frame_passed(frames, 5, {499, 0, 0}).passed);
    // A lane dropping straight down tells frames apart by height.
    const std::vector<NavFrame> drop = {at(0, 300, 0), at(0, 200, 0), at(0, 100, 0)};
    EXPECT_TRUE(race::bot::frame_passed(drop, 1, {0, 150, 0}).passed);
    EXPECT_FALSE(race::bot::frame_passed(drop, 1, {0, 250, 0}).passed);
}

TEST(BotPath, AdvanceLooksSixteenFramesEachWay) {
    const auto frames = line(40);
    NavCursor c{0, 4};
    // The cursor moves even when the call returns false, so a second call carries on from 16 and
    // reaches 20, the last frame at or before x = 2050. The search count of 4 stays as it was.
    EXPECT_FALSE(race::bot::advance_to_passed(c, frames, {2050, 0, 0}));  // 20 frames on: stops at 16
    EXPECT_EQ(c, (NavCursor{16, 4}));
    EXPECT_TRUE(race::bot::advance_to_passed(c, frames, {2050, 0, 0}));
    EXPECT_EQ(c.frame, 20);
    EXPECT_TRUE(race::bot::advance_to_passed(c, frames, {1210, 0, 0}));  // back to 12
    EXPECT_EQ(c.frame, 12);
    c.frame = 35;
    EXPECT_FALSE(race::bot::advance_to_passed(c, frames, {1450, 0, 0}));  // 21 back: stops at 16 back
    EXPECT_EQ(c.frame, 19);
}

TEST(BotPath, TrackFrameKeepsSearchesOrResets) {
    const auto frames = line(40);
    struct Case {
        NavCursor start;
        math::Vec3 at;
        bool searched;
        NavCursor end;
    };
    // x = 550 is midway between frames 5 and 6, so z alone gives the distance to the line. The
    // search at 1501 finds frame 5 again, and only the count shows that it ran.
    const Case cases[] = {
        {{5, 2}, pos(550, 0, 1500), false, {5, 2}},     // 1500 units off keeps the cursor
        {{5, 2}, pos(550, 0, 1501), true, {5, 3}},      // 1501 is searched for
        {{0xFFFF, 7}, pos(1230, 0, 0), true, {12, 0}},  // beyond the lane: found anew, count reset
        {{12, 1}, pos(1250, 0, 0), false, {12, 1}},
    };
    for (const Case& k : cases) {
        NavCursor c = k.start;
        EXPECT_EQ(race::bot::track_frame(c, frames, k.at), k.searched) << k.at.z;
        EXPECT_EQ(c, k.end) << k.at.z;
    }
}

TEST(BotPath, WindowedSearchOnlyAboveNinetySevenFrames) {
    // Frame 65 lies next to the kart but off the line; from cursor 16 the window of 97 frames
    // misses it only when the lane has 98.
    for (std::size_t n : {std::size_t{97}, std::size_t{98}}) {
        auto frames = line(n);
        frames[65] = at(3000, 0, 1100);
        // Following the lane first takes the cursor from 0 to 16, still 1400 units short in x and
        // 1000 off in z, so a search follows. A window reaching 48 frames each way ends at 64 and,
        // wrapped round 98 frames, starts at 66, leaving out just frame 65. Frame 30, straight
        // across at x = 3000, then wins.
        NavCursor c{0, 0};
        EXPECT_TRUE(race::bot::track_frame(c, frames, pos(3000, 0, 1000)));
        EXPECT_EQ(c.searches, 1);
        if (n == 98) EXPECT_EQ(c.frame, 30);
        else EXPECT_GE(c.frame, 60) << c.frame;
    }
}

TEST(BotPath, TiesGoToTheLowerIndex) {
    const std::vector<NavFrame> frames = {at(0, 0, 0), at(100, 0, 0), at(200, 0, 0), at(100, 0, 100)};
    // Frames 1 and 2 are both 50 units away here; in the next check frames 1 and 3 are.
    EXPECT_EQ(race::bot::nearest_frame(frames, {150, 0, 0}), 1u);
    EXPECT_EQ(race::bot::nearest_frame(frames, {100, 0, 50}), 1u);
}

TEST(BotPath, ProjectionAhead) {
    const std::vector<NavFrame> square = {at(0, 0, 0), at(1000, 0, 0), at(1000, 100, 1000), at(0, 0, 1000)};
    struct Case {
        std::int32_t ahead;
        math::Vec3 point;
        std::size_t segment;
    };
    // The kart at (200, 0, -30) projects to x = 200 on segment 0. Going 1000 ahead uses 800 up to
    // the corner and 200 on segment 1, a fifth of its 1000 units, so the height is 20 of 100.
    // Lengths are taken in the xz plane: the climb does not lengthen the segment.
    const Case cases[] = {
        {-50, pos(200, 0, 0), 0},       // negative: as 0
        {300, pos(500, 0, 0), 0},
        {1000, pos(1000, 20, 200), 1},  // height follows the same fraction
        {100000, pos(1000, 0, 0), 0},   // longer than the lane: the end of the last segment walked
    };
    for (const Case& k : cases) {
        const auto p = race::bot::project_on_path(0, square, pos(200, 0, -30), k.ahead);
        EXPECT_EQ(p.point, k.point) << k.ahead;
        EXPECT_EQ(p.segment, k.segment) << k.ahead;
    }
    EXPECT_EQ(race::bot::project_on_path(5, square, pos(1000, 0, 500), 0).point, pos(1000, 50, 500));  // 5 mod 4
}

TEST(BotPath, SegmentDistanceAndProgress) {
    const auto frames = line(4);
    // The result is a squared distance in all three axes: 30 * 30 + 40 * 40 = 2500.
    EXPECT_EQ(race::bot::segment_distance(1, frames, {150, 30, 40}), 2500);
    EXPECT_EQ(race::bot::segment_distance(1, frames, {50, 0, 0}), 2500);  // clamped to the segment's start
    const auto d = race::path_distances(frames);
    EXPECT_EQ(d.before, (std::vector<std::uint64_t>{0, 100, 200, 300}));
    // 300 units along the line plus the 300 of the closing edge from frame 3 back to frame 0.
    EXPECT_EQ(d.total, 600u);
    // Frame 2 has 200 units before it and the kart is 60 further along, giving 260; the 40 units
    // across add nothing. An index past the lane's end gives 0.
    EXPECT_EQ(race::bot::path_progress(frames, d.before, 2, 260 * 256, 40 * 256), 260);
    EXPECT_EQ(race::bot::path_progress(frames, d.before, 4, 260 * 256, 0), 0);
    const auto single = race::path_distances(std::vector<NavFrame>{at(5, 5, 5)});
    EXPECT_EQ(single.before, std::vector<std::uint64_t>{0});
    EXPECT_EQ(single.total, 0u);
}

TEST(BotPath, GapsOverKillPlanes) {
    auto frames = line(10);
    frames[3].special_bits = race::bot::NAV_SPECIAL_GAP;
    for (std::size_t i : {4, 5, 6}) frames[i].flags = race::bot::NAV_KILL_PLANE;
    // The gap starts at the marked frame 3, and 7 is the first frame beyond the kill-plane run.
    // Without a gap the second value is the lane's size, so it must not be used as an index.
    EXPECT_EQ(race::bot::split_ahead(frames, 3), (race::bot::Split{true, 7}));
    EXPECT_EQ(race::bot::split_ahead(frames, 2), (race::bot::Split{false, 10}));  // no gap bit
    EXPECT_EQ(race::bot::split_ahead(std::vector<NavFrame>{frames[3]}, 0), (race::bot::Split{false, 1}));
    // Frame 3 is found from two frames further on, but no longer from three.
    EXPECT_EQ(race::bot::find_split_near(frames, 5), (std::pair<std::size_t, std::size_t>{3, 7}));
    EXPECT_FALSE(race::bot::find_split_near(frames, 6));
    // The edge before the kill plane runs more than 255 units away: no gap.
    auto far = frames;
    far[4].flags = 0;
    // Frame 3 is at x = 300, so this edge is 400 units long.
    far[4].pos.x = 700;
    EXPECT_FALSE(race::bot::split_ahead(far, 3).gap);
}

TEST(BotPath, SteerAmount) {
    struct Case {
        std::int32_t error, dead, full;
        bool curved;
        std::uint8_t out;
    };
    // 128 is straight ahead; positive errors go down to 1 and negative ones up to 255. The dead
    // zone includes its limit: 16 gives 128, while 17 jumps at once by 48 to 80. From there the
    // uncurved answer grows evenly to 127, so -50 of 100 gives 87, or 128 + 87 = 215. The curved
    // answer rises faster and is full from 2981 of 4096. INT32_MIN has no positive counterpart in
    // 32 bits, yet must still give full lock.
    const Case cases[] = {
        {100, 0, 100, false, 1},    {-50, 0, 100, false, 215}, {0, 16, 192, true, 128},
        {16, 16, 192, false, 128},  {-16, 16, 192, true, 128}, {17, 16, 192, false, 80},
        {17, 16, 192, true, 78},    {-819, 0, 4096, true, 223}, {2980, 0, 4096, true, 2},
        {2981, 0, 4096, true, 1},   {INT32_MIN, 0, 4096, false, 255},
    };
    for (const Case& k : cases) EXPECT_EQ(race::bot::steer_amount(k.error, k.dead, k.full, k.curved), k.out) << k.error;
}

TEST(BotPath, LaneChoices) {
    loader::level::NavPaths paths{};
    paths[0].frames = line(20);
    paths[2].frames = line(20);
    for (auto& f : paths[2].frames) f.pos.z = 400;
    paths[1].frames = {at(0, 0, 0)};
    // The same place is passed in both scales. The squared distance is 400 * 400 with nothing for
    // the 30 units past frame 7, so it is measured to the segment, not to the frame.
    const auto hit = race::bot::nearest_frame_in_lane(paths, 2, pos(730, 0, 0), {730, 0, 0});
    EXPECT_EQ(hit, (race::bot::LaneHit{2, {7, 0}, 400 * 400}));
    const std::vector<std::uint8_t> all = {0, 1, 2}, none_but_1 = {1};
    // Lane 0 is left out although it is listed and the kart is right on it, because it is the lane
    // being left.
    const auto other = race::bot::other_lane(paths, 0, pos(730, 0, 0), all);  // lane 1 is too short
    ASSERT_TRUE(other);
    EXPECT_EQ(other->first, 2);
    EXPECT_EQ(other->second, (NavCursor{7, 0}));
    EXPECT_FALSE(race::bot::other_lane(paths, 0, pos(730, 0, 0), none_but_1));
}

TEST(BotAim, HeadsForTheFrame) {
    loader::level::Level level;
    level.nav_paths[1].frames = {at(0, 100, 100), at(100, 0, 0)};
    level.nav_paths[1].frames[0].rot = {11, 22, 33, 44};
    level.starts[0].rot.y = 1024;
    vehicle::Driver d = vehicle::Driver::make(0, 0);
    d.pos_curr = {0, 0, 0};
    vehicle::BotData bot{};
    bot.path = 1;
    bot.nav_progress_remainder = 77;
    vehicle::bot::aim_at_frame(d, bot, level, false);
    // Red and blue keep the frame's 11 and 33; green and alpha are replaced by heading and pitch
    // in 256ths of a turn, so 45 degrees is 32.
    EXPECT_EQ(bot.estimate.rot, (loader::level::Rgba{11, 0, 33, 32}));  // heading +z, pitch 45 degrees up
    EXPECT_EQ(bot.estimate.dist_to_next_xz, 100);
    // The square root of 100 * 100 + 100 * 100 is 141.4, cut to a whole number.
    EXPECT_EQ(bot.estimate.dist_to_next_xyz, 141);
    EXPECT_EQ(bot.nav_progress_remainder, 0);
    EXPECT_EQ(bot.flags & vehicle::bot::FRESH_AIM, vehicle::bot::FRESH_AIM);
    bot.nav_frame = 1;
    vehicle::bot::aim_at_frame(d, bot, level, false);
    EXPECT_EQ(bot.estimate.rot[1], 64);  // toward +x
    // Driver angles have 4096 steps to a turn, 16 for each step of the byte: 64 * 16 = 1024.
    EXPECT_EQ(d.angle, 1024);
    EXPECT_EQ(bot.rot_y_608, 1024);
    // With the last argument true the frame no longer decides the heading: 1024 from the start
    // position plus a quarter turn of 1024 gives 2048, or 128 as a byte.
    vehicle::bot::aim_at_frame(d, bot, level, true);
    EXPECT_EQ(bot.estimate.rot[1], 128);  // the start line's heading, a quarter turn on
    EXPECT_EQ(d.rot_curr_y, 2048);
}

}  // namespace
