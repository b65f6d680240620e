#include <gtest/gtest.h>

#include "client/hud/tracker.hpp"

namespace {

using client::tracker::APPEAR_SCALES;
using client::tracker::Tracker;
using client::tracker::VANISH_SCALES;

struct Script {
    race::Race race;
    loader::level::Level level;
    Tracker t;
    std::optional<std::uint32_t> last;

    Script() {
        race.karts.resize(2);
        race.records = vehicle::LapRecords(2, 3);
    }
    // The next race frame; returns the published scales.
    std::array<std::uint16_t, 2> step() {
        ++race.records.frame;
        client::tracker::track_step(t, last, race, 0, level);
        return {t.scale_x, t.scale_y};
    }
    void missile(std::uint32_t id, std::int32_t x, std::uint64_t target = 0) {
        weapon::Projectile p{};
        p.id = id;
        p.kind = weapon::ProjectileKind::Missile;
        p.pos = {x, 0, 0};
        p.target = target;
        race.weapons.projectiles.push_back(p);
    }
};

TEST(Tracker, AppearFollowVanishAndIdle) {
    Script s;
    s.missile(7, 2500);
    EXPECT_EQ(s.step(), APPEAR_SCALES[0]);
    EXPECT_EQ(s.t.visible, true);
    for (int e = 7; e >= 1; --e) EXPECT_EQ(s.step(), APPEAR_SCALES[e]) << e;
    EXPECT_EQ(s.step(), APPEAR_SCALES[0]);
    EXPECT_EQ(s.t.shown_gap, 100);
    s.race.weapons.projectiles.clear();
    EXPECT_EQ(s.step(), APPEAR_SCALES[0]);  // the frame it goes still shows the followed picture
    for (int e = 11; e >= 1; --e) {
        EXPECT_EQ(s.step(), VANISH_SCALES[e]) << e;
        EXPECT_FALSE(s.t.flash);
    }
    s.step();
    EXPECT_EQ(s.t.visible, std::nullopt);
    // A weapon aimed at someone else shows nothing.
    s.missile(8, 100, 1);
    s.step();
    EXPECT_EQ(s.t.visible, std::nullopt);
}

TEST(Tracker, FlashRateByDistance) {
    for (const auto& [x, n] : std::vector<std::pair<std::int32_t, std::uint32_t>>{{2500, 5}, {3000, 10}, {6000, 30}}) {
        Script s;
        s.missile(1, x);
        std::vector<std::uint32_t> flashes;
        for (int i = 0; i < 61; ++i) {
            s.step();
            if (s.t.flash) flashes.push_back(s.race.records.frame);
        }
        ASSERT_GE(flashes.size(), 2u) << x;
        EXPECT_EQ(flashes[1] - flashes[0], n) << x;
    }
}

TEST(Tracker, MissilesFirstRestartAndComebackDuringVanish) {
    Script s;
    weapon::Zinglor z{};
    z.id = 2;
    z.pos = {1000, 0, 0};
    z.target = 0;
    z.distance_to_target = 40000;
    s.race.weapons.zinglors.push_back(z);
    s.missile(1, 1000);  // equally near: the missile, found first, wins
    s.step();
    EXPECT_EQ(s.t.tracked, 1u);
    EXPECT_EQ(s.t.shown_kind, 0);
    s.race.weapons.projectiles.clear();
    s.step();
    EXPECT_EQ(s.t.tracked, 2u);  // the homing weapon takes over without a restart
    // A restart (frame number drops) clears at once.
    s.race.records.frame = 0;
    client::tracker::track_step(s.t, s.last, s.race, 0, s.level);
    EXPECT_EQ(s.t.step, 7);  // appearing again from the first frame
    // Let it vanish into the first steps, then bring a weapon back: the appearing table is read
    // in range.
    for (int i = 0; i < 10; ++i) s.step();
    s.race.weapons.zinglors.clear();
    s.step();
    s.step();
    EXPECT_EQ(s.t.step, 10);
    s.missile(3, 500);
    EXPECT_EQ(s.step(), APPEAR_SCALES[7]);
    EXPECT_EQ(s.t.step, 6);
    // A weapon with flag 0x10 ends without the vanishing animation.
    for (int i = 0; i < 8; ++i) s.step();
    s.race.weapons.projectiles[0].flags = 0x10;
    s.step();
    s.race.weapons.projectiles.clear();
    s.step();
    EXPECT_EQ(s.t.step, 0);
    s.step();
    EXPECT_EQ(s.t.visible, std::nullopt);
}

TEST(Tracker, ZinglorFarAlongThePathHidesTheArrows) {
    Script s;
    s.level.restart_points.resize(3);
    s.level.restart_points[0].w6 = 5000;
    s.level.restart_points[2].w6 = 3000;
    weapon::Zinglor z{};
    z.id = 4;
    z.target = 0;
    z.node_curr = 2;
    s.race.weapons.zinglors.push_back(z);
    s.race.karts[0].driver.checkpoint_current_index = 0;  // (3000 - 5000) + 5000 = 3000, x 8 = 24000
    s.step();
    EXPECT_EQ(s.t.visible, false);
    s.race.karts[0].driver.checkpoint_current_index = 1;  // 3000 x 8
    s.step();
    EXPECT_EQ(s.t.visible, false);
    s.level.restart_points[2].w6 = 1000;  // 1000 x 8 = 8000
    s.step();
    EXPECT_EQ(s.t.visible, true);
}

TEST(Tracker, MirroredFrameMesh) {
    const auto v = client::hud::mirrored_frame_mesh(32, 15, 4096, 4096);
    ASSERT_EQ(v.size(), 24u);
    std::int32_t x0 = 1000, x1 = -1000, y0 = 1000, y1 = -1000;
    for (const auto& p : v) {
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    EXPECT_EQ((std::array<std::int32_t, 4>{x0, x1, y0, y1}), (std::array<std::int32_t, 4>{-32, 31, -30, -1}));
    EXPECT_EQ(v[0], (client::tracker::FrameVertex{-32, -30, 0, 0}));
    EXPECT_EQ(v[6], (client::tracker::FrameVertex{31, -30, 0, 0}));  // second copy mirrored left to right
    EXPECT_EQ(v[12], (client::tracker::FrameVertex{-32, -1, 0, 0}));  // third top to bottom
    // Width 0 (the last vanishing entry): every x collapses to the middle.
    for (const auto& p : client::hud::mirrored_frame_mesh(32, 15, 0, 1)) EXPECT_EQ(p.x, 0);
}

}  // namespace
