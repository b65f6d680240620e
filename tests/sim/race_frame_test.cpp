// The race record and its frame: set-up, the countdown, pads, clocks and the state hash.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "race/frame.hpp"
#include "race/race.hpp"
#include "race/debug_text.hpp"
#include "race/race_text.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "fmt/format.h"
#include "util/fnv1a.hpp"
#include "util/panic.hpp"

namespace {

using race::Pad;
using race::Race;

// Parsed on the first call and then shared by the tests of this file, which is sound because they
// get it as const.
const loader::level::Level& ring() {
    static const loader::level::Level level = support::parse_lev(support::drivable_lev());
    return level;
}

// Karts get characters 0 to n - 1, so that no two of them are set up alike.
std::vector<race::KartSetup> setups(std::size_t n) {
    std::vector<race::KartSetup> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i].character = static_cast<std::uint8_t>(i);
    return s;
}

race::RaceSettings online(std::uint8_t laps = 3) {
    race::RaceSettings s;
    s.online = true;
    s.laps = laps;
    return s;
}

// The race has no level instances, so plants, doors and the like play no part unless a test adds
// them.
Race make(std::size_t players, const race::RaceSettings& settings = online()) {
    const auto s = setups(players);
    return Race::make(ring(), instance::LevelInstances{}, s, settings);
}

std::vector<Pad> neutral(std::size_t n) { return std::vector<Pad>(n, race::NEUTRAL_PAD); }

// The countdown loses 32 a frame. From 3840 it takes 30 frames to lose 960, which puts the first
// beep in frame 29, and 120 frames to reach 0, in frame 119. It then runs on for 30 more frames
// and stays at -960 from frame 149.
TEST(RaceFrame, CountdownBeepsEachSecondAndStopsAtMinus960) {
    Race r = make(2);
    ASSERT_EQ(r.countdown_start, 0u);  // the fixture has no fly-in
    ASSERT_EQ(r.countdown, 3840);
    std::vector<std::pair<std::uint32_t, std::uint8_t>> beeps;
    std::optional<std::uint32_t> first_clock;
    for (int f = 0; f < 200; ++f) {
        // Read before the step, because the step advances the counter; the beeps are thus filed
        // under the frame that made them.
        const std::uint32_t frame = r.records.frame;
        r.step(ring(), neutral(2));
        if (r.countdown_event != race::NO_COUNTDOWN_EVENT) beeps.emplace_back(frame, r.countdown_event);
        // Keeps the first frame that moved the race clock, and later frames leave it alone.
        if (!first_clock && r.records.race_time != 0) first_clock = frame;
        if (frame == 149) {
            EXPECT_EQ(r.countdown, -960);
        }
    }
    const std::vector<std::pair<std::uint32_t, std::uint8_t>> want = {{29, 0}, {59, 1}, {89, 2}, {119, 3}};
    EXPECT_EQ(beeps, want);
    EXPECT_EQ(r.countdown, -960);
    EXPECT_EQ(first_clock, 119u);  // the frame in which the countdown reaches 0
    // Frames 119 to 199 are 81 frames of 32 each, 2592 in all: the frame that reaches 0 already
    // counts.
    EXPECT_EQ(r.records.race_time, (200 - 119) * 32);
}

TEST(RaceFrame, CountdownWaitsForItsStartFrame) {
    Race r = make(1);
    r.countdown_start = 166;
    // These are frames 0 to 165, which must leave the countdown untouched. The next step is frame
    // 166, the start frame itself, and takes off the first 32.
    for (int f = 0; f < 166; ++f) r.step(ring(), neutral(1));
    EXPECT_EQ(r.countdown, 3840);
    r.step(ring(), neutral(1));
    EXPECT_EQ(r.countdown, 3808);
}

TEST(RaceFrame, OnePadForEachPlayer) {
    // One pad too few and one too many must both be refused.
    for (const std::size_t pads : {std::size_t{1}, std::size_t{3}}) {
        Race r = make(2);
        try {
            r.step(ring(), neutral(pads));
            // Reached when the step returned normally. A panic jumps past it to the handler, where
            // the message is checked so that an unrelated panic does not pass for this one.
            ADD_FAILURE() << pads << " pads were taken";
        } catch (const util::Panic& p) {
            EXPECT_NE(std::string(p.what()).find("one pad for each player"), std::string::npos) << p.what();
        }
    }
}

TEST(RaceFrame, OfflineRaceStartsAtOnce) {
    race::RaceSettings s;
    s.online = false;
    Race r = make(2, s);
    // The test sets no lap count, and the offline race ends up with 255.
    EXPECT_EQ(r.records.laps, 255);
    EXPECT_EQ(r.countdown, 0);
    EXPECT_EQ(r.countdown_start, 0u);
    EXPECT_FALSE(r.bots);
    EXPECT_EQ(r.karts[0].driver.phys_state, vehicle::PhysState::Driving);
    r.step(ring(), neutral(2));
    // With no countdown to wait for, the very first step already adds its 32 to the clock.
    EXPECT_EQ(r.records.race_time, 32);
    EXPECT_EQ(r.records.frame, 1u);
    EXPECT_EQ(r.instances.instance_frame, 1u);
    // This step leaves the generator at its starting value.
    EXPECT_EQ(r.instances.rng, instance::RNG_START);
}

TEST(RaceFrame, OnlinePlayersRevOnTheGrid) {
    Race r = make(2);
    for (const race::KartSim& k : r.karts) {
        const vehicle::Driver& d = k.driver;
        EXPECT_EQ(d.phys_state, vehicle::PhysState::RevEngine);
        EXPECT_EQ(d.kart_state, vehicle::KART_REVVING);
        EXPECT_FALSE(d.init_pending);
        EXPECT_EQ(d.bool_first_frame_since_rev_engine, 1);
        // The meter starts at a level worked out from the kart's own stats, so the test repeats
        // the sum instead of naming a number that would differ between characters.
        EXPECT_EQ(d.rev.boost_meter, d.stats.accel_speed_class_stat + d.stats.sacred_fire_speed / 3);
        EXPECT_FALSE(d.rev.bool_mask_grab);
        EXPECT_EQ(k.nav.mode, race::NAV_PAD);
    }
}

TEST(RaceFrame, PlayerIndexAndCharacterAreChecked) {
    race::KartSetup s;
    // Index 8 is the first one past the eight start slots, and character 16 below is the first one
    // refused; the loop then shows that indices 0 to 7 are accepted.
    EXPECT_THROW(race::KartSim::make(ring(), 8, s), util::Panic);
    s.character = 16;
    EXPECT_THROW(race::KartSim::make(ring(), 0, s), util::Panic);
    s.character = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        const race::KartSim k = race::KartSim::make(ring(), i, s);
        const auto& slot = ring().starts[i].pos;
        // Start slots are in level units and driver positions in 1/256 of a unit, so a slot at x =
        // 10 puts the kart at 2560.
        EXPECT_EQ(k.driver.pos_curr.x, slot.x * 256) << i;
        EXPECT_EQ(k.driver.pos_curr.z, slot.z * 256) << i;
        EXPECT_EQ(k.driver.angle, 1024) << i;
    }
}

TEST(RaceFrame, FinishedKartDrivesNeutral) {
    Race r = make(1);
    r.karts[0].driver.actions_flag_set |= vehicle::ACTION_FINISHED;
    // Set to a held button so that the check for 0 at the end proves the step cleared it.
    r.karts[0].prev_buttons = vehicle::BUTTON_GAS;
    std::vector<vehicle::KartInput> inputs;
    const std::vector<Pad> pads = {vehicle::BUTTON_GAS | vehicle::BUTTON_ITEM};
    // Calls the input step by itself, so no later part of the frame can alter what it wrote. The
    // pad asks for gas and item, and the finished flag must override both.
    race::input_step(r, ring(), pads, inputs);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0], vehicle::KartInput::neutral());
    EXPECT_EQ(r.karts[0].prev_buttons, 0u);
}

TEST(RaceFrame, ClockEffects) {
    struct Case {
        std::uint8_t send, flash;
        std::int16_t receive;
        bool finished;
        std::int32_t value;
        std::uint8_t send_after, flash_after;
        std::int16_t receive_after;
    };
    // Each row gives the fields before the step, the value shown and the fields after it. A sender
    // with 3 left counts down to 2 and shows 2. A flash of 2 shows -2, drops to 1 and leaves the
    // received 90 as it was. No row sets send and flash together, so their order is not pinned
    // down here.
    const Case cases[] = {
        {3, 0, 0, false, 2, 2, 0, 0},        // the sender's own count
        {0, 2, 90, false, -2, 0, 1, 90},     // a flash wins
        {0, 0, 90, false, 90, 0, 0, 90},     // received time
        {0, 0, 90, true, 0, 0, 0, 0},        // a finished kart clears it
    };
    for (const Case& c : cases) {
        // A fresh race for each row, because the step changes the driver's counters.
        Race r = make(1);
        vehicle::Driver& d = r.karts[0].driver;
        d.clock_send = c.send;
        d.clock_flash = c.flash;
        d.clock_receive = c.receive;
        if (c.finished) d.actions_flag_set |= vehicle::ACTION_FINISHED;
        race::clock_effects_step(r);
        EXPECT_EQ(r.clock_effects[0], c.value);
        EXPECT_EQ(d.clock_send, c.send_after);
        EXPECT_EQ(d.clock_flash, c.flash_after);
        EXPECT_EQ(d.clock_receive, c.receive_after);
    }
}

TEST(RaceFrame, CopiedRaceStepsAlike) {
    Race a = make(3);
    std::vector<Pad> pads(3, race::NEUTRAL_PAD | vehicle::BUTTON_GAS);
    // The countdown reaches 0 in frame 119, so after 130 frames the karts are under way and the
    // copy is taken from a race with more state than the grid has.
    for (int f = 0; f < 130; ++f) a.step(ring(), pads);
    // The copy must share nothing that changes with the original: a is stepped first, and if b saw
    // any of that, the two would drift apart.
    Race b = a;
    const auto fa = a.step(ring(), pads);
    const auto fb = b.step(ring(), pads);
    EXPECT_EQ(a, b);
    EXPECT_EQ(fa, fb);
    EXPECT_EQ(race::state_hash(a), race::state_hash(b));
}

TEST(RaceHash, IsTheFnvOfTheText) {
    Race r = make(2);
    const std::string text = race::race_text(r);
    EXPECT_EQ(race::state_hash(r), util::fnv1a64(text));
    // The first line is the header: 3 is the lap count, None the missing winner and 3840 the
    // countdown, followed by its start frame. The bracketed lists have one entry for each of the
    // two karts.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "0 0 3 0 None 3840 0 [[], []] [0, 0] [[], []] Feedback { last_frame: 0 } 0");
    // The text does not end in a newline, so the last newline found is the one in front of the
    // final line.
    const std::string last = text.substr(text.rfind('\n') + 1);
    EXPECT_EQ(last,
              "Tick { contacts: [], sparks: [], spits: [], flames: [], sounds: [], loops: [] } "
              "Weapons { projectiles: [], mines: [], zinglors: [], zinglor_held: false, pending: Tick { hits: [], "
              "explosions: [], detonations: [], crate_hits: [], opened_doors: [], flashes: [], damage_colors: [], "
              "sounds: [] }, next_id: 0 } "
              "Tick { hits: [], explosions: [], detonations: [], crate_hits: [], opened_doors: [], flashes: [], "
              "damage_colors: [], sounds: [] } None");
    // The race generator is outside the text.
    Race other = r;
    other.instances.rng = 7;
    EXPECT_EQ(race::state_hash(other), race::state_hash(r));
}

// Returns what the command prints, without its trailing newlines. If it cannot be started the
// result is empty, which cannot equal the sixteen hex digits the caller expects.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    // A longer line arrives in pieces of up to 255 characters, which the loop joins again.
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// A two-kart race's whole text at frame 0 is checked in; python's FNV-1a of the file is the hash.
TEST(RaceHash, TwoKartTextAtFrameZero) {
    const Race r = make(2);
    const std::string text = race::race_text(r);
    const std::string path = std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/race_text_two_karts.txt";
    // With the variable set to 1 the file is rewritten before it is compared, so in that run the
    // text comparison holds no older text against the new one.
    if (const char* update = std::getenv("BRUMAK_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        // The stream is a temporary, closed at the end of the statement, so the read below sees
        // the complete file. Binary mode on both sides keeps the bytes as they are, which the hash
        // depends on.
        std::ofstream(path, std::ios::binary) << text;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    EXPECT_EQ(text, file.str());
    // The header and the two karts each end their line; the final line has no newline, so four
    // lines make three.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    // Python's integers do not wrap, so the modulo does the work of 64-bit overflow. Both sides
    // are padded to sixteen digits, or a hash with a leading zero would fail to match.
    const std::string fnv = run("python3 -c \"import sys\nh=0xcbf29ce484222325\nfor b in open(sys.argv[1],'rb').read(): "
                                "h=((h^b)*0x100000001b3)%(1<<64)\nprint(format(h,'016x'))\" " + path);
    EXPECT_EQ(fnv, fmt::format("{:016x}", race::state_hash(r)));
}

TEST(RaceHash, WeaponAndBotRecordsPrintAsStated) {
    // Records are filled in by hand instead of being played out, so the expected text depends on
    // the printing alone.
    weapon::Weapons w;
    weapon::Mine mine;
    mine.id = 3;
    mine.kind = weapon::MineKind::RedBeaker;
    mine.rot = math::IDENTITY;
    // A state prints under the name of its kind, with its numbers labelled: landed({2, 300, 12})
    // becomes Landing with target 2, height 300 and spin 12.
    mine.state = weapon::MineState::landed({2, 300, 12});
    w.mines.push_back(mine);
    // The attacker is optional and prints as Some(7), while the victim, also a kart number, prints
    // as the bare 1.
    w.pending.hits.push_back({1, 7, weapon::HitReason::Zinglor, 2, true});
    w.pending.damage_colors.push_back({0, -12});
    w.next_id = 4;
    EXPECT_EQ(race::debug_text(w),
              "Weapons { projectiles: [], mines: [Mine { id: 3, kind: RedBeaker, pos: [0, 0, 0], rot: Matrix { m: "
              "[[4096, 0, 0], [0, 4096, 0], [0, 0, 4096]] }, scale_xz: 0, scale_y: 0, vel: [0, 0, 0], parent: 0, "
              "state: Landing { target: 2, height: 300, spin: 12 }, cooldown: 0, parent_safety: 0, stop_fall_y: 0, "
              "pooled: false, overflowed: false, dead: false }], zinglors: [], zinglor_held: false, pending: Tick { "
              "hits: [Hit { victim: 1, attacker: Some(7), reason: Zinglor, damage: 2, rain: true }], explosions: [], "
              "detonations: [], crate_hits: [], opened_doors: [], flashes: [], damage_colors: [(0, -12)], sounds: [] "
              "}, next_id: 4 }");
    EXPECT_EQ(race::debug_text(weapon::MineState::fell({1})), "Falling { target: 1 }");
    EXPECT_EQ(race::debug_text(weapon::MineState::of(weapon::MineState::Kind::InAir)), "InAir");
    weapon::Zinglor z;
    z.target = 7;
    // Compares just the start of the text, up to the target, so the fields after it are not
    // covered here.
    EXPECT_TRUE(race::debug_text(z).starts_with("Zinglor { id: 0, pos: [0, 0, 0], vel: [0, 0, 0], flags: 0, rot_y: 0, "
                                                "parent: 0, target: Some(7), "));
    race::Setup setup{-5, 5, true, 2};
    EXPECT_EQ(race::debug_text(setup), "Setup { difficulty: -5, track: Some(5), cup: true, players: 2 }");
    EXPECT_EQ(race::debug_text(race::Rng{7, 12}), "Rng { state0: 7, state1: 12 }");
}

TEST(RaceHash, HeaderShowsWinnerAndNegativeCountdown) {
    Race r = make(3);
    // Kart and frame print as a pair inside Some, where a race without a winner prints None.
    r.records.winner = vehicle::Winner{2, 3977};
    r.countdown = -960;
    r.countdown_start = 90;
    // Karts 1 and 2 have no lap times and still print as empty brackets, so a kart's position in
    // the list remains its index.
    r.records.lap_times[0] = {3200};
    r.records.half_laps = {2, 1, 0};
    r.records.split_times[0] = {1500, 3200};
    r.records.split_times[1] = {1600};
    r.feedback.last_frame = 311;
    r.instances.instance_frame = 1234;
    r.records.frame = 1234;
    r.records.race_time = 28160;
    const std::string text = race::race_text(r);
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "1234 28160 3 0 Some((2, 3977)) -960 90 [[3200], [], []] [2, 1, 0] [[1500, 3200], [1600], []] "
              "Feedback { last_frame: 311 } 1234");
    // Without karts the header runs straight into the last line.
    r.karts.clear();
    EXPECT_TRUE(race::race_text(r).find("1234\nTick { contacts") != std::string::npos);
}

}  // namespace
