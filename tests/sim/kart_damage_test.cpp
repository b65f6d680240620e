// Damage, spins, boosts and kart-to-kart contacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "vehicle/damage.hpp"

namespace {

using vehicle::Driver;
using vehicle::SoundCommand;
using vehicle::SoundQueue;

// Looks for an equal command at any position, so a match says nothing about order or repeats;
// tests that need the position use q.back() or q.front().
bool has(const SoundQueue& q, const SoundCommand& c) { return std::find(q.begin(), q.end(), c) != q.end(); }

// Each row hits a fresh kart in slot 2 that holds 500 reserves, then compares the return value,
// the pending reactions and the input lock. The reaction is only queued by apply_damage;
// start_spin, tested below, is what puts a kart into state 3.
TEST(KartDamage, KindsAndImmunities) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::uint8_t kart_state;
        // Set before the hit, while the tumble field below is expected after it. That is why the
        // "second tumble pending" row is refused and still expects tumble to be true.
        bool pending_tumble;
        bool taken;
        bool spin, tumble, eaten;
        std::int16_t no_input;
    };
    // Kinds 1, 3, 4 and 7 all queue the same pending spin; 1 and 7 lock input for 960, 3 for 240
    // and 4 for 1920. A kart already in state 3 accepts another spin and gets the lock, but no
    // second spin is queued.
    const Case cases[] = {
        {"none", 0, 0, false, true, false, false, false, 0},
        {"spin", 1, 0, false, true, true, false, false, 960},
        {"spin while spinning", 1, 3, false, true, false, false, false, 960},
        {"kind 7 spins", 7, 0, false, true, true, false, false, 960},
        {"tumble", 2, 0, false, true, false, true, false, 2400},
        {"second tumble while tumbling", 2, 6, false, false, false, false, false, 0},
        {"second tumble pending", 2, 0, true, false, false, true, false, 0},
        {"squish", 3, 0, false, true, true, false, false, 240},
        {"burn", 4, 0, false, true, true, false, false, 1920},
        {"eaten", 5, 0, false, true, false, false, true, 3360},
        {"already eaten", 1, 5, false, false, false, false, false, 0},
    };
    for (const Case& c : cases) {
        Driver d = Driver::make(2, 0);
        d.kart_state = c.kart_state;
        d.pending_tumble = c.pending_tumble;
        d.reserves = 500;
        SoundQueue q;
        EXPECT_EQ(vehicle::apply_damage(d, c.kind, q), c.taken) << c.name;
        EXPECT_EQ(d.pending_spin, c.spin) << c.name;
        EXPECT_EQ(d.pending_tumble, c.tumble) << c.name;
        EXPECT_EQ(d.pending_eaten, c.eaten) << c.name;
        EXPECT_EQ(d.no_input_timer, c.no_input) << c.name;
        // Kind 0 returns true without doing anything, so the return value alone does not show that
        // the kart reacted.
        const bool reacted = c.taken && c.kind != 0;
        // A reaction ends the running boost by emptying the reserves, while a refused hit leaves
        // all 500.
        EXPECT_EQ(d.reserves, reacted ? 0 : 500) << c.name;
        EXPECT_EQ(has(q, SoundCommand::feedback_pulse(2, 8)), reacted) << c.name;
        if (reacted) {
            // A reaction puts the kart back in state 0, as in the row that starts spinning in
            // state 3. Refused rows are left out because two of them start in states 6 and 5.
            EXPECT_EQ(d.kart_state, 0) << c.name;
        }
    }
}

// The shield absorbs the tumble: the call returns false and the shield stays attached, merely
// marked to pop, since apply_damage does not remove it. The queue must hold the shield voice and
// nothing else, so there is no feedback pulse for an absorbed hit.
TEST(KartDamage, ShieldPopsInsteadOfTumbling) {
    Driver d = Driver::make(1, 0);
    vehicle::Shield s;
    s.holding = true;
    d.shield = s;
    SoundQueue q;
    EXPECT_FALSE(vehicle::apply_damage(d, vehicle::DAMAGE_TUMBLE, q));
    EXPECT_FALSE(d.pending_tumble);
    EXPECT_FALSE(d.shield->holding);
    EXPECT_TRUE(d.shield->pop_on_damage);
    EXPECT_EQ(d.invincible_timer, 672);
    EXPECT_EQ(q, (SoundQueue{SoundCommand::voice(vehicle::VOICE_SHIELDED, 1)}));
    // Invincible now: the next hit is refused too.
    q.clear();
    // The shield no longer holds at this point, so it is the invincibility set by the first hit
    // that refuses this one.
    EXPECT_FALSE(vehicle::apply_damage(d, vehicle::DAMAGE_TUMBLE, q));
    EXPECT_FALSE(d.pending_tumble);

    // The mask flag is enough to refuse a hit without a shield or an invincibility timer, and the
    // burn timer must not start either.
    Driver m = Driver::make(1, 0);
    m.actions_flag_set |= vehicle::ACTION_MASK;
    EXPECT_FALSE(vehicle::apply_damage(m, vehicle::DAMAGE_BURN, q));
    EXPECT_EQ(m.burn_timer, 0);
}

// The kart loses fruit by its count: 12 becomes 10, 5 becomes 4, 1 becomes 0, and 0 stays 0
// instead of going negative. With the mask flag the spin still starts but the fruit stays at 5.
TEST(KartDamage, SpinStartDropsFruitAndTakesTheTurnsDirection) {
    struct Case {
        std::int8_t fruit_before, fruit_after;
        std::int16_t amp;
        bool masked;
    };
    for (const Case c : {Case{0, 0, 5, false}, Case{1, 0, 5, false}, Case{5, 4, -5, false}, Case{12, 10, 0, false},
                         Case{5, 5, 0, true}}) {
        Driver d = Driver::make(0, 0);
        d.num_pomrus = c.fruit_before;
        d.amp_turn_state = c.amp;
        if (c.masked) d.actions_flag_set |= vehicle::ACTION_MASK;
        SoundQueue q;
        vehicle::start_spin(d, q);
        EXPECT_EQ(d.num_pomrus, c.fruit_after);
        EXPECT_EQ(d.phys_state, vehicle::PhysState::SpinFirst);
        EXPECT_TRUE(d.init_pending);
        EXPECT_EQ(d.kart_state, 3);
        // The sign of amp_turn_state picks the spin direction, and zero counts as positive: -5
        // gives -300 and -1, while 0 and 5 give 300 and 1.
        EXPECT_EQ(d.num_frames_drifting, c.amp < 0 ? -300 : 300);
        EXPECT_EQ(d.drift_boost_time_ms, c.amp < 0 ? -1 : 1);
        EXPECT_EQ(q.back(), SoundCommand::turn_code(0, 25));
    }
}

// The calls on the first kart build on each other, so their order matters: the reserves grow from
// 960 to 1120 to 2080 as the pad, the refill and the adding boost follow one another.
TEST(KartDamage, BoostsStartExtendAndRefuse) {
    Driver d = Driver::make(0, 0);  // single 2048, sacred 4096
    SoundQueue q;
    ASSERT_TRUE(vehicle::start_boost(d, 960, 5, 256, q));  // a turbo pad
    EXPECT_EQ(d.reserves, 960);
    EXPECT_EQ(d.turbo_outside_timer, 960);
    // The cap lies between the single and sacred values in proportion to the strength out of 256:
    // 2048 + (4096 - 2048) x 256 / 256 = 4096.
    EXPECT_EQ(d.fire_speed_cap, 4096);
    ASSERT_TRUE(d.turbo.has_value());
    EXPECT_EQ(d.turbo->fire_size, 8);
    EXPECT_EQ(d.turbo->fire_disappear_countdown, -1);
    EXPECT_NE(d.actions_flag_set & vehicle::ACTION_TURBO, 0u);
    EXPECT_EQ(q.front(), SoundCommand::boost_strength(256));
    EXPECT_TRUE(has(q, SoundCommand::boost_started(0)));

    // A refill only tops up to the new duration; an adding boost adds its whole duration.
    d.turbo_outside_timer = 800;
    // With 800 left on the outside timer, the refill is worth 960 - 800 = 160.
    ASSERT_TRUE(vehicle::start_boost(d, 960, 5, 256, q));
    EXPECT_EQ(d.reserves, 960 + 160);
    ASSERT_TRUE(vehicle::start_boost(d, 960, 0, 32, q));
    EXPECT_EQ(d.reserves, 960 + 160 + 960);
    // Strength 32 alone would give 2048 + 2048 x 32 / 256 = 2304, which is below the running 4096.
    EXPECT_EQ(d.fire_speed_cap, 4096);  // a weaker boost keeps the running cap

    ASSERT_TRUE(vehicle::start_boost(d, 2400, 9, 128, q));  // the turbo item
    // This is the same bit that the item ram test further down sets by hand on the ramming kart.
    EXPECT_NE(d.actions_flag_set & 0x200, 0u);

    Driver s = Driver::make(0, 0);
    // State 3 is the one start_spin sets, so a spinning kart cannot start a boost.
    s.kart_state = 3;
    EXPECT_FALSE(vehicle::start_boost(s, 960, 0, 32, q));
    Driver b = Driver::make(0, 0);
    // With this bit set the 5/256 boost is refused, yet the 2/64 boost goes through and gets a cap
    // of 2048 + 512 = 2560.
    b.actions_flag_set |= 0x8;
    EXPECT_FALSE(vehicle::start_boost(b, 960, 5, 256, q));
    EXPECT_TRUE(vehicle::start_boost(b, 960, 2, 64, q));
    EXPECT_EQ(b.fire_speed_cap, 2048 + 2048 * 64 / 256);
    EXPECT_EQ(b.turbo->fire_disappear_countdown, 2);
}

// The impact is the closing speed times the second kart's share of the total weight: 8192 x 256 /
// 512 = 4096 here. Each kart's velocity along the normal then changes by 4/3 of its own share,
// which is what makes the karts bounce instead of moving on together.
TEST(KartContact, HeadOnBounceAtAThirdAndPushApart) {
    math::Vec3 a{4096, 0, 0};
    math::Vec3 b{-4096, 0, 0};
    // a is left of b: the normal from b toward a points along -x.
    const std::uint32_t impact = vehicle::collide_karts({-4096, 0, 0}, 28, 256, 256, a, b);
    EXPECT_EQ(impact, 4096u);
    // 4096 - 4096 x 4/3 = -1365, then pushed apart by 28 x 4096 / 256 = 448.
    EXPECT_EQ(a, (math::Vec3{-1365 - 448, 0, 0}));
    EXPECT_EQ(b, (math::Vec3{1365 + 448, 0, 0}));

    // Moving apart already: no exchange, no impact, only the push.
    math::Vec3 c{-100, 0, 0};
    math::Vec3 e{100, 0, 0};
    // The push depth is 0, so a changed velocity could come only from an exchange.
    EXPECT_EQ(vehicle::collide_karts({-4096, 0, 0}, 0, 256, 256, c, e), 0u);
    EXPECT_EQ(c, (math::Vec3{-100, 0, 0}));

    // Hit from below by a heavier kart: the rising velocity is capped at 12800.
    math::Vec3 h{0, 0, 0};
    math::Vec3 l{0, 40000, 0};
    // The closing speed is 40000, so the impact is 40000 x 300 / 500 = 24000. The light kart would
    // rise at 24000 x 4/3 = 32000 without the cap. The heavy one loses 40000 x 200 / 500 x 4/3 =
    // 21333, which the cap does not reduce.
    EXPECT_EQ(vehicle::collide_karts({0, 4096, 0}, 0, 200, 300, h, l), 24000u);
    EXPECT_EQ(h.y, 12800);
    EXPECT_EQ(l.y, 40000 - 21333);
}

// Three karts in a row along x, 1000 units apart and so out of contact until a test moves them.
// The pointers refer to this object's own karts, so a copied Race would still point into the one
// it was copied from.
struct Race {
    std::array<Driver, 3> karts{Driver::make(0, 0), Driver::make(1, 0), Driver::make(2, 0)};
    std::array<Driver*, 3> ptrs{&karts[0], &karts[1], &karts[2]};
    loader::level::NavPaths paths{};
    gte::Gte gte;
    // Frame of the last bump sound, passed to player_contact and updated there. It starts far
    // enough in the past for a bump on frame 1 to sound.
    std::int32_t feedback = -100;

    Race() {
        for (std::size_t i = 0; i < karts.size(); ++i) {
            // pos_curr holds 256 steps per unit of inst_pos, so kart 1 is at 256000 here and at
            // 1000 in inst_pos.
            karts[i].pos_curr = {static_cast<std::int32_t>(i) * 1000 * 256, 0, 0};
            karts[i].inst_pos = {static_cast<std::int32_t>(i) * 1000, 0, 0};
        }
    }
    // Sets kart 0 and the other one driving at each other from 100 units apart. Only inst_pos is
    // moved; pos_curr keeps the original spacing.
    void head_on(std::size_t other) {
        karts[0].velocity = {8000, 0, 0};
        karts[other].velocity = {-8000, 0, 0};
        karts[other].inst_pos = {100, 0, 0};
    }
};

TEST(KartContact, BumpSoundsAreThreeFramesApart) {
    Race r;
    std::size_t sounds_played = 0;
    for (std::uint32_t frame = 10; frame < 16; ++frame) {
        // The contact changes both velocities, so they are set again each frame; otherwise the
        // karts would already be moving apart on the next one.
        r.head_on(1);
        SoundQueue q;
        vehicle::player_contact(r.ptrs, 2, 0, r.paths, frame, r.feedback, r.gte, q);
        // Kind 5 is a scrape command and kind 3, counted below, a feedback pulse.
        const bool bump = std::any_of(q.begin(), q.end(), [](const SoundCommand& c) { return c.kind() == 5; });
        sounds_played += bump ? 1 : 0;
        // After frame 10 the next sound comes at 13, and 16 would be the one after, beyond the
        // loop. The two pulses are not held back and come on every frame.
        EXPECT_EQ(bump, frame == 10 || frame == 13) << frame;
        EXPECT_EQ(std::count_if(q.begin(), q.end(), [](const SoundCommand& c) { return c.kind() == 3; }), 2);
        EXPECT_NE(r.karts[1].actions_flag_set & 0x10000000, 0u);
    }
    EXPECT_EQ(sounds_played, 2u);
    EXPECT_EQ(r.feedback, 13);
}

TEST(KartContact, OnlyLaterPlayersAndStrictlyNearerBots) {
    // Player 1 never looks back at player 0.
    Race r;
    r.karts[1].inst_pos = {1000, 0, 0};
    r.karts[0].inst_pos = {1050, 0, 0};
    SoundQueue q;
    // The karts are 50 units apart, closer than the pairs that do collide in the other tests, and
    // a distinct value on each axis would reveal an exchange.
    r.karts[1].velocity = {1, 2, 3};
    vehicle::player_contact(r.ptrs, 2, 1, r.paths, 1, r.feedback, r.gte, q);
    EXPECT_EQ(r.karts[1].velocity, (math::Vec3{1, 2, 3}));

    // Equally near player and bot: the player is kept.
    Race e;
    e.karts[1].inst_pos = {100, 0, 0};
    e.karts[2].inst_pos = {-100, 0, 0};
    e.karts[2].bot = vehicle::BotData{};
    // Kart 0 drives toward the player and away from the bot. Both are 100 units off, so the
    // distance alone cannot decide between them.
    e.karts[0].velocity = {5000, 0, 0};
    vehicle::player_contact(e.ptrs, 2, 0, e.paths, 1, e.feedback, e.gte, q);
    EXPECT_NE(e.karts[1].velocity, (math::Vec3{0, 0, 0}));
    EXPECT_EQ(e.karts[2].x_speed, 0);

    // Disabled karts neither look nor are seen.
    Race d;
    d.head_on(1);
    // The same setup collides in the bump test, so the untouched velocity comes from this switch.
    d.karts[1].collision_disabled = true;
    vehicle::player_contact(d.ptrs, 2, 0, d.paths, 1, d.feedback, d.gte, q);
    EXPECT_EQ(d.karts[0].velocity, (math::Vec3{8000, 0, 0}));
}

// Damage from a contact is left pending on the first kart, with the second one as the attacker;
// kart_contact does not apply it itself.
TEST(KartContact, MasksShieldsAndItemRams) {
    SoundQueue q;
    Driver victim = Driver::make(0, 0);
    Driver masked = Driver::make(1, 0);
    masked.actions_flag_set |= vehicle::ACTION_MASK;
    vehicle::kart_contact(victim, masked, true, false, 0, q);
    EXPECT_EQ(victim.pending_damage_type, vehicle::DAMAGE_TUMBLE);
    EXPECT_EQ(victim.pending_damage_reason, 6);
    EXPECT_EQ(victim.pending_damage_attacker, std::optional<std::uint8_t>(1));
    EXPECT_TRUE(has(q, SoundCommand::scrape(0xFF, 0)));

    // The masked kart itself is immune.
    vehicle::kart_contact(masked, victim, true, true, 9999, q);
    EXPECT_EQ(masked.pending_damage_type, 0);

    Driver shielded = Driver::make(2, 0);
    shielded.shield = vehicle::Shield{};
    shielded.shield->holding = true;
    Driver v2 = Driver::make(3, 0);
    q.clear();
    vehicle::kart_contact(v2, shielded, true, true, 0, q);
    EXPECT_TRUE(shielded.shield->crash_attack);
    // The shield is spent by the ram, so it cannot also absorb a later hit.
    EXPECT_FALSE(shielded.shield->holding);
    EXPECT_EQ(v2.pending_damage_type, vehicle::DAMAGE_TUMBLE);
    EXPECT_TRUE(has(q, SoundCommand::one_shot(0x4F, 0)));

    Driver rammer = Driver::make(4, 0);
    rammer.reserves = 100;
    rammer.actions_flag_set |= 0x200;
    Driver v3 = Driver::make(5, 0);
    vehicle::kart_contact(v3, rammer, false, false, 2561, q);
    EXPECT_EQ(v3.pending_damage_type, vehicle::DAMAGE_SQUISH);
    EXPECT_EQ(rammer.forced_jump_type, 2);
    // The squish needs an impact strictly above 2560: 2561 squished v3, while exactly 2560 leaves
    // a fresh kart alone.
    Driver v4 = Driver::make(5, 0);
    vehicle::kart_contact(v4, rammer, false, false, 2560, q);
    EXPECT_EQ(v4.pending_damage_type, 0);
}

TEST(KartDamage, RetailBotHits) {
    // A spin quarters the bot's speed and ends its boost; racer 15 only halves it, and only on the
    // ground: in the air it keeps both.
    struct SpinCase {
        std::uint8_t racer;
        bool on_ground;
        std::int32_t speed;
        std::int16_t reserves;
    };
    const SpinCase spins[] = {
        {0, false, 200, 0},
        {0, true, 200, 0},
        {15, true, 400, 0},
        {15, false, 800, 500},
    };
    for (const SpinCase& c : spins) {
        Driver s = Driver::make(4, c.racer);
        if (c.on_ground) s.actions_flag_set |= vehicle::ACTION_ON_GROUND;
        s.reserves = 500;
        // The bot record is passed beside the driver and need not be the one stored in it; speed
        // is read from this record and reserves from the driver.
        vehicle::BotData sb;
        sb.phys.speed_linear = 800;
        SoundQueue sq;
        EXPECT_TRUE(vehicle::apply_hit_kind(s, sb, vehicle::DAMAGE_SPIN, true, sq));
        EXPECT_EQ(sb.phys.speed_linear, c.speed) << int(c.racer) << " " << c.on_ground;
        EXPECT_EQ(s.reserves, c.reserves) << int(c.racer) << " " << c.on_ground;
    }

    Driver d = Driver::make(5, 15);
    d.bot = vehicle::BotData{};
    // Refers to the record inside d, so both arguments of the calls below share one bot.
    vehicle::BotData& b = *d.bot;
    b.phys.speed_linear = 800;
    SoundQueue q;
    // Racer 15 is in the air here and keeps its speed, but the hit still counts: it sets the
    // damage state, and that blocks the next hit.
    EXPECT_TRUE(vehicle::apply_hit_kind(d, b, vehicle::DAMAGE_SPIN, true, q));
    EXPECT_EQ(b.damage_state, 1);
    EXPECT_EQ(b.flags & 0x2, 0x2u);
    EXPECT_FALSE(vehicle::apply_hit_kind(d, b, vehicle::DAMAGE_NONE, true, q));  // already hit

    Driver t = Driver::make(6, 0);
    vehicle::BotData tb;
    tb.phys.speed_linear = 800;
    EXPECT_TRUE(vehicle::apply_hit_kind(t, tb, vehicle::DAMAGE_TUMBLE, true, q));
    // A tumble leaves an eighth of the speed, 800 / 8 = 100, and throws the bot upward.
    EXPECT_EQ(tb.phys.speed_linear, 100);
    EXPECT_EQ(tb.phys.speed_y, 0x3000);
    EXPECT_EQ(tb.position_backup.y, 0x4000);
    EXPECT_EQ(q.back(), SoundCommand::voice(vehicle::VOICE_HURT, 6));

    Driver e = Driver::make(7, 0);
    vehicle::BotData eb;
    EXPECT_TRUE(vehicle::apply_hit_kind(e, eb, vehicle::DAMAGE_EATEN, false, q));
    EXPECT_EQ(e.kart_state, 5);
    EXPECT_TRUE(e.collision_disabled);
    // Once eaten, the bot refuses further hits, like the player in the "already eaten" row.
    EXPECT_FALSE(vehicle::apply_hit_kind(e, eb, vehicle::DAMAGE_SPIN, false, q));
}

}  // namespace
