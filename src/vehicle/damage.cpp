/*
 * Turns weapon hits, boosts and bumps between karts into changes of driver and bot state. A
 * contact does not hurt a kart at once: it leaves a pending damage type, reason and attacker on
 * the victim. Damage itself has two routes: one sets timers and pending flags on the driver for a
 * later step to act on, the other writes speed, damage state and flags straight into the bot data.
 * Both report false when the hit was refused. Sounds, jolts and turn codes are queued along the
 * way, and the frame of the last bump sound is shared by the whole race.
 */
#include "vehicle/damage.hpp"

#include <algorithm>

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "vehicle/arith.hpp"

namespace vehicle {
namespace {

// Set when a shield absorbs a hit, so that another hit right after it is refused too, although the
// shield no longer holds.
constexpr std::int32_t INVINCIBLE_AFTER_SHIELD_MS = 672;
constexpr std::int32_t BUMP_SOUND_SPACING = 3;  // frames between two bump sounds of the race
constexpr std::int32_t CONTACT_RANGE2 = 16384;  // 128 units, squared


// Asks the next physics step to start a spin (it replaces a pending tumble).
void request_spin(Driver& d) {
    d.pending_tumble = false;
    d.init_pending = true;
    d.pending_spin = true;
}

}  // namespace

std::uint8_t turn_code_of(const Driver& d) { return d.simp_turn_state < 1 ? 25 : 41; }

// The clamp keeps the count within 0 to 10 at both ends: 2 fruit less 3 gives 0, not -1.
std::int8_t lose_fruit(std::int8_t fruit, std::int32_t n) {
    return static_cast<std::int8_t>(std::clamp<std::int32_t>(fruit - n, 0, 10));
}

// Returns true when the hit gets past the kart's defences. The order of the checks matters: mask
// and invincibility come before the shield, so a hit that would be refused anyway does not use the
// shield up.
bool apply_damage(Driver& d, std::uint8_t kind, SoundQueue& sounds) {
    if (d.kart_state == KART_EATEN) return false;
    if (masked(d) || d.invincible_timer > 0) {
        sounds.push_back(SoundCommand::voice(VOICE_SHIELDED, d.driver_id));
        return false;
    }
    if (d.shield && d.shield->holding) {
        d.shield->holding = false;
        d.shield->pop_on_damage = true;
        d.invincible_timer = INVINCIBLE_AFTER_SHIELD_MS;
        sounds.push_back(SoundCommand::voice(VOICE_SHIELDED, d.driver_id));
        return false;
    }
    switch (kind) {
        // No harm is done here, but true still tells the caller that neither mask, invincibility
        // nor shield stopped the contact.
        case DAMAGE_NONE: return true;
        case DAMAGE_TUMBLE:
            // A second blast during a tumble, or before a requested one has begun, is refused, so
            // it cannot restart the input lock.
            if (d.kart_state == KART_TUMBLING || d.pending_tumble) return false;
            d.no_input_timer = 2400;
            d.squish_timer = 0;
            d.pending_tumble = true;
            d.init_pending = false;
            sounds.push_back(SoundCommand::voice(VOICE_HURT, d.driver_id));
            break;
        case DAMAGE_SQUISH:
            // Only the sounds depend on the kart not spinning yet; the squish and input timers
            // below start anew with each squish that lands.
            if (d.kart_state != KART_SPINNING) {
                sounds.push_back(SoundCommand::one_shot(0x5A, reverb_bit(d.actions_flag_set)));
                sounds.push_back(SoundCommand::voice(VOICE_SQUISHED, d.driver_id));
            }
            d.squish_timer = 3840;
            d.no_input_timer = 240;
            request_spin(d);
            break;
        case DAMAGE_BURN:
            if (d.burn_timer == 0) {
                sounds.push_back(SoundCommand::one_shot(0x69, 0));
                sounds.push_back(SoundCommand::voice(VOICE_HURT, d.driver_id));
            }
            d.burn_timer = 3840;
            d.no_input_timer = 1920;
            request_spin(d);
            break;
        case DAMAGE_EATEN:
            d.no_input_timer = 3360;
            d.init_pending = false;
            d.pending_spin = false;
            d.pending_tumble = false;
            d.pending_eaten = true;
            sounds.push_back(SoundCommand::voice(VOICE_HURT, d.driver_id));
            break;
        // A kart already spinning gets its input lock renewed but no second spin request.
        default:  // 1 and 6 or more: a spin out
            d.no_input_timer = 960;
            if (d.kart_state != KART_SPINNING) request_spin(d);
            break;
    }
    // Reached by the kinds that do harm; the no-damage kind and a refused tumble have returned
    // above. The kart loses its remaining boost along with its current state.
    d.kart_state = KART_NORMAL;
    d.reserves = 0;
    d.turbo_outside_timer = 0;
    set_special(d, KartAnim::none());
    queue_jolt(sounds, d.driver_id);
    return true;
}

// The bot counterpart of `apply_damage`: it checks neither mask, invincibility nor shield, and the
// effect is immediate. The pending type is cleared first, even for an eaten bot that then refuses
// the hit, so the same hit is not left waiting. A nonzero `attacker` only decides whether a blast
// plays the hurt voice.
bool apply_hit_kind(Driver& d, BotData& bot, std::uint8_t kind, std::uint8_t attacker, SoundQueue& sounds) {
    const bool first = attacker != 0;
    d.pending_damage_type = 0;
    if (d.kart_state == KART_EATEN) return false;
    d.kart_state = KART_NORMAL;
    const bool already_hit = (bot.flags & 0x2) != 0;
    switch (kind) {
        case DAMAGE_NONE: return !already_hit;
        case DAMAGE_TUMBLE:
            bot.blast_bounce_count = 0;
            bot.phys.turbo_meter = 0;
            bot.damage_state = 2;
            d.reserves = 0;
            d.turbo_outside_timer = 0;
            bot.phys.speed_y = 0x3000;
            // Only the first hit cuts the speed to an eighth and lifts the bot, as 8000 to 1000. A
            // blast on an already damaged bot restarts the bounce without slowing it down to
            // almost nothing.
            if (!already_hit) {
                bot.phys.speed_linear = util::shr(bot.phys.speed_linear, 3);
                bot.position_backup.y = util::wadd(bot.position_backup.y, 0x4000);
            }
            bot.progress_cooldown = 0;
            d.matrix_array = KartAnim::none();
            bot.flags |= 0x2;
            if (first) sounds.push_back(SoundCommand::voice(VOICE_HURT, d.driver_id));
            break;
        case DAMAGE_SQUISH:
            bot.phys.turbo_meter = 0;
            bot.damage_state = 3;
            bot.phys.squish_cooldown = 768;
            bot.phys.rot_xz = 3840;
            d.squish_timer = 3840;
            d.reserves = 0;
            bot.phys.speed_y = 0;
            bot.progress_cooldown = 0;
            // Unlike the blast, this halving is not tied to the first hit: 8000 falls to 4000, and
            // a second squish makes it 2000.
            bot.phys.speed_linear = util::shr(bot.phys.speed_linear, 1);
            bot.flags |= 0x6;
            break;
        case DAMAGE_EATEN:
            bot.phys.turbo_meter = 0;
            bot.phys.speed_y = 0;
            bot.phys.speed_linear = 0;
            bot.phys.rot_xz = 3360;
            bot.damage_state = 5;
            bot.flags |= 0x6;
            // The eaten state makes this function refuse later hits, and the disabled collision
            // takes the bot out of the search in `player_contact`.
            d.kart_state = KART_EATEN;
            d.collision_disabled = true;
            break;
        case DAMAGE_SPIN:
        case DAMAGE_BURN:
            // A spin or burn on an already damaged bot changes none of its damage state, speed or
            // timers, yet the function still returns true.
            if (!already_hit) {
                bot.damage_state = 1;
                bot.phys.turbo_meter = 0;
                if (d.character != 15) {
                    bot.phys.speed_linear = util::shr(bot.phys.speed_linear, 2);
                    d.reserves = 0;
                } else if (on_ground(d)) {
                    // This racer only slows down, and loses its boost, when it is spun on the ground.
                    bot.phys.speed_linear = util::shr(bot.phys.speed_linear, 1);
                    d.reserves = 0;
                }
                bot.phys.squish_cooldown = 768;
                bot.progress_cooldown = 0;
                bot.flags |= 0x2;
                if (kind == DAMAGE_BURN) d.burn_timer = 3840;
            }
            break;
        default:  // 6 or more
            bot.progress_cooldown = 60;
            break;
    }
    return true;
}

// Two drift fields are reused for the spin, so their drift values are lost here. The direction
// comes from the sign of `amp_turn_state`, with zero counting as positive. A masked kart keeps its
// fruit.
void start_spin(Driver& d, SoundQueue& sounds) {
    d.kart_state = KART_SPINNING;
    d.turn_angle_lerp_vel = 0;
    d.turbo_meter_room_left = 0;
    if (!masked(d)) d.num_pomrus = lose_fruit(d.num_pomrus, 1);
    sounds.push_back(SoundCommand::voice(VOICE_SPIN, d.driver_id));
    const bool negative = d.amp_turn_state < 0;
    d.num_frames_drifting = negative ? -300 : 300;  // the spin rate
    d.drift_boost_time_ms = negative ? -1 : 1;      // the spin's direction
    d.phys_state = PhysState::SpinFirst;
    d.init_pending = true;
    sounds.push_back(SoundCommand::turn_code(d.driver_id, turn_code_of(d)));
}

// Returns false, with nothing changed, when the kart's state or the braking test rules the boost
// out. Otherwise it adds to the reserves and may raise the speed cap.
bool start_boost(Driver& d, std::int16_t reserves_ms, std::uint8_t kind, std::int32_t strength, SoundQueue& sounds) {
    if ((kind & BOOST_NOT_BRAKING) != 0 && (d.actions_flag_set & ACTION_NO_TARGET) != 0) return false;
    if (d.kart_state == KART_SPINNING || d.kart_state == KART_EATEN || d.kart_state == KART_TUMBLING) return false;
    d.actions_flag_set |= ACTION_TURBO;
    d.actions_flag_set &= ~ACTION_NO_WHEELIE;

    if (!d.turbo) {
        Turbo t;
        t.fire_disappear_countdown = (kind & BOOST_DRIFT) != 0 ? 2 : -1;
        t.hidden = true;
        d.turbo = t;
        if (d.kart_state != KART_SLAMMED && !muted(d)) sounds.push_back(SoundCommand::boost_strength(strength));
    } else {
        Turbo& t = *d.turbo;
        if ((kind & BOOST_NOT_BRAKING) == 0) {
            t.hidden = true;
            t.fire_visibility_cooldown = 96;
        }
        t.fire_disappear_countdown = -1;
        t.alpha_scale = 0;
        // The sound starts only if the kart was not boosting in the previous frame; without this
        // test a boost renewed every frame would restart it every time.
        if (!muted(d) && (d.actions_flag_set_prev_frame & ACTION_TURBO) == 0) {
            t.fire_audio_distort = 0;
            sounds.push_back(SoundCommand::boost_strength(strength));
        }
    }

    const std::int32_t single = d.stats.single_turbo_speed;
    const std::int32_t sacred = d.stats.sacred_fire_speed;
    // Strength blends the two speeds: 0 gives the single turbo speed, 128 the midpoint and 256 the
    // sacred fire speed. For 128 the fire size is 128 / 64 + 5 = 7.
    const std::int32_t cap = single + (sacred - single) * strength / 256;
    const bool super_pad = (d.step_flag_set & 0x2) != 0;
    // A weaker boost does not lower the cap of a running stronger one. The exception is a cap
    // above sacred fire speed, which is replaced once the kart's step flag 0x2 is not set.
    if (d.reserves == 0 || d.fire_speed_cap < cap || (d.fire_speed_cap > sacred && !super_pad)) {
        d.fire_speed_cap = static_cast<std::int16_t>(cap);
        d.turbo->fire_size = static_cast<std::int16_t>(std::min(strength / 64 + 5, 8));
    }
    if (kind >= BOOST_ITEM) d.actions_flag_set |= ACTION_ITEM_BOOST;

    if ((kind & BOOST_REFILL) != 0) {
        // A refill adds only the difference to the time already granted: with 200 on the timer and
        // 960 asked for, the reserves gain 760. Repeating the call at once adds nothing, so
        // touching the same source in successive frames does not pile up full boosts.
        if (d.turbo_outside_timer < reserves_ms) {
            d.reserves = util::wadd<std::int16_t>(d.reserves, util::wsub<std::int16_t>(reserves_ms, d.turbo_outside_timer));
            d.turbo_outside_timer = reserves_ms;
        }
    } else {
        d.reserves = util::wadd<std::int16_t>(d.reserves, reserves_ms);
    }
    sounds.push_back(SoundCommand::boost_started(d.driver_id));
    sounds.push_back(SoundCommand::feedback_motors(d.driver_id, 0x08, 0x7F));
    return true;
}

// `n` points from kart b to kart a, with 4096 as length one. For equal weights, n = (4096, 0, 0)
// and x speeds of -3000 and 3000, the common speed is 0 and each kart changes by 4000, leaving
// 1000 and -1000. The result is the larger closing speed, here 3000, or 0 when the karts are
// already parting.
std::uint32_t collide_karts(math::SVec3 n, std::int32_t depth, std::int32_t wa, std::int32_t wb, math::Vec3& va,
                            math::Vec3& vb) {
    using util::wadd;
    using util::wmul;
    using util::wsub;
    const std::int32_t nv[3] = {n.x, n.y, n.z};
    std::int32_t* a[3] = {&va.x, &va.y, &va.z};
    std::int32_t* b[3] = {&vb.x, &vb.y, &vb.z};
    const std::int32_t old_ay = va.y;
    const std::int32_t old_by = vb.y;

    // The centre of mass velocity.
    std::int32_t c[3];
    for (std::size_t i = 0; i < 3; ++i) {
        c[i] = util::div(wadd(wmul(wa, *a[i]), wmul(wb, *b[i])), wa + wb);
    }
    std::int32_t approach_a = 0;
    std::int32_t approach_b = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        approach_a = wadd(approach_a, wmul(nv[i], wsub(*a[i], c[i])));
        approach_b = wadd(approach_b, wmul(nv[i], wsub(*b[i], c[i])));
    }
    const std::int32_t big_b = util::shr(approach_a, 12);
    const std::int32_t g = util::shr(approach_b, 12);
    // Each kart loses 4/3 of its approach along the normal: it bounces back at a third of it.
    if (approach_a < 0) {
        for (std::size_t i = 0; i < 3; ++i) *a[i] = wadd(*a[i], util::div(wmul(nv[i], big_b), -3072));
    }
    if (g >= 1) {
        for (std::size_t i = 0; i < 3; ++i) *b[i] = wsub(*b[i], util::div(wmul(nv[i], g), 3072));
    }
    constexpr std::int32_t MAX_RISE = 12800;
    // The cap applies only to a vertical speed that the bounce has raised, so a kart already
    // rising fast keeps its speed if the hit did not add to it.
    if (va.y > old_ay) va.y = std::min(va.y, MAX_RISE);
    if (vb.y > old_by) vb.y = std::min(vb.y, MAX_RISE);
    for (std::size_t i = 0; i < 3; ++i) {
        // Overlapping karts are driven apart even when they are not closing in. A depth of 10
        // along a full-length axis adds 4096 * 10 / 256 = 160 to one and takes it from the other.
        const std::int32_t push = util::shr(wmul(nv[i], depth), 8);
        *a[i] = wadd(*a[i], push);
        *b[i] = wsub(*b[i], push);
    }
    std::int32_t impact = 0;
    if (approach_a < 0) impact = std::max(util::wneg(big_b), g);
    else if (g > 0) impact = g;
    return static_cast<std::uint32_t>(std::max(impact, 0));
}

// Judges one direction of a contact, so the caller runs it twice with the karts swapped. The first
// matching rule wins: mask, then shield, then item boost. Two held shields cancel the shield rule,
// and the boost rule is still tried.
bool kart_contact(Driver& victim, Driver& other, bool sound_allowed, bool second, std::uint32_t impact,
                  SoundQueue& sounds) {
    if (masked(victim)) return sound_allowed;
    const bool loud = sound_allowed && victim.kart_state != KART_TUMBLING && victim.invincible_timer == 0;
    const std::uint8_t victim_reverb = reverb_bit(victim.actions_flag_set);
    if (masked(other)) {
        victim.pending_damage_type = DAMAGE_TUMBLE;
        victim.pending_damage_reason = 6;
        victim.pending_damage_attacker = other.driver_id;
        if (loud) {
            sounds.push_back(SoundCommand::scrape(0xFF, victim_reverb));
            sounds.push_back(SoundCommand::voice(VOICE_HURT, victim.driver_id));
        }
    } else if (other.shield && other.shield->holding && !(victim.shield && victim.shield->holding)) {
        other.shield->crash_attack = true;
        // The shield is spent on this one victim.
        other.shield->holding = false;
        victim.pending_damage_type = DAMAGE_TUMBLE;
        victim.pending_damage_reason = 0;
        victim.pending_damage_attacker = other.driver_id;
        if (loud) {
            sounds.push_back(SoundCommand::scrape(0xFF, victim_reverb));
            if (second) sounds.push_back(SoundCommand::one_shot(0x4F, victim_reverb));
            sounds.push_back(SoundCommand::voice(VOICE_HURT, victim.driver_id));
        }
    } else if (impact > 2560 && other.reserves != 0 && (other.actions_flag_set & ACTION_ITEM_BOOST) != 0 &&
               victim.reserves == 0) {
        // A kart on an item boost runs over one without a boost.
        other.forced_jump_type = 2;
        victim.pending_damage_type = DAMAGE_SQUISH;
        victim.pending_damage_reason = 5;
        victim.pending_damage_attacker = other.driver_id;
    }
    return sound_allowed;
}

// Handles at most one contact per call, with the nearest kart. `karts` holds the players first and
// the bots after them, from index `players` on.
void player_contact(std::span<Driver* const> karts, std::size_t players, std::size_t player,
                    const loader::level::NavPaths& paths, std::uint32_t frame, std::int32_t& feedback_frame,
                    gte::Gte& gte, SoundQueue& sounds) {
    Driver& me = *karts[player];
    if (me.collision_disabled || me.phys_state == PhysState::PlantEaten || me.phys_state == PhysState::RevEngine) return;
    const math::SVec3 at = level_units(me.pos_curr);
    const std::int32_t p[3] = {at.x, at.y, at.z};

    // The nearest candidate: later players first, then the retail bots from the last kart down,
    // each replacing the choice only when strictly nearer.
    std::int64_t best = 0x7FFFFFFF;
    std::size_t chosen = karts.size();
    std::int32_t delta[3] = {0, 0, 0};
    auto consider = [&](std::size_t c) {
        const Driver& o = *karts[c];
        if (o.collision_disabled) return;
        std::int32_t d[3];
        std::int64_t sum = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            // Own position minus the other's, so the contact normal points towards this player, as
            // `collide_karts` expects for its first kart.
            d[i] = util::wsub(p[i], o.inst_pos[i]);
            const std::int64_t sq = static_cast<std::int64_t>(d[i]) * d[i];
            // Leaves each difference at 16383 or less, which is what lets the chosen delta be
            // narrowed to 16 bits further down.
            if (sq > 0x0FFFFFFF) return;
            sum += sq;
        }
        if (sum < best) {
            best = sum;
            chosen = c;
            for (std::size_t i = 0; i < 3; ++i) delta[i] = d[i];
        }
    };
    // Starting after the player's own index keeps a pair of players from being resolved twice,
    // once from each side.
    for (std::size_t c = player + 1; c < players; ++c) consider(c);
    for (std::size_t c = karts.size(); c-- > players;) consider(c);
    if (chosen == karts.size() || best >= CONTACT_RANGE2) return;

    const auto contact = math::contact_normal(static_cast<std::uint32_t>(best),
                                              {static_cast<std::int16_t>(delta[0]), static_cast<std::int16_t>(delta[1]),
                                               static_cast<std::int16_t>(delta[2])});
    if (!contact) return;
    Driver& other = *karts[chosen];
    const bool other_is_bot = chosen >= players;
    math::Vec3 own_v = me.velocity;
    math::Vec3 other_v = other.velocity;
    if (other_is_bot && other.bot) {
        // A bot's motion is the sum of its own speed and the push left from earlier bumps, so both
        // must go into the collision.
        const math::Vec3& push = other.bot->phys.accel;
        other_v = {util::wadd(other.x_speed, push.x), util::wadd(other.y_speed, push.y), util::wadd(other.z_speed, push.z)};
    }
    const std::uint32_t impact = collide_karts(contact->normal, contact->depth, me.stats.collision_weight,
                                               other.stats.collision_weight, own_v, other_v);
    me.velocity = own_v;
    if (!other_is_bot) {
        other.velocity = other_v;
    } else if (other.bot && other.bot->path <= 2 && other.bot->nav_frame < paths[other.bot->path].frames.size()) {
        // The bot keeps its motion as a speed along its path frame plus a sideways push.
        BotData& bot = *other.bot;
        const auto& r = paths[bot.path].frames[bot.nav_frame].rot;
        const math::Matrix m = math::matrix_from_angles(
            gte, {static_cast<std::int16_t>(r[0] * 16), static_cast<std::int16_t>(r[1] * 16),
                  static_cast<std::int16_t>(r[2] * 16)});
        // The third column is the path's forward direction, scaled down so that 4096 becomes 256.
        // With forward (0, 0, 256) and a speed of (500, 0, 8000), `f` is 8000 and the push left
        // over is 500 in x and 0 in z.
        const std::int32_t a = util::shr<std::int32_t>(m.m[0][2], 4);
        const std::int32_t b = util::shr<std::int32_t>(m.m[1][2], 4);
        const std::int32_t c = util::shr<std::int32_t>(m.m[2][2], 4);
        const std::int32_t f =
            util::shr(util::wadd(util::wadd(util::wmul(other_v.x, a), util::wmul(other_v.y, b)), util::wmul(other_v.z, c)), 8);
        bot.phys.speed_linear = f;
        bot.phys.accel.x = util::wsub(other_v.x, util::shr(util::wmul(a, f), 8));
        bot.phys.accel.z = util::wsub(other_v.z, util::shr(util::wmul(c, f), 8));
        bot.flags |= 0x8;
    }

    // Unsigned subtraction keeps the distance right even when the frame counter wraps round.
    const std::uint32_t since = frame - static_cast<std::uint32_t>(feedback_frame);
    if (impact > 512) {
        // An impact of 3000 gives 3000 * 192 / 6400 + 63 = 153, and 6400 or more gives 255. The
        // voice needs 221, reached from an impact of 5267.
        const std::uint8_t volume = impact > 6399 ? 255 : static_cast<std::uint8_t>(impact * 192 / 6400 + 63);
        const bool calm = me.kart_state != KART_TUMBLING && other.kart_state != KART_TUMBLING &&
                          me.invincible_timer == 0 && other.invincible_timer == 0;
        if (since >= BUMP_SOUND_SPACING && calm) {
            sounds.push_back(SoundCommand::scrape(volume, reverb_bit(me.actions_flag_set)));
            feedback_frame = static_cast<std::int32_t>(frame);
            if (volume >= 221) sounds.push_back(SoundCommand::voice(VOICE_BUMP, me.driver_id));
        }
        // Both karts are jolted on a hard bump even when the sound was held back by the spacing or
        // by a tumbling or invincible kart.
        for (const Driver* k : {&other, &me}) {
            queue_jolt(sounds, k->driver_id);
            sounds.push_back(SoundCommand::turn_code(k->driver_id, turn_code_of(*k)));
        }
        me.actions_flag_set |= ACTION_BUMPED;
        other.actions_flag_set |= ACTION_BUMPED;
    }
    // Uses the distance measured before `feedback_frame` was updated, so a bump sound queued just
    // now does not silence the hit sounds of the same contact.
    const bool allowed = since >= BUMP_SOUND_SPACING;
    kart_contact(me, other, allowed, false, impact, sounds);
    kart_contact(other, me, allowed, true, impact, sounds);
}

}  // namespace vehicle
