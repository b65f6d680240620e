// The frame's hazard contacts against players, retail bots, plants and mines.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "instance/hazard.hpp"
#include "race/frame.hpp"
#include "race/race.hpp"
#include "support/lev_builder.hpp"
#include "support/lev_level.hpp"
#include "gte/gte.hpp"
#include "math/fixed.hpp"
#include "vehicle/bot.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/physics.hpp"

namespace {

using race::Race;
using vehicle::Contact;
using vehicle::ContactShape;
using vehicle::DamageKind;
using vehicle::MineContact;

// Parsed once and shared as const. The door test further down builds a level of its own.
const loader::level::Level& level() {
    static const loader::level::Level l = support::parse_lev(support::drivable_lev());
    return l;
}

// `players` players then `bots` retail bots, every kart at `at`.
Race make(std::size_t players, std::size_t bots, instance::I32x3 at = {0, 0, 0}) {
    // Players come first and bots after them, so with one player and two bots the bots are karts 1
    // and 2.
    std::vector<race::KartSetup> s(players + bots);
    for (std::size_t i = 0; i < s.size(); ++i) s[i].character = static_cast<std::uint8_t>(i);
    Race r = Race::make(level(), instance::LevelInstances{}, s, race::RaceSettings{});
    // A kart becomes a bot by being given bot data, and player_count must then leave it out. The
    // speed of 8000 is the figure that later checks compare with, for instance 4000 after a
    // squish.
    for (std::size_t k = players; k < r.karts.size(); ++k) {
        r.karts[k].driver.bot = vehicle::BotData{};
        r.karts[k].driver.bot->phys.speed_linear = 8000;
    }
    // The tests move karts in and out of a contact by this position alone.
    for (race::KartSim& k : r.karts) k.driver.inst_pos = at;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value, which a function
    // returning a Race does not allow.
    EXPECT_EQ(r.player_count(), players);
    return r;
}

// A contact at the origin. A kart at x = 5000 counts as outside it and a mine at x = 10 as inside,
// so 10000 is not to be read as a plain radius.
Contact sphere(DamageKind damage, MineContact mines, std::uint64_t instance = 1, std::int32_t sound = 0, bool voice = false) {
    return {{0, 0, 0}, damage, 10000, sound, voice, ContactShape::of(ContactShape::Kind::Sphere), mines, instance};
}

// Runs the contact step by itself, with one sound queue for each kart at the kart's own index.
// What the contacts changed stays in r for the test to look at.
std::vector<vehicle::SoundQueue> run(Race& r) {
    std::vector<vehicle::SoundQueue> events(r.karts.size());
    race::hazard_contacts_step(r, level(), events);
    return events;
}

bool has(const vehicle::SoundQueue& q, const vehicle::SoundCommand& c) { return std::find(q.begin(), q.end(), c) != q.end(); }

TEST(HazardContacts, PlayersFirstThenTheLastBotInside) {
    // A player inside: the bot inside is spared.
    Race r = make(1, 1);
    r.tick.contacts = {sphere(DamageKind::Spin, MineContact::Ignored, 1, 123, true)};
    auto events = run(r);
    // Any sign of the hit will do here: a spin waiting to start, a changed state or a sound. The
    // lines below are strict about the feedback.
    EXPECT_TRUE(r.karts[0].driver.pending_spin || r.karts[0].driver.kart_state != 0 || !events[0].empty());
    EXPECT_TRUE(has(events[0], vehicle::SoundCommand::one_shot(123, 0)));
    EXPECT_TRUE(has(events[0], vehicle::SoundCommand::voice(1, r.karts[0].driver.driver_id)));
    // The bot stands at the same spot as the player, so its clear flags show that it was spared
    // and not merely out of reach.
    EXPECT_EQ(r.karts[1].driver.bot->flags, 0u);

    // Two bots: only the higher index reacts.
    Race b = make(1, 2, {5000, 0, 0});
    // The player stays at x = 5000. With no player in the sphere the contact goes on to the bots,
    // and both of them are inside.
    b.karts[1].driver.inst_pos = {0, 0, 0};
    b.karts[2].driver.inst_pos = {0, 0, 0};
    b.tick.contacts = {sphere(DamageKind::Squish, MineContact::Ignored)};
    run(b);
    EXPECT_EQ(b.karts[1].driver.bot->flags, 0u);
    EXPECT_EQ(b.karts[2].driver.bot->damage_state, vehicle::bot::DAMAGE_SQUISHED);
    // The squish halves the speed the bot was given, from 8000 to 4000.
    EXPECT_EQ(b.karts[2].driver.bot->phys.speed_linear, 4000);
    EXPECT_EQ(b.karts[2].driver.squish_timer, 3840);
}

TEST(HazardContacts, SpinningKartGetsNoFeedback) {
    Race r = make(1, 0);
    // The kart is already spinning when the contact comes, so neither the sound nor the voice may
    // be queued for it again.
    r.karts[0].driver.kart_state = vehicle::KART_SPINNING;
    r.tick.contacts = {sphere(DamageKind::Spin, MineContact::Ignored, 1, 123, true)};
    auto events = run(r);
    EXPECT_FALSE(has(events[0], vehicle::SoundCommand::one_shot(123, 0)));
    EXPECT_FALSE(has(events[0], vehicle::SoundCommand::voice(1, r.karts[0].driver.driver_id)));
}

TEST(HazardContacts, OneBiteEatsOnePlayerAndTheEatingStarts) {
    Race r = make(2, 0);
    instance::Plant p;
    // The contact below carries the same number, and that is how the bite finds its plant. The
    // position and side are set to values other than zero so that their arrival in the driver can
    // be seen.
    p.instance = 9;
    p.pos = {1, 2, 3};
    p.side = true;
    p.anim_frames = {2, 2, 2, 4, 0, 2, 2, 2};
    r.instances.plants = {p};
    r.tick.contacts = {sphere(DamageKind::Eat, MineContact::Ignored, 9)};
    run(r);
    // An ASSERT, since the lines below read through the optional.
    ASSERT_TRUE(r.karts[0].driver.plant_eating_me.has_value());
    EXPECT_EQ(r.karts[0].driver.plant_eating_me->pos, (instance::I32x3{1, 2, 3}));
    EXPECT_TRUE(r.karts[0].driver.plant_eating_me->side);
    // Both players stand in the sphere, but a bite takes one victim, and the lower index wins.
    EXPECT_FALSE(r.karts[1].driver.plant_eating_me.has_value());
    EXPECT_NE(r.karts[1].driver.kart_state, vehicle::KART_EATEN);
    const instance::Plant& eating = r.instances.plants[0];
    EXPECT_EQ(eating.state, 3);
    EXPECT_TRUE(eating.voice);
    EXPECT_EQ(eating.frame, 1);  // the update ran at once
    EXPECT_EQ(std::count_if(r.tick.sounds.begin(), r.tick.sounds.end(), [](const vehicle::Sound3D& s) { return s.id == 109; }), 1);
    EXPECT_EQ(r.tick.contacts.back().mines, MineContact::Only);  // the chewing volume

    // A bot bitten alone is eaten quietly.
    Race b = make(1, 1, {5000, 0, 0});
    // The bot alone is in reach, as the player is at x = 5000. The plant is the same p as before,
    // still unchanged, because the first race worked on a copy.
    b.karts[1].driver.inst_pos = {0, 0, 0};
    b.instances.plants = {p};
    b.tick.contacts = {sphere(DamageKind::Eat, MineContact::Ignored, 9)};
    run(b);
    EXPECT_EQ(b.karts[1].driver.kart_state, vehicle::KART_EATEN);
    EXPECT_TRUE(b.karts[1].driver.collision_disabled);
    EXPECT_EQ(b.instances.plants[0].state, 3);
    // The plant goes into the same state 3 as with a player, but with its voice off and no sound
    // added to the frame.
    EXPECT_FALSE(b.instances.plants[0].voice);
    EXPECT_TRUE(b.tick.sounds.empty());
}

TEST(HazardContacts, DamagedBotKeepsSpeedOnSpinButNotEverythingOnBlast) {
    Race r = make(1, 1, {5000, 0, 0});
    vehicle::Driver& d = r.karts[1].driver;
    d.inst_pos = {0, 0, 0};
    d.reserves = 500;
    // The bot is marked as damaged before the first contact, so the spin finds nothing to do:
    // reserves and speed stay as they are.
    d.bot->flags = vehicle::bot::DAMAGED;
    d.bot->position_backup.y = 100;
    r.tick.contacts = {sphere(DamageKind::Spin, MineContact::Ignored)};
    run(r);
    EXPECT_EQ(d.reserves, 500);
    EXPECT_EQ(d.bot->phys.speed_linear, 8000);
    // The second contact meets the bot as the first one left it. A blast takes the reserves and
    // throws the bot upwards even though it was already damaged, yet its forward speed stays at
    // 8000.
    r.tick.contacts = {sphere(DamageKind::Blast, MineContact::Ignored)};
    // Any kind other than none will do, so that the reset checked below is visible.
    d.matrix_array = vehicle::KartAnim::of(vehicle::KartAnim::Kind{1});
    run(r);
    EXPECT_EQ(d.reserves, 0);
    EXPECT_EQ(d.bot->phys.speed_linear, 8000);
    EXPECT_EQ(d.bot->position_backup.y, 100);
    EXPECT_EQ(d.bot->phys.speed_y, 12288);
    EXPECT_EQ(d.matrix_array, vehicle::KartAnim::none());
    EXPECT_EQ(d.bot->damage_state, vehicle::bot::DAMAGE_BLASTED);
}

// Scale and pooled start out set, because destroying a mine clears them and the tests look for
// that.
weapon::Mine mine(weapon::MineKind kind, instance::I32x3 pos) {
    weapon::Mine m;
    m.kind = kind;
    m.pos = pos;
    m.pooled = true;
    m.scale_xz = 4096;
    m.scale_y = 4096;
    return m;
}

TEST(HazardContacts, MinesByTheContactsRule) {
    // IfNoDriver with a kart inside spares the mine; Only spares the kart and takes the last mine.
    Race r = make(1, 0);
    r.weapons.mines = {mine(weapon::MineKind::Nitro, {0, 0, 0}), mine(weapon::MineKind::GreenBeaker, {10, 0, 0})};
    r.tick.contacts = {sphere(DamageKind::Spin, MineContact::IfNoDriver)};
    r.karts[0].driver.invincible_timer = 1000;  // the kart shrugs it off
    run(r);
    EXPECT_FALSE(r.weapons.mines[0].dead);
    EXPECT_FALSE(r.weapons.mines[1].dead);

    Race o = make(1, 0);
    // These are copies of mines that came through the first part alive, so both start intact here.
    o.weapons.mines = r.weapons.mines;
    o.tick.contacts = {sphere(DamageKind::Eat, MineContact::Only)};
    auto events = run(o);
    // The kart is in the middle of an eating contact and is left alone, because Only restricts it
    // to mines.
    EXPECT_NE(o.karts[0].driver.kart_state, vehicle::KART_EATEN);
    EXPECT_FALSE(o.weapons.mines[0].dead);
    // Both mines are in reach, at x = 0 and x = 10. The one later in the list goes and the other
    // stays.
    EXPECT_TRUE(o.weapons.mines[1].dead);
    EXPECT_EQ(o.weapons.mines[1].scale_xz, 0);
    EXPECT_FALSE(o.weapons.mines[1].pooled);
    // The size is asserted first, since the next lines index the list. The destroyed mine is
    // reported in the pending records of the weapons.
    ASSERT_EQ(o.weapons.pending.detonations.size(), 1u);
    EXPECT_EQ(o.weapons.pending.detonations[0].kind, weapon::MineKind::GreenBeaker);
    EXPECT_FALSE(o.weapons.pending.detonations[0].blowup);

    // A TNT riding a kart is not destroyed and shields the mines before it.
    Race t = make(1, 0, {9000, 0, 0});
    // The kart is at x = 9000, out of reach, so IfNoDriver lets the contact go on to the mines.
    // The TNT is last in the list and is met first; the search ends there, though nothing is
    // destroyed.
    t.weapons.mines = {mine(weapon::MineKind::Nitro, {0, 0, 0}), mine(weapon::MineKind::Tnt, {0, 0, 0})};
    t.weapons.mines[1].state = weapon::MineState::sat({0, 10, 0});
    t.tick.contacts = {sphere(DamageKind::Squish, MineContact::IfNoDriver)};
    run(t);
    EXPECT_FALSE(t.weapons.mines[0].dead);
    EXPECT_FALSE(t.weapons.mines[1].dead);
    EXPECT_TRUE(t.weapons.pending.detonations.empty());
}

}  // namespace

namespace {

// The drivable level with a wall at x = 512 whose quad is a door of key 1, and teeth beside it.
support::LevSpec door_spec() {
    support::LevSpec s = support::drivable_lev_spec();
    // Taken before the loop adds vertices, so that base + k is the index of the wall's own vertex
    // k.
    const auto base = static_cast<std::uint16_t>(s.vertices.size());
    // The four corners come first, then the midpoints of the edges with the centre among them, at
    // index 6.
    const support::LevV3 pts[9] = {{512, 0, 512},   {512, 0, -512},  {512, 1024, 512}, {512, 1024, -512}, {512, 0, 0},
                                   {512, 512, 512}, {512, 512, 0},   {512, 512, -512}, {512, 1024, 0}};
    support::LevQuadSpec wall;
    for (std::uint16_t k = 0; k < 9; ++k) {
        support::LevVertexSpec v;
        v.pos = pts[k];
        s.vertices.push_back(v);
        wall.vertices[k] = static_cast<std::uint16_t>(base + k);
    }
    wall.flags = 0x1000 | loader::level::QUAD_DOOR;
    wall.terrain = 1;
    wall.min = {512, 0, -512};
    wall.max = {512, 1024, 512};
    wall.normal_shift = 18;
    wall.normal_dividends.fill(4096);
    s.quads.push_back(wall);
    // The wall was appended as the last quad, so this node must count one quad more and its box
    // must reach the wall's top at 1024. Otherwise a search through the tree could pass the wall
    // by.
    s.bsp[1].quad_count = 17;
    s.bsp[1].max.y = 1024;
    s.instances = {{"teeth", "teeth", {512, 0, 0}, 0, 1, {}, {}, 0, {10}}};
    return s;
}

// How far (level units) a kart at x = 450 gets to in one frame driving at the wall.
std::int32_t drive_at_wall(const loader::level::Level& lev, coll::Collision coll) {
    // The collision data is passed by value, so preparing it here does not touch the kart it was
    // copied from.
    vehicle::Driver d = vehicle::Driver::make(0, 0);
    vehicle::prepare_collision(coll);
    // Driver positions are in 1/256 of a level unit. The kart starts 62 units short of the wall
    // and 40 above the floor.
    d.pos_curr = {450 * 256, 40 * 256, 0};
    d.axis_angle2_normal_vec = {0, 4096, 0};
    d.angle = 1024;
    gte::Gte g;
    // The matrix has to agree with the heading. On level ground a yaw of 1024 makes its third
    // column (4096, 0, 0), which is straight along x towards the wall.
    d.matrix_moving_dir = math::matrix_from_normal(g, d.axis_angle2_normal_vec, 1024);
    d.axis_rotation_x = 1024;
    // Fast enough to cover more than 62 units in a single frame, or the open door could not be
    // told from the closed one.
    d.speed = 25600;
    d.fire_speed = 25600;
    vehicle::SoundQueue q;
    vehicle::motion_step(d, coll, lev, vehicle::FrameContext{}, q);
    return d.pos_curr.x >> 8;
}

TEST(DoorQuad, StopsAKartUntilADoorOpens) {
    const auto bytes = support::build_lev(door_spec()).bytes;
    const loader::level::Level lev = support::parse_lev(bytes);
    const std::vector<race::KartSetup> one(1);
    // Unlike make above, this builds the instances from the level's bytes, which is where the door
    // comes from.
    Race r = Race::make(lev, instance::LevelInstances::build(lev, bytes), one, race::RaceSettings{});
    ASSERT_EQ(r.instances.doors.size(), 1u);
    instance::DoorViews views;
    // The level step passes the doors' state on to the karts' collision data, so it has to run
    // before the drive that uses it.
    race::level_step(r, lev, {}, views);
    EXPECT_EQ(views.door_opening, 0u);
    EXPECT_EQ(r.karts[0].collision.door_access_flags, 0u);
    ASSERT_EQ(views.views.size(), 1u);
    EXPECT_EQ(views.views[0].x0, 512);
    EXPECT_FALSE(views.views[0].opened);
    const std::int32_t closed = drive_at_wall(lev, r.karts[0].collision);
    // With the door shut the kart must stop at least 20 units before the wall, so it ends below x
    // = 492.
    EXPECT_LT(closed, 512 - 20);

    r.instances.doors[0].dir = 1;
    // The request is acted on by the next level step, which sets bit 0 for the door of key 1 in
    // the views and in the kart's access flags. The same drive then ends beyond 512.
    r.instances.doors[0].open_request = true;
    race::level_step(r, lev, {}, views);
    EXPECT_EQ(views.door_opening, 1u);
    EXPECT_EQ(r.karts[0].collision.door_access_flags, 1u);
    EXPECT_GT(drive_at_wall(lev, r.karts[0].collision), 512);
}

}  // namespace
