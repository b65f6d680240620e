// The kart record at the start of a race, its class table, its debug text and the kart input.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "race/debug_text.hpp"
#include "vehicle/driver.hpp"
#include "vehicle/input.hpp"
#include "vehicle/sound.hpp"
#include "vehicle/tick.hpp"
#include "util/panic.hpp"

namespace {

// Reads in binary so that line endings reach the comparison unchanged, and strips a single final
// line feed. A file that cannot be opened gives an empty string instead of an error, so callers
// must check for that.
std::string read_golden(const std::string& name) {
    std::ifstream in(std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    if (!text.empty() && text.back() == '\n') text.pop_back();  // the files end with a line feed
    return text;
}

// Compares the complete debug text of a new kart, so a changed starting value, field order or text
// format shows up here. Slot and racer both go into the text, and each golden file belongs to one
// exact pair.
TEST(KartDriver, NewDriverOfEachClassPrintsItsGoldenText) {
    struct Case {
        std::uint8_t slot, racer;
        const char* golden;
    };
    const Case cases[] = {
        {0, 0, "driver_class0.txt"},
        {1, 3, "driver_class1.txt"},
        {2, 2, "driver_class2.txt"},
        {7, 6, "driver_class3.txt"},
    };
    for (const Case& c : cases) {
        const std::string text = race::debug_text(vehicle::Driver::make(c.slot, c.racer));
        const std::string golden = read_golden(c.golden);
        // Stops at a missing or empty golden file, which would otherwise look like a plain text
        // mismatch.
        ASSERT_FALSE(golden.empty()) << c.golden;
        EXPECT_EQ(text, golden) << c.golden << "\n" << text;
    }
}
}  // namespace

namespace {

// Checks the class columns by value for one racer each, then uses class_stats to check the mapping
// for all racers. The literal numbers are needed because the second check would still pass if the
// table itself were wrong.
TEST(KartDriver, RacerIndexSelectsItsClassColumn) {
    struct Case {
        std::uint8_t racer;
        std::int16_t accel, speed, collision_weight;
        std::uint8_t turn_rate;
        std::int8_t drift_turn_base;
    };
    const Case cases[] = {
        {15, 480, 13140, 256, 28, 14},  // class 0
        {4, 544, 13520, 256, 26, 10},   // class 1
        {2, 448, 13900, 300, 24, 5},    // class 2
        {13, 512, 12950, 200, 30, 18},  // class 3
    };
    for (const Case& c : cases) {
        // Slot 3 is used for every racer to show that the stats follow the racer and not the slot.
        const vehicle::Driver d = vehicle::Driver::make(3, c.racer);
        EXPECT_EQ(d.character, c.racer);
        EXPECT_EQ(d.driver_id, 3);
        EXPECT_EQ(d.stats.accel_class_stat, c.accel) << int(c.racer);
        EXPECT_EQ(d.stats.speed_class_stat, c.speed) << int(c.racer);
        EXPECT_EQ(d.stats.collision_weight, c.collision_weight) << int(c.racer);
        EXPECT_EQ(d.stats.turn_rate, c.turn_rate) << int(c.racer);
        EXPECT_EQ(d.stats.drift_turn_base, c.drift_turn_base) << int(c.racer);
    }
    // Every racer maps onto one of the four class columns exactly.
    for (std::uint8_t racer = 0; racer < vehicle::RACER_COUNT; ++racer) {
        EXPECT_EQ(vehicle::Driver::make(0, racer).stats, vehicle::class_stats(vehicle::RACER_CLASS[racer]));
    }
    // Racer 15 is accepted above, so 16 is the first index out of range, and it must panic instead
    // of reading past the table.
    EXPECT_THROW(vehicle::Driver::make(0, 16), util::Panic);
}

TEST(KartDriver, PrintsItsVariantsOptionalsAndSignedBytes) {
    vehicle::Driver d = vehicle::Driver::make(0, 0);
    d.num_pomrus = -1;
    // The same byte 0xFF must print as -1 in this signed field and as 255 in the unsigned
    // clock_send below; neither may come out as a character.
    d.simp_turn_state = static_cast<std::int8_t>(0xFF);
    d.clock_send = 0xFF;
    d.matrix_array = vehicle::KartAnim::jump(2);
    d.shield_shot = true;
    d.last_drift_end = vehicle::DriftEnd::TooSlow;
    d.phys_state = vehicle::PhysState::FreezeVShift;
    vehicle::BotData bot;
    bot.nav_frame = 12;
    d.bot = bot;
    const std::string text = race::debug_text(d);
    // The pieces are searched one by one, so the fields between them may change freely. The
    // trailing commas make sure a whole value matches, not just its first digits.
    for (const char* piece : {
             "simp_turn_state: -1,", "num_pomrus: -1,", "clock_send: 255,", "matrix_array: Jump(2),",
             "shield_shot: Some(true),", "last_drift_end: Some(TooSlow),", "phys_state: FreezeVShift,",
             "bot: Some(BotData { path: 0, nav_frame: 12, nav_progress_remainder: 0,",
             "estimate: NavFrame { pos: SVec3 { x: 0, y: 0, z: 0 }, rot: [0, 0, 0, 0], dist_to_next_xyz: 0,",
             "blast_bounce_count: 0, revving: false }) }",
         }) {
        EXPECT_NE(text.find(piece), std::string::npos) << piece;
    }
    d.matrix_array = vehicle::KartAnim::none();
    EXPECT_NE(race::debug_text(d).find("matrix_array: None,"), std::string::npos);
    // An optional holding false is not an empty one, so it must print Some(false) and not None.
    d.shield_shot = false;
    EXPECT_NE(race::debug_text(d).find("shield_shot: Some(false),"), std::string::npos);
}

// Fixes the text of an empty tick, then of one with a contact and a loop. Positions print as bare
// lists here, unlike the named x, y and z of the bot's SVec3, and a loop prints as a pair of key
// and sound.
TEST(KartDriver, TickPrintsItsListsAndShapes) {
    vehicle::Tick tick;
    EXPECT_EQ(race::debug_text(tick), "Tick { contacts: [], sparks: [], spits: [], flames: [], sounds: [], loops: [] }");
    vehicle::Contact c;
    c.pos = {1, -2, 3};
    c.damage = vehicle::DamageKind::Burn;
    c.hit_radius = 100;
    // 4096 stands for one in the matrix, so this box is not rotated.
    c.shape = vehicle::ContactShape::hitbox({{{{{4096, 0, 0}, {0, 4096, 0}, {0, 0, 4096}}}}, {-10, 0, -10}, {10, 20, 10}});
    c.mines = vehicle::MineContact::IfNoDriver;
    c.instance = 9;
    tick.contacts.push_back(c);
    tick.loops.push_back({7, vehicle::Sound3D{3, {1, 2, 3}}});
    EXPECT_EQ(race::debug_text(tick),
              "Tick { contacts: [Contact { pos: [1, -2, 3], damage: Burn, hit_radius: 100, sound: 0, voice: false, "
              "shape: Hitbox { matrix: Matrix { m: [[4096, 0, 0], [0, 4096, 0], [0, 0, 4096]] }, min: [-10, 0, -10], "
              "max: [10, 20, 10] }, mines: IfNoDriver, instance: 9 }], sparks: [], spits: [], flames: [], sounds: [], "
              "loops: [(7, Sound3D { id: 3, pos: [1, 2, 3] })] }");
    // A shape without data prints as its bare name, with no braces.
    tick.contacts[0].shape = vehicle::ContactShape::of(vehicle::ContactShape::Kind::Column);
    EXPECT_NE(race::debug_text(tick).find("shape: Column, mines"), std::string::npos);
    tick.clear();
    EXPECT_EQ(tick, vehicle::Tick{});
}

TEST(KartInput, HeldPressedAnalogAndTheFinishedKart) {
    vehicle::Driver d = vehicle::Driver::make(0, 0);
    std::uint32_t prev = vehicle::BUTTON_GAS;
    // The low 32 bits hold the buttons. The analog bytes sit above them, lowest first, so 0x112233
    // is read as 0x33, 0x22, 0x11.
    const std::uint64_t pad = 0x0011223300000000ull | vehicle::BUTTON_GAS | vehicle::BUTTON_HOP;
    vehicle::KartInput in = vehicle::kart_input(d, pad, prev);
    EXPECT_EQ(in.held, vehicle::BUTTON_GAS | vehicle::BUTTON_HOP);
    // Gas was already down in prev, so only the hop is new. The call then stores the held buttons
    // in prev for the next frame, so it must run once per frame.
    EXPECT_EQ(in.pressed, vehicle::BUTTON_HOP);
    EXPECT_EQ(in.analog, (std::array<std::uint8_t, 3>{0x33, 0x22, 0x11}));
    EXPECT_EQ(prev, vehicle::BUTTON_GAS | vehicle::BUTTON_HOP);

    d.actions_flag_set |= vehicle::ACTION_FINISHED;
    in = vehicle::kart_input(d, pad, prev);
    EXPECT_EQ(in, vehicle::KartInput::neutral());
    EXPECT_EQ(in.analog, (std::array<std::uint8_t, 3>{128, 128, 128}));
    // A finished kart also has its button history cleared, although the pad still reports gas and
    // hop as down.
    EXPECT_EQ(prev, 0u);
}

// The text is compared as it stands, with no trimming and no number parsing, so "00" and " 0"
// leave collisions on, as does a missing value.
TEST(KartInput, KartCollisionSwitchIsOffOnlyForExactlyZero) {
    EXPECT_TRUE(vehicle::kart_collisions_from(std::nullopt));
    EXPECT_TRUE(vehicle::kart_collisions_from(""));
    EXPECT_TRUE(vehicle::kart_collisions_from("1"));
    EXPECT_TRUE(vehicle::kart_collisions_from("00"));
    EXPECT_TRUE(vehicle::kart_collisions_from(" 0"));
    EXPECT_FALSE(vehicle::kart_collisions_from("0"));
}

// Byte 0 is the kind and the arguments follow at fixed places. Wider values are stored low byte
// first: 0x0108 becomes 0x08, 0x01, and 2048 becomes 0x00, 0x08 from byte 4 on.
TEST(KartSound, CommandLayouts) {
    using vehicle::SoundCommand;
    struct Case {
        SoundCommand cmd;
        std::array<std::uint8_t, 8> head;
    };
    const Case cases[] = {
        {SoundCommand::turn_code(3, 41), {0, 3, 41, 96, 0, 0, 0, 0}},
        {SoundCommand::one_shot(6, 1), {1, 6, 1, 0, 0, 0, 0, 0}},
        {SoundCommand::voice(5, 2), {2, 5, 2, 16, 0, 0, 0, 0}},
        {SoundCommand::feedback_pulse(1, 0x0108), {3, 1, 0x08, 0x01, 0, 0, 0, 0}},
        {SoundCommand::feedback_motors(1, 0x08, 0x7F), {4, 1, 0x08, 0x7F, 0, 0, 0, 0}},
        {SoundCommand::scrape(221, 1), {5, 221, 1, 0, 0, 0, 0, 0}},
        {SoundCommand::boost_started(4), {6, 4, 0, 0, 0, 0, 0, 0}},
        {SoundCommand::boost_strength(2048), {7, 0, 0, 0, 0x00, 0x08, 0, 0}},
        {SoundCommand::global(0x44), {9, 0x44, 0, 0, 0, 0, 0, 0}},
        {SoundCommand::held(vehicle::HELD_BOOST, 200, 128, 64, true, 13, 1), {10, 3, 200, 128, 64, 1, 13, 1}},
    };
    for (const Case& c : cases) {
        for (std::size_t i = 0; i < c.head.size(); ++i) EXPECT_EQ(c.cmd.bytes[i], c.head[i]) << int(c.cmd.kind()) << " " << i;
    }
    // Checked apart from the table because its fields reach past the first eight bytes: three
    // 32-bit values at 4, 8 and 12, then one byte at 16.
    const SoundCommand p = SoundCommand::positioned(-1, 2, 0x01020304, 71);
    EXPECT_EQ(p.kind(), 8);
    EXPECT_EQ(p.i32_at(4), -1);
    EXPECT_EQ(p.i32_at(8), 2);
    EXPECT_EQ(p.i32_at(12), 0x01020304);
    EXPECT_EQ(p.bytes[16], 71);
    // The result is 0 or 1 and depends on the echo flag alone, whatever the other bits hold.
    EXPECT_EQ(vehicle::reverb_bit(vehicle::ACTION_ECHO | 1), 1);
    EXPECT_EQ(vehicle::reverb_bit(~vehicle::ACTION_ECHO), 0);
}

}  // namespace
