// One kart driving on the drivable fixture level, frame by frame through its whole race-frame step.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmt/format.h"
#include "race/debug_text.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "vehicle/cloud.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/step.hpp"
#include "support/golden.hpp"

namespace {

using vehicle::Driver;
using vehicle::KartInput;

loader::level::Level level_with_pad() {
    support::LevSpec desc = support::drivable_lev_spec();
    // A turbo pad (a trigger quad) over a quad away from the start slots: x -2048..-1024, z -1024..0.
    support::LevQuadSpec pad = desc.quads[4];
    pad.flags = 0x40;
    pad.terrain = 0x1;
    desc.quads.push_back(pad);
    desc.bsp[1].quad_count = static_cast<std::uint32_t>(desc.quads.size());
    return support::parse_lev(support::build_lev(desc).bytes);
}

const loader::level::Level& fixture() {
    static const loader::level::Level level = level_with_pad();
    return level;
}

KartInput gas() {
    KartInput in;
    in.held = vehicle::BUTTON_GAS;
    return in;
}

KartInput gas_steering(std::uint8_t axis) {
    KartInput in = gas();
    in.analog[0] = axis;
    return in;
}

struct Kart {
    Driver d;
    coll::Collision c;
    std::uint32_t rng = 0;
    vehicle::FrameContext ctx;
    vehicle::SoundQueue sounds;

    // On start slot 0.
    Kart() : Kart({fixture().starts[0].pos.x, fixture().starts[0].pos.y, fixture().starts[0].pos.z}) {}
    explicit Kart(math::SVec3 start) : d(Driver::make(0, 0)) { vehicle::place_on_grid(d, c, fixture(), start, {0, 0, 0}); }
    vehicle::KartStepBytes frame(const KartInput& input) {
        sounds.clear();
        const vehicle::KartStepBytes b = vehicle::kart_step(d, c, fixture(), ctx, input, 0, rng, sounds);
        ++ctx.frame;
        ctx.race_clock += 32;
        return b;
    }
    bool on_ground() const { return (d.actions_flag_set & vehicle::ACTION_ON_GROUND) != 0; }
};

std::string golden_path() { return std::string(BRUMAK_SOURCE_DIR) + "/tests/sim/golden/kart_drive_hashes.txt"; }

TEST(KartDrive, StaysOnTheGroundWithNoInput) {
    Kart k;
    const math::Vec3 start = k.d.pos_curr;
    for (int f = 0; f < 90; ++f) {
        k.frame(KartInput{});
        EXPECT_TRUE(k.on_ground()) << "frame " << f;
        EXPECT_EQ(k.d.phys_state, vehicle::PhysState::Driving) << "frame " << f;
        EXPECT_LE(std::abs(k.d.pos_curr.y - start.y), 4 * 256) << "frame " << f;  // settles within a few units
    }
    EXPECT_EQ(k.d.pos_curr.x, start.x);
    EXPECT_EQ(k.d.pos_curr.z, start.z);
    EXPECT_EQ(k.d.speed_approx, 0);
}

// Gas held from the grid: the kart runs straight ahead up to its class's top speed. Its whole
// record is hashed every frame and compared with the checked-in sequence; set
// BRUMAK_UPDATE_GOLDEN=1 to write the file anew after a deliberate change of the simulation.
TEST(KartDrive, GasReachesTopSpeedInAStraightLineFrameByFrame) {
    Kart k;
    const std::int32_t x = k.d.pos_curr.x;
    std::string hashes;
    int top_frame = -1;
    for (int f = 0; f < 60; ++f) {
        k.frame(f < 4 ? KartInput{} : gas());
        hashes += fmt::format("{:016x}\n", race::debug_hash(k.d));
        EXPECT_TRUE(k.on_ground()) << "frame " << f;
        EXPECT_EQ(k.d.pos_curr.x, x) << "frame " << f;
        if (top_frame < 0 && k.d.speed == k.d.stats.speed_class_stat) top_frame = f;
    }
    EXPECT_GT(top_frame, 30);
    EXPECT_EQ(k.d.speed, k.d.stats.speed_class_stat);
    EXPECT_GT(k.d.pos_curr.z, 1000 * 256);

    support::expect_golden(golden_path(), hashes);
}

TEST(KartDrive, SteeringTurnsTheKartAndItsMotion) {
    struct Case {
        std::uint8_t axis;
        int sign;  // of the heading change
    };
    for (const Case c : {Case{0, 1}, Case{255, -1}}) {
        Kart k;
        for (int f = 0; f < 20; ++f) k.frame(gas());
        const math::Vec3 before = k.d.pos_curr;
        ASSERT_EQ(k.d.angle, 0);
        for (int f = 0; f < 12; ++f) k.frame(gas_steering(c.axis));
        const std::int16_t heading = static_cast<std::int16_t>(k.d.angle > 2048 ? k.d.angle - 4096 : k.d.angle);
        EXPECT_GT(heading * c.sign, 200) << int(c.axis);
        // The motion follows the heading: the kart has moved sideways, to the side it turned.
        EXPECT_GT((k.d.pos_curr.x - before.x) * c.sign, 8 * 256) << int(c.axis);
        const std::int32_t off = (k.d.axis_rotation_x - heading) & 0xFFF;
        EXPECT_TRUE(off <= 16 || off >= 4096 - 16) << int(c.axis) << " " << k.d.axis_rotation_x;
        EXPECT_TRUE(k.on_ground());
    }
}

TEST(KartDrive, DrivingOffTheEdgeFallsAndIsRescued) {
    Kart k;
    std::vector<vehicle::KartStepBytes> bytes;
    int fell = -1, rescued = -1, driving_again = -1;
    for (int f = 0; f < 400 && driving_again < 0; ++f) {
        bytes.push_back(k.frame(gas()));
        if (fell < 0 && bytes.back().off_track == 1) {
            fell = f;
            EXPECT_EQ(k.d.phys_state, vehicle::PhysState::MaskGrab);
            EXPECT_EQ(k.d.kart_state, 5);
            ASSERT_TRUE(k.d.mask);
            EXPECT_TRUE(k.d.mask->world_space);
            EXPECT_EQ(k.d.no_input_timer, 1440);
        }
        if (fell >= 0 && rescued < 0 && bytes.back().physics == 1) rescued = f;
        if (rescued >= 0 && k.d.phys_state == vehicle::PhysState::Driving && k.on_ground()) driving_again = f;
    }
    ASSERT_GE(fell, 0);
    EXPECT_GT(k.d.pos_curr.z, 0);  // ran off the far edge
    ASSERT_GE(rescued, fell + 40);  // the mask carries it for 1440 ms
    ASSERT_GE(driving_again, rescued);
    // Back on the track, at the checkpoint of the last block it stood on.
    EXPECT_LE(std::abs(k.d.pos_curr.y), 16 * 256);
    EXPECT_LE(std::abs(k.d.pos_curr.x), 2048 * 256);
    EXPECT_LE(std::abs(k.d.pos_curr.z), 2048 * 256);
    EXPECT_EQ(std::count_if(bytes.begin(), bytes.end(), [](const auto& b) { return b.off_track == 1; }), 1);
    // The mask that carried it back lets go on landing and fades out.
    ASSERT_TRUE(k.d.mask);
    int gone = -1;
    for (int f = 0; f < 40 && gone < 0; ++f) {
        k.frame(KartInput{});
        if (!k.d.mask) gone = f;
    }
    EXPECT_GE(gone, 0);
    EXPECT_LE(gone, 512 / 32 + 1);
}

// The mask turns and counts its time in every player kart's frame, a plant's catch included.
TEST(KartDrive, MaskTurnsAndCountsDown) {
    for (const auto state : {vehicle::PhysState::Driving, vehicle::PhysState::PlantEaten}) {
        Kart k;
        k.d.phys_state = state;
        vehicle::MaskHead m;
        m.duration = 1000;
        m.rot_y = 100;
        k.d.mask = m;
        k.frame(KartInput{});
        ASSERT_TRUE(k.d.mask);
        EXPECT_EQ(k.d.mask->rot_y, (100 - 256) & 0xFFF);
        if (state == vehicle::PhysState::Driving) {
            EXPECT_EQ(k.d.mask->duration, 1000 - 32);
        }
    }
}

TEST(KartDrive, TurboPadStartsABoost) {
    Kart k({-1536, 64, -1800});  // straight ahead lies the pad
    bool boosted = false;
    for (int f = 0; f < 40 && !boosted; ++f) {
        k.frame(gas());
        boosted = (k.d.step_flag_set & 0x1) && k.d.reserves > 0;
    }
    EXPECT_TRUE(boosted);
    EXPECT_TRUE(k.d.turbo);
}

// Two players side by side on the grid, stepped together.
struct Pair {
    Kart a{math::SVec3{1280, 64, -128}}, b{math::SVec3{1300, 64, -128}};
    std::uint32_t rng = 5;
    std::int32_t feedback = -100;

    std::vector<vehicle::KartStepBytes> frame(const vehicle::FrameContext& ctx) {
        Driver* karts[] = {&a.d, &b.d};
        coll::Collision* collisions[] = {&a.c, &b.c};
        const KartInput inputs[] = {KartInput{}, KartInput{}};
        vehicle::SoundQueue* sounds[] = {&a.sounds, &b.sounds};
        return vehicle::players_step(karts, collisions, inputs, sounds, fixture(), ctx, rng, feedback);
    }
};

TEST(KartDrive, PlayersPushEachOtherApartUnlessContactsAreOff) {
    for (const std::uint8_t contacts : {1, 0}) {
        Pair p;
        vehicle::FrameContext ctx;
        ctx.contacts_enabled = contacts;
        p.frame(ctx);
        if (contacts) {
            EXPECT_LT(p.a.d.velocity.x, 0);
            EXPECT_GT(p.b.d.velocity.x, 0);
            EXPECT_EQ(p.a.d.velocity.x, -p.b.d.velocity.x);  // equal weights
            // The next frame moves them apart, not ahead.
            const math::Vec3 a0 = p.a.d.pos_curr, b0 = p.b.d.pos_curr;
            vehicle::FrameContext apart = ctx;
            apart.contacts_enabled = 0;
            p.frame(apart);
            EXPECT_LT(p.a.d.pos_curr.x, a0.x);
            EXPECT_GT(p.b.d.pos_curr.x, b0.x);
            EXPECT_LE(std::abs(p.a.d.pos_curr.z - a0.z), std::abs(p.a.d.pos_curr.x - a0.x) / 8);
        } else {
            EXPECT_EQ(p.a.d.velocity.x, 0);
            EXPECT_EQ(p.b.d.velocity.x, 0);
        }
    }
}

TEST(KartDrive, TumbleRollsStepTheRaceGeneratorInPlayerOrder) {
    Pair p;
    p.a.d.pending_tumble = true;
    p.b.d.pending_tumble = true;
    p.a.d.num_frames_drifting = 0x300;
    std::uint32_t want = p.rng;
    const std::uint32_t first = vehicle::race_rng_step(want);
    const std::uint32_t second = vehicle::race_rng_step(want);
    Driver a = p.a.d, b = p.b.d;
    std::uint32_t rng = p.rng;
    vehicle::tumble_roll(a, rng);
    vehicle::tumble_roll(b, rng);
    EXPECT_EQ(a.num_frames_drifting, static_cast<std::int16_t>(0x300 | (first & 4)));
    EXPECT_EQ(b.num_frames_drifting, static_cast<std::int16_t>(second & 4));
    p.frame(vehicle::FrameContext{});
    EXPECT_EQ(p.rng, want);
    EXPECT_FALSE(p.a.d.pending_tumble);
    EXPECT_FALSE(p.b.d.pending_tumble);

    // A blast taken at the start of the frame rolls its tumble in the same frame.
    Kart k;
    k.rng = 5;
    k.d.pending_damage_type = 2;
    std::uint32_t roll = 5;
    const std::uint32_t blast = vehicle::race_rng_step(roll);
    k.frame(KartInput{});
    EXPECT_EQ(k.rng, blast);
    EXPECT_EQ(k.d.phys_state, vehicle::PhysState::Tumble);
    EXPECT_EQ(k.d.num_frames_drifting & 0xFF, static_cast<std::int32_t>(blast & 4));
}

}  // namespace
