// The presentation stage after a stepped frame: the camera and its finish view, the fly-in's
// conditions, the rain and the view, on the fixture grid level.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "client/drive/drive.hpp"
#include "client/drive/present.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using client::drive::Drive;
using client::drive::Weather;
namespace present = client::drive::present;
using loader::level::Level;

// Built once on the first call and shared by the tests below through a const reference, so no test
// can change the level for another.
const Level& grid() {
    static const Level level = [] {
        support::LevSpec s = support::drivable_lev_spec();
        for (auto& q : s.quads) {
            // Each quad gets the same three values, so the rain test need not choose a particular
            // quad for its camera to stand over.
            q.flags = 0x1800;
            q.b57 = 10;
            q.b58 = 1;
        }
        return support::parse_lev(support::build_lev(s).bytes);
    }();
    return level;
}

// The second level differs in its extra points, not in its quads: they give the race a path for
// the fly-in. The flight test pairs it with grid(), which has none.
const Level& grid_with_path() {
    static const Level level = [] {
        support::LevSpec s = support::drivable_lev_spec();
        s.extra_points = {std::vector<support::LevV3>(142, {0, 300, 0}), std::vector<support::LevV3>(150, {500, 400, 500})};
        return support::parse_lev(support::build_lev(s).bytes);
    }();
    return level;
}

// Two default setups give slots 0 and 1. Slot 0 is the local kart throughout; slot 1 serves as the
// kart being followed or the other kart that boosts. Only the online setting varies between
// callers.
race::Race one_kart_race(const Level& level, bool online) {
    std::vector<race::KartSetup> players(2);
    race::RaceSettings settings;
    settings.online = online;
    settings.laps = 1;
    return race::Race::make(level, instance::LevelInstances{}, players, settings);
}

// Owns what the stage frame points at. The frame keeps plain pointers to this object's own race
// and karts, so a copied or moved Stage would still point into the old one; build it in place and
// leave it there.
struct Stage {
    race::Race race;
    std::vector<race::KartFrame> karts{2};
    present::StageFrame frame;
    explicit Stage(race::Race r) : race(std::move(r)) {
        frame.race = &race;
        frame.karts = &karts;
        frame.local = 0;
    }
};

TEST(Presentation, GeneratorRestartsEveryFrame) {
    present::Rng g;
    const auto first = g.step();
    // A new generator has a fixed start, so its first three bytes and the state after them can be
    // pinned exactly. A change to the seed or the step shows here before it shows as moved drops.
    EXPECT_EQ(first, (std::array<std::uint8_t, 3>{149, 185, 89}));
    EXPECT_EQ(g.a, 0x3583FE30u);
    EXPECT_EQ(g.b, 0x59B99549u);
    // The first drop's offsets, 8 x the bytes taken as signed (x, y) and unsigned (z).
    EXPECT_EQ(8 * static_cast<std::int8_t>(first[0]), -856);
    // 185 taken as signed is 185 - 256 = -71, and 8 x -71 = -568.
    EXPECT_EQ(8 * static_cast<std::int8_t>(first[1]), -568);
    // The third byte stays unsigned: 8 x 89 = 712. Read as signed, a byte above 127 would put the
    // drop on the other side.
    EXPECT_EQ(8 * first[2], 712);
    // Packed pairs keep bit 16 clear.
    EXPECT_EQ(present::packed_add(0x0000FFFFu, 1u), 0u);
    // Plain subtraction gives 0xFFFFFFFF; clearing bit 16 leaves 0xFFFEFFFF. In the same way
    // 0xFFFF + 1 carries into bit 16, and clearing it gives 0, so a carry out of the low half does
    // not add one to the upper half.
    EXPECT_EQ(present::packed_sub(0u, 1u), 0xFFFEFFFFu);
}

TEST(Presentation, RainFollowsTheQuadUnderTheCamera) {
    Weather w;
    camera::CameraState cam;
    // Only the kind of the hit is set; the quad itself stays at its default, which is enough
    // because the quads are alike.
    cam.last_hit_kind = camera::HIT_QUAD;
    std::vector<std::int32_t> amounts;
    for (int i = 0; i < 12; ++i) {
        present::rain_step(w, cam, grid(), false);
        amounts.push_back(w.rain_amount);
        // The drop list must keep pace with the amount on each step, not only once the target is
        // reached.
        EXPECT_EQ(w.rain.size(), static_cast<std::size_t>(w.rain_amount));
    }
    EXPECT_EQ(w.rain_target, 40);
    // The amount climbs by 4 a step, so ten steps reach 40 and the last two must hold there
    // without overshooting.
    EXPECT_EQ(amounts, (std::vector<std::int32_t>{4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 40, 40}));

    // A negative amount gives no drops and stays until the target moves it.
    Weather dry;
    // Amount and target are equal, so nothing pulls the amount back up. A list size taken straight
    // from -5 would turn into a huge unsigned number, hence the check for an empty list.
    dry.rain_amount = -5;
    dry.rain_target = -5;
    camera::CameraState nowhere;
    present::rain_step(dry, nowhere, grid(), false);
    EXPECT_TRUE(dry.rain.empty());
    EXPECT_EQ(dry.rain_amount, -5);
}

TEST(Presentation, StreaksRunHalfAFallStepInsideTheBox) {
    Weather w;
    // With amount and target equal the count stays at 200 from the first step, with no climb to
    // wait for.
    w.rain_amount = w.rain_target = 200;
    w.drift_step_a = 0xFFE00000u;  // y falls 32 per frame
    camera::CameraState cam;
    cam.pos = {300, 100, -700};
    cam.yaw = 512;
    // The snapping call anchors the rain at this camera; the next one is an ordinary frame, whose
    // drops are the ones measured.
    present::rain_step(w, cam, grid(), true);
    present::rain_step(w, cam, grid(), false);
    int visible = 0;
    for (const auto& d : w.rain) {
        if (!d.visible) continue;
        ++visible;
        // The upper half of the drift, 0xFFE0, is -32 as a signed number, and a streak covers half
        // of that: -16. The lower half is 0, so x does not move, and z has no drift here either.
        EXPECT_EQ(d.head[1] - d.tail[1], -16);
        EXPECT_EQ(d.head[0], d.tail[0]);
        EXPECT_EQ(d.head[2], d.tail[2]);
        for (int axis = 0; axis < 3; ++axis) {
            // The box is half open: -2048 is inside, 2048 is already outside.
            EXPECT_GE(d.head[axis], -2048);
            EXPECT_LT(d.head[axis], 2048);
        }
    }
    // Hidden drops were skipped above, so this keeps the loop from passing with nothing checked,
    // while still allowing a few of the 200 to be hidden.
    EXPECT_GT(visible, 190);
    // The first drop is the same one every frame (the camera stands).
    const client::drive::RainDrop first = w.rain[0];
    present::rain_step(w, cam, grid(), false);
    // Only x and z are compared, because the drift goes on moving y between the two frames.
    EXPECT_EQ(w.rain[0].head[0], first.head[0]);
    EXPECT_EQ(w.rain[0].head[2], first.head[2]);
}

TEST(Presentation, SnapEmptiesThePreviousRainAndEye) {
    Weather w;
    w.rain_amount = w.rain_target = 10;
    camera::CameraState cam;
    present::rain_step(w, cam, grid(), false);  // the first frame anchors
    EXPECT_TRUE(w.rain_prev.empty());
    cam.pos = {100, 0, 0};
    present::rain_step(w, cam, grid(), false);
    EXPECT_EQ(w.rain_prev.size(), 10u);
    // World positions are divided by 100 for the view: the camera's x of 100 becomes 1.0, and the
    // previous eye is still at the old 0.
    EXPECT_NEAR(w.eye_prev[0], 0.0f, 1e-6f);
    EXPECT_NEAR(w.eye[0], 1.0f, 1e-6f);
    // A jump to x = 5000 with snap set stands for a camera cut. Drawing between the old and the
    // new place would smear the rain across the whole distance, so there must be no previous drops
    // and both eyes must agree.
    cam.pos = {5000, 0, 0};
    present::rain_step(w, cam, grid(), true);
    EXPECT_TRUE(w.rain_prev.empty());
    EXPECT_EQ(w.eye_prev, w.eye);
    EXPECT_EQ(w.anchor_xy, present::packed_position(cam));
}

TEST(Presentation, ViewLooksAlongTheCamera) {
    struct Case {
        std::int16_t yaw, pitch, roll;
        float lx, ly, lz, turns;
    };
    // A full turn is 4096: yaw 1024 is a quarter turn and looks along -x, 2048 a half turn and
    // looks along +z. Pitch 2048 is level, 1024 looks straight along -y. Roll comes out in turns,
    // so -512 / 4096 = -0.125. The look point lies 2.56 from the eye.
    for (const Case c : {Case{0, 2048, 0, 0.0f, 0.0f, -2.56f, 0.0f}, Case{1024, 2048, 1024, -2.56f, 0.0f, 0.0f, 0.25f},
                         Case{0, 1024, 0, 0.0f, -2.56f, 0.0f, 0.0f}, Case{2048, 2048, -512, 0.0f, 0.0f, 2.56f, -0.125f}}) {
        camera::CameraState cam;
        cam.pos = {100, 200, 300};
        cam.yaw = c.yaw;
        cam.pitch = c.pitch;
        cam.roll = c.roll;
        const client::drive::CameraPose v = present::view_of(cam);
        EXPECT_NEAR(v.eye[0], 1.0f, 1e-5f);
        EXPECT_NEAR(v.look[0] - v.eye[0], c.lx, 1e-4f) << c.yaw;
        EXPECT_NEAR(v.look[1] - v.eye[1], c.ly, 1e-4f) << c.pitch;
        EXPECT_NEAR(v.look[2] - v.eye[2], c.lz, 1e-4f) << c.yaw;
        EXPECT_NEAR(v.roll, c.turns, 1e-6f);
    }
}

TEST(Presentation, FinishViewHoldsSixtyFramesThenSnaps) {
    Stage s(one_kart_race(grid(), true));
    Drive drive;
    client::drive::FinishView finish;
    s.race.karts[0].driver.speed_approx = 3000;
    // One frame before the finish puts the chase camera behind the kart, so the place held later
    // is a real one and not the default.
    present::camera_stage(drive, finish, s.frame, grid());
    drive.camera.flags = 0;
    s.race.karts[0].driver.actions_flag_set |= vehicle::ACTION_FINISHED;
    const math::SVec3 stood = drive.camera.pos;
    for (int i = 0; i < 60; ++i) {
        // Positions have 8 fractional bits, so this is 20 whole units a frame. The camera must
        // stay where it stood although the kart leaves it.
        s.race.karts[0].driver.pos_curr.x += 256 * 20;  // the kart drives on
        EXPECT_FALSE(present::camera_stage(drive, finish, s.frame, grid())) << i;
        EXPECT_EQ(drive.camera.pos, stood) << i;
        // The look point still follows the kart while the eye stands still; it lies 64 units above
        // the kart's whole-unit height.
        EXPECT_EQ(drive.camera.look_at.y, 64 + (s.race.karts[0].driver.pos_curr.y >> 8));
    }
    EXPECT_TRUE(present::camera_stage(drive, finish, s.frame, grid()));  // the chase, snapped
    // A snapped chase takes the kart's speed at once instead of easing towards it.
    EXPECT_EQ(drive.camera.follow_speed, 3000);
    EXPECT_NE(drive.camera.pos, stood);
    EXPECT_EQ(finish.countdown, 0);
    EXPECT_EQ(finish.seen, 1);

    // No finish view while the camera step is pressed, while following another kart, or watching.
    struct Case {
        int camera_step;
        std::uint32_t followed;
        bool watching;
    };
    // Each case breaks one condition and keeps the others, so a single missing check fails its own
    // case.
    for (const Case c : {Case{1, 0, false}, Case{0, 1, false}, Case{0, 0, true}}) {
        Stage t(one_kart_race(grid(), true));
        t.race.karts[0].driver.actions_flag_set |= vehicle::ACTION_FINISHED;
        t.frame.camera_step = c.camera_step;
        t.frame.followed = c.followed;
        // Watching means having no local slot at all, which an empty optional expresses.
        if (c.watching) t.frame.local.reset();
        Drive d;
        client::drive::FinishView f;
        present::camera_stage(d, f, t.frame, grid());
        EXPECT_EQ(f.countdown, 0);
    }
}

TEST(Presentation, FlyInOnlyWithAnIntroAndAPath) {
    struct Case {
        bool online;
        const Level* level;
        bool flies;
    };
    for (const Case c : {Case{true, &grid_with_path(), true}, Case{false, &grid_with_path(), false},
                         Case{true, &grid(), false}}) {
        Stage s(one_kart_race(*c.level, c.online));
        // The race itself decides whether there is an intro: its countdown start is nonzero only
        // online and with a path, and the camera must agree with that.
        EXPECT_EQ(s.race.countdown_start != 0, c.online && c.level == &grid_with_path());
        Drive with, without;
        s.frame.frame = 10;
        present::camera_stage(with, with.finish, s.frame, *c.level);
        // The second drive gets the plain chase step from the same fresh state. Equal positions
        // mean the stage did nothing more than chase; different ones mean the fly-in placed the
        // camera.
        camera::chase_update(without.camera, s.race.karts[0].driver, *c.level);
        EXPECT_EQ(with.camera.pos != without.camera.pos, c.flies);
    }
}

TEST(Presentation, StageFlagsFromTheLocalKartsFrame) {
    Stage s(one_kart_race(grid(), true));
    // The kart needs a speed cap for its boost to pull the camera back; the same cap stands during
    // the first frame, where pull_back must still be 0.
    s.race.karts[0].driver.fire_speed_cap = 4096;
    Drive drive;
    vehicle::SoundCommand boost;
    boost.bytes[0] = 6;
    s.karts[1].events.push_back(boost);  // another kart's boost does nothing
    present::present_frame(drive, s.frame, grid());
    EXPECT_EQ(drive.camera.pull_back, 0);
    s.karts[0].events.push_back(boost);
    present::present_frame(drive, s.frame, grid());
    EXPECT_EQ(drive.camera.pull_back, 2048);
    EXPECT_EQ(drive.camera.boost_count, 256 - 32);
    // The view pair moves on; a freeze makes every previous value the current one.
    EXPECT_NE(drive.camera_current, client::drive::CameraPose{});
    drive.weather.rain_amount = 3;
    present::present_frame(drive, s.frame, grid());
    // The picture is drawn between a previous and a current value. Once both are equal, any
    // fraction between them gives the same still picture; the pose, the drops and the eye are
    // checked.
    present::freeze(drive);
    EXPECT_EQ(drive.camera_previous, drive.camera_current);
    EXPECT_EQ(drive.weather.rain_prev, drive.weather.rain);
    EXPECT_EQ(drive.weather.eye_prev, drive.weather.eye);
}

}  // namespace
