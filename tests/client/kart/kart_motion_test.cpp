// The karts' motion records as the drive tick keeps them: the program's kart follows the race it
// steps, re-simulations are smoothed or shown as a jump, and none of it touches the race.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>

#include "client/data/config.hpp"
#include "client/drive/drive.hpp"
#include "client/drive/plugin.hpp"
#include "client/kart/assembly.hpp"
#include "client/drive/systems.hpp"
#include "client/drive/tick.hpp"
#include "client/common/pose.hpp"
#include "client/kart/upkeep.hpp"
#include "client/common/lobby.hpp"
#include "client/menus/pause/menu.hpp"
#include "client/common/scene.hpp"
#include "engine/input/gamepad.hpp"
#include "engine/input/keyboard.hpp"
#include "engine/transform/transform.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"

namespace {

using client::config::Control;
using client::kart::KartMotion;
using client::kart::KartSlot;
using engine::Schedule;

// The held controls for a race frame: gas throughout, a left turn for a while, then a right one.
std::vector<Control> held_at(std::uint32_t frame) {
    if (frame >= 40 && frame < 70) return {Control::Gas, Control::Left};
    if (frame >= 90 && frame < 110) return {Control::Gas, Control::Right};
    return {Control::Gas};
}

// Holds the scripted keys before each tick, chosen by the frame the tick is about to step.
void script_keys(engine::Ctx& ctx) {
    const auto& session = ctx.res<client::drive::RaceSession>();
    const std::uint32_t frame = session.rollback ? session.rollback->frame() : 0;
    const auto& controls = ctx.res<client::config::Config>().controls;
    engine::input::Keyboard keyboard;
    for (const Control c : held_at(frame)) keyboard.press(controls[c].front());
    ctx.res_mut<engine::input::Keyboard>() = keyboard;
}

struct Hashes {
    std::vector<std::pair<std::uint32_t, std::uint64_t>> frames;
};

// A headless drive app on the drivable grid: offline race, scripted keys, and (with `kart`) the
// local kart's root entity as the scene builds it.
struct DriveApp {
    engine::App app;
    engine::Entity kart;

    explicit DriveApp(bool presentation = true, bool with_kart = true) {
        app.insert_resource(client::config::Config{});
        app.insert_resource(engine::input::Keyboard{});
        app.insert_resource(engine::input::Gamepads{});
        app.insert_resource(Hashes{});
        app.add_plugin(client::drive::DrivePlugin{});
        app.add_plugin(client::kart::KartPlugin{});
        auto& stages = app.world().resource_mut<client::drive::DriveStages>();
        if (!presentation) {
            stages.present.clear();
            stages.correction.clear();
            stages.freeze.clear();
        }
        stages.present.emplace_back([](engine::Ctx& ctx, const client::drive::SteppedFrame&) {
            const auto& rb = *ctx.res<client::drive::RaceSession>().rollback;
            ctx.res_mut<Hashes>().frames.emplace_back(rb.frame(), race::state_hash(rb.race()));
        });
        app.add_systems(Schedule::FixedUpdate,
                        engine::system(script_keys).before(client::drive::slot(client::drive::FixedSlot::Tick)));
        app.insert_resource(client::drive::Drive{});
        app.insert_resource(client::drive::RaceSession{});
        app.insert_resource(client::scene::LoadedLevel{support::parse_lev(support::drivable_lev()), 0});
        if (with_kart) {
            kart = app.world().spawn(engine::Transform{}, engine::Visibility::Inherited, KartSlot{0}, KartMotion{},
                                     client::drive::Kart{});
        }
    }
    void run(engine::Duration d) {
        app.world().resource_mut<engine::TimeUpdate>().manual = d;
        app.update();
    }
    const race::Race& race() { return app.world().resource<client::drive::RaceSession>().rollback->race(); }
};

float distance(glm::vec3 a, glm::vec3 b) { return glm::length(a - b); }

TEST(KartMotion, TheDrivenKartFollowsTheRace) {
    DriveApp d;
    d.run(engine::Duration{0});
    glm::vec3 first{};
    for (int update = 0; update < 20; ++update) {
        d.run(engine::Duration{50'000'000});  // 1.5 steps: the shown pose lies between two steps
        const race::KartSim& k = d.race().karts[0];
        const KartMotion& m = *d.app.world().get<KartMotion>(d.kart);
        const engine::Transform& shown = *d.app.world().get<engine::Transform>(d.kart);
        // The record holds the race's last pose, and the root shows a point between it and the one before.
        const engine::Transform pose = client::kart::kart_pose(k.driver);
        EXPECT_LT(distance(m.curr.translation, pose.translation), 1e-5f);
        EXPECT_EQ(m.anim, k.driver.anim_index);
        EXPECT_EQ(m.wheel_rotation, k.driver.wheel_rotation);
        const float f = d.app.world().resource<engine::FixedTime>().overstep_fraction();
        EXPECT_LT(distance(shown.translation, m.display_pose(f).translation), 1e-5f);
        EXPECT_LE(distance(shown.translation, m.curr.translation), distance(m.prev.translation, m.curr.translation) + 1e-4f);
        if (update == 0) first = shown.translation;
    }
    // Under gas the kart has gone a good way, and its entity with it.
    const engine::Transform& shown = *d.app.world().get<engine::Transform>(d.kart);
    EXPECT_GT(distance(shown.translation, first), 1.0f);
    EXPECT_EQ(d.app.world().get<KartSlot>(d.kart)->value, 0u);
}

TEST(KartMotion, AHeldRaceShowsTheKartStill) {
    DriveApp d;
    d.app.insert_resource(client::pause::PauseMenu{});
    d.run(engine::Duration{0});
    for (int i = 0; i < 6; ++i) d.run(engine::Duration{50'000'000});
    d.app.world().resource_mut<client::pause::PauseMenu>().open = true;
    d.run(engine::Duration{50'000'000});
    const glm::vec3 held = d.app.world().get<engine::Transform>(d.kart)->translation;
    // Whatever part of a step has passed, the held kart is drawn in one place.
    for (const std::int64_t ns : {10'000'000, 20'000'000, 7'000'000, 40'000'000}) {
        d.run(engine::Duration{ns});
        EXPECT_LT(distance(d.app.world().get<engine::Transform>(d.kart)->translation, held), 1e-5f) << ns;
    }
}

TEST(KartMotion, AnOnlineRaceWaitingForItsStartShowsTheKartsWhereItStartsThem) {
    // Player 1 of three: the scene built the own kart before the race existed (slot 0, at rest at
    // the origin); another racer's kart has slot 2, and an entity is left from a larger race.
    DriveApp d(true, false);
    client::lobby::Lobby lobby;
    auto& lr = lobby.race.emplace();
    lr.characters.assign(3, 0);
    lr.names = {"p0", "p1", "p2"};
    lr.their_hashes.resize(3);
    lr.own_slot = lr.hash_slot = lr.view_slot = 1;
    lr.loaded = true;
    lr.running = false;
    d.app.insert_resource(std::move(lobby));
    engine::World& world = d.app.world();
    const engine::Entity own = world.spawn(KartSlot{0}, KartMotion{}, client::drive::Kart{});
    const engine::Entity other = world.spawn(KartSlot{2}, KartMotion{});
    KartMotion left;
    left.decay = 0.5f;
    const engine::Entity gone = world.spawn(KartSlot{7}, left);
    for (int i = 0; i < 3; ++i) d.run(engine::Duration{50'000'000});
    // Set up but not started: no frame stepped, and every kart already stands where the race has it.
    ASSERT_EQ(world.resource<client::drive::RaceSession>().rollback->frame(), 0u);
    const race::Race& r = d.race();
    const auto pose = [&](std::size_t k) { return client::kart::kart_pose(r.karts[k].driver).translation; };
    ASSERT_GT(distance(pose(1), pose(0)), 0.5f);
    EXPECT_EQ(world.get<KartSlot>(own)->value, 1u);
    for (const auto& [e, k] : {std::pair{own, std::size_t{1}}, std::pair{other, std::size_t{2}}}) {
        const KartMotion& m = *world.get<KartMotion>(e);
        EXPECT_LT(distance(m.curr.translation, pose(k)), 1e-5f) << k;
        EXPECT_LT(distance(m.prev.translation, pose(k)), 1e-5f) << k;
    }
    EXPECT_EQ(world.get<KartMotion>(gone)->decay, 0.5f);  // no kart of this race: kept as it was
}

TEST(KartMotion, PresentationLeavesTheRaceAlone) {
    // The same scripted race with presentation and without, at different frame rates and random
    // oversteps: the state hash of every frame is the same.
    DriveApp off(false, false);
    off.run(engine::Duration{0});
    for (int i = 0; i < 60; ++i) off.run(engine::Duration{66'666'666});
    const auto& want = off.app.world().resource<Hashes>().frames;
    ASSERT_GE(want.size(), 110u);
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        DriveApp on;
        std::mt19937 rng(seed);
        std::uniform_int_distribution<std::int64_t> ns(1'000'000, 80'000'000);
        on.run(engine::Duration{0});
        while (on.app.world().resource<Hashes>().frames.size() < want.size()) on.run(engine::Duration{ns(rng)});
        auto got = on.app.world().resource<Hashes>().frames;
        got.resize(want.size());
        EXPECT_EQ(got, want) << "seed " << seed;
    }
}

// A kart of the ring fixture race, moved by the test.
race::KartSim ring_kart() {
    const auto& level = support::race_ring_level();
    return race::KartSim::make(level, 0, race::KartSetup{});
}

TEST(KartMotion, CorrectionSmoothedOrShown) {
    const race::KartSim kart = ring_kart();
    const engine::Transform now = client::kart::kart_pose(kart.driver);
    struct Case {
        std::uint32_t frames;
        bool jumps;
    };
    // Moving 0.5 world units a frame and found 5.0 away: one frame re-simulated jumps (limit 4.0),
    // four frames are hidden (limit 6.0).
    for (const Case c : {Case{1, true}, Case{4, false}}) {
        KartMotion m = KartMotion::from_kart(kart);
        m.prev.translation = m.curr.translation - glm::vec3(0.5f, 0.0f, 0.0f);
        m.decay = 0.5f;
        engine::Transform shown = now;
        shown.translation += glm::vec3(3.0f, 0.0f, 4.0f);
        client::kart::absorb_correction(m, kart, shown, c.frames);
        const float depth = 2.0f + 0.3f * (static_cast<float>(c.frames) - 2.0f);
        EXPECT_NEAR(m.depth, depth, 1e-5f);
        if (c.jumps) {
            EXPECT_LT(glm::length(m.offset.translation), 1e-6f);
            EXPECT_EQ(m.decay, 0.0f);  // a fresh record
            EXPECT_LT(distance(m.prev.translation, now.translation), 1e-6f);
        } else {
            // The corrected pose is the one shown before, and it decays from there.
            EXPECT_LT(distance(m.curr.translation + m.offset.translation, shown.translation), 1e-5f);
            client::kart::step_motion(m, kart);
            EXPECT_LT(distance(m.offset.translation, glm::vec3(1.5f, 0.0f, 2.0f)), 1e-5f);
            EXPECT_LT(distance(m.prev_offset.translation, glm::vec3(3.0f, 0.0f, 4.0f)), 1e-5f);
        }
    }
}

TEST(KartMotion, OwnKartAndSlotsPastTheRace) {
    const std::vector<race::KartSetup> players(2);
    auto race = race::Race::make(support::race_ring_level(), instance::LevelInstances{}, players, race::RaceSettings{});
    const std::vector<race::KartSim> before = race.karts;
    // Every kart ends up 5 units off, re-simulated over 8 frames: hidden for the other kart.
    for (auto& k : race.karts) k.driver.pos_curr.x += 500 * 256;
    KartMotion own_m = KartMotion::from_kart(before[0]), other_m = KartMotion::from_kart(before[1]);
    other_m.prev.translation = other_m.curr.translation - glm::vec3(0.5f, 0.0f, 0.0f);  // limit 12.0
    KartMotion gone_m = KartMotion::from_kart(before[1]);
    gone_m.decay = 0.25f;
    KartSlot own_s{1}, other_s{1}, gone_s{5};
    std::vector<client::kart::MotionEntry> entries{{&own_m, &own_s, true}, {&other_m, &other_s, false}, {&gone_m, &gone_s, false}};
    const KartMotion own_before = own_m, gone_before = gone_m;
    client::kart::correct_motions(entries, race, before, 8);
    EXPECT_EQ(own_m.offset.translation, own_before.offset.translation);  // never corrected
    EXPECT_NEAR(own_m.depth, 2.0f, 0.0f);
    EXPECT_NEAR(other_m.offset.translation.x, -5.0f, 1e-4f);
    EXPECT_NEAR(other_m.depth, 3.8f, 1e-5f);
    // The update: the own kart takes the local slot, the other one its decay ("ping", offline: 200 ms).
    client::kart::update_motions(entries, race, 0, client::kart::Smoothing{}, {});
    EXPECT_EQ(own_s.value, 0u);
    EXPECT_NEAR(other_m.decay, 0.6813f, 1e-4f);
    EXPECT_EQ(own_m.decay, 0.0f);
    EXPECT_EQ(gone_m.decay, gone_before.decay);  // slot 5 is no kart of this race: left unchanged
    EXPECT_EQ(gone_m.curr.translation, gone_before.curr.translation);
    EXPECT_LT(distance(own_m.curr.translation, client::kart::kart_pose(race.karts[0].driver).translation), 1e-6f);
}

TEST(KartMotion, BlendStartsOnAChangedAnimationAndFades) {
    race::KartSim kart = ring_kart();
    KartMotion m = KartMotion::from_kart(kart);
    m.decay = 0.5f;
    const std::uint8_t shown_anim = m.anim;
    const std::int16_t shown_frame = m.frame;
    kart.driver.anim_frame = static_cast<std::int16_t>(kart.driver.anim_frame + 3);
    client::kart::absorb_correction(m, kart, client::kart::kart_pose(kart.driver), 2);
    ASSERT_TRUE(m.blend);
    EXPECT_EQ(m.blend->from_anim, shown_anim);
    EXPECT_EQ(m.blend->from_frame, shown_frame);
    EXPECT_EQ(m.blend->weight, 1.0f);
    client::kart::step_motion(m, kart);
    ASSERT_TRUE(m.blend);
    EXPECT_EQ(m.blend->prev_weight, 1.0f);
    EXPECT_EQ(m.blend->weight, 0.5f);
    EXPECT_EQ(m.frame, kart.driver.anim_frame);
    EXPECT_EQ(m.prev_frame, shown_frame);
    // A cross-fade above half keeps running instead of restarting.
    m.blend->weight = 0.6f;
    kart.driver.anim_frame = static_cast<std::int16_t>(kart.driver.anim_frame + 1);
    client::kart::absorb_correction(m, kart, client::kart::kart_pose(kart.driver), 2);
    EXPECT_EQ(m.blend->weight, 0.6f);
    // Below 0.01 it ends at the next step.
    m.blend->weight = 0.009f;
    client::kart::step_motion(m, kart);
    EXPECT_FALSE(m.blend);
}

}  // namespace
