/*
 * Advances a race by one fixed frame: `Race::step` checks the pads, then runs free functions that
 * each change one part of the shared `Race`. Local lists carry results between them: targets and
 * door views from the level, inputs from the pads, and one sound queue per kart, which ends up in
 * that kart's `KartFrame`. Players come before bots in `karts`, so a player's index also serves
 * pads, inputs and step bytes. The order matters: weapon movement fills `weapon_tick` before its
 * events are applied, and frame records exist before lap words are written into them. `check_pads`
 * guards the fixed `MAX_KARTS` arrays used later.
 */
#include "race/frame.hpp"

#include <algorithm>
#include <array>

#include "instance/hazard.hpp"
#include "instance/touch.hpp"
#include "race/bot/drive.hpp"
#include "instance/touch.hpp"
#include "race/items.hpp"
#include "vehicle/cloud.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/item.hpp"
#include "util/int.hpp"
#include "vehicle/bot.hpp"
#include "util/panic.hpp"
#include "vehicle/attach.hpp"
#include "vehicle/effects.hpp"
#include "vehicle/pose.hpp"

namespace race {

namespace {

using vehicle::Driver;

// Shared by the karts as hazard targets; a mine's radius depends on its kind instead.
constexpr std::int32_t KART_TARGET_RADIUS = 24;
constexpr std::size_t EVENTS_RESERVED = 16;

// Tested by the clock effects, which drop a received clock, and by catch-up, which gives a
// finished kart its plain class stats.
bool finished(const Driver& d) { return (d.actions_flag_set & vehicle::ACTION_FINISHED) != 0; }

}  // namespace

// Counts the leading karts without bot data and stops at the first bot, so a player placed after a
// bot would not be counted. Steps that take `driver.bot` out for a moment must put it back before
// this is called.
std::size_t Race::player_count() const {
    std::size_t n = 0;
    while (n < karts.size() && !karts[n].driver.bot) ++n;
    return n;
}

// Leaves `instances` for `movement_step` to fill in, since the touch data needs a mutable race.
vehicle::FrameContext frame_context(const Race& race) {
    vehicle::FrameContext ctx;
    // The same 32 per frame that the countdown, the bots and the cloud timers use; changing it
    // here alone would put them out of step.
    ctx.elapsed = 32;
    ctx.race_clock = race.records.race_time;
    ctx.frame = static_cast<std::int32_t>(race.records.frame);
    ctx.countdown = race.countdown;
    ctx.contacts_enabled = race.kart_collisions ? 1 : 0;
    ctx.neutral_input = 0;
    ctx.grab_allowed = 1;
    return ctx;
}

// Runs before anything in the race changes, so a wrong pad count stops the frame with the state
// intact. The kart limit matters just as much: later steps index `MAX_KARTS` arrays by kart
// without checking again.
std::size_t check_pads(const Race& race, std::span<const Pad> pads) {
    const std::size_t players = race.player_count();
    if (pads.size() != players) util::panic("one pad for each player");
    util::check(race.karts.size() <= MAX_KARTS, "a race holds at most eight karts");
    return players;
}

// Picks one signed value per kart: a running flash wins and is negative, then a received clock,
// then the sent one. With `clock_flash` at 3 the kart shows -3 and keeps 2 for the next frame.
void clock_effects_step(Race& race) {
    race.clock_effects.resize(race.karts.size());
    for (std::size_t k = 0; k < race.karts.size(); ++k) {
        Driver& d = race.karts[k].driver;
        // Counted down before it is read, unlike the flash: a stored 5 shows as 4. It also runs
        // down while a flash or received clock hides it.
        if (d.clock_send != 0) --d.clock_send;
        std::int32_t value = d.clock_send;
        if (d.clock_flash != 0) {
            value = -static_cast<std::int32_t>(d.clock_flash);
            --d.clock_flash;
        } else if (d.clock_receive != 0) {
            if (finished(d)) {
                value = 0;
                d.clock_receive = 0;
            } else {
                // Read but not counted down here; this step only clears it, once the kart has
                // finished.
                value = d.clock_receive;
            }
        }
        race.clock_effects[k] = value;
    }
}

// Karts come first and none is skipped, so target `k` is kart `k`. Dead mines are left out, so a
// later index does not match the mine's place in `mines`.
void hazard_targets(const Race& race, std::vector<HazardTarget>& out) {
    out.clear();
    out.reserve(race.karts.size() + race.weapons.mines.size());
    for (const KartSim& k : race.karts) {
        const vehicle::Pose pose = vehicle::anim_pose(k.driver);
        out.push_back({pose.pos, KART_TARGET_RADIUS});
    }
    for (const weapon::Mine& m : race.weapons.mines) {
        if (!m.dead) out.push_back({m.pos, weapon::mine_hazard_radius(m.kind)});
    }
}

void level_step(Race& race, const loader::level::Level& level, std::span<const HazardTarget> targets,
                instance::DoorViews& doors) {
    (void)level;
    // The objects move before the door summary is taken, so items, weapons and kart collision work
    // with this frame's doors. The targets were gathered earlier and hold the poses from the start
    // of the frame.
    instance::hazard::step(race.instances, targets, race.tick);
    instance::door_views(race.instances, doors);
    for (KartSim& k : race.karts) k.collision.door_access_flags = doors.door_opening;
}

void countdown_step(Race& race) {
    race.countdown_event = NO_COUNTDOWN_EVENT;
    // Nothing happens until the frame counter reaches `countdown_start`, nor once the countdown
    // has come to rest at `COUNTDOWN_END`. The event is cleared above this test, so a beep lasts
    // one frame.
    if (race.records.frame < race.countdown_start || race.countdown < COUNTDOWN_END + 1) return;
    const std::int32_t old = race.countdown;
    // Takes off 32 without passing the end: a value 10 above `COUNTDOWN_END` is first raised to 32
    // above it, then lands exactly on it.
    race.countdown = std::max(old, COUNTDOWN_END + 32) - 32;
    // The beep of each second passed: 2880, 1920, 960, then the go at 0.
    static constexpr std::array<std::int32_t, 4> MARKS = {2880, 1920, 960, 0};
    for (std::uint8_t i = 0; i < MARKS.size(); ++i) {
        // True for the one step that goes from above a mark to the mark or below it. From 2900 to
        // 2868 gives event 0; from 2912 to 2880 does too, and the next step, starting at 2880,
        // does not repeat it.
        if (old > MARKS[i] && old <= MARKS[i] + 32) race.countdown_event = i;
    }
}

// A gap of a sixth of the track already gives the full ratio. With a length of 6000 the sixth is
// 1000, so a gap of 500 gives 2048 and a gap of 1500 is clamped to 4096.
std::int32_t catch_up_ratio(std::int64_t gap, std::int64_t length) {
    const std::int64_t sixth = length / 6;
    // A length under 6 has no whole sixth to divide by, so just the sign of the gap decides.
    if (sixth == 0) return gap > 0 ? 4096 : gap < 0 ? -4096 : 0;
    // A long track's gap times 4096 leaves 32 bits: the ratio is taken in 64 and then clamped.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(gap * 4096 / sixth, -4096, 4096));
}

void catch_up_stats(vehicle::Stats& s, std::uint8_t character, std::int32_t r, std::uint16_t strength) {
    util::check(character < vehicle::RACER_COUNT, "racer index out of range");
    // Blending starts from the class table and not from the stats in `s`, so repeated calls don't
    // pile up and `r` = 0 restores the class values.
    const vehicle::Stats base = vehicle::class_stats(vehicle::RACER_CLASS[character]);
    // Read as signed before the clamp: 0xFFFF becomes -1 and ends as 0, not 240.
    const std::int32_t st = std::clamp<std::int32_t>(static_cast<std::int16_t>(strength), 0, 240);
    // Multiplying by 34953 and shifting by 23 stands in for a division by 240, so `t` runs from 0
    // to 246: a strength of 120 gives 123.
    const std::int32_t t = static_cast<std::int32_t>((static_cast<std::int64_t>(st) * 246 * 34953) >> 23);
    // A scale in 4096ths, from 4178 (about 1.02) to 4424 (about 1.08). For the speed stat, 13900
    // becomes a target of 14178 at strength 0 and 15013 at 240.
    const std::int32_t b = t + 4178;
    const bool behind = r > 0;
    const std::int32_t a = r < 0 ? -r : r;
    // Moves from the class value to the target as `a` goes from 0 to 4096. From 13000 towards
    // 14178 with `a` at 2048 gives 13589.
    auto blend = [&](std::int32_t x, std::int32_t target) { return x + (target - x) * a / 4096; };
    s.speed_class_stat = static_cast<std::int16_t>(blend(base.speed_class_stat, behind ? (b * 13900) >> 12 : 12950));
    s.accel_speed_class_stat =
        static_cast<std::int16_t>(blend(base.accel_speed_class_stat, behind ? (b * 15400) >> 12 : 14450));
    // From here on a kart ahead has its own class value as target, so being ahead changes just the
    // two speed stats above.
    s.accel_class_stat = static_cast<std::int16_t>(blend(base.accel_class_stat, behind ? (b * 544) >> 12 : base.accel_class_stat));
    // As `2 * t + 8356` equals `2 * b`, this is 30 times `b` in 4096ths: a target of 30 at
    // strength 0 and 32 at 240.
    s.turn_rate = static_cast<std::uint8_t>(blend(base.turn_rate, behind ? (32 * b - 2 * t - 8356) >> 12 : base.turn_rate) & 0xFF);
    s.turn_input_delay =
        static_cast<std::int16_t>(blend(base.turn_input_delay, behind ? (b * 5500) >> 12 : base.turn_input_delay));
    // The same identity makes this 18 times `b`, a target of 18 to 19. The low byte is kept and
    // then read as signed.
    s.drift_turn_base = static_cast<std::int8_t>(
        static_cast<std::uint8_t>(blend(base.drift_turn_base, behind ? (9 * (2 * t + 8356)) >> 12 : base.drift_turn_base) & 0xFF));
}

void catch_up_step(Race& race, const loader::level::Level& level) {
    if (!race.catch_up) return;
    const CatchUp& cu = *race.catch_up;
    // Without restart points the length is 0, which the ratio loop below takes as no catch-up.
    const std::int64_t length = level.restart_points.empty() ? 0 : static_cast<std::int64_t>(level.restart_points[0].w6) * 8;
    // Distance covered, growing towards the finish of each lap. With a length of 8000, lap index 1
    // and 3000 left, it is 2 * 8000 - 3000 = 13000; the behind-line flag takes one whole lap off,
    // giving 5000.
    auto progress = [&](const Driver& d) {
        const std::int64_t b = (d.actions_flag_set & vehicle::ACTION_BEHIND_LINE) ? 1 : 0;
        return (static_cast<std::int64_t>(d.lap_index) - b + 1) * length -
               static_cast<std::int64_t>(static_cast<std::int32_t>(d.distance_to_finish_curr));
    };
    std::optional<std::int64_t> leader;
    for (std::size_t k = 0; k < race.karts.size(); ++k) {
        const KartSim& ks = race.karts[k];
        const bool masked = k < 8 && ((cu.mask >> k) & 1);
        // The leader is sought among pad-driven players outside the mask, so bots, autopilot karts
        // and the helped karts never set the pace. If none qualifies, `leader` stays empty.
        if (ks.nav.mode != NAV_PAD || ks.driver.bot || masked) continue;
        const std::int64_t p = progress(ks.driver);
        if (!leader || p > *leader) leader = p;
    }
    for (std::size_t k = 0; k < race.karts.size() && k < 8; ++k) {
        if (!((cu.mask >> k) & 1)) continue;
        Driver& d = race.karts[k].driver;
        // Stays 0 before the start, after the finish, or without a length or leader. The stats are
        // still written then, which takes back an earlier adjustment.
        std::int32_t r = 0;
        if (race.started() && !finished(d) && length != 0 && leader) r = catch_up_ratio(*leader - progress(d), length);
        catch_up_stats(d.stats, d.character, r, cu.strength);
    }
}

void input_step(Race& race, const loader::level::Level& level, std::span<const Pad> pads,
                std::vector<vehicle::KartInput>& inputs) {
    inputs.resize(pads.size());
    for (std::size_t i = 0; i < pads.size(); ++i) {
        KartSim& k = race.karts[i];
        Pad pad = pads[i];
        // An autopilot kart has its pad replaced, but the result goes through the same
        // `kart_input` as a real pad.
        if (k.nav.mode != NAV_PAD) pad = bot::autopilot_input(k, level, race.started());
        inputs[i] = vehicle::kart_input(k.driver, pad, k.prev_buttons);
    }
}

void event_lists_step(Race& race, std::vector<vehicle::SoundQueue>& events, std::vector<weapon::KartView>& views) {
    events.resize(race.karts.size());
    // A kart queues a handful of commands a frame; room for them up front spares the queue's
    // growth steps, since the queue leaves with the frame's output and starts empty each frame.
    for (vehicle::SoundQueue& e : events) {
        e.clear();
        e.reserve(EVENTS_RESERVED);
    }
    // These views show the karts before they move; `weapons_step` builds its own afterwards.
    build_views(race, views);
}

void item_use_step(Race& race, const loader::level::Level& level, std::span<const vehicle::KartInput> inputs,
                   std::span<const weapon::KartView> views, const instance::DoorViews& doors,
                   std::span<vehicle::SoundQueue> events) {
    item_phase(race, level, inputs, views, doors.views, events);
}

void movement_step(Race& race, const loader::level::Level& level, std::span<const vehicle::KartInput> inputs,
                   std::span<vehicle::SoundQueue> events, std::vector<vehicle::KartStepBytes>& bytes) {
    // `inputs` has one entry per player, so its size is the player count. The drivers span covers
    // the bots as well, while collisions and sounds stop at the players.
    const std::size_t n = race.karts.size(), players = inputs.size();
    std::array<Driver*, MAX_KARTS> drivers{};
    std::array<coll::Collision*, MAX_KARTS> collisions{};
    std::array<vehicle::SoundQueue*, MAX_KARTS> sounds{};
    for (std::size_t k = 0; k < n; ++k) {
        drivers[k] = &race.karts[k].driver;
        collisions[k] = &race.karts[k].collision;
        sounds[k] = &events[k];
    }
    vehicle::FrameContext ctx = frame_context(race);
    ctx.instances = instance::kart_touch(race.instances);
    bytes = vehicle::players_step(std::span(drivers.data(), n), std::span(collisions.data(), players), inputs,
                                  std::span(sounds.data(), players), level, ctx, race.instances.rng,
                                  race.feedback.last_frame);
}

// Must follow `movement_step`, whose result it corrects, and leaves bots alone because they drive
// in a step of their own.
void air_correction_step(Race& race, const loader::level::Level& level) {
    if (!race.started()) return;
    for (KartSim& k : race.karts) {
        if (k.nav.mode != NAV_PAD && !k.driver.bot) bot::air_correction(k, level);
    }
}

void bots_drive_step(Race& race, const loader::level::Level& level, std::span<vehicle::SoundQueue> events) {
    if (!race.bots) return;
    const std::size_t n = std::min(race.karts.size(), events.size());
    const vehicle::bot::BotContext context{32, race.countdown, race.records.frame, race.records.laps,
                                           static_cast<std::uint8_t>(race.kart_collisions ? 1 : 0)};
    std::array<vehicle::bot::RacerSnapshot, MAX_KARTS> racers{};
    std::array<Driver*, MAX_KARTS> others{};
    // Goes from the last kart to the first, and each bot gets the bots before it as `others`, so a
    // pair comes up once. With bots at 5, 6 and 7, kart 7 gets 6 and 5, kart 6 gets 5, and kart 5
    // gets none.
    for (std::size_t k = n; k-- > 0;) {
        Driver& d = race.karts[k].driver;
        if (!d.bot) continue;
        // Taken again for each bot, so it sees where the bots handled before it have ended up.
        for (std::size_t i = 0; i < n; ++i) racers[i] = vehicle::bot::snapshot(race.karts[i].driver);
        std::size_t count = 0;
        for (std::size_t j = k; j-- > 0;) {
            if (race.karts[j].driver.bot) others[count++] = &race.karts[j].driver;
        }
        // The bot data is held apart from the driver while both are handed to the step. Until it
        // is put back at the end of the loop body, this kart looks like a player to code that
        // tests `driver.bot`.
        vehicle::BotData data = *d.bot;
        d.bot.reset();
        vehicle::bot::BotStep step{std::span(others.data(), count), d, data, race.karts[k].collision, *race.bots,
                                   level, context, std::span(racers.data(), n), events[k],
                                   instance::kart_touch(race.instances)};
        if (data.revving) vehicle::bot::lower(step);
        else vehicle::bot::drive(step);
        vehicle::bot::model_angles(d, 32);
        d.bot = std::move(data);
    }
}

void weapons_step(Race& race, const loader::level::Level& level, const instance::DoorViews& doors,
                  std::span<vehicle::SoundQueue> events) {
    (void)events;
    weapon::Weapons& w = race.weapons;
    const std::size_t n = race.karts.size();
    // Shield shots and the owners' detonation requests, kart by kart.
    for (std::size_t k = 0; k < n; ++k) {
        Driver& d = race.karts[k].driver;
        // A request left on the driver earlier; it is cleared as it is used, so one request makes
        // one shot. The shot joins the list before `projectiles_step`, so it is part of this
        // frame's weapon pass.
        if (d.shield_shot) {
            const bool blue = *d.shield_shot;
            d.shield_shot.reset();
            const vehicle::Pose pose = vehicle::anim_pose(d);
            weapon::Projectile p;
            p.kind = weapon::ProjectileKind::Shield;
            p.parent = k;
            p.id = w.next_id++;
            p.pos = pose.pos;
            // Takes the x and z entries of the matrix's third column, scaled by 3/128: an entry of
            // 4096 gives 96. The y part is 0, so the shot starts level.
            p.vel = {static_cast<std::int16_t>(util::shr(3 * pose.matrix.m[0][2], 7)), 0,
                     static_cast<std::int16_t>(util::shr(3 * pose.matrix.m[2][2], 7))};
            p.flags = blue ? 0x8000 : 0;
            p.rot_y = d.angle;
            p.normal = d.axis_angle1_normal_vec;
            p.parent_safety = 10;
            w.projectiles.push_back(p);
        }
        if (d.detonate_bomb) {
            d.detonate_bomb = false;
            for (weapon::Projectile& p : w.projectiles) {
                // Marks the kart's own bombs, except those with 0x4000 set, which don't obey the
                // request. The request is dropped even if no bomb matches.
                if (p.kind == weapon::ProjectileKind::Bomb && p.parent == k && !(p.flags & 0x4000)) p.flags |= 0x2;
            }
        }
    }
    // Counts towards 0 from either side. It runs before `weapon_events_step` stores new values, so
    // a fresh colour keeps its full count this frame.
    for (KartSim& k : race.karts) {
        std::int16_t& c = k.driver.damage_color_timer;
        if (c > 0) --c;
        else if (c < 0) ++c;
    }
    std::vector<weapon::KartView> views;
    // Built anew because the karts have moved since the views for item use were made.
    build_views(race, views);
    // Events already waiting in `pending` open this frame's tick, and the weapon steps add to it
    // through `ctx`. A moved-from tick can't be relied on to be empty, hence the fresh one on the
    // next line.
    weapon::Tick tick = std::move(w.pending);
    w.pending = weapon::Tick{};
    coll::Collision scratch;
    weapon::reset_scratch(scratch);
    weapon::Context ctx{views, race.instances.rng, tick, doors.views, doors.door_opening != 0, scratch, &level};
    weapon::mines_step(w, ctx);
    weapon::projectiles_step(w, ctx);
    const weapon::RankTable ranks = weapon::slots_by_rank(views);
    weapon::zinglors_step(w, ctx, ranks);
    race.weapon_tick = std::move(tick);
}

namespace {

// A rain hit: a new cloud over the kart, or new time and a new effect for the one it has.
void rain_on(Driver& d, std::uint32_t frame, std::uint32_t& rng) {
    if (d.cloud) {
        d.cloud->time_ms = vehicle::CLOUD_TIME_MS;
        // Gives an effect from 0 to 3, so a remainder of 250 gives 2. Effect 1 is the one
        // `clouds_step` uses to scramble the item.
        d.cloud->effect = static_cast<std::uint8_t>(vehicle::race_rng_step(rng) % 400 / 100);
        return;
    }
    const vehicle::Pose pose = vehicle::anim_pose(d);
    vehicle::Cloud c;
    c.pos = {pose.pos[0], util::wadd(pose.pos[1], 128), pose.pos[2]};
    c.born = frame;
    c.age = 0;
    c.time_ms = vehicle::CLOUD_TIME_MS;
    c.scale = {4096, 4096, 4096};
    c.rain_frames = 30;
    // A new cloud doesn't roll: it gets effect 1 exactly when the kart holds an item and
    // `no_item_timer` is 0.
    c.effect = d.held_item_id != vehicle::NO_ITEM && d.no_item_timer == 0 ? 1 : 0;
    d.cloud = c;
}

// Takes a 64-bit sum because two 32-bit positions can overflow when added. The shift rounds down,
// so -3 becomes -2.
std::int32_t halve(std::int64_t v) { return static_cast<std::int32_t>(v >> 1); }

// The clouds follow their kart at half distance; the one over it rains and may scramble its item.
void clouds_step(Race& race, Driver& d) {
    const vehicle::Pose pose = vehicle::anim_pose(d);
    const std::int64_t px = pose.pos[0], py = pose.pos[1], pz = pose.pos[2];
    for (vehicle::Cloud& c : d.fading_clouds) {
        c.pos = {halve(c.pos[0] + px), halve(c.pos[1] + py + 128), halve(c.pos[2] + pz)};
        // A cloud at scale 4096 reaches 0 after 16 frames and is erased on the 17th, when it goes
        // negative. A cloud retired further down starts to shrink next frame, as this loop has
        // already run.
        for (std::int16_t& s : c.scale) s = static_cast<std::int16_t>(s - 256);
        c.rain_frames = static_cast<std::int16_t>(c.rain_frames - 2);
        c.age += 1;
    }
    std::erase_if(d.fading_clouds, [](const vehicle::Cloud& c) { return c.scale[0] < 0; });
    if (!d.cloud) return;
    vehicle::Cloud c = *d.cloud;
    const std::array<std::int32_t, 3> kart = {d.inst_scale_x, d.inst_scale_y, d.inst_scale_z};
    for (std::size_t i = 0; i < 3; ++i) c.scale[i] = static_cast<std::int16_t>((c.scale[i] + kart[i]) >> 1);
    // The height above the kart follows the cloud's scale: 4096 gives 5 * 4096 / 128 = 160.
    c.pos = {halve(c.pos[0] + px), halve(c.pos[1] + py + ((5 * c.scale[1]) >> 7)), halve(c.pos[2] + pz)};
    c.age += 1;
    const bool holds = d.held_item_id != vehicle::NO_ITEM;
    // The mask retires the cloud at once, without the item roll that comes when its time runs out.
    if (d.actions_flag_set & vehicle::ACTION_MASK) {
        d.cloud.reset();
        d.fading_clouds.push_back(c);
    } else if (c.time_ms != 0) {
        c.time_ms = static_cast<std::int16_t>(std::max(c.time_ms - 32, 0));
        d.cloud = c;
        // Written again on each raining frame, so the roulette timer is set back to 5 until the
        // cloud's time is up; the branch below then rolls the item.
        if (c.effect == 1 && holds && d.no_item_timer == 0) {
            d.held_item_id = vehicle::item::ROULETTE;
            d.num_held_items = 0;
            d.item_roll_timer = 5;
        }
    } else {
        d.cloud.reset();
        if (c.effect == 1 && holds) {
            d.item_roll_timer = 0;
            vehicle::item::roll_item(d, race.karts.size(), race.instances.rng, race.weapons.zinglor_held);
        }
        d.fading_clouds.push_back(c);
    }
}

}  // namespace

void weapon_events_step(Race& race, const loader::level::Level& level, std::span<vehicle::SoundQueue> events) {
    (void)level;
    const std::size_t karts = race.karts.size();
    const weapon::Tick& t = race.weapon_tick;
    for (const weapon::DamageColor& dc : t.damage_colors) {
        if (dc.first < karts) race.karts[dc.first].driver.damage_color_timer = dc.second;
    }
    for (const std::uint64_t opened : t.opened_doors) {
        for (instance::Door& door : race.instances.doors) {
            if (door.instance != opened) continue;
            door.dir = 1;
            door.open_request = true;
            door.sound_request = true;
        }
    }
    for (const weapon::CrateHit& c : t.crate_hits) {
        // Owner and victim numbers come from the weapon events, so they are checked against the
        // kart list before use.
        if (c.owner >= karts) continue;
        instance::find_instance(race.instances, c.instance, race.karts[c.owner].driver, static_cast<std::uint16_t>(c.model));
    }
    for (const weapon::Hit& h : t.hits) {
        if (h.victim >= karts || h.victim >= events.size()) continue;
        Driver& v = race.karts[h.victim].driver;
        std::uint8_t attacker = 2;
        // 2 means no attacker, 0 a bot, and 1 a player or a number outside the kart list. Only a
        // bot victim's hit uses it.
        if (h.attacker) attacker = *h.attacker < karts && race.karts[*h.attacker].driver.bot ? 0 : 1;
        bool took = false;
        if (v.bot) {
            vehicle::BotData data = *v.bot;
            v.bot.reset();
            took = vehicle::apply_hit_kind(v, data, h.damage, attacker, events[h.victim]);
            v.bot = std::move(data);
        } else {
            took = vehicle::apply_damage(v, h.damage, events[h.victim]);
        }
        // Rain needs a hit that took effect; a refused one brings no cloud.
        if (took && h.rain) rain_on(v, race.records.frame, race.instances.rng);
    }

    // The karts' own pass, which must see the frame's hits: the boost flame and its sound, then the
    // players' jump meter (a retail bot's is left alone).
    const std::size_t n = std::min(karts, events.size());
    for (std::size_t k = 0; k < n; ++k) {
        Driver& d = race.karts[k].driver;
        vehicle::boost_flame_step(d, events[k]);
        if (!d.bot) vehicle::jump_meter_step(d, events[k]);
    }
    for (KartSim& k : race.karts) clouds_step(race, k.driver);
    // Markers the kart physics reads: an own bomb that obeys detonation, the first TNT riding the
    // kart. One pass over the weapons marks every kart.
    util::check(karts <= MAX_KARTS, "a race holds at most eight karts");
    std::array<bool, MAX_KARTS> bombs{};
    for (const weapon::Projectile& p : race.weapons.projectiles) {
        if (p.kind == weapon::ProjectileKind::Bomb && p.parent < karts && !p.dead && !(p.flags & 0x4000)) bombs[p.parent] = true;
    }
    std::array<bool, MAX_KARTS> ridden{};
    for (std::size_t k = 0; k < karts; ++k) {
        Driver& d = race.karts[k].driver;
        d.bomb_thrown = bombs[k];
        // Cleared for each kart first, so a kart whose TNT is gone doesn't keep last frame's
        // scale.
        d.tnt_scale_y.reset();
    }
    for (const weapon::Mine& m : race.weapons.mines) {
        if (m.dead) continue;
        // Starts as an index past the last kart, meaning no target, so mines in other states fall
        // out at the check below.
        std::uint64_t target = karts;
        if (m.state.kind == weapon::MineState::Kind::Landing) target = m.state.landing.target;
        else if (m.state.kind == weapon::MineState::Kind::Sitting) target = m.state.sitting.target;
        if (target >= karts || ridden[target]) continue;
        ridden[target] = true;
        race.karts[target].driver.tnt_scale_y = m.scale_y;
    }
    // Comes after the clouds, which may have just changed the held item and its roll timer.
    roulette_step(race, race.player_count());
}

void kart_outputs_step(Race& race, std::span<vehicle::SoundQueue> events, std::span<const vehicle::KartStepBytes> bytes,
                       std::vector<KartFrame>& frames) {
    const std::size_t n = std::min(race.karts.size(), events.size());
    frames.resize(n);
    for (std::size_t k = 0; k < n; ++k) race.karts[k].driver.mud_particles = 0;
    for (std::size_t k = 0; k < n; ++k) {
        Driver& d = race.karts[k].driver;
        KartFrame& f = frames[k];
        vehicle::fruit_step(d, events[k]);
        vehicle::kart_effects(d, race.records.frame, events[k], f.effects);
        // The queue is moved out, so the fruit and effect steps must add their sounds above this
        // line.
        f.events = std::move(events[k]);
        f.lap_events = 0;
        // Bots have no step bytes, as `movement_step` returns them for players, and get a zeroed
        // pair.
        f.bytes = k < bytes.size() ? bytes[k] : vehicle::KartStepBytes{};
    }
}

void bot_decisions_step(Race& race, const loader::level::Level& level, std::span<KartFrame> frames) {
    bot::decisions(race, level, frames);
}

void laps_step(Race& race, const loader::level::Level& level, std::vector<std::uint64_t>& lap_events,
               std::span<KartFrame> frames) {
    const std::size_t n = race.karts.size();
    std::array<Driver*, MAX_KARTS> drivers{};
    for (std::size_t k = 0; k < n; ++k) drivers[k] = &race.karts[k].driver;
    lap_events.assign(n, 0);
    vehicle::progress_step(std::span(drivers.data(), n), level, race.records, lap_events);
    // Replaces the 0 that `kart_outputs_step` put in the record, so it must run after that step.
    for (std::size_t k = 0; k < n && k < frames.size(); ++k) frames[k].lap_events = lap_events[k];
}

// Kept for the end of the frame: run earlier, it would hand the steps after it the next frame's
// clock.
void clock_step(Race& race) { vehicle::advance_race_clock(race.records, race.countdown); }

std::vector<KartFrame> Race::step(const loader::level::Level& level, std::span<const Pad> pads) {
    FrameScratch s;
    check_pads(*this, pads);
    clock_effects_step(*this);
    hazard_targets(*this, s.targets);
    level_step(*this, level, s.targets, s.doors);
    countdown_step(*this);
    catch_up_step(*this, level);
    input_step(*this, level, pads, s.inputs);
    event_lists_step(*this, s.events, s.views);
    item_use_step(*this, level, s.inputs, s.views, s.doors, s.events);
    hazard_contacts_step(*this, level, s.events);
    movement_step(*this, level, s.inputs, s.events, s.bytes);
    air_correction_step(*this, level);
    bots_drive_step(*this, level, s.events);
    weapons_step(*this, level, s.doors, s.events);
    weapon_events_step(*this, level, s.events);
    std::vector<KartFrame> frames;
    kart_outputs_step(*this, s.events, s.bytes, frames);
    bot_decisions_step(*this, level, frames);
    laps_step(*this, level, s.lap_events, frames);
    clock_step(*this);
    return frames;
}

}  // namespace race
