// Brain bots: heads, pads, the generator, lane choice, progress bookkeeping and the start plan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "client/learned/brains.hpp"
#include "race/rev.hpp"
#include "fmt/format.h"
#include "support/bot_lanes.hpp"
#include "support/lev_level.hpp"

namespace {

using namespace client::learned;

const loader::level::Level& ring() {
    static const loader::level::Level level =
        support::parse_lev(support::build_lev(support::race_ring_bot_lanes_lev_spec()).bytes);
    return level;
}

race::Race online_race(std::size_t players) {
    std::vector<race::KartSetup> setup(players);
    race::RaceSettings settings;
    settings.online = true;
    return race::Race::make(ring(), instance::LevelInstances{}, setup, settings);
}

TEST(BrainHeads, GreedyTiesNaNsAndSampling) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> equal(9, 0.5f);
    EXPECT_EQ(greedy(equal), 8u);
    EXPECT_EQ(sampled(equal, 0.0f), 0u);
    EXPECT_EQ(sampled(equal, 0.99f), 8u);
    // Total order: a positive NaN is above +inf, a negative one below everything.
    EXPECT_EQ(greedy(std::vector<float>{1.0f, nan, inf}), 1u);
    EXPECT_EQ(greedy(std::vector<float>{-nan, -inf, -1.0f}), 2u);
    EXPECT_EQ(greedy(std::vector<float>{-0.0f, 0.0f, -0.0f}), 1u);
    // One logit far above the others takes (almost) every draw.
    EXPECT_EQ(sampled(std::vector<float>{0.0f, 30.0f, 0.0f}, 0.5f), 1u);
}

TEST(BrainHeads, SteeringBytes) {
    const std::uint8_t want[9] = {1, 1, 15, 30, 128, 226, 241, 255, 255};
    for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(steer_byte(i), want[i]) << i;
}

TEST(BrainGenerator, Splitmix64AgainstPython) {
    std::uint64_t state = SPLITMIX_START;
    std::string ours;
    for (int i = 0; i < 5; ++i) ours += fmt::format("{}\n", splitmix64(state));
    const char* script =
        "python3 -c \"s=0x9E3779B97F4A7C14\nM=(1<<64)-1\nfor _ in range(5):\n s=(s+0x9E3779B97F4A7C15)&M\n z=s\n "
        "z=((z^(z>>30))*0xBF58476D1CE4E5B9)&M\n z=((z^(z>>27))*0x94D049BB133111EB)&M\n print(z^(z>>31))\"";
    FILE* p = popen(script, "r");
    ASSERT_NE(p, nullptr);
    std::string theirs;
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) theirs += buf;
    pclose(p);
    EXPECT_EQ(ours, theirs);
    std::uint64_t s2 = SPLITMIX_START;
    const float u = uniform(s2);
    EXPECT_GE(u, 0.0f);
    EXPECT_LT(u, 1.0f);
}

TEST(BrainBotMake, LanesTrackSevenAndUnusableTracks) {
    const race::Race r = online_race(4);
    std::uint64_t rng = SPLITMIX_START;
    for (std::uint64_t slot = 0; slot < 4; ++slot) {
        const auto b = BrainBot::make(ring(), NO_LANE_2_TRACK, r, slot, std::uint8_t{2}, 90, 1, rng);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->lanes, (std::vector<std::uint8_t>{0, 1}));
        EXPECT_NE(b->lane, 2u);
        EXPECT_GE(b->item_countdown, 15u);
        EXPECT_LE(b->item_countdown, 150u);
    }
    EXPECT_FALSE(BrainBot::make(ring(), 0, r, 4, std::nullopt, 90, 1, rng));
    loader::level::Level bare = ring();
    for (auto& path : bare.nav_paths) path.frames.resize(1);
    EXPECT_FALSE(BrainBot::make(bare, 0, r, 0, std::nullopt, 90, 1, rng));
}

TEST(BrainPads, HopHoldsFortyFramesAndLetsGoBeforeANewHold) {
    race::Race r = online_race(2);
    r.karts[1].driver.kart_state = 0;
    std::uint64_t rng = SPLITMIX_START;
    auto b = BrainBot::make(ring(), 0, r, 1, std::nullopt, 90, 1, rng);
    ASSERT_TRUE(b);
    b->item_countdown = 1000;
    b->action = Action{0, 1, 2, 4};
    const StepWorld w{ring(), r};
    std::string held;
    for (int f = 0; f < 82; ++f) held += (race::pad_buttons(make_pad(*b, w, rng)) & race::PAD_HOP) ? '1' : '0';
    EXPECT_EQ(held, std::string(40, '1') + "0" + std::string(40, '1') + "0");
}

TEST(BrainPads, ItemPressedOnceEvery15To150Frames) {
    race::Race r = online_race(2);
    std::uint64_t rng = SPLITMIX_START;
    auto b = BrainBot::make(ring(), 0, r, 1, std::nullopt, 90, 1, rng);
    ASSERT_TRUE(b);
    const StepWorld w{ring(), r};
    std::vector<int> presses;
    for (int f = 0; f < 3000; ++f)
        if (race::pad_buttons(make_pad(*b, w, rng)) & race::PAD_ITEM) presses.push_back(f);
    ASSERT_GE(presses.size(), 20u);
    for (std::size_t i = 1; i < presses.size(); ++i) {
        EXPECT_GE(presses[i] - presses[i - 1], 16);
        EXPECT_LE(presses[i] - presses[i - 1], 151);
    }
}

TEST(BrainTracking, LapWrapClampsPlantsAndStalls) {
    race::Race r = online_race(2);
    std::uint64_t rng = SPLITMIX_START;
    auto made = BrainBot::make(ring(), 0, r, 1, std::nullopt, 90, 1, rng);
    ASSERT_TRUE(made);
    const StepWorld w{ring(), r};
    auto& k = r.karts[1].driver;
    k.actions_flag_set |= 1u;
    k.kart_state = 0;
    BrainBot b = *made;
    track(b, w);
    const std::int64_t p = b.progress;
    const std::int64_t total = b.total;
    ASSERT_GT(total, 400);

    struct Case {
        std::int64_t before;
        std::int64_t gained;
    } cases[] = {
        {p - 30, 30}, {p + 10, -10}, {p - 500, 128}, {p + 500, -128}, {p - 128, 128}, {p + 127, -127},
    };
    for (const auto& c : cases) {
        BrainBot t = b;
        t.progress = ((c.before % total) + total) % total;
        t.gained = 0;
        track(t, w);
        EXPECT_EQ(t.gained, c.gained) << c.before - p;
    }

    // Eaten by a plant: 30 once, and the progress made in the air is taken back.
    BrainBot t = b;
    t.airborne_gain = 50;
    t.gained = 0;
    t.progress = p;
    const float before = t.reward;
    k.kart_state = 5;
    track(t, w);
    EXPECT_EQ(t.gained, -50);
    // -30, the frame's -0.01 and 0.02 x -50 of progress taken back.
    EXPECT_NEAR(t.reward - before, -31.01f, 1e-3);
    EXPECT_EQ(t.since_plant, 0u);
    const float again = t.reward;
    track(t, w);
    EXPECT_NEAR(t.reward - again, -0.01f, 1e-3);
    k.kart_state = 0;

    // Standing still: the stall count grows and a lane change is tried at 60 and 120.
    BrainBot s = b;
    std::vector<std::uint64_t> lanes;
    for (int f = 0; f < 121; ++f) {
        const auto lane = s.lane;
        track(s, w);
        if (s.lane != lane) lanes.push_back(s.stall_frames);
    }
    EXPECT_EQ(lanes, (std::vector<std::uint64_t>{60, 120}));
    EXPECT_EQ(s.stall_frames, 122u);

    // With one allowed lane the bot stays.
    BrainBot one = b;
    one.lanes = {static_cast<std::uint8_t>(one.lane)};
    for (int f = 0; f < 130; ++f) track(one, w);
    EXPECT_EQ(one.lane, b.lane);
}

TEST(BrainStart, NoPlanBeyond48FramesThenTheLastFramesHeld) {
    race::Race r = online_race(2);
    auto& k = r.karts[1].driver;
    k.rev.bool_mask_grab = false;
    std::uint64_t rng = SPLITMIX_START;
    BrainBot b;
    b.skill = 90;
    b.jitter = 1;
    r.countdown_start = 0;
    r.records.frame = 0;
    r.countdown = 60 * 32;  // 60 frames to wait
    EXPECT_EQ(frames_to_go(r, k), 59u);
    EXPECT_EQ(start_gas(b, r, k, rng), 0u);
    EXPECT_FALSE(b.start_plan);
    r.countdown = 49 * 32;
    start_gas(b, r, k, rng);
    ASSERT_TRUE(b.start_plan);
    for (std::uint32_t t = 1; t <= b.start_plan->hold_last; ++t) {
        r.countdown = static_cast<std::int32_t>((t + 1) * 32);
        ASSERT_EQ(frames_to_go(r, k), t);
        EXPECT_EQ(start_gas(b, r, k, rng), 1u) << t;
    }
    // At the go itself the gas is simply held.
    r.countdown = 32;
    EXPECT_EQ(frames_to_go(r, k), std::nullopt);
    EXPECT_EQ(start_gas(b, r, k, rng), 1u);
    // Lowered by the mask: 512 height units a frame above 0x4000.
    k.rev.bool_mask_grab = true;
    k.quad_block_height = 0;
    k.pos_curr.y = 0x4000 + 512 * 10;
    EXPECT_EQ(frames_to_go(r, k), 11u);
    k.pos_curr.y = 0x3FFF;
    EXPECT_EQ(frames_to_go(r, k), std::nullopt);
}

// How many draws of the generator took `before` to `after` (at most 64).
int draws_between(std::uint64_t before, std::uint64_t after) {
    std::uint64_t s = before;
    for (int n = 0; n <= 64; ++n) {
        if (s == after) return n;
        s += 0x9E3779B97F4A7C15ull;
    }
    return -1;
}

TEST(BrainChoice, GreedyUntil30StalledFramesAndFrom90FramesAfterAPlant) {
    Brains brains;
    ASSERT_TRUE(load_policy(brains));
    race::Race r = online_race(2);
    auto& k = r.karts[1].driver;
    k.actions_flag_set |= 1u;
    k.kart_state = 0;
    std::uint64_t rng = SPLITMIX_START;
    auto made = BrainBot::make(ring(), 0, r, 1, std::nullopt, 90, 1, rng);
    ASSERT_TRUE(made);
    const StepWorld w{ring(), r};
    track(*made, w);  // the kart stands still: each step adds a stalled frame and a frame since a plant
    made->item_countdown = 1000;
    // (stalled frames, frames since a plant) as the step finds them, after its own bookkeeping.
    struct Case {
        std::uint32_t stall, since_plant;
        bool sampled;
    } cases[] = {
        {0, 0xFFFFFFFFu, false}, {29, 0xFFFFFFFFu, false}, {30, 0xFFFFFFFFu, true}, {45, 0xFFFFFFFFu, true},
        {0, 89, true},           {0, 90, false},           {29, 90, false},         {30, 90, true},
    };
    for (const Case& c : cases) {
        BrainBot b = *made;
        b.stall_frames = c.stall - 1;
        b.best_gained = b.gained;
        b.since_plant = c.since_plant == 0xFFFFFFFFu ? c.since_plant : c.since_plant - 1;
        if (c.stall == 0) b.stall_frames = 0, b.best_gained = b.gained - 1;  // a new best this frame
        brains.bots = {b};
        const std::uint64_t before = brains.rng;
        const auto pads = step_bots(brains, w);
        ASSERT_EQ(pads.size(), 1u);
        EXPECT_EQ(brains.bots[0].stall_frames, c.stall);
        EXPECT_EQ(brains.bots[0].since_plant, c.since_plant);
        // A sampled choice draws once per head; a greedy one never.
        EXPECT_EQ(draws_between(before, brains.rng), c.sampled ? 4 : 0) << c.stall << " " << c.since_plant;
    }
}

TEST(BrainTracking, TheSplitIsRecordedOnceAndItsHeightScoredOnce) {
    race::Race r = online_race(2);
    std::uint64_t rng = SPLITMIX_START;
    auto made = BrainBot::make(ring(), 0, r, 1, std::uint8_t{1}, 90, 1, rng);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->lane, 1u);
    BrainBot b = *made;
    // The middle lane's gap starts after frame 44: the kart stands on that frame, facing the far side.
    const auto& frames = ring().nav_paths[1].frames;
    const auto split = race::bot::find_split_near(frames, 44);
    ASSERT_TRUE(split);
    const auto& s = frames[split->first].pos;
    const auto& f = frames[split->second].pos;
    auto& k = r.karts[1].driver;
    k.kart_state = 0;
    k.pos_curr = {s.x * 256, 0, s.z * 256};
    k.velocity = {(f.x - s.x) * 16, 0, (f.z - s.z) * 16};
    k.actions_flag_set |= 1u;
    const StepWorld w{ring(), r};
    track(b, w);
    ASSERT_FALSE(b.split_aim);

    // Off the ground at 0, up to 200, down again, and landing: (height, reward of the frame).
    k.actions_flag_set &= ~1u;
    struct Step {
        std::int32_t y;
        bool ground;
        float reward;
    } steps[] = {{0, false, -0.01f},   {100, false, -0.01f}, {200, false, -0.01f},
                 {150, false, 29.99f}, {100, false, -0.01f}, {0, true, -0.01f}};
    std::optional<std::int32_t> aim;
    for (const Step& st : steps) {
        k.pos_curr.y = st.y * 256;
        if (st.ground) k.actions_flag_set |= 1u;
        const float before = b.reward;
        track(b, w);
        EXPECT_NEAR(b.reward - before, st.reward, 2e-3) << st.y;
        if (st.ground) {
            EXPECT_FALSE(b.split_aim);
            continue;
        }
        // Taken at the take-off and kept: the kart is still far short of the aim point.
        ASSERT_TRUE(b.split_aim) << st.y;
        if (!aim) aim = b.split_aim;
        EXPECT_EQ(b.split_aim, aim);
        EXPECT_EQ(b.split_frame, split->first);
        EXPECT_EQ(b.split_from.x, s.x);
        EXPECT_EQ(b.split_from.z, s.z);
        EXPECT_EQ(b.jump_scored, st.y < 200 && b.peak_y == 200) << st.y;
    }
    EXPECT_EQ(b.peak_y - b.takeoff_y, 200);
}

TEST(BrainStart, BestNoughtAimsForNought) {
    race::Race r = online_race(2);
    auto& k = r.karts[1].driver;
    // No room above the class line: the meter never passes it, so no timing gives a boost.
    k.stats.sacred_fire_speed = 0;
    r.countdown_start = 0;
    r.records.frame = 0;
    r.countdown = 49 * 32;
    for (const std::uint32_t skill : {90u, 30u}) {
        BrainBot b;
        b.skill = skill;
        b.jitter = 1;
        std::uint64_t rng = SPLITMIX_START;
        EXPECT_EQ(start_gas(b, r, k, rng), 0u);
        ASSERT_TRUE(b.start_plan);
        // Row 0's longest run of "no boost" is all 25 columns: its middle, shifted by the jitter.
        EXPECT_EQ(b.start_plan->hold_from, 0u);
        EXPECT_GE(b.start_plan->hold_last, 11u);
        EXPECT_LE(b.start_plan->hold_last, 13u);
        EXPECT_EQ(draws_between(SPLITMIX_START, rng), 1);  // no draw on the skill without a full boost
    }
}

TEST(BrainStart, Skill90MostlyAimsForAFullBoostAndSkill30Seldom) {
    race::Race r = online_race(2);
    auto& k = r.karts[1].driver;
    r.countdown_start = 0;
    r.records.frame = 0;
    r.countdown = 49 * 32;
    const std::uint32_t t = *frames_to_go(r, k);
    race::RevGrid grid;
    for (std::uint32_t a = 0; a <= t; ++a) race::rev_timing_row(k.rev, k.stats, t, std::min(t, 24u), a, grid);
    const auto full = race::find_best_run(grid, race::REV_FULL_BOOST, true);
    ASSERT_TRUE(full);
    ASSERT_GE(full->score, 5u);  // wide enough for either jitter
    for (const auto& [skill, jitter] : {std::pair{90u, 1u}, std::pair{30u, 5u}}) {
        std::uint64_t rng = SPLITMIX_START;
        int aimed_full = 0, any_boost = 0;
        constexpr int STARTS = 400;
        for (int i = 0; i < STARTS; ++i) {
            BrainBot b;
            b.skill = skill;
            b.jitter = jitter;
            start_gas(b, r, k, rng);
            ASSERT_TRUE(b.start_plan);
            const std::uint32_t row = b.start_plan->hold_from, col = b.start_plan->hold_last;
            ASSERT_LT(row, grid.size());
            // A plan's shift stays inside the grid's columns or holds the gas throughout.
            const std::uint8_t code = grid[row][std::min<std::size_t>(col, grid[row].size() - 1)];
            aimed_full += code == race::REV_FULL_BOOST ? 1 : 0;
            any_boost += code != race::REV_NO_BOOST ? 1 : 0;
        }
        // Here 358 and 100 of the 400 starts aim for a full boost, and with skill 30 330 for a boost.
        if (skill == 90) {
            EXPECT_GE(aimed_full, STARTS * 80 / 100) << aimed_full;
        } else {
            EXPECT_LE(aimed_full, STARTS * 45 / 100) << aimed_full;
            EXPECT_GE(aimed_full, STARTS * 15 / 100) << aimed_full;
            EXPECT_GE(any_boost, STARTS * 60 / 100) << any_boost;
        }
    }
}

}  // namespace
