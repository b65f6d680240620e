/*
 * Turns a used item into its effect on the race. item_phase walks the karts, consumes the used bit
 * and picks the effect from the held item: turbo, shield and mask change the driver directly,
 * while the other items go through use_item to the clock or to a launcher that adds to
 * race.weapons. The launchers share next_id, so ids follow launch order, and they read other karts
 * from the views in ItemContext, whose indices must match race.karts. use_items is a second way
 * into use_item for one given kart, and roulette_step counts down to an item roll.
 */
#include <algorithm>
#include <array>

#include "math/fixed.hpp"
#include "race/bot/drive.hpp"
#include "race/items.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/effects.hpp"
#include "vehicle/item.hpp"
#include "vehicle/pose.hpp"
#include "coll/search.hpp"

namespace race {

namespace {

using vehicle::Driver;
using vehicle::SoundCommand;
using weapon::I16x3;
using weapon::I32x3;

constexpr std::int16_t ITEM_BOOST_MS = 2400;
constexpr std::uint8_t ITEM_BOOST_KIND = 9;
constexpr std::uint8_t SOUND_SHIELD = 87;
constexpr std::uint8_t SOUND_MASK = 84;
constexpr std::uint8_t SOUND_CLOCK = 0x44;
constexpr std::uint8_t VOICE_CLOCK = 14;

// Ten or more pomrus select the second variant of an item: flag 1 on projectiles and zinglors, the
// odd mine kinds, the blue shield, and the longer mask and clock times. The count is read at the
// moment of use and is not spent here.
bool powered(const Driver& d) { return d.num_pomrus >= 10; }

// use_mask turns the result into a sound: the listed characters get SOUND_MASK - 1 = 83, the
// others 84.
std::uint8_t good_guy(std::uint8_t character) {
    switch (character) {
        case 0: case 3: case 6: case 7: case 13: return 1;
        default: return 0;
    }
}

}  // namespace

// Finds the nearest kart in play inside a cone reaching 45 degrees to either side of the heading,
// or nullopt if there is none. The strict distance test keeps the lower index on a tie. The caller
// must pass a u that is inside karts.
std::optional<std::uint64_t> missile_target(std::span<const weapon::KartView> karts, std::size_t u, std::int16_t heading) {
    const auto [s, c] = math::sin_cos(heading);
    std::optional<std::uint64_t> best;
    std::int64_t best_d2 = 0;
    const weapon::KartView& me = karts[u];
    for (std::size_t k = 0; k < karts.size(); ++k) {
        if (k == u || karts[k].out_of_play) continue;
        const std::int64_t tx = util::shr(std::int64_t{karts[k].phys_pos[0]} - me.phys_pos[0], 8);
        const std::int64_t tz = util::shr(std::int64_t{karts[k].phys_pos[2]} - me.phys_pos[2], 8);
        // Sine and cosine are scaled by 4096, so d is the distance ahead times 4096, and a kart
        // less than one unit ahead is dropped. With s = 0, c = 4096, tx = 30 and tz = 100, the
        // distance ahead is 100 and side is 30, so the kart is accepted with d2 = 10900.
        const std::int64_t d = tx * s + tz * c;
        if (d < 4096) continue;
        const std::int64_t side = util::shr(tx * c - tz * s, 12);
        if (util::shr(d, 12) < (side < 0 ? -side : side)) continue;
        const std::int64_t d2 = tx * tx + tz * tz;
        if (!best || d2 < best_d2) {
            best = k;
            best_d2 = d2;
        }
    }
    return best;
}

namespace {

void launch_projectile(Race& race, std::size_t u, std::uint8_t kind, std::uint32_t held, const ItemContext& ctx,
                       vehicle::SoundQueue& events) {
    weapon::Weapons& w = race.weapons;
    // A full list refuses the launch before an id is taken, a voice is queued or bomb_thrown is
    // set, so a refused launch leaves no trace here.
    if (w.projectiles.size() >= MAX_PROJECTILES) return;
    Driver& d = race.karts[u].driver;
    gte::Gte gte;
    const math::Matrix ground = math::matrix_from_normal(gte, d.axis_angle1_normal_vec, d.rot_curr_y);
    // The third matrix column is the kart's forward axis on the ground plane. Its x and z parts
    // alone feed the velocity, and the vertical part starts at 0.
    const std::int32_t fx = ground.m[0][2], fz = ground.m[2][2];
    I16x3 vel{};
    std::uint16_t flags = 0;
    if (kind == USE_BOMB) {
        // With fx = 4096 a bomb gets 3 * 4096 >> 7 = 96 forward; thrown backward that becomes 3 *
        // 48 / -5 = -28. A plain missile gets 5 * 4096 >> 8 = 80, a powered one 96. The aim
        // buttons have no effect on missiles.
        std::int32_t vx = util::shr(3 * fx, 7), vz = util::shr(3 * fz, 7);
        flags = powered(d) ? 1 : 0;
        if (held & AIM_BACKWARD) {
            // Rolled backward at three tenths of the speed, truncated toward zero.
            vx = 3 * util::shr(vx, 1) / -5;
            vz = 3 * util::shr(vz, 1) / -5;
            flags |= 0x20;
        }
        vel = {static_cast<std::int16_t>(vx), 0, static_cast<std::int16_t>(vz)};
    } else if (!powered(d)) {
        vel = {static_cast<std::int16_t>(util::shr(5 * fx, 8)), 0, static_cast<std::int16_t>(util::shr(5 * fz, 8))};
    } else {
        vel = {static_cast<std::int16_t>(util::shr(3 * fx, 7)), 0, static_cast<std::int16_t>(util::shr(3 * fz, 7))};
        flags = 1;
    }
    weapon::Projectile p;
    // Bombs get a target from the same search as missiles. It follows the kart's heading, even for
    // a bomb rolled backward.
    p.target = missile_target(ctx.karts, u, d.rot_curr_y);
    p.parent = u;
    p.id = w.next_id++;
    p.pos = vehicle::anim_pose(d).pos;
    p.time_alive = 0;
    p.vel = vel;
    p.flags = flags;
    p.rot_y = d.rot_curr_y;
    p.roll = 0;
    p.normal = d.axis_angle1_normal_vec;
    p.parent_safety = 60;
    p.blind = 0;
    p.dead = false;
    p.kind = kind == USE_BOMB ? weapon::ProjectileKind::Bomb : weapon::ProjectileKind::Missile;
    w.projectiles.push_back(p);
    vehicle::queue_voice(d.actions_flag_set, d.driver_id, kind, p.pos, events);
    if (kind == USE_BOMB) d.bomb_thrown = true;
}

// Drops a mine at the kart or, for a beaker with an aim button held, throws it. A dropped mine is
// settled on the ground with two searches along the same segment, and it may break a crate or go
// off at once.
void launch_mine(Race& race, std::size_t u, std::uint8_t kind, std::uint32_t held, const ItemContext& ctx,
                 vehicle::SoundQueue& events) {
    weapon::Weapons& w = race.weapons;
    Driver& d = race.karts[u].driver;
    const vehicle::Pose pose = vehicle::anim_pose(d);
    weapon::Mine m;
    // TNT becomes kind 0, or 1 when powered; a beaker becomes 2 or 3. The cast relies on MineKind
    // keeping this numbering.
    m.kind = static_cast<weapon::MineKind>((kind == USE_TNT ? 0 : 2) + (powered(d) ? 1 : 0));
    m.parent = u;
    m.id = w.next_id++;
    m.pos = pose.pos;
    m.stop_fall_y = 0;
    m.cooldown = 0;
    m.parent_safety = 10;
    m.pooled = true;
    std::size_t pooled = 0;
    std::optional<std::size_t> oldest;
    // Counts the pooled mines and finds the one with the smallest id, which is the oldest because
    // ids rise with each launch. If the pool is full, that mine gives up its place but stays in
    // the list, marked as overflowed. This runs before the new mine is added, so a full pool is
    // still at MAX_POOLED_MINES afterwards.
    for (std::size_t i = 0; i < w.mines.size(); ++i) {
        if (!w.mines[i].pooled) continue;
        ++pooled;
        if (!oldest || w.mines[i].id < w.mines[*oldest].id) oldest = i;
    }
    if (pooled >= MAX_POOLED_MINES && oldest) {
        w.mines[*oldest].pooled = false;
        w.mines[*oldest].overflowed = true;
    }
    bool explode = false;
    // Forward wins when both aim buttons are held. A forward axis part of 4096 gives 120 * 4096 >>
    // 12 = 120, or -120 for a backward throw. TNT ignores the buttons and is dropped.
    if (kind == USE_BEAKER && (held & (AIM_FORWARD | AIM_BACKWARD))) {
        const std::int32_t dist = (held & AIM_FORWARD) ? 120 : -120;
        m.state = weapon::MineState::of(weapon::MineState::Kind::InAir);
        m.rot = pose.matrix;
        m.scale_xz = m.scale_y = 4096;
        m.vel = {static_cast<std::int16_t>(util::shr(dist * pose.matrix.m[0][2], 12)), 48,
                 static_cast<std::int16_t>(util::shr(dist * pose.matrix.m[2][2], 12))};
        m.cooldown = 240;
    } else {
        m.state = weapon::MineState::of(weapon::MineState::Kind::Ground);
        coll::Collision probe;
        probe.sps.quad_block_coll.search_flags = 3;
        probe.sps.quad_block_coll.quad_flags_wanted = 0x1000;
        probe.sps.quad_block_coll.quad_flags_ignored = 0;
        const auto x = util::trunc<std::int16_t>(pose.pos[0]), z = util::trunc<std::int16_t>(pose.pos[2]);
        // The segment runs from 400 below the kart's y to 64 above it, with the coordinates cut to
        // 16 bits for the search.
        const math::SVec3 from{x, util::trunc<std::int16_t>(util::wsub(pose.pos[1], 400)), z};
        const math::SVec3 to{x, util::trunc<std::int16_t>(util::wadd(pose.pos[1], 64)), z};
        coll::search_segment(probe, ctx.level, from, to, 64);
        // Only a hitbox of this first search counts: a crate breaks under the mine, anything else
        // sets it off.
        if (probe.sps.did_touch_hitbox != 0) {
            const auto& hb = probe.sps.bsp_hitbox;
            // A hitbox without an instance, or with an index outside the level, yields -1 and so
            // counts as something that sets the mine off. Types 7 and 8 can come only from a valid
            // instance, which is why the index can be dereferenced in the crate branch.
            const std::int32_t type = hb && hb->instance && *hb->instance < ctx.level.instances.size()
                                          ? ctx.level.instances[*hb->instance].w60
                                          : -1;
            if (type == 7 || type == 8) w.pending.crate_hits.push_back({*hb->instance, weapon::mine_model(m.kind), u});
            else explode = true;
        }
        // The second search supplies the resting height and the tilt. explode is already settled
        // at this point and is not changed by it.
        probe.sps.quad_block_coll.search_flags = 0;
        coll::search_segment(probe, ctx.level, from, to, 64);
        math::SVec3 normal{0, 4096, 0};
        if (probe.sps.did_touch_quadblock != 0) {
            m.stop_fall_y = probe.sps.quad_block_coll.hit_pos.y;
            normal = probe.sps.hit.plane.normal;
        } else {
            // With no ground on the segment the mine rests at the kart's own height, upright
            // through the default normal.
            m.stop_fall_y = pose.pos[1];
        }
        m.rot = math::matrix_from_normal(probe.gte, normal, d.angle);
    }
    // end_mine takes the list and an index, so the mine has to be in the list before it can be set
    // off. The voice below reads the local m and therefore does not depend on what end_mine does
    // to the list entry.
    w.mines.push_back(m);
    if (explode) {
        coll::Collision scratch;
        weapon::Context wc{ctx.karts, race.instances.rng, w.pending, ctx.doors, false, scratch, &ctx.level};
        weapon::end_mine(w.mines, w.mines.size() - 1, wc);
    }
    vehicle::queue_voice(d.actions_flag_set, d.driver_id, kind, m.pos, events);
}

// Starts a zinglor on the level's path. The order matters: advance_path_node works from the
// driver's checkpoint data, node_curr and node_next are taken from its result, and the target is
// picked once the nodes are set.
void launch_zinglor(Race& race, std::size_t u, const ItemContext& ctx, vehicle::SoundQueue& events) {
    weapon::Weapons& w = race.weapons;
    Driver& d = race.karts[u].driver;
    const vehicle::Pose pose = vehicle::anim_pose(d);
    weapon::Zinglor z;
    z.pos = pose.pos;
    z.id = w.next_id++;
    z.parent = u;
    // Starts the mask with the thrower's own bit, so kart 3 gives 0x8. Shifting a 32-bit value by
    // 32 or more is undefined, hence the 0 for higher indices.
    z.drivers_hit = u < 32 ? 1u << u : 0;
    z.flags = static_cast<std::uint16_t>(0x8 | (powered(d) ? 1 : 0));
    z.scale = {4096, 4096, 4096};
    // A forward axis part of 4096 gives 7 * 4096 >> 8 = 112.
    z.vel = {static_cast<std::int16_t>(util::shr(7 * pose.matrix.m[0][2], 8)), 0,
             static_cast<std::int16_t>(util::shr(7 * pose.matrix.m[2][2], 8))};
    z.rot_y = d.angle;
    z.parent_safety = 10;
    const weapon::Nodes nodes{&ctx.level};
    weapon::advance_path_node(nodes, z, d.checkpoint_current_index, d.checkpoint_branch_choice_index,
                              d.distance_to_finish_curr);
    z.node_curr = z.node_curr_index;
    z.node_next = weapon::path_next(nodes, z.node_curr, d.checkpoint_branch_choice_index);
    z.target = weapon::zinglor::pick_target(weapon::slots_by_rank(ctx.karts), nodes, ctx.karts, z);
    if (z.target && *z.target < ctx.karts.size()) {
        weapon::zinglor::check_near_target(nodes, ctx.karts[*z.target], z);
        // Bit 0x8 is set at launch and 0x4 is not, so a 0x4 found here was raised by one of the
        // calls above. It takes the place of 0x8.
        if (z.flags & 0x4) z.flags = static_cast<std::uint16_t>(z.flags & ~0x8);
    }
    w.zinglors.push_back(z);
    vehicle::queue_voice(d.actions_flag_set, d.driver_id, USE_ZINGLOR, z.pos, events);
}

// Flashes every kart and tries to spin all but the user. The events span must cover every kart in
// the race, because each victim's sounds go to that kart's own queue.
void use_clock(Race& race, std::size_t u, std::span<vehicle::SoundQueue> events) {
    Driver& user = race.karts[u].driver;
    user.num_times_clock_weapon_used = static_cast<std::uint8_t>(user.num_times_clock_weapon_used + 1);
    events[u].push_back(SoundCommand::global(SOUND_CLOCK));
    if (!(user.actions_flag_set & vehicle::ACTION_RETAIL_BOT)) events[u].push_back(SoundCommand::voice(VOICE_CLOCK, user.driver_id));
    const std::int16_t slow = powered(user) ? 11520 : 7680;
    for (std::size_t k = 0; k < race.karts.size(); ++k) {
        Driver& d = race.karts[k].driver;
        d.clock_flash = 4;
        if (k == u) {
            // The chain gives the user clock_send instead of damage. Another kart gets the slow
            // time only if apply_damage reports that the hit took effect, so a kart that shrugs it
            // off keeps its old clock_receive.
            d.clock_send = 30;
        } else if (vehicle::apply_damage(d, vehicle::DAMAGE_SPIN, events[k])) {
            d.clock_receive = slow;
        }
    }
}

// Replaces any shield the driver already has, so growth and highlight start over. A powered shield
// is blue and stores duration 0 where a plain one stores 11520.
void use_shield(Driver& d, vehicle::SoundQueue& events) {
    vehicle::Shield s;
    s.blue = powered(d);
    s.duration = s.blue ? 0 : 11520;
    s.holding = true;
    s.grow_frame = 0;
    s.pop_frame = std::nullopt;
    s.scale = {1792, 1792};
    s.highlight_scale = {1792, 1792};
    s.highlight_rot_y = 3072;
    s.highlight_timer = 0;
    s.alpha_scale = 1024;
    d.shield = s;
    events.push_back(SoundCommand::one_shot(SOUND_SHIELD, vehicle::reverb_bit(d.actions_flag_set)));
}

void use_mask(Driver& d, vehicle::SoundQueue& events) {
    const std::int16_t duration = powered(d) ? 11520 : 7680;
    if (!d.mask) {
        vehicle::MaskHead m;
        m.duration = duration;
        m.scale = 4096;
        m.good_guy = good_guy(d.character) != 0;
        d.mask = m;
    } else {
        // A second mask restarts the time instead of adding to it and cancels a fade in progress.
        // Scale and good_guy stay as they were, so the sound below matches the mask already worn.
        d.mask->duration = duration;
        d.mask->fading = false;
    }
    const auto sound = static_cast<std::uint8_t>(SOUND_MASK - (d.mask->good_guy ? 1 : 0));
    events.push_back(SoundCommand::one_shot(sound, vehicle::reverb_bit(d.actions_flag_set)));
}

}  // namespace

// Writes one view per kart in kart order, so an index into the views is also an index into
// race.karts. The vector is cleared first and can be reused between calls.
void build_views(const Race& race, std::vector<weapon::KartView>& out) {
    out.clear();
    out.reserve(race.karts.size());
    for (const KartSim& k : race.karts) out.push_back(weapon::kart_view(k.driver));
}

// The check here covers u for the launchers, which index without testing again. Of the kinds
// handled, the clock alone receives the whole events span; the others write to the user's queue.
// An unknown kind does nothing.
void use_item(Race& race, std::size_t u, std::uint8_t kind, std::uint32_t held, const ItemContext& ctx,
              std::span<vehicle::SoundQueue> events) {
    util::check(u < race.karts.size() && u < events.size() && u < ctx.karts.size(), "item user out of range");
    switch (kind) {
        case USE_CLOCK: use_clock(race, u, events); break;
        case USE_BOMB:
        case USE_MISSILE: launch_projectile(race, u, kind, held, ctx, events[u]); break;
        case USE_TNT:
        case USE_BEAKER: launch_mine(race, u, kind, held, ctx, events[u]); break;
        case USE_ZINGLOR: launch_zinglor(race, u, ctx, events[u]); break;
        default: break;
    }
}

void item_phase(Race& race, const loader::level::Level& level, std::span<const vehicle::KartInput> inputs,
                std::span<const weapon::KartView> karts, std::span<const weapon::DoorView> doors,
                std::span<vehicle::SoundQueue> events) {
    const ItemContext ctx{level, karts, doors};
    for (std::size_t i = 0; i < inputs.size() && i < race.karts.size(); ++i) {
        Driver& d = race.karts[i].driver;
        if (!(d.actions_flag_set & vehicle::ACTION_ITEM_USED)) continue;
        // The bit is cleared before the item is looked up, so one use fires once, even when the
        // held item has no effect here.
        d.actions_flag_set &= ~vehicle::ACTION_ITEM_USED;
        namespace item = vehicle::item;
        switch (d.held_item_id) {
            case item::TURBO:
                vehicle::start_boost(d, ITEM_BOOST_MS, ITEM_BOOST_KIND, powered(d) ? 256 : 128, events[i]);
                break;
            case item::BOMB:
            // The single and the triple item launch one weapon per use. The held item and any
            // count are left untouched here.
            case item::THREE_BOMBS: use_item(race, i, USE_BOMB, inputs[i].held, ctx, events); break;
            case item::MISSILE:
            case item::THREE_MISSILES: use_item(race, i, USE_MISSILE, inputs[i].held, ctx, events); break;
            case item::TNT: use_item(race, i, USE_TNT, inputs[i].held, ctx, events); break;
            case item::POTION: use_item(race, i, USE_BEAKER, inputs[i].held, ctx, events); break;
            case item::SHIELD: use_shield(d, events[i]); break;
            case item::MASK: use_mask(d, events[i]); break;
            case item::CLOCK: use_item(race, i, USE_CLOCK, inputs[i].held, ctx, events); break;
            case item::ZINGLOR: use_item(race, i, USE_ZINGLOR, inputs[i].held, ctx, events); break;
            default: break;
        }
    }
}

// A timer of 3 falls to 2, 1 and 0 over three calls, and the fourth call rolls the item. Karts
// from index players onward are skipped.
void roulette_step(Race& race, std::size_t players) {
    for (std::size_t i = 0; i < players && i < race.karts.size(); ++i) {
        Driver& d = race.karts[i].driver;
        if (d.held_item_id != vehicle::item::ROULETTE) continue;
        if (d.item_roll_timer != 0) d.item_roll_timer = static_cast<std::int16_t>(d.item_roll_timer - 1);
        else vehicle::item::roll_item(d, race.karts.size(), race.instances.rng, race.weapons.zinglor_held);
    }
}

// Fires an item for a kart without touching its held item or its used bit. held is passed as 0, so
// a bomb goes forward and a beaker is dropped. The given voice is queued before the item's own
// sounds.
void use_items(Race& race, const loader::level::Level& level, std::size_t kart, std::uint8_t kind, std::uint8_t sound,
               std::span<KartFrame> frames) {
    std::vector<weapon::KartView> views;
    build_views(race, views);
    std::vector<vehicle::SoundQueue> events(race.karts.size());
    util::check(kart < race.karts.size(), "item user out of range");
    events[kart].push_back(SoundCommand::voice(sound, static_cast<std::uint8_t>(kart)));
    instance::DoorViews doors;
    instance::door_views(race.instances, doors);
    use_item(race, kart, kind, 0, ItemContext{level, views, doors.views}, events);
    // Appends to each frame's events, after what is already there. Queues of karts that have no
    // frame are discarded.
    for (std::size_t k = 0; k < events.size() && k < frames.size(); ++k) {
        frames[k].events.insert(frames[k].events.end(), events[k].begin(), events[k].end());
    }
}

}  // namespace race
