/*
 * Checks the step from simulated kart state in fixed-point numbers to what the client draws: the
 * kart's pose, its motion between two simulation steps, the body's animation frames and the ground
 * shadow. The tests fill plain structs by hand and call the conversion functions directly, so they
 * need no world or renderer. KartMotion links the parts: from_kart fills it from the driver, and
 * display_pose and choose_body_frames read it with a fraction between the previous step and the
 * current one. In matrices and normals 4096 stands for 1.0, and a driver scale of 3276 is drawn as
 * 1.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "client/scene/animation.hpp"
#include "client/kart/body.hpp"
#include "client/common/pose.hpp"
#include "client/kart/shadow.hpp"
#include "math/fixed.hpp"

namespace {

using client::kart::KartMotion;

// A kart that stands upright, unturned and at scale 1, so that a test sets just the fields it is
// about. The scales have to be filled in, because kart_pose treats a zero width as a special case.
race::KartSim resting_kart() {
    race::KartSim k{};
    vehicle::Driver& d = k.driver;
    d.matrix_facing_dir = math::IDENTITY;
    d.inst_scale_x = d.inst_scale_y = d.inst_scale_z = 3276;
    d.axis_angle3_normal_vec = {0, 4096, 0};
    return k;
}

// EXPECT rather than ASSERT, so a failure still reports the other components.
void expect_vec(glm::vec3 v, float x, float y, float z, float tol = 1e-4f) {
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

TEST(KartPose, TranslationAndScaleFromTheDriver) {
    struct Case {
        std::int16_t sx, sy, sz;
        glm::vec3 scale;
    };
    // Scales are divided by 3276: 6552 gives 2 and 1638 gives 0.5.
    const Case cases[] = {
        {3276, 3276, 3276, {1, 1, 1}},
        {3276, 0, 3276, {1, 0.001f, 1}},      // squashed flat, never zero
        {0, 3276, 3276, {1, 1, 1}},           // no width: the scale is left alone
        {6552, 1638, 3276, {2, 0.5f, 1}},
    };
    for (const Case& c : cases) {
        race::KartSim k = resting_kart();
        // 25600 position units make one world unit, so -12800 comes out as -0.5.
        k.driver.pos_curr = {25600, 0, -12800};
        k.driver.inst_scale_x = c.sx;
        k.driver.inst_scale_y = c.sy;
        k.driver.inst_scale_z = c.sz;
        const engine::Transform t = client::kart::kart_pose(k.driver);
        expect_vec(t.translation, 1.0f, 0.0f, -0.5f);
        expect_vec(t.scale, c.scale.x, c.scale.y, c.scale.z);
        // A quaternion and its negative are the same rotation, so the sign of w must not matter.
        EXPECT_NEAR(std::fabs(t.rotation.w), 1.0f, 1e-5f);
    }
}

TEST(KartPose, BasisBecomesARotation) {
    // A quarter turn about y: x -> -z, z -> x.
    math::Matrix m{{{{0, 0, 4096}, {0, 4096, 0}, {-4096, 0, 0}}}};
    const glm::quat q = client::kart::fixed_basis_to_quat(m);
    // The basis is stored by rows. The z axis goes to the third column, (4096, 0, 0) / 4096 = (1,
    // 0, 0), and the x axis to the first, (0, 0, -1).
    expect_vec(q * glm::vec3(0, 0, 1), 1, 0, 0);
    expect_vec(q * glm::vec3(1, 0, 0), 0, 0, -1);
    // A zero up column gives the identity.
    m.m = {{{4096, 0, 0}, {0, 0, 0}, {0, 0, 4096}}};
    const glm::quat id = client::kart::fixed_basis_to_quat(m);
    EXPECT_FLOAT_EQ(std::fabs(id.w), 1.0f);
}

TEST(KartMotion, ShadowByHeightAboveTheGround) {
    struct Case {
        std::int32_t h;
        std::uint32_t visible;
        std::int32_t size;
    };
    // Heights are whole units of 256 position steps. The cases sit on both edges: -9 still shows
    // and -10 does not, and 256 is already too high. The size is 256 - h but at most 256, so 100
    // gives 156 while -9 gives 256 and not 265.
    for (const Case c : {Case{-9, 1, 256}, Case{-10, 0, 0}, Case{256, 0, 0}, Case{100, 1, 156}, Case{0, 1, 256}}) {
        race::KartSim k = resting_kart();
        k.driver.quad_block_height = 1000 * 256;
        k.driver.pos_curr = {512, k.driver.quad_block_height + c.h * 256, 768};
        const KartMotion m = KartMotion::from_kart(k);
        EXPECT_EQ(m.shadow.visible, c.visible) << c.h;
        // A fresh motion has no earlier step, so both records are alike and a blend between them
        // stays put.
        EXPECT_EQ(m.prev_shadow, m.shadow);
        if (c.visible != 0) {
            EXPECT_EQ(m.shadow.alpha, c.size) << c.h;
            EXPECT_EQ(m.shadow.x, 2);
            // The shadow's height comes from the ground, 1000 + 3, and is the same for each
            // visible h. The other two are 512 / 256 = 2 and 768 / 256 = 3.
            EXPECT_EQ(m.shadow.y, 1003);
            EXPECT_EQ(m.shadow.z, 3);
        }
    }
}

TEST(KartMotion, FromKartCopiesTheDriver) {
    race::KartSim k = resting_kart();
    k.driver.anim_index = 3;
    k.driver.anim_frame = 9;
    k.driver.wheel_rotation = -40;
    k.driver.hazard_timer = 7;
    k.driver.burn_timer = 1;
    KartMotion m = KartMotion::from_kart(k);
    EXPECT_FALSE(m.blend.has_value());
    EXPECT_EQ(m.anim, 3);
    // The previous animation and frame start equal to the current ones, so the first drawn frame
    // does not blend from a zeroed record.
    EXPECT_EQ(m.prev_anim, 3);
    EXPECT_EQ(m.frame, 9);
    EXPECT_EQ(m.prev_frame, 9);
    EXPECT_EQ(m.wheel_rotation, -40);
    EXPECT_EQ(m.hazard_timer, 7);
    EXPECT_TRUE(m.burning);
    EXPECT_FALSE(m.hidden);
    EXPECT_FLOAT_EQ(m.decay, 0.0f);
    EXPECT_FLOAT_EQ(m.depth, 2.0f);

    k.driver.phys_state = vehicle::PhysState::PlantEaten;
    EXPECT_TRUE(KartMotion::from_kart(k).hidden);
    // Back to plain driving, so that from here on the bot's fields alone decide whether the kart
    // is hidden.
    k.driver.phys_state = vehicle::PhysState::Driving;
    k.driver.bot = vehicle::BotData{};
    k.driver.bot->flags = 2;
    k.driver.bot->damage_state = 5;
    EXPECT_TRUE(KartMotion::from_kart(k).hidden);
    // Same flags, damage state one lower: the kart shows again, so flag value 2 does not hide it
    // by itself.
    k.driver.bot->damage_state = 4;
    EXPECT_FALSE(KartMotion::from_kart(k).hidden);
}

TEST(KartMotion, DisplayPoseBlendsTheTwoSteps) {
    KartMotion m;
    m.prev.translation = {0, 0, 0};
    m.curr.translation = {2, 0, 0};
    m.prev_offset.translation = {0, 1, 0};
    m.offset.translation = {0, 0, 0};
    m.prev.scale = glm::vec3(1.0f);
    m.curr.scale = glm::vec3(3.0f);
    m.prev.rotation = glm::angleAxis(0.0f, glm::vec3(0, 1, 0));
    m.curr.rotation = glm::angleAxis(1.0f, glm::vec3(0, 1, 0));
    // The offset's turn comes on top of the pose's: 1.0 + 0.5 = 1.5 radians at fraction 1 and half
    // of that, 0.75, in the middle.
    m.offset.rotation = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));

    const engine::Transform at0 = m.display_pose(0.0f);
    expect_vec(at0.translation, 0, 1, 0);
    expect_vec(at0.scale, 1, 1, 1);
    EXPECT_NEAR(glm::angle(at0.rotation), 0.0f, 1e-3f);

    const engine::Transform at1 = m.display_pose(1.0f);
    expect_vec(at1.translation, 2, 0, 0);
    expect_vec(at1.scale, 3, 3, 3);
    EXPECT_NEAR(glm::angle(at1.rotation), 1.5f, 1e-3f);

    const engine::Transform half = m.display_pose(0.5f);
    // Pose and offset are blended separately and then added: x is halfway from 0 to 2, y halfway
    // from the old offset 1 to 0.
    expect_vec(half.translation, 1, 0.5f, 0);
    EXPECT_NEAR(glm::angle(half.rotation), 0.75f, 1e-3f);

    // The same orientation with opposite signs: no spin on the way.
    KartMotion flip;
    flip.prev.rotation = glm::angleAxis(0.3f, glm::vec3(1, 0, 0));
    // Blending the components as they stand would give 0.5q - 0.5q = 0 at the middle, which is no
    // rotation at all. The signs have to be matched first.
    flip.curr.rotation = -flip.prev.rotation;
    for (const float f : {0.0f, 0.25f, 0.5f, 1.0f}) {
        const glm::quat q = flip.display_pose(f).rotation;
        EXPECT_NEAR(std::fabs(glm::dot(q, flip.prev.rotation)), 1.0f, 1e-5f) << f;
    }

    // Straight after from_kart every fraction shows the simulated pose.
    race::KartSim k = resting_kart();
    k.driver.pos_curr = {25600, 0, -12800};
    // This holds because the previous and current poses start out equal and the offsets add
    // nothing; 0.37 is just some fraction inside the step.
    const KartMotion fresh = KartMotion::from_kart(k);
    expect_vec(fresh.display_pose(0.37f).translation, 1.0f, 0.0f, -0.5f);
}

// Two vertices whose three coordinates are all equal, so checking x is enough to tell which frame,
// or which average, came back.
loader::model::Frame frame_of(std::int32_t a, std::int32_t b) { return {{{a, a, a}, {b, b, b}}, {}}; }

TEST(FrameAt, RowsTicksAndHalfRate) {
    std::vector<loader::model::Animation> rows(2);
    rows[0].frames = {frame_of(0, 10), frame_of(1, 11), frame_of(2, 12)};
    // At half rate a frame lasts two ticks: tick 2 is frame 1, and tick 3 lies between frames 1
    // and 2. Three frames therefore cover ticks 0 to 5.
    rows[1].half_rate = true;
    rows[1].frames = {frame_of(0, 0), frame_of(-3, 3), frame_of(0, 0)};
    struct Case {
        std::uint8_t row;
        std::int16_t tick;
        std::optional<std::array<std::int32_t, 2>> xs;
    };
    const Case cases[] = {
        {0, -5, {{0, 10}}}, {0, 1, {{1, 11}}},  {0, 99, {{2, 12}}},   // clamped both ways
        {1, 2, {{-3, 3}}},  {1, 3, {{-2, 1}}},  {1, 4, {{0, 0}}},     // odd ticks average: (-3 + 0) >> 1 = -2
        {1, 5, {{0, 0}}},   {2, 0, std::nullopt},                      // the last frame with itself; no row
    };
    for (const Case& c : cases) {
        const auto f = client::animation::frame_at(rows, c.row, c.tick);
        // Has to stop the test on a mismatch, since the checks below read c.xs whenever a frame
        // came back.
        ASSERT_EQ(f.has_value(), c.xs.has_value()) << int(c.row) << " " << c.tick;
        if (f) {
            EXPECT_EQ(f->vertices[0][0], (*c.xs)[0]) << int(c.row) << " " << c.tick;
            EXPECT_EQ(f->vertices[1][0], (*c.xs)[1]) << int(c.row) << " " << c.tick;
        }
    }
    // A row that exists but holds no frames must give nothing, as there is no last frame to clamp
    // to.
    rows[0].frames.clear();
    EXPECT_FALSE(client::animation::frame_at(rows, 0, 0).has_value());
}

TEST(BodyAnimation, ChoosesFramesAndFades) {
    KartMotion m;
    m.anim = m.prev_anim = 1;
    m.prev_frame = 7;
    m.frame = 8;
    auto c = client::kart::choose_body_frames(m, 0.25f);
    EXPECT_EQ(c.from_frame, 7);
    EXPECT_EQ(c.to_frame, 8);
    EXPECT_FLOAT_EQ(c.t, 0.25f);
    EXPECT_FALSE(c.fade.has_value());

    // Going from 15 to 0 is a jump and not a step, so the current frame is shown by itself with t
    // at 0 instead of a blend between the two.
    m.prev_frame = 15;
    m.frame = 0;
    c = client::kart::choose_body_frames(m, 0.25f);
    EXPECT_EQ(c.from_frame, 0);
    EXPECT_FLOAT_EQ(c.t, 0.0f);

    // Frames 1 and 2 are neighbours, but they belong to different animations, so nothing is
    // blended between them.
    m.prev_anim = 2;
    m.prev_frame = 1;
    m.frame = 2;
    c = client::kart::choose_body_frames(m, 0.5f);
    EXPECT_EQ(c.from_frame, 2);

    // The last two values are equal, so the fade's weight is 1.0 at whatever fraction is asked
    // for.
    m.blend = client::kart::MotionBlend{4, 6, 1.0f, 1.0f};
    c = client::kart::choose_body_frames(m, 0.7f);
    ASSERT_TRUE(c.fade.has_value());
    EXPECT_EQ(c.fade->anim, 4);
    EXPECT_FLOAT_EQ(c.fade->weight, 1.0f);

    // A fade towards the frame already shown is no fade.
    m.anim = 4;
    m.prev_anim = 4;
    m.frame = m.prev_frame = 6;
    EXPECT_FALSE(client::kart::choose_body_frames(m, 0.7f).fade.has_value());
}

// body_current compares the wanted choice with what the rig last built. A wrong true would leave
// an outdated mesh on screen, a wrong false costs a rebuild.
TEST(BodyAnimation, RebuildsOnlyOnChange) {
    client::kart::KartRig rig;
    client::kart::BodyChoice c{1, 7, 1, 8, 0.25f, std::nullopt};
    EXPECT_FALSE(client::kart::body_current(rig, c));  // never built
    rig.built = client::kart::BUILT_PLAIN;
    rig.shown = {1, 7, 1, 8, 0.25f};
    EXPECT_TRUE(client::kart::body_current(rig, c));
    // The comparison is exact, with no tolerance: even this small a change in t asks for a new
    // mesh.
    c.t = 0.2500001f;
    EXPECT_FALSE(client::kart::body_current(rig, c));
    c.t = 0.25f;
    c.fade = client::kart::ShownBlend{2, 3, 0.5f};
    EXPECT_FALSE(client::kart::body_current(rig, c));
    // A blended body needs both the matching build state and the matching blend record. A plain
    // build with the same frames is not enough, as the check above shows.
    rig.built = client::kart::BUILT_BLENDED;
    rig.shown_blend = {2, 3, 0.5f};
    EXPECT_TRUE(client::kart::body_current(rig, c));
}

TEST(KartShadow, ExtentAndInterpolation) {
    client::shadow::Shadow rects;
    vehicle::GroundShadow s;
    s.visible = 1;
    s.alpha = 256;
    s.matrix = math::IDENTITY;
    s.x = 100;
    s.y = 20;
    s.z = 300;
    // The same record on both sides, so the fraction has no effect and the extents are those of
    // one shadow: 100 shadow units make one world unit.
    const auto q = client::shadow::shadow_quads(s, s, {}, {}, 0.5f, rects);
    // The limits start beyond any corner, so the first corner replaces them all.
    float min_x = 1e9f, max_x = -1e9f, min_z = 1e9f, max_z = -1e9f;
    for (const glm::vec3& p : q.positions) {
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_z = std::min(min_z, p.z);
        max_z = std::max(max_z, p.z);
        EXPECT_NEAR(p.y, 0.2f, 1e-5f);
    }
    EXPECT_NEAR(min_x, 1.0f - 0.4f, 1e-5f);
    EXPECT_NEAR(max_x, 1.0f + 0.4f, 1e-5f);
    EXPECT_NEAR(min_z, 3.0f - 0.41f, 1e-5f);
    EXPECT_NEAR(max_z, 3.0f + 0.52f, 1e-5f);

    vehicle::GroundShadow prev = s;
    prev.x = 0;
    // Corner 1 lies on the middle line across the shadow, so its x is the blended x itself: 0 from
    // the previous record, 100 / 100 = 1 from the current one.
    EXPECT_NEAR(client::shadow::shadow_quads(prev, s, {}, {}, 0.0f, rects).positions[1].x, 0.0f, 1e-6f);
    EXPECT_NEAR(client::shadow::shadow_quads(prev, s, {}, {}, 1.0f, rects).positions[1].x, 1.0f, 1e-6f);
    // An invisible previous record is not blended from.
    prev.visible = 0;
    EXPECT_NEAR(client::shadow::shadow_quads(prev, s, {}, {}, 0.0f, rects).positions[1].x, 1.0f, 1e-6f);
}

// On a slope the shadow lies on the ground: its basis holds the ground's normal in its second
// column and the kart's heading in its third, and every corner stays in the plane across that
// normal, as wide and as long as on flat ground.
TEST(KartShadow, LiesOnTheGroundOnASlope) {
    client::shadow::Shadow rects;
    vehicle::GroundShadow s;
    s.visible = 1;
    s.alpha = 256;
    gte::Gte g{};
    const math::SVec3 normal{0, 3547, 2048};  // a slope of 30 degrees, rising toward -z
    s.matrix = math::matrix_from_normal(g, normal, 512);
    const auto q = client::shadow::shadow_quads(s, s, {}, {}, 1.0f, rects);
    const glm::vec3 n = glm::normalize(glm::vec3(0.0f, 3547.0f, 2048.0f));
    // Measuring from one of the shadow's own corners takes its position, and any lift off the
    // ground, out of the plane check.
    const glm::vec3 c = q.positions[1];
    float across = 0.0f;
    for (const glm::vec3& p : q.positions) {
        EXPECT_NEAR(glm::dot(p - c, n), 0.0f, 1e-3f);
        across = std::max(across, glm::distance(p, c));
    }
    // 0.8 is twice the 0.4 reach to each side on flat ground.
    EXPECT_NEAR(glm::distance(q.positions[0], q.positions[8]), 0.8f, 1e-3f);
    // Some corner stays farther away than the flat shadow's longest reach of 0.52, so tilting the
    // shadow does not shorten it.
    EXPECT_GT(across, 0.52f);
}

}  // namespace
