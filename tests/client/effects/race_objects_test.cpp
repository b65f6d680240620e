/*
 * Checks how a race record turns into things on screen, in two steps. A plain function first lists
 * the wanted objects with their slot, layer, id and pose; follow_frame then makes the world match
 * that list through queued commands. The frame number passed along with the race, held against the
 * last one followed, decides the outcome: the same number does nothing, a later one moves and
 * despawns, an earlier one starts over. Explosions go the same way, as short effects that also
 * light the screen flash. The last test covers finding the wake model in a level's data.
 */
#include <gtest/gtest.h>

#include "client/effects/projectile.hpp"
#include "engine/ecs/hierarchy.hpp"
#include "engine/ecs/query.hpp"
#include "engine/render/camera.hpp"
#include "engine/render/plugin.hpp"
#include "support/dram_builder.hpp"
#include "support/model_builder.hpp"
#include "support/racer_model.hpp"
#include "support/scene_level.hpp"

namespace {

using client::projectile::Body;
using client::projectile::ObjectVisual;

// Positions are in hundredths of a world unit and scales have 4096 as one, so this mine is
// expected at (1, 2, 3) with a height scale of 2048 / 4096 = 0.5.
weapon::Mine mine(std::uint32_t id, weapon::MineKind kind, weapon::MineState state) {
    weapon::Mine m;
    m.id = id;
    m.kind = kind;
    m.pos = {100, 200, 300};
    m.rot = math::IDENTITY;
    m.scale_xz = 4096;
    m.scale_y = 2048;
    m.state = state;
    return m;
}

// The karts keep their default values, which ask for no cloud and no wake. A test therefore gets
// such an object only from a kart it sets up itself.
race::Race race_with_karts(std::size_t n) {
    race::Race r;
    r.karts.resize(n);
    return r;
}

TEST(RaceObjects, WantedOrderSlotsLayersAndIds) {
    race::Race r = race_with_karts(3);
    weapon::Projectile shield;
    shield.id = 7;
    shield.kind = weapon::ProjectileKind::Shield;
    shield.flags = 0x8000;
    r.weapons.projectiles = {shield};
    r.weapons.mines = {mine(9, weapon::MineKind::RedBeaker, weapon::MineState::of(weapon::MineState::Kind::Ground)),
                       mine(10, weapon::MineKind::Tnt, weapon::MineState::sat(weapon::Sitting{1, 0, 0}))};
    vehicle::Cloud c;
    // Only the low 24 bits of this value reach the object id. The top byte 0x12 is dropped to make
    // room for the kart index: 0x80000000 | 2 << 24 | 0x345678 gives 0x82345678.
    c.born = 0x12345678;
    // The negative x scale must come out as exactly 0, not as -5 / 4096, so a cloud is not drawn
    // mirrored.
    c.scale = {-5, 4096, 2048};
    r.karts[2].driver.cloud = c;
    r.karts[1].driver.wake_scale = 2048;
    r.karts[1].driver.angle = 1024;  // a quarter turn

    // The second argument is the local kart. Results are grouped by kind, not by kart: the shield,
    // the two mines, the cloud of kart 2, then the wake of kart 1. The indexes below depend on
    // that order.
    const auto w = client::projectile::wanted_objects(r, 1);
    ASSERT_EQ(w.size(), 5u);
    EXPECT_EQ(w[0].slot, 10);
    EXPECT_TRUE(w[0].faces_camera);
    EXPECT_FLOAT_EQ(w[0].color.a, 0.75f);
    EXPECT_EQ(w[1].slot, 9);
    EXPECT_TRUE(w[1].animated);  // a beaker on the ground
    EXPECT_NEAR(w[1].pose.translation.y, 2.0f, 1e-6f);
    EXPECT_NEAR(w[1].pose.scale.y, 0.5f, 1e-6f);
    EXPECT_EQ(w[2].slot, 4);
    EXPECT_EQ(w[2].layer, 1);  // sitting on the local kart
    EXPECT_EQ(w[3].id, 0x80000000u | (2u << 24) | 0x345678u);
    EXPECT_FLOAT_EQ(w[3].pose.scale.x, 0.0f);
    EXPECT_EQ(w[4].id, 0x40000001u);
    EXPECT_EQ(w[4].layer, 1);
    EXPECT_NEAR(w[4].pose.translation.y, 0.0f, 1e-6f);
    // With 4096 to a full turn, an angle of 1024 carries the model's z axis onto the x axis. The
    // sign is left open by taking the absolute value.
    const glm::vec3 z = w[4].pose.rotation * glm::vec3(0, 0, 1);
    EXPECT_NEAR(std::fabs(z.x), 1.0f, 1e-3f);

    // The same mine once it falls off the local kart is drawn with the level.
    r.weapons.mines[1].state = weapon::MineState::fell(weapon::Falling{1});
    // The mine at index 1 is result 2, because the shield comes before the mines.
    EXPECT_EQ(client::projectile::wanted_objects(r, 1)[2].layer, 0);
}

// A world with a model in the slots, and the frame number that has to survive from one follow to
// the next. Sharing one racer model is enough, since the tests look at ids, layers, poses and
// counts; it also gives effects of different slots the same length.
struct ObjectWorld {
    engine::App app;
    std::optional<std::uint32_t> last;
    ObjectWorld() {
        app.add_plugin(engine::RenderPlugin{});
        client::projectile::ObjectModels models;
        const auto vram = support::scene_vram();
        auto& images = app.world().resource_mut<engine::Assets<engine::Image>>();
        for (auto& slot : models.slots) slot = client::projectile::prepare_model(support::racer_model(), false, vram, images);
        models.slots[client::projectile::SLOT_WAKE].reset();  // this level has no wake model
        app.world().insert_resource(std::move(models));
    }
    // Spawns and despawns are only queued by follow_frame, so the queue is applied before
    // returning; without that the queries in the tests would still see the old world. Kart 0 is
    // the local one, and follow_frame itself updates last.
    void follow(const race::Race& r, std::uint32_t frame) {
        engine::CommandQueue queue;
        engine::Commands commands(app.world(), queue);
        client::projectile::follow_frame(app.world(), commands, r, 0, frame, last);
        queue.apply(app.world());
    }
    std::vector<std::uint32_t> ids() {
        std::vector<std::uint32_t> out;
        for (auto [b] : engine::Query<const Body>(app.world())) out.push_back(b.id);
        // Sorted so that the comparisons do not depend on the order in which the query visits
        // entities.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Gives null when no body has the id. The pointer leads into the world's own storage, so look
    // the body up again after a follow instead of keeping it.
    const Body* body(std::uint32_t id) {
        for (auto [b] : engine::Query<const Body>(app.world()))
            if (b.id == id) return &b;
        return nullptr;
    }
};

TEST(RaceObjects, FramesMoveDespawnSpawnAndReset) {
    ObjectWorld w;
    race::Race r = race_with_karts(2);
    r.weapons.mines = {mine(1, weapon::MineKind::Tnt, weapon::MineState::sat(weapon::Sitting{0, 0, 0})),
                       mine(2, weapon::MineKind::GreenBeaker, weapon::MineState::of(weapon::MineState::Kind::Ground))};
    r.karts[0].driver.wake_scale = 4096;  // its model is missing: not shown
    w.follow(r, 5);
    EXPECT_EQ(w.ids(), (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(w.body(1)->layer, 1);

    // The same frame again changes nothing, even if the race record differs.
    r.weapons.mines[0].pos = {500, 0, 0};
    w.follow(r, 5);
    // Still 100 / 100 = 1; taking the changed record would have given 5.
    EXPECT_NEAR(w.body(1)->current.translation.x, 1.0f, 1e-6f);

    // The next frame moves what is still there, drops what a correction took away, adds the new.
    r.weapons.mines[0].state = weapon::MineState::fell(weapon::Falling{0});
    r.weapons.mines[1] = mine(3, weapon::MineKind::Nitro, weapon::MineState::of(weapon::MineState::Kind::Ground));
    w.follow(r, 6);
    EXPECT_EQ(w.ids(), (std::vector<std::uint32_t>{1, 3}));
    // The old current pose becomes the previous one, which leaves both ends of the move, 1 and 5,
    // for blending between frames.
    EXPECT_NEAR(w.body(1)->previous.translation.x, 1.0f, 1e-6f);
    EXPECT_NEAR(w.body(1)->current.translation.x, 5.0f, 1e-6f);
    EXPECT_EQ(w.body(1)->layer, 0);
    // Its parts moved to the level's layer with it.
    std::size_t parts = 0;
    for (auto [e, b] : engine::Query<engine::Entity, const Body>(w.app.world())) {
        if (b.id != 1) continue;
        for (const engine::Entity c : std::as_const(w.app.world()).get<engine::Children>(e)->entities) {
            EXPECT_EQ(*std::as_const(w.app.world()).get<engine::RenderLayers>(c), engine::RenderLayers::layer(0));
            ++parts;
        }
    }
    // Guards against the loop passing because it found no parts to check.
    EXPECT_GT(parts, 0u);

    // An earlier frame number is a new race: everything is spawned anew.
    r.weapons.mines[0].pos = {700, 0, 0};
    w.follow(r, 2);
    // The ids are the same as before the reset, so they cannot prove a respawn. The previous pose
    // does: a mere move would have left 5 there, while a fresh body starts with both poses at 7.
    EXPECT_EQ(w.ids(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_NEAR(w.body(1)->previous.translation.x, 7.0f, 1e-6f);  // not blended from the old race
}

}  // namespace

#include "client/effects/flash.hpp"
#include "engine/transform/transform.hpp"

namespace {

using client::projectile::Effect;
using client::projectile::Facing;

TEST(Explosions, SpawnTable) {
    weapon::Tick t;
    t.explosions = {weapon::Explosion{weapon::ProjectileKind::Bomb, false, {100, 148, 0}, 0}};
    t.detonations = {weapon::Detonation{weapon::MineKind::Nitro, {0, 0, 0}, math::IDENTITY, true},
                     weapon::Detonation{weapon::MineKind::Tnt, {0, 0, 0}, math::IDENTITY, true},
                     weapon::Detonation{weapon::MineKind::Tnt, {0, 0, 0}, math::IDENTITY, false},
                     weapon::Detonation{weapon::MineKind::GreenBeaker, {0, 0, 0}, math::IDENTITY, false}};
    const auto e = client::projectile::effects_of(t);
    // In order: three for the bomb, two each for the nitro and the first tnt, whose last field is
    // true, then one each for the tnt and the beaker with false. That puts their first entries at
    // 0, 3, 5, 7 and 8.
    ASSERT_EQ(e.size(), 3u + 2u + 2u + 1u + 1u);
    EXPECT_EQ(e[0].slot, 2);
    EXPECT_EQ(e[0].facing.kind, Facing::FaceCamera);
    EXPECT_EQ(e[1].facing.kind, Facing::FaceCameraTurned);
    EXPECT_EQ(e[2].slot, 3);
    EXPECT_NEAR(e[0].translation.y, 1.0f, 1e-6f);  // 48 units lower than reported
    EXPECT_EQ(e[3].slot, 6);
    EXPECT_GT(e[3].color.g, e[3].color.r);  // the nitro tint is green
    EXPECT_EQ(e[4].slot, 7);
    EXPECT_EQ(e[5].slot, 6);
    EXPECT_GT(e[5].color.r, e[5].color.g);  // the tnt tint is red
    EXPECT_EQ(e[6].slot, 3);
    EXPECT_EQ(e[7].facing.kind, Facing::Fixed);
    EXPECT_EQ(e[8].slot, 7);
    EXPECT_FLOAT_EQ(e[8].scale, 0.5f);
}

TEST(Explosions, FlashByLineOfSight) {
    const glm::mat4 camera = engine::Transform::from_xyz(1, 2, 3).matrix();
    EXPECT_EQ(client::projectile::flash_value({1, 2, 3}, camera), std::optional<std::uint16_t>(4095));
    // The sideways limits hold for x and y separately: this point is about 3.61 units off the
    // axis, yet still flashes because neither offset reaches the limit. The value has dropped from
    // 4095 to 15 close to the far end, which lies between 5 and 5.125 units ahead.
    EXPECT_EQ(client::projectile::flash_value({1 + 2.555f, 2 + 2.555f, 3 - 5.0f}, camera), std::optional<std::uint16_t>(15));
    EXPECT_FALSE(client::projectile::flash_value({1 + 2.565f, 2, 3}, camera).has_value());
    EXPECT_FALSE(client::projectile::flash_value({1, 2, 3 - 5.125f}, camera).has_value());
}

TEST(Explosions, EffectsPlayOnceAndFlashOnTheirFirstAdvance) {
    ObjectWorld w;
    w.app.world().insert_resource(client::flash::Flash{});
    race::Race r = race_with_karts(1);
    // Lowered by 48, the bomb's effects sit at the origin, where the camera is, so the flash has
    // its full value of 4095.
    r.weapon_tick.explosions = {weapon::Explosion{weapon::ProjectileKind::Bomb, false, {0, 48, 0}, 0}};
    const glm::mat4 camera(1.0f);
    const auto follow = [&](std::uint32_t frame) {
        engine::CommandQueue queue;
        engine::Commands commands(w.app.world(), queue);
        client::projectile::follow_frame(w.app.world(), commands, r, 0, frame, w.last, camera);
        queue.apply(w.app.world());
    };
    const auto effects = [&] { return engine::Query<engine::Entity, engine::With<Effect>>(w.app.world()).count(); };
    follow(1);
    EXPECT_EQ(effects(), 3u);
    // Spawning alone does not flash; that waits for the advance to frame 2. Both flash values are
    // then set together, so there is no fade up from 0.
    EXPECT_EQ(w.app.world().resource<client::flash::Flash>().current, 0);
    r.weapon_tick.explosions.clear();
    follow(1);  // the same frame: nothing spawned again
    EXPECT_EQ(effects(), 3u);
    follow(2);
    EXPECT_EQ(w.app.world().resource<client::flash::Flash>().current, 4095);
    EXPECT_EQ(w.app.world().resource<client::flash::Flash>().previous, 4095);
    // Eight frames in the racer model's row: shown for frames 0 to 7, gone at the next advance.
    for (std::uint32_t f = 3; f <= 8; ++f) follow(f);
    // Spawned at race frame 1 showing model frame 0, the effects show model frame 7 at race frame
    // 8.
    EXPECT_EQ(effects(), 3u);
    follow(9);
    EXPECT_EQ(effects(), 0u);

    // A restart takes running effects away without advancing them, and spawns its own events.
    r.weapon_tick.explosions = {weapon::Explosion{weapon::ProjectileKind::Bomb, false, {0, 48, 0}, 0}};
    follow(10);
    EXPECT_EQ(effects(), 3u);
    follow(1);
    // Three and not six: the old effects are gone, and the explosion still in the record has
    // spawned its own.
    EXPECT_EQ(effects(), 3u);
}

// A model of one triangle with its static frame.
support::ModelSpec small_model(std::int16_t id) {
    support::LodSpec lod;
    lod.name = "wake";
    lod.colours = {0xFFFFFF};
    lod.commands = {1u << 16 | 1u << 31, 2u << 16, 3u << 16};
    lod.frame = support::FrameSpec{{0, 0, 0}, {0, 0, 0, 16, 0, 0, 0, 0, 16}};
    return {"m", id, {lod}};
}

TEST(RaceObjects, TheWakeIsTheLevelsModel67SearchedOncePerLevel) {
    support::DramBuilder b;
    const std::uint32_t other = support::write_model(b.payload, small_model(5), &b.slots);
    const std::uint32_t wake = support::write_model(b.payload, small_model(67), &b.slots);
    const auto dram = loader::dram::Dram::parse(b.build());
    ASSERT_TRUE(dram);
    loader::level::Level level;
    level.models = {0xFFFFFF0u, other, wake};  // an entry that does not parse is passed over
    engine::App app;
    app.add_plugin(engine::RenderPlugin{});
    auto& images = app.world().resource_mut<engine::Assets<engine::Image>>();
    const auto vram = support::scene_vram();
    client::projectile::ObjectModels models;
    // The number 3 names the level and is what the search remembers. The wake is found by its
    // model id, past an unreadable entry and a model with another id.
    client::projectile::find_wake(models, 3, level, *dram, vram, images);
    ASSERT_TRUE(models.slots[client::projectile::SLOT_WAKE]);
    EXPECT_EQ(models.slots[client::projectile::SLOT_WAKE]->model.id, 67);
    // The same level is not searched again; another one is, and may have none.
    models.slots[client::projectile::SLOT_WAKE].reset();
    client::projectile::find_wake(models, 3, level, *dram, vram, images);
    // An empty slot does not trigger a new search; only a different level number does.
    EXPECT_FALSE(models.slots[client::projectile::SLOT_WAKE]);
    client::projectile::find_wake(models, 4, level, *dram, vram, images);
    EXPECT_TRUE(models.slots[client::projectile::SLOT_WAKE]);
    // The slot still holds the wake found for level 4, so the search for level 5 must also clear
    // what an earlier level left behind.
    level.models = {other};
    client::projectile::find_wake(models, 5, level, *dram, vram, images);
    EXPECT_FALSE(models.slots[client::projectile::SLOT_WAKE]);
}

}  // namespace
