// One retail bot's step on hand-made lanes without level geometry: the target speed of the rubber
// band, the start, the frames a fast bot crosses, landings, lane changes, stops, bumps, the way back
// after a fall and the lowering that follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "coll/records.hpp"
#include "vehicle/bot.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/driver.hpp"

namespace {

using loader::level::NavFrame;
using vehicle::BotData;
using vehicle::Driver;
using vehicle::SoundCommand;
using vehicle::bot::RacerSnapshot;
namespace bot = vehicle::bot;

constexpr std::uint8_t SELF = 2;  // the bot's kart slot; slot 0 is the human it chases

// `n` frames `step` units apart along +z, every segment flat.
std::vector<NavFrame> lane(std::size_t n, std::int16_t step = 100, std::int16_t x = 0) {
    std::vector<NavFrame> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i].pos = {x, 0, static_cast<std::int16_t>(step * static_cast<std::int16_t>(i))};
        v[i].dist_to_next_xyz = step;
        v[i].dist_to_next_xz = step;
    }
    return v;
}

struct Rig {
    loader::level::Level level;
    Driver d = Driver::make(SELF, 0);
    BotData data{};
    coll::Collision collision;
    race::Bots bots{};
    bot::BotContext context{32, 0, 0, 3, 0};
    std::vector<RacerSnapshot> racers = std::vector<RacerSnapshot>(4);
    vehicle::SoundQueue sounds;
    std::vector<Driver*> others;

    Rig() {
        level.nav_paths[0].frames = lane(10);
        level.nav_paths[1].frames = lane(10, 100, 300);
        d.actions_flag_set = vehicle::ACTION_ON_GROUND;
        data.flags = bot::STARTED;
        racers[SELF].has_bot = true;
    }
    bot::BotStep step_record() {
        return bot::BotStep{others, d, data, collision, bots, level, context, racers, sounds};
    }
    void drive() {
        racers[SELF].nav_frame = static_cast<std::int64_t>(data.nav_frame);
        auto st = step_record();
        bot::drive(st);
    }
    void drive_lowering() {
        auto st = step_record();
        bot::lower(st);
    }
    bool boost_of(std::int32_t strength) const {
        return std::find(sounds.begin(), sounds.end(), SoundCommand::boost_strength(strength)) != sounds.end();
    }
};

TEST(BotDrive, TargetSpeedOfTheRubberBand) {
    // The next frame climbs steeply, so the step shows its speed cap in `fire_speed`.
    struct Case {
        std::optional<std::uint64_t> best_human;
        std::int32_t own_distance;  // the human is at 1000
        std::int16_t behind_base, ahead_base;
        std::int32_t target;
    };
    const Case cases[] = {
        {std::nullopt, 1000, 8000, -20000, 9000},  // nobody to chase
        {SELF, 1000, 8000, -20000, 9000},          // chasing itself
        {0, 1000000, 30000, -20000, 24000},        // far behind: the upper bound
        {0, -1000000, 30000, -20000, 7200},        // far ahead: the lower bound
        {0, 1256, 8000, -20000, 9674},             // 256 behind in place 2 of the bots: a fraction of the base
    };
    for (const Case& c : cases) {
        Rig r;
        r.level.nav_paths[0].frames[1].rot[3] = 200;
        r.bots.best_human = c.best_human;
        r.bots.arcade[8] = c.behind_base;
        r.bots.arcade[9] = c.ahead_base;
        r.racers[0].distance_to_finish_curr = 1000;
        r.racers[0].speed_class_stat = 10000;
        r.racers[0].accel_speed_class_stat = 10000;
        r.racers[SELF].distance_to_finish_curr = c.own_distance;
        r.racers[SELF].driver_rank = 3;
        r.drive();
        EXPECT_EQ(r.d.fire_speed - r.d.stats.slope_forward_speed_bonus, c.target) << c.own_distance;
    }
}

TEST(BotDrive, DriftBoostsOfABotAheadHaveNoStrength) {
    for (const bool ahead : {false, true}) {
        Rig r;
        r.level.nav_paths[0].frames[0].flags = 0x0800 | 0x0004;  // drift-left with the front wheels sliding
        r.bots.best_human = 0;
        r.bots.arcade[8] = 8000;
        r.bots.arcade[9] = 0;
        r.racers[0].distance_to_finish_curr = 1000;
        r.racers[SELF].distance_to_finish_curr = ahead ? 500 : 1500;
        r.data.phys.turbo_meter = 950;
        r.data.phys.fire_level = 1;
        r.drive();
        EXPECT_EQ(r.data.phys.fire_level, 2);
        EXPECT_EQ(r.boost_of(ahead ? 0 : 128), true) << ahead;
        EXPECT_GT(r.d.reserves, 0);
    }
}

TEST(BotDrive, LandingBoostByTimeInTheAir) {
    struct Case {
        std::int16_t air;
        std::optional<std::int32_t> strength;
    };
    const Case cases[] = {{1500, 192}, {1000, 96}, {960, 0}, {700, 0}, {641, 0}, {640, std::nullopt}, {600, std::nullopt}};
    for (const Case& c : cases) {
        Rig r;
        r.d.actions_flag_set = 0;
        r.d.jump_landing_boost = c.air;
        r.data.phys.speed_y = -1000;
        r.drive();
        EXPECT_TRUE(r.d.actions_flag_set & vehicle::ACTION_ON_GROUND) << c.air;
        EXPECT_TRUE(r.d.actions_flag_set & vehicle::ACTION_LANDED) << c.air;
        EXPECT_EQ(r.d.jump_landing_boost, 0);
        if (c.strength) {
            EXPECT_TRUE(r.boost_of(*c.strength)) << c.air;
            EXPECT_EQ(r.d.reserves, 720) << c.air;
        } else {
            EXPECT_EQ(r.d.reserves, 0) << c.air;
        }
    }
}

TEST(BotDrive, StartsAtTheGoOrEarlierForTheEarlyRacer) {
    struct Case {
        std::uint8_t character;
        std::int32_t countdown;
        bool started;
    };
    const Case cases[] = {{bot::EARLY_RACER, 481, false}, {bot::EARLY_RACER, 480, true}, {0, 480, false},
                          {0, 1, false},                  {0, 0, true}};
    for (const Case& c : cases) {
        Rig r;
        r.d = Driver::make(SELF, c.character);
        r.d.actions_flag_set = vehicle::ACTION_ON_GROUND;
        r.data.flags = 0;
        r.bots.spawn_order[SELF] = 3;  // no boost by the roll
        r.context.countdown = c.countdown;
        r.drive();
        EXPECT_EQ((r.data.flags & bot::STARTED) != 0, c.started) << int{c.character} << " " << c.countdown;
        EXPECT_EQ(r.data.phys.speed_linear > 0, c.started);
        // The early racer says its line and boosts as it leaves.
        const bool early = c.started && c.character == bot::EARLY_RACER;
        EXPECT_EQ(std::count(r.sounds.begin(), r.sounds.end(), SoundCommand::voice(0, SELF)), early ? 1 : 0);
        EXPECT_EQ(r.d.reserves > 0, early);
    }
}

TEST(BotDrive, CollectsTheFlagsOfEveryFrameItCrosses) {
    Rig r;
    auto& frames = r.level.nav_paths[0].frames;
    for (std::size_t i = 0; i < 3; ++i) frames[i].dist_to_next_xyz = frames[i].dist_to_next_xz = 10;
    frames[1].flags = 0x0002;  // skid-back
    frames[2].flags = 0x0004;  // skid-front
    frames[3].flags = 0x2000;  // echo
    r.data.nav_progress_remainder = 35 * 256;
    r.drive();
    EXPECT_EQ(r.data.nav_frame, 3u);
    const std::uint32_t all = vehicle::ACTION_BACK_SKID | vehicle::ACTION_FRONT_SKID | vehicle::ACTION_ECHO;
    EXPECT_EQ(r.d.actions_flag_set & all, all);
}

TEST(BotDrive, LaneChangeBehindAnotherBot) {
    struct Case {
        std::int32_t delay;
        std::int64_t ahead;   // frames to the bot ahead on the lane
        std::int32_t gap;     // race distance to it
        std::int16_t opcode;  // of the bot's frame
        bool changes;
    };
    const Case cases[] = {
        {450, 2, 511, (1 << 10) | 3, false},  // the delay has not run out
        {451, 2, 511, (1 << 10) | 3, true},
        {451, 3, 511, (1 << 10) | 3, false},  // three frames ahead is not stuck
        {451, 2, 512, (1 << 10) | 3, false},
        {451, 2, 0, (1 << 10) | 10, false},  // beyond the other lane
        {451, 2, 0, -1, false},              // no opcode
        {451, 2, 0, 3072, false},
    };
    for (const Case& c : cases) {
        Rig r;
        r.data.nav_frame = 4;
        r.level.nav_paths[0].frames[4].path_change_opcode = c.opcode;
        r.bots.path_change_delay = c.delay;
        r.bots.lists[0] = {3, SELF};
        r.bots.lists[1] = {1};
        r.racers[3].has_bot = true;
        r.racers[3].nav_frame = 4 + c.ahead;
        r.racers[3].distance_to_finish_curr = 5000;
        r.racers[SELF].distance_to_finish_curr = 5000 + c.gap;
        r.drive();
        EXPECT_EQ(r.data.path, c.changes ? 1u : 0u) << c.delay << " " << c.ahead << " " << c.gap << " " << c.opcode;
        if (c.changes) {
            EXPECT_EQ(r.data.nav_frame, 3u);
            EXPECT_EQ(r.bots.lists[0], std::vector<std::uint8_t>{3});
            EXPECT_EQ(r.bots.lists[1], (std::vector<std::uint8_t>{SELF, 1}));
        } else {
            EXPECT_EQ(r.bots.lists[0], (std::vector<std::uint8_t>{3, SELF}));
        }
    }
}

TEST(BotDrive, PendingHitSaysItsLineUnlessABotDealtIt) {
    struct Case {
        std::optional<std::uint8_t> attacker;
        bool line;
    };
    const Case cases[] = {{std::nullopt, true}, {0, true}, {3, false}};  // slot 3 is a bot
    for (const Case& c : cases) {
        Rig r;
        r.racers[3].has_bot = true;
        r.d.pending_damage_type = vehicle::DAMAGE_TUMBLE;
        r.d.pending_damage_attacker = c.attacker;
        r.drive();
        EXPECT_EQ(r.data.damage_state, bot::DAMAGE_BLASTED);
        EXPECT_EQ(std::count(r.sounds.begin(), r.sounds.end(), SoundCommand::voice(vehicle::VOICE_HURT, SELF)),
                  c.line ? 1 : 0)
            << (c.attacker ? int{*c.attacker} : -1);
    }
}

TEST(BotDrive, ProgressCooldownHoldsItForItsFrames) {
    Rig r;
    r.data.progress_cooldown = 10;
    r.data.nav_progress_remainder = 20 * 256;
    r.drive();
    const math::Vec3 before = r.d.pos_curr;
    for (int f = 1; f < 10; ++f) {
        r.drive();
        EXPECT_EQ(r.d.pos_curr, before) << f;
        EXPECT_EQ(r.data.phys.speed_linear, 0);
    }
    EXPECT_EQ(r.data.progress_cooldown, 0);
    r.drive();
    EXPECT_GT(r.data.phys.speed_linear, 0);
    for (int f = 0; f < 10; ++f) r.drive();
    EXPECT_GT(r.d.pos_curr.z, before.z);
}

TEST(BotDrive, BlastedBotStopsOnItsThirdBounce) {
    for (const std::uint8_t bounces : {1, 2}) {
        Rig r;
        r.d.actions_flag_set = 0;
        r.data.flags |= bot::DAMAGED | bot::DAMAGED_2;
        r.data.damage_state = bot::DAMAGE_BLASTED;
        r.data.blast_bounce_count = bounces;
        r.data.phys.speed_y = -3000;
        r.data.phys.speed_linear = 5000;
        r.drive();
        EXPECT_EQ(r.data.blast_bounce_count, bounces + 1);
        const bool stops = bounces == 2;
        EXPECT_EQ((r.data.flags & bot::DAMAGED) == 0, stops);
        EXPECT_EQ(r.data.progress_cooldown, stops ? 10 : 0);
        if (stops) EXPECT_EQ(r.data.phys.speed_linear, 0);
        else EXPECT_GT(r.data.phys.speed_y, 0);  // bounced back up
    }
}

TEST(BotBump, TheKartBehindSlowsDown) {
    struct Case {
        std::int16_t own_rank, other_rank;
        std::int32_t own_z, other_z;  // level units
        std::uint64_t other_path;     // path 2 runs toward -z
        std::int32_t other_speed;
        std::int32_t own_after, other_after;
    };
    const Case cases[] = {
        {2, 2, 100, 300, 0, 9000, 6000, 9000},  // equal ranks: the own segment; it is behind
        {2, 2, 300, 100, 0, 9000, 9000, 6000},  // the other is behind
        {2, 2, 100, 300, 0, 2500, 0, 2500},     // never below 0
        {2, 5, 100, 300, 2, 9000, 9000, 6000},  // the other is the rear one and along its lane it is behind
    };
    for (const Case& c : cases) {
        loader::level::NavPaths paths;
        paths[0].frames = lane(10);
        paths[2].frames = lane(10, -100);
        Driver a = Driver::make(1, 0), b = Driver::make(0, 0);
        BotData ab{}, bb{};
        a.driver_rank = c.own_rank;
        b.driver_rank = c.other_rank;
        a.pos_curr = {0, 0, c.own_z * 256};
        b.pos_curr = {0, 0, c.other_z * 256};
        bb.path = c.other_path;
        ab.phys.speed_linear = 9000;
        bb.phys.speed_linear = c.other_speed;
        bot::bump(a, ab, b, bb, paths);
        EXPECT_EQ(ab.phys.speed_linear, c.own_after) << c.own_z << " " << c.other_rank;
        EXPECT_EQ(bb.phys.speed_linear, c.other_after) << c.own_z << " " << c.other_rank;
    }
}

TEST(BotRespawn, MaskCarriesItDownTwoUnitsAFrame) {
    for (const bool had_mask : {false, true}) {
        Rig r;
        r.data.nav_frame = 3;
        r.data.flags = bot::STARTED | bot::BOOSTING | bot::DAMAGED | bot::FRESH_AIM;
        if (had_mask) {
            vehicle::MaskHead m{};
            m.fading = true;
            m.duration = 100;
            m.beam_frame = 9;
            r.d.mask = m;
        }
        auto st = r.step_record();
        bot::respawn(st);
        ASSERT_TRUE(r.d.mask);
        EXPECT_EQ(r.d.mask->duration, 7680);
        EXPECT_FALSE(r.d.mask->fading);
        EXPECT_TRUE(r.d.mask->world_space);
        EXPECT_EQ(r.d.mask->beam_frame, had_mask ? 9 : 2);
        EXPECT_EQ(r.data.flags, bot::BOOSTING);
        EXPECT_EQ(r.data.position_backup, (math::Vec3{0, 0, 350 * 256}));
        EXPECT_EQ(r.data.nav_progress_remainder, 50 * 256);
        // The respawn lowered it once; 127 more frames bring it down and it drives in the last.
        int frames = 1;
        while (r.data.revving && frames < 200) {
            EXPECT_EQ(r.d.pos_curr.y, (256 - 2 * frames) * 256);
            r.drive_lowering();
            ++frames;
        }
        EXPECT_EQ(frames, 128);
        EXPECT_EQ(r.d.mask->duration, 0);
        EXPECT_FALSE(r.d.mask->world_space);
        EXPECT_NE(r.data.flags & bot::STARTED, 0u);  // the drive step ran
    }
}

TEST(BotFallBack, WalksBackToTheCheckpointBeforeTheFall) {
    struct Case {
        std::optional<std::uint8_t> track;
        std::uint8_t checkpoint;
        std::uint8_t ledge;  // checkpoint byte of frame 3
        std::uint64_t frame;
    };
    // Frames 10 to 19 are at checkpoint 148, 4 to 9 at 140, frame 6 also marks 127.
    const Case cases[] = {
        {std::nullopt, 148, 133, 9},  // back past the frames of the kart's checkpoint
        {15, 148, 133, 3},            // the long drop: back to the ledge at 131 to 133
        {15, 148, 131, 3},
        {15, 148, 134, 9},  // no ledge on the lane: where the walk got to
        {15, 160, 133, 6},  // from 160 to the frame within 1 of 128
        {7, 148, 133, 9},   // another game track walks normally
    };
    for (const Case& c : cases) {
        Rig r;
        auto& frames = r.level.nav_paths[0].frames;
        frames = lane(20);
        for (std::size_t i = 0; i < 20; ++i) frames[i].go_back_count = i >= 10 ? 148 : i >= 4 ? 140 : 120;
        frames[6].go_back_count = 127;
        frames[3].go_back_count = c.ledge;
        r.bots.setup.track = c.track;
        r.d.checkpoint_current_index = c.checkpoint;
        r.data.nav_frame = 15;
        auto st = r.step_record();
        bot::fall_back(st);
        EXPECT_EQ(r.data.nav_frame, c.frame) << int{c.checkpoint} << " " << int{c.ledge};
        EXPECT_TRUE(r.data.revving);
    }
}

}  // namespace
