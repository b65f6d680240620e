// Special-animation tables, the kart's pose and the body-animation step of each physics state.
#include <gtest/gtest.h>

#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "vehicle/pose.hpp"

namespace {

using vehicle::AnimFrame;
using vehicle::Driver;
using vehicle::KartAnim;
using Kind = vehicle::KartAnim::Kind;

TEST(KartPose, TablesHaveTheirFrameCountsAndJumpNumbers) {
    struct Case {
        KartAnim anim;
        std::size_t frames;
    };
    const Case cases[] = {
        {KartAnim::none(), 0},
        {KartAnim::of(Kind::WheelieStart), 11},
        {KartAnim::of(Kind::WheelieHold), 1},
        {KartAnim::of(Kind::WheelieRecover), 9},
        {KartAnim::of(Kind::CrashFall), 16},
        {KartAnim::of(Kind::SquishRecover), 15},
        {KartAnim::of(Kind::Blasted), 27},
        {KartAnim::jump(6), 0},
        {KartAnim::jump(7), 4},
        {KartAnim::jump(19), 4},
        {KartAnim::jump(20), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(vehicle::anim_frames(c.anim).size(), c.frames) << int(c.anim.kind);
    // Spot checks of the transcribed tables: first, last and scale-only entries.
    EXPECT_EQ(vehicle::anim_frames(KartAnim::jump(7))[0], (AnimFrame{{-209, 664, 179}, {-3, 2, -41}, {4096, 4096, 4096}}));
    EXPECT_EQ(vehicle::anim_frames(KartAnim::jump(19))[3], (AnimFrame{{-1520, 2392, 349}, {-69, 0, -125}, {4096, 4096, 4096}}));
    EXPECT_EQ(vehicle::anim_frames(KartAnim::of(Kind::CrashFall))[15], (AnimFrame{{0, 487, -112}, {39, 0, 0}, {3970, 4284, 3970}}));
    EXPECT_EQ(vehicle::anim_frames(KartAnim::of(Kind::SquishRecover))[7], (AnimFrame{{0, 0, 0}, {0, 0, 0}, {4952, 3246, 4952}}));
    EXPECT_EQ(vehicle::anim_frames(KartAnim::of(Kind::SquishRecover))[6], (AnimFrame{{0, 1669, 0}, {0, 0, 0}, {4550, 4217, 4550}}));
}

TEST(KartPose, BlastedTableFollowsTheSineTable) {
    // Worked out by hand from the sine table: A = i 8192 / 27, B = i 12288 / 27.
    const auto& t = vehicle::blasted_frames();
    EXPECT_EQ(t[0], (AnimFrame{{0, 0, 0}, {0, 0, 0}, {4096, 4096, 4096}}));
    EXPECT_EQ(t[1], (AnimFrame{{4082, 2056, 4262}, {-376, 0, 303}, {4554, 4096, 4371}}));
    EXPECT_EQ(t[13], (AnimFrame{{-1782, 596, 2326}, {-200, 0, 3944}, {3860, 4096, 3955}}));
    EXPECT_EQ(t[26], (AnimFrame{{-3268, 2062, -3718}, {376, 0, 7888}, {3636, 4096, 3820}}));
    EXPECT_EQ(&t, &vehicle::blasted_frames());  // built once
}

Driver posed_driver() {
    Driver d = Driver::make(0, 0);
    d.matrix_facing_dir = math::Matrix{{{{0, 0, 4096}, {0, 4096, 0}, {-4096, 0, 0}}}};  // a quarter turn
    d.pos_curr = {100 * 256 + 17, 20 * 256, -30 * 256};
    return d;
}

TEST(KartPose, PlainPoseOutsideTheTables) {
    for (KartAnim anim : {KartAnim::none(), KartAnim::of(Kind::WheelieHold), KartAnim::jump(20), KartAnim::jump(6)}) {
        Driver d = posed_driver();
        d.matrix_array = anim;
        d.matrix_index = anim.kind == Kind::WheelieHold ? 1 : 0;  // WheelieHold has frame 0 only
        const vehicle::Pose p = vehicle::anim_pose(d);
        EXPECT_EQ(p.matrix, d.matrix_facing_dir);
        EXPECT_EQ(p.pos, (vehicle::I32x3{100, 20, -30}));
    }
    Driver d = posed_driver();
    d.matrix_array = KartAnim::of(Kind::CrashFall);
    d.matrix_index = 16;
    EXPECT_EQ(vehicle::anim_pose(d).matrix, d.matrix_facing_dir);
}

TEST(KartPose, FrameTurnsScalesAndOffsetsByTheFacing) {
    Driver d = posed_driver();
    d.matrix_array = KartAnim::of(Kind::WheelieHold);  // offset (0, 2132, 879), angle x -273, unit scales
    const vehicle::Pose p = vehicle::anim_pose(d);
    // sin_cos(-273) = (-1665, 3742); facing x Rx.
    EXPECT_EQ(p.matrix, (math::Matrix{{{{0, -1665, 3742}, {0, 3742, 1665}, {-4096, 0, 0}}}}));
    EXPECT_EQ(p.pos, (vehicle::I32x3{(100 * 256 + 17 + 879) >> 8, (20 * 256 + 2132) >> 8, -30}));
}

TEST(KartPose, ScreenOffsetSquishAndBlastedBot) {
    Driver d = posed_driver();
    d.screen_offset_y = -8;  // -8 x 3 / 8
    d.squish_timer = 64;
    d.axis_angle2_normal_vec = {0, 4096, -4096};
    EXPECT_EQ(vehicle::anim_pose(d).pos, (vehicle::I32x3{100, 20 - 3 + 19, -30 - 19}));

    Driver b = posed_driver();
    b.matrix_facing_dir = math::IDENTITY;
    b.matrix_array = KartAnim::of(Kind::WheelieHold);  // ignored while blasted
    vehicle::BotData bot;
    bot.flags = 0x2;
    bot.damage_state = 2;
    bot.phys.rot_xz = 3;
    b.bot = bot;
    gte::Gte g;
    const vehicle::Pose p = vehicle::anim_pose(b);
    EXPECT_EQ(p.matrix, math::matrix_from_angles(g, {3 * 256, 3 * 224, 0}));
    EXPECT_EQ(p.pos, (vehicle::I32x3{100, 52, -30}));
    b.bot->damage_state = 1;
    EXPECT_NE(vehicle::anim_pose(b).matrix, p.matrix);
}

Driver animated(vehicle::PhysState state) {
    Driver d = Driver::make(0, 0);  // turn_rate 28
    d.phys_state = state;
    d.anim_num_frames = {9, 3, 5, 6, 10, 0, 0, 0};
    d.anim_frame = 4;
    return d;
}

void steps(Driver& d, int n) {
    vehicle::SoundQueue q;
    for (int i = 0; i < n; ++i) vehicle::anim_step(d, q);
}

TEST(KartAnimStep, SteeringFollowsTurnDriftAndBurn) {
    struct Case {
        const char* name;
        std::int8_t simp;
        std::uint32_t flags;
        std::int16_t amp, burn;
        std::int16_t frame_after_8;
    };
    const Case cases[] = {
        {"full one way", 28, 0, 0, 0, 0},
        {"full the other", -28, 0, 0, 0, 8},
        {"half way", 14, 0, 0, 0, 2},     // 8 x 14 / 56 = 2
        {"rounded", 17, 0, 0, 0, 2},      // 8 x 11 / 56 = 1.57 -> 2
        {"centre", 0, 0, 0, 0, 4},
        {"drift left", 0, 0x8, 64, 0, 0},
        {"drift right", 0, 0x8, -64, 0, 8},
        {"drift centre", 0, 0x8, 0, 0, 4},
        {"burn shake", 0, 0, 0, 96, 8},   // middle 4 + (96 / 32 mod 5) x 4 - 8
    };
    for (const Case& c : cases) {
        Driver d = animated(vehicle::PhysState::Driving);
        d.simp_turn_state = c.simp;
        d.actions_flag_set = c.flags;
        d.amp_turn_state = c.amp;
        d.burn_timer = c.burn;
        steps(d, 8);
        EXPECT_EQ(d.anim_frame, c.frame_after_8) << c.name;
        EXPECT_EQ(d.anim_index, 0) << c.name;
    }
    // One frame per step toward the target.
    Driver d = animated(vehicle::PhysState::PowerSlide);
    d.simp_turn_state = 28;
    steps(d, 1);
    EXPECT_EQ(d.anim_frame, 3);
}

TEST(KartAnimStep, AirborneAnimationSetsTheRacersJumpPose) {
    struct Case {
        std::uint8_t racer, table;
    };
    for (const Case c : {Case{13, 10}, Case{14, 7}, Case{15, 7}, Case{2, 9}, Case{0, 7}}) {
        Driver d = animated(vehicle::PhysState::Driving);
        d.character = c.racer;
        d.jump_height_curr = 1537;
        d.pos_curr.y = 129 * 256;
        d.quad_block_height = 0;
        steps(d, 1);  // already at the steering rest frame: switches at once
        EXPECT_EQ(d.anim_index, 3);
        EXPECT_EQ(d.anim_frame, 0);
        steps(d, 1);
        EXPECT_EQ(d.anim_frame, 1);
        EXPECT_EQ(d.matrix_array, KartAnim::jump(c.table)) << int(c.racer);
        EXPECT_EQ(d.matrix_index, 1);
        steps(d, 10);
        EXPECT_EQ(d.anim_frame, 5);  // stops at the last frame
    }
    // Not high enough above the ground: stays on the steering animation.
    Driver d = animated(vehicle::PhysState::Driving);
    d.jump_height_curr = 2000;
    d.pos_curr.y = 128 * 256;
    steps(d, 1);
    EXPECT_EQ(d.anim_index, 0);
}

TEST(KartAnimStep, LeavingAnAnimationReturnsToItsRestFrameFirst) {
    // Reversing from steering frame 0: rest is the middle (4), 6 frames a step, then animation 1.
    Driver d = animated(vehicle::PhysState::Driving);
    d.anim_frame = 0;
    d.fire_speed = -1;
    steps(d, 1);
    EXPECT_EQ(d.anim_index, 1);
    EXPECT_EQ(d.anim_frame, 0);
    // Back from the airborne animation at frame 4: 2 frames a step toward 0, mirrored in matrix_index.
    Driver a = animated(vehicle::PhysState::Driving);
    a.anim_index = 3;
    a.anim_frame = 4;
    a.matrix_array = KartAnim::jump(7);
    steps(a, 1);
    EXPECT_EQ(a.anim_index, 3);
    EXPECT_EQ(a.anim_frame, 2);
    EXPECT_EQ(a.matrix_index, 2);
    EXPECT_EQ(a.matrix_array, KartAnim::jump(7));
    steps(a, 1);
    EXPECT_EQ(a.anim_index, 0);
    EXPECT_EQ(a.anim_frame, 4);
    EXPECT_EQ(a.matrix_array, KartAnim::none());
}

TEST(KartAnimStep, StateAnimations) {
    // Wall slam: frames advance; at the crash animation's last frame steering resumes.
    Driver s = animated(vehicle::PhysState::SlamWall);
    s.anim_index = 2;
    s.anim_frame = 2;
    s.matrix_array = KartAnim::of(Kind::CrashFall);
    s.matrix_index = 2;
    steps(s, 1);
    EXPECT_EQ(s.anim_frame, 3);
    EXPECT_EQ(s.matrix_index, 3);
    EXPECT_FALSE(s.init_pending);
    steps(s, 1);
    EXPECT_EQ(s.anim_index, 0);
    EXPECT_EQ(s.anim_frame, 4);
    EXPECT_EQ(s.matrix_array, KartAnim::none());
    EXPECT_TRUE(s.init_pending);

    // First spin phase: the spin animation runs to its end, then steering winds toward the end frame.
    Driver f = animated(vehicle::PhysState::SpinFirst);
    f.anim_index = 4;
    f.anim_frame = 0;
    f.drift_boost_time_ms = -1;
    steps(f, 3);  // 4, 8, 9
    EXPECT_EQ(f.anim_index, 4);
    EXPECT_EQ(f.anim_frame, 9);
    steps(f, 1);  // animation 0 from frame 9 toward 0 by 4
    EXPECT_EQ(f.anim_index, 0);
    EXPECT_EQ(f.anim_frame, 5);

    // Another animation winds back to frame 0 first, even one whose frame count is 0.
    Driver o = animated(vehicle::PhysState::SpinFirst);
    o.anim_index = 5;
    o.anim_frame = 5;
    o.drift_boost_time_ms = 1;
    steps(o, 2);  // 1, 0
    EXPECT_EQ(o.anim_index, 5);
    EXPECT_EQ(o.anim_frame, 0);
    steps(o, 1);  // animation 0 from frame 0 toward its last frame by 4
    EXPECT_EQ(o.anim_index, 0);
    EXPECT_EQ(o.anim_frame, 4);

    // Last spin phase: follows the turn's direction by 3, or stays.
    Driver l = animated(vehicle::PhysState::SpinLast);
    l.turn_angle_curr = 5;
    l.turn_angle_lerp_vel = -1;
    steps(l, 1);
    EXPECT_EQ(l.anim_frame, 7);
    l.turn_angle_lerp_vel = 0;
    steps(l, 1);
    EXPECT_EQ(l.anim_frame, 7);

    // Spin stop: fast unwinding ends at the last frame and clears the direction, without init.
    Driver u = animated(vehicle::PhysState::SpinStop);
    u.anim_frame = 6;  // n - 3
    u.drift_boost_time_ms = -1;
    steps(u, 1);
    EXPECT_EQ(u.anim_frame, 8);
    EXPECT_EQ(u.drift_boost_time_ms, 0);
    EXPECT_FALSE(u.init_pending);
    steps(u, 1);  // then toward the middle by 2
    EXPECT_EQ(u.anim_frame, 6);
    steps(u, 1);
    EXPECT_EQ(u.anim_frame, 4);
    EXPECT_TRUE(u.init_pending);

    // Tumble: the blasted pose, frame by the no-input timer, mirrored by the drawn direction.
    Driver t = animated(vehicle::PhysState::Tumble);
    t.no_input_timer = 960;  // 30 mod 27
    steps(t, 1);
    EXPECT_EQ(t.matrix_array, KartAnim::of(Kind::Blasted));
    EXPECT_EQ(t.matrix_index, 3);
    t.num_frames_drifting = 4;
    steps(t, 1);
    EXPECT_EQ(t.matrix_index, 23);
}

TEST(KartAnimStep, MaskGrabHoldsWhistlesAndLifts) {
    Driver d = animated(vehicle::PhysState::MaskGrab);
    d.grab.still_falling = true;
    d.pos_prev = {1, 2, 3};
    d.pos_curr = {9, 9, 9};
    d.speed = 500;
    d.no_input_timer = 1300;
    d.mask = vehicle::MaskHead{};
    vehicle::SoundQueue q;
    vehicle::anim_step(d, q);
    EXPECT_EQ(d.pos_curr, d.pos_prev);
    EXPECT_EQ(d.speed, 0);
    EXPECT_EQ(d.mask->duration, 7680);
    EXPECT_EQ(d.mask->scale, 0);
    EXPECT_TRUE(q.empty());

    d.no_input_timer = 900;
    d.pos_curr = {10 * 256, 50 * 256, 20 * 256};
    d.mask->pos = {0, 100, 0};
    d.jump_squish_stretch = 1000;
    vehicle::anim_step(d, q);
    vehicle::anim_step(d, q);
    ASSERT_EQ(q.size(), 1u);  // the whistle once
    EXPECT_EQ(q[0], vehicle::SoundCommand::one_shot(85, 0));
    EXPECT_EQ(d.jump_squish_stretch, 0);
    EXPECT_EQ(d.mask->pos, (vehicle::I16x3{10, 50, 20}));  // 100 - 64 is below the kart: caught up
    EXPECT_TRUE(d.grab.lifting_player);
    EXPECT_EQ(d.mask->scale, 4096 * 60 / 240);
}

}  // namespace
