/*
 * Moves a bot kart along a recorded path of frames rather than steering it freely. drive runs one
 * step: it settles timers, hits and bumps, turns a target speed into distance, walks that distance
 * from frame to frame, and then writes the outcome into the Driver record that is posed and drawn.
 * BotData holds the working state: nav_frame and nav_progress_remainder give the place on the
 * path, position_backup the point on it, and phys.velocity a sideways offset from it. When the bot
 * is lost, fall_back picks an earlier frame, respawn puts the kart above it, and lower brings it
 * down before handing control back to drive. Kart positions carry 8 fraction bits while frames
 * hold whole units, hence the many shifts by 8 and factors of 256.
 */
#include "vehicle/bot.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "coll/search.hpp"
#include "math/fixed.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"
#include "vehicle/arith.hpp"
#include "vehicle/attach.hpp"
#include "vehicle/damage.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/pose.hpp"
#include "vehicle/surface.hpp"

namespace vehicle::bot {

namespace {

using loader::level::Level;
using loader::level::NavFrame;
using util::shr;

// The index is checked before use, so a bad path stops here with a message instead of reading past
// the paths. respawn and fall_back rely on this check.
const std::vector<NavFrame>& path_frames(const Level& level, std::uint64_t path) {
    util::check(path < level.nav_paths.size(), "bot path index out of range");
    return level.nav_paths[path].frames;
}

const NavFrame& frame_at(const Level& level, std::uint64_t path, std::uint64_t frame) {
    const auto& frames = path_frames(level, path);
    util::check(frame < frames.size(), "bot path frame out of range");
    return frames[frame];
}

// The bots' terrain table: speed, acceleration and friction factors (x/256) and the flag of a
// terrain that halves a bot's speed down to its cap.
struct BotTerrain {
    // The factors apply to the target speed, the gain and the friction of one step. With a speed
    // factor of 140, a target of 24000 gives a cap of 140 * 24000 / 256 = 13125.
    std::int32_t speed, accel, friction;
    bool halves;
};
// The row is the terrain byte shifted right by 3, so the 21 rows cover the bytes 0 to 167. Readers
// must send larger bytes to row 0. Only row 14 halves the speed.
constexpr std::array<BotTerrain, 21> TERRAIN = {{
    {256, 256, 256, false}, {140, 180, 256, false}, {140, 180, 256, false}, {256, 256, 256, false},
    {180, 200, 256, false}, {256, 256, 256, false}, {256, 100, 32, false},  {140, 180, 256, false},
    {256, 256, 128, false}, {140, 180, 128, false}, {256, 256, 256, false}, {256, 256, 256, false},
    {256, 256, 256, false}, {256, 256, 256, false}, {140, 180, 512, true},  {256, 256, 256, false},
    {256, 256, 256, false}, {256, 256, 256, false}, {256, 256, 256, false}, {100, 180, 256, false},
    {100, 180, 256, false},
}};

// The game tracks whose bots brake before a bend: (track, frame on path 0, 1, 2).
struct SlowDown {
    std::uint8_t track;
    // There is one entry for each of the paths 0 to 2, so a bot on a higher path must be skipped
    // before this is indexed.
    std::array<std::uint64_t, 3> frames;
};
constexpr std::array<SlowDown, 3> SLOW_DOWN = {{{5, {240, 233, 246}}, {7, {460, 445, 436}}, {12, {350, 337, 342}}}};
// Length of the braking window, counted from the listed frame: on track 5, path 0, it covers the
// frames 240 to 250.
constexpr std::uint64_t SLOW_DOWN_FRAMES = 11;

// TOP_TARGET limits the wanted speed and the combined speed in the air, while TOP_SPEED limits the
// speed along the path after all additions. The squared limit written out in drive's airborne
// branch is TOP_TARGET * TOP_TARGET + 1, so the two must change together.
constexpr std::int32_t TOP_TARGET = 26880;
constexpr std::int32_t TOP_SPEED = 25600;
constexpr std::int32_t FALL_LIMIT = -20480;
constexpr std::int32_t LANE_CHANGE_DELAY = 450;
constexpr std::int32_t LANE_GAP = 511;
// Compared with a squared distance in whole units: one below 128 * 128, so karts bump when their
// positions are less than 128 units apart.
constexpr std::uint32_t BUMP_DISTANCE2 = 16383;
constexpr std::int32_t BUMP_SLOWDOWN = 3000;
constexpr std::int32_t PUSH_DECAY = 1092;
constexpr std::int32_t RESPAWN_LIFT = 256 * 256;
constexpr std::int16_t MASK_DURATION = 7680;
constexpr std::uint8_t SPECIAL_LOW_GRAVITY = 0x80;
constexpr std::uint8_t SPECIAL_TOUCH = 0x40;
constexpr std::uint8_t SPECIAL_RAMP = 0x10;

constexpr std::uint16_t F_TURBO = 0x0001, F_SKID_BACK = 0x0002, F_SKID_FRONT = 0x0004, F_SUPER_TURBO = 0x0100,
                        F_KILL = 0x0200, F_JUMP = 0x0400, F_DRIFT_LEFT = 0x0800, F_DRIFT_RIGHT = 0x1000,
                        F_ECHO = 0x2000, F_STAY = 0x4000, F_SPLIT = 0x8000;

std::int16_t clamp16(std::int64_t v) { return static_cast<std::int16_t>(std::clamp<std::int64_t>(v, INT16_MIN, INT16_MAX)); }
// Counts a timer down and stops at zero, so a step longer than the time left cannot make it
// negative: 20 less 32 gives 0.
std::int16_t down_by(std::int16_t v, std::int32_t by) { return static_cast<std::int16_t>(std::max<std::int32_t>(v - by, 0)); }
// The signed 12-bit difference b - a, the shorter way round.
std::int32_t angle_diff(std::int32_t a, std::int32_t b) { return ((b - a + 2048) & 0xFFF) - 2048; }
// f runs from 0 to 4096. The result may leave the 12-bit range, so callers mask it: halfway from
// 4000 to 100 the difference is 196, which gives 4098, or 2 after masking.
std::int32_t blend_angle(std::int32_t a, std::int32_t b, std::int32_t f) { return a + util::shr(angle_diff(a, b) * f, 12); }
// Reads the pitch byte as signed, so 240 becomes -16. Other code here reads the same byte
// unsigned, where values above 128 are the negative pitches.
std::int32_t pitch_of(const NavFrame& f) { return static_cast<std::int8_t>(f.rot[3]); }

// The bot's segment: from its current frame (or from where it aimed from) to the next.
struct Segment {
    const NavFrame* from = nullptr;
    const NavFrame* to = nullptr;
    std::uint64_t ahead = 0;  // index of `to`
};
// The result points into the bot's estimate or into the frames, so it must be fetched again after
// nav_frame, the path or FRESH_AIM changes. nav_frame must be a valid index. The last frame leads
// back to frame 0, which closes the lap.
Segment segment_of(const BotData& bot, const std::vector<NavFrame>& frames) {
    const std::uint64_t n = frames.size();
    if (bot.flags & FRESH_AIM) return {&bot.estimate, &frames[bot.nav_frame], bot.nav_frame};
    const std::uint64_t ahead = bot.nav_frame + 1 == n ? 0 : bot.nav_frame + 1;
    return {&frames[bot.nav_frame], &frames[ahead], ahead};
}

void boost(Driver& d, std::int16_t ms, std::uint8_t kind, std::int32_t strength, SoundQueue& sounds) {
    start_boost(d, ms, kind, strength, sounds);
}

std::size_t kart_index(const Driver& d) { return d.driver_id; }

// The instances whose hitboxes a box of the kart's collision sphere around its centre meets, each
// touched once by the kart; what they answer does not move a bot off its rail.
constexpr std::size_t MAX_TOUCHES = 15;
constexpr std::uint16_t KART_MODEL = 24;
// Reads pos_curr, so drive calls it only after storing the new position. The box is built in whole
// units and its corners are clamped to 16 bits, so a kart far out cannot wrap to the other side of
// the level. No more than MAX_TOUCHES instances are handled in one step.
void touch_instances(BotStep& st) {
    if (!st.instances.touch) return;
    const Driver& d = st.driver;
    const auto centre = [](std::int32_t pos, std::int32_t offset) {
        return util::wadd(shr(pos, 8), offset);
    };
    const std::int32_t cx = centre(d.pos_curr.x, d.origin_to_center.x), cy = centre(d.pos_curr.y, d.origin_to_center.y),
                       cz = centre(d.pos_curr.z, d.origin_to_center.z);
    const auto lo = [](std::int32_t v) { return clamp16(std::int64_t{v} - KART_SPHERE_RADIUS); };
    const auto hi = [](std::int32_t v) { return clamp16(std::int64_t{v} + KART_SPHERE_RADIUS); };
    const coll::BoundingBox box{{lo(cx), lo(cy), lo(cz)}, {hi(cx), hi(cy), hi(cz)}};
    std::array<std::uint64_t, MAX_TOUCHES> met{};
    const std::size_t n = coll::instances_in_box(st.collision, st.level, box, met);
    for (std::size_t i = 0; i < n; ++i) st.instances.touch(st.instances.lists, met[i], st.driver, KART_MODEL);
}

}  // namespace

// A bot passed in wins over the one held by the driver; null falls back on the driver's own. For a
// kart without a bot nav_frame is 0, which is also a real frame, so readers have to test has_bot
// first, as the lane change does.
RacerSnapshot snapshot(const Driver& d, const BotData* bot) {
    if (!bot && d.bot) bot = &*d.bot;
    RacerSnapshot s;
    s.nav_frame = bot ? static_cast<std::int64_t>(bot->nav_frame) : 0;
    // Made signed because drive subtracts these distances from each other and needs negative
    // results.
    s.distance_to_finish_curr = static_cast<std::int32_t>(d.distance_to_finish_curr);
    s.lap_index = d.lap_index;
    s.actions_flag_set = static_cast<std::int32_t>(d.actions_flag_set);
    s.num_pomrus = d.num_pomrus;
    s.turbo_const = d.turbo_const;
    s.speed_class_stat = d.stats.speed_class_stat;
    s.accel_speed_class_stat = d.stats.accel_speed_class_stat;
    s.driver_rank = d.driver_rank;
    s.has_bot = bot != nullptr;
    return s;
}

void aim_at_frame(Driver& d, BotData& bot, const Level& level, bool from_start) {
    const NavFrame& f = frame_at(level, bot.path, bot.nav_frame);
    const std::int64_t bx = shr(d.pos_curr.x, 8), by = shr(d.pos_curr.y, 8), bz = shr(d.pos_curr.z, 8);
    const std::int64_t dx = f.pos.x - bx, dy = f.pos.y - by, dz = f.pos.z - bz;
    const std::int64_t flat = math::isqrt64(dx * dx + dz * dz);
    const std::int64_t full = math::isqrt64(dx * dx + dy * dy + dz * dz);
    // A rise equal to the flat distance is an eighth of a turn, 512 of 4096, and is stored as 32.
    // A descent ends up above 128.
    const auto pitch = static_cast<std::uint8_t>(
        shr(math::ratan2(util::shl(static_cast<std::int32_t>(dy), 12), util::shl(static_cast<std::int32_t>(flat), 12)), 4));
    std::int32_t heading;
    if (from_start) {
        // From the start, the heading comes from the first start position plus a quarter turn
        // (1024 of 4096), not from the direction of the frame. A start rotation of 0 gives the
        // byte 64. level.starts must not be empty here.
        heading = shr(static_cast<std::int32_t>(level.starts[0].rot.y) + 1024, 4);
    } else {
        // From the frame toward the bot, turned half a turn: from the bot toward the frame.
        heading = shr(math::ratan2(static_cast<std::int32_t>(bx - f.pos.x), static_cast<std::int32_t>(bz - f.pos.z)), 4) - 128;
    }
    // The cast folds the heading into one turn of 256: -28 becomes 228, and the 12-bit angle below
    // is then 228 * 16 = 3648.
    const auto byte = static_cast<std::uint8_t>(heading);
    const auto h = static_cast<std::int16_t>(byte << 4);
    d.angle = h;
    d.rot_curr_y = h;
    bot.rot[1] = h;
    bot.rot_y_608 = h;
    // Progress is measured from the start of the segment, which is now the estimate, so what was
    // left from the old segment must go.
    bot.nav_progress_remainder = 0;
    bot.flags |= FRESH_AIM;
    NavFrame e{};
    e.rot = {f.rot[0], byte, f.rot[2], pitch};
    e.pos = {static_cast<std::int16_t>(bx), static_cast<std::int16_t>(by), static_cast<std::int16_t>(bz)};
    // Both lengths are needed, because length_of in drive takes the flat one in the air or on
    // steep frames and the full one otherwise.
    e.dist_to_next_xyz = static_cast<std::int16_t>(full);
    e.dist_to_next_xz = static_cast<std::int16_t>(flat);
    bot.estimate = e;
}

// Section order matters: speed is settled before progress, progress before height and landing, and
// the Driver record is written near the end from the results. Several branches return early
// through fall_back or respawn, which do their own posing. Code meant to run on each step
// therefore belongs before the first of these returns.
void drive(BotStep& st) {
    Driver& d = st.driver;
    BotData& bot = st.bot;
    race::Bots& bots = st.bots;
    const Level& level = st.level;
    const std::int32_t t = static_cast<std::int32_t>(st.context.step);
    // This one character gets exceptions further down: it may leave while up to 480 is left on the
    // countdown, boosts at the start whatever its order, loses only a quarter of the damage speed
    // and takes ramps at any speed.
    const bool early = d.character == EARLY_RACER;
    const std::size_t self = kart_index(d);

    // 1. The frame's set-up and the timers.
    d.forward_dir = 0;
    d.turbo_meter_room_left = 0;
    d.split_line = false;
    // Counted in steps, not in time. The branch below takes off a second one, so the cooldown
    // falls by 2 on a step without a pending hit before the finish and by 1 otherwise.
    bot.weapon_cooldown = down_by(bot.weapon_cooldown, 1);
    if (d.pending_damage_type != 0) {
        // The attacker's class: 0 another bot, 1 a player, 2 nobody.
        std::uint8_t attacker = 2;
        // An attacker index beyond the racers counts as a player, since only a known racer with a
        // bot gives 0.
        if (const auto a = d.pending_damage_attacker) attacker = *a < st.racers.size() && st.racers[*a].has_bot ? 0 : 1;
        apply_hit_kind(d, bot, d.pending_damage_type, attacker, st.sounds);
    } else if ((d.actions_flag_set & ACTION_FINISHED) == 0) {
        bot.weapon_cooldown = down_by(bot.weapon_cooldown, 1);
    }
    // Unlike the weapon cooldown, these timers shrink by the length of the step, so they do not
    // depend on how many steps are run.
    d.reserves = down_by(d.reserves, t);
    d.turbo_outside_timer = down_by(d.turbo_outside_timer, t);
    d.burn_timer = down_by(d.burn_timer, t);
    d.squish_timer = down_by(d.squish_timer, t);
    d.clock_receive = down_by(d.clock_receive, t);
    bot.phys.drift_target = 0;
    d.kart_state = KART_NORMAL;
    // The copy has to come before the clearing, so that the previous-frame flags still show the
    // one-step events such as a landing.
    d.actions_flag_set_prev_frame = d.actions_flag_set;
    d.actions_flag_set &= ~(ACTION_LANDED | ACTION_TOOK_OFF | 0x80000000u);

    // 2. The path. A path too short to drive keeps the bot waiting where it is.
    util::check(bot.path < level.nav_paths.size(), "bot path index out of range");
    const auto* frames = &level.nav_paths[bot.path].frames;
    if (frames->size() < 2) {
        d.inst_scale_x = d.inst_scale_y = d.inst_scale_z = KART_SCALE;
        bot.phys.speed_linear = 0;
        bot.progress_cooldown = std::max(bot.progress_cooldown - 1, 0);
        return;
    }
    util::check(bot.nav_frame < frames->size(), "bot path frame out of range");

    // 3. Bumps against the nearest bot at a lower slot.
    if (st.context.kart_collisions != 0 && !d.collision_disabled) {
        const math::Vec3 me{shr(d.pos_curr.x, 8), shr(d.pos_curr.y, 8), shr(d.pos_curr.z, 8)};
        Driver* nearest = nullptr;
        std::uint32_t best = UINT32_MAX;
        math::SVec3 delta{};
        for (Driver* o : st.others) {
            if (o->collision_disabled || !o->bot) continue;
            const std::int32_t dx = util::wsub(me.x, o->inst_pos[0]), dy = util::wsub(me.y, o->inst_pos[1]),
                               dz = util::wsub(me.z, o->inst_pos[2]);
            const std::uint32_t sx = static_cast<std::uint32_t>(util::wmul(dx, dx)),
                                sy = static_cast<std::uint32_t>(util::wmul(dy, dy)),
                                sz = static_cast<std::uint32_t>(util::wmul(dz, dz));
            // Holding each square below 2^28 keeps the sum of the three within 32 bits, so a
            // distant kart cannot appear near through overflow of the sum.
            if (sx > 0x0FFFFFFF || sy > 0x0FFFFFFF || sz > 0x0FFFFFFF) continue;
            const std::uint32_t d2 = sx + sy + sz;
            if (d2 < best) {
                best = d2;
                nearest = o;
                delta = {static_cast<std::int16_t>(dx), static_cast<std::int16_t>(dy), static_cast<std::int16_t>(dz)};
            }
        }
        if (nearest && best <= BUMP_DISTANCE2) {
            // Even at close range there may be no contact normal, and then the karts do not bump.
            if (const auto contact = math::contact_normal(best, delta)) {
                BotData& ob = *nearest->bot;
                // The velocity that goes into the collision is the leftover push plus the speed in
                // the record. For this kart that is still the speed of an earlier step, because
                // section 22 writes it later.
                math::Vec3 va{util::wadd(bot.phys.accel.x, d.x_speed), util::wadd(bot.phys.accel.y, d.y_speed),
                              util::wadd(bot.phys.accel.z, d.z_speed)};
                math::Vec3 vb{util::wadd(ob.phys.accel.x, nearest->x_speed), util::wadd(ob.phys.accel.y, nearest->y_speed),
                              util::wadd(ob.phys.accel.z, nearest->z_speed)};
                collide_karts(contact->normal, contact->depth, d.stats.collision_weight, nearest->stats.collision_weight,
                              va, vb);
                // Splits the velocity after the collision into a part along the path, which
                // becomes the bot's speed, and the rest, which becomes a push for section 13. At
                // heading 0 a velocity of x 300 and z 5000 gives a speed of 5000 and a push of 300
                // in x. The vertical part is not used.
                auto split = [&](BotData& b, const math::Vec3& v) {
                    const auto& fr = level.nav_paths[std::min<std::uint64_t>(b.path, 2)].frames;
                    if (b.nav_frame >= fr.size()) return;
                    const auto [sn, cs] = math::sin_cos(segment_of(b, fr).from->rot[1] * 16);
                    const std::int32_t along = shr(util::wadd(util::wmul(v.x, std::int32_t{sn}), util::wmul(v.z, std::int32_t{cs})), 12);
                    b.phys.speed_linear = along;
                    b.phys.accel.x = util::wsub(v.x, shr(util::wmul(along, std::int32_t{sn}), 12));
                    b.phys.accel.z = util::wsub(v.z, shr(util::wmul(along, std::int32_t{cs}), 12));
                    b.flags |= PUSHED;
                };
                split(bot, va);
                split(ob, vb);
                // Must follow both splits: bump reads the new speed of the kart in front and
                // overwrites the speed of the one behind.
                bump(d, bot, *nearest, ob, level.nav_paths);
            }
        }
    }

    // 4. Waiting for the go or after a stop.
    const bool waiting = bot.progress_cooldown != 0 || st.context.countdown > (early ? 480 : 0);
    // Scales the strength of the drift and landing boosts below. It becomes 0 only when the bot is
    // level with or ahead of the spot it should hold relative to the best human, so a leading bot
    // gains no strength from them.
    std::int32_t factor = 1;
    if (waiting) {
        d.inst_scale_x = d.inst_scale_y = d.inst_scale_z = KART_SCALE;
        bot.phys.speed_linear = 0;
        bot.progress_cooldown = std::max(bot.progress_cooldown - 1, 0);
    } else {
        // 5. The start.
        if ((bot.flags & STARTED) == 0) {
            bot.flags |= STARTED;
            if (early) st.sounds.push_back(SoundCommand::voice(0, d.driver_id));
            const std::uint8_t order = bots.spawn_order[d.driver_id & 7];
            bool boosted = false;
            if (order >= 3) {
                boosted = early;
            } else {
                // The number is drawn before the character is looked at, so each of the orders 0
                // to 2 advances the shared generator by one. The boost needs two given bits to be
                // clear, one of their four combinations.
                const std::uint32_t s1 = race::bot_rng_step(bots.rng);
                boosted = (s1 & 0xC0) == 0 || early;
            }
            if (boosted) {
                boost(d, 720, 1, 384, st.sounds);
                st.sounds.push_back(SoundCommand::boost_strength(384));
            }
        }

        // 6. A lane change when stuck right behind another bot of the lane.
        if ((bot.flags & FRESH_AIM) == 0 && bots.path_change_delay > LANE_CHANGE_DELAY) {
            const auto n = static_cast<std::int64_t>(frames->size());
            std::optional<std::size_t> ahead_bot;
            std::int64_t best = 1000;
            for (std::uint8_t id : bots.lists[bot.path]) {
                if (id == d.driver_id || id >= st.racers.size() || !st.racers[id].has_bot) continue;
                const std::int64_t diff = st.racers[id].nav_frame - static_cast<std::int64_t>(bot.nav_frame);
                // Frames ahead on the closed path. C++ remainders keep the sign, hence the added
                // n: from frame 98 of 100 to frame 0 the difference is -98, which becomes 2 and
                // counts as close.
                const std::int64_t ahead = ((diff % n) + n) % n;
                if (ahead < best) {
                    best = ahead;
                    ahead_bot = id;
                }
            }
            if (ahead_bot && best < 3) {
                const std::int32_t lap = level.restart_points.empty() ? 0 : level.restart_points[0].w6 * 8;
                std::int32_t gap = util::wsub(st.racers[self].distance_to_finish_curr,
                                              st.racers[*ahead_bot].distance_to_finish_curr);
                // A negative gap means the other bot has already crossed the line. With a lap of
                // 10000, 50 left for this one and 9950 for the other, -9900 becomes 100.
                if (gap < 0) gap = util::wadd(gap, lap);
                const std::int32_t c = (*frames)[bot.nav_frame].path_change_opcode;
                // The opcode holds the target path above bit 10 and the target frame in the low 10
                // bits. The limit 3071 allows only the paths 0 to 2, and a negative value means no
                // change here. For example, 2058 is path 2, frame 10.
                if (gap <= LANE_GAP && c >= 0 && c <= 3071) {
                    const auto to = static_cast<std::uint64_t>(c >> 10);
                    const auto at = static_cast<std::uint64_t>(c & 0x3FF);
                    if (at < level.nav_paths[to].frames.size()) {
                        auto& from_list = bots.lists[bot.path];
                        // The bot must leave the old path's list and join the new one together
                        // with the change of bot.path, because the search above trusts the lists
                        // to say who drives on a path.
                        from_list.erase(std::remove(from_list.begin(), from_list.end(), d.driver_id), from_list.end());
                        bots.lists[to].insert(bots.lists[to].begin(), d.driver_id);
                        bot.path = to;
                        bot.nav_frame = at;
                        aim_at_frame(d, bot, level, false);
                        // nav_frame now counts in the new path, so the pointer has to follow
                        // before the segment is computed below.
                        frames = &level.nav_paths[to].frames;
                    }
                }
            }
        }
    }
    Segment seg = segment_of(bot, *frames);
    const std::uint8_t terrain_byte = static_cast<std::uint8_t>((*frames)[bot.nav_frame].flags & 0xFF);
    // Bytes above 167 would point past the 21 rows and therefore use row 0. The bytes 112 to 119
    // select row 14, the one that halves.
    const BotTerrain& terrain = TERRAIN[terrain_byte <= 167 ? terrain_byte >> 3 : 0];

    if (!waiting) {
        // 7. Target speed and speed.
        if (on_ground(d)) {
            d.actions_flag_set &= ~ACTION_IN_HOP;
            // Target speed when there is no other human to measure against.
            std::int32_t e = 9000;
            const auto& setup = bots.setup;
            if (bots.best_human && *bots.best_human != self && *bots.best_human < st.racers.size()) {
                const RacerSnapshot& h = st.racers[*bots.best_human];
                const RacerSnapshot& me = st.racers[self];
                // Turns the overall rank into a place among the bots by removing the humans ahead.
                // The second test uses <= because r may already have dropped: rank 4 behind humans
                // ranked 1 and 3 goes to 3 and then to 2.
                std::int32_t r = me.driver_rank;
                if (!st.racers.empty() && st.racers[0].driver_rank < r) r -= 1;
                if (setup.players >= 2 && st.racers.size() > 1 && st.racers[1].driver_rank <= r) r -= 1;
                if (setup.cup) {
                    // In a cup the fixed acceleration order replaces the live rank. The result can
                    // drop below 0, which is why the table lookup below checks the range of r.
                    r = bots.accelerate_order[d.driver_id & 7];
                    for (std::size_t id = 0; id < 2; ++id) r -= bots.accelerate_order[id] < 2 ? 1 : 0;
                }
                const std::int32_t lap = level.restart_points.empty() ? 0 : level.restart_points[0].w6 * 8;
                const std::int32_t behind_me = (me.actions_flag_set & ACTION_BEHIND_LINE) ? 1 : 0;
                const std::int32_t behind_h = (h.actions_flag_set & ACTION_BEHIND_LINE) ? 1 : 0;
                const std::int32_t laps = st.context.laps;
                const std::int32_t lap_offset = h.lap_index == 0           ? bots.arcade[11]
                                                : h.lap_index == laps - 1 ? bots.arcade[13]
                                                                          : bots.arcade[12];
                // g says how far the bot trails the place it should hold: its distance behind the
                // human, corrected by whole laps, less an offset for its rank and one for the
                // human's lap. With the same lap, distances of 3000 and 1000 and offsets of 500
                // and 300, g is 1200. Zero or less means it is far enough forward.
                std::int32_t g = util::wsub(me.distance_to_finish_curr, h.distance_to_finish_curr);
                g = util::wadd(g, util::wmul(lap, h.lap_index - me.lap_index + behind_me - behind_h));
                g = util::wsub(g, (r >= 0 && r <= 13) ? std::int32_t{bots.arcade[static_cast<std::size_t>(r)]} : 0);
                g = util::wsub(g, lap_offset);
                const bool last_lap = me.lap_index >= laps - 1;
                // c is the largest correction allowed. A negative c is applied in full below,
                // while a positive one only limits the correction that grows with the gap.
                std::int32_t c;
                if (g <= 0) c = bots.arcade[9];
                else if (setup.cup && r == 0) c = bots.cup[8] + (last_lap ? bots.cup[10] : 0);
                else c = bots.arcade[8] + (last_lap ? bots.arcade[10] : 0);
                const std::int64_t ag = g < 0 ? -static_cast<std::int64_t>(g) : g;
                // The share of c grows with the gap as (gap + 128) / 2560 and is whole at 2432.
                // With c = 1000 and a gap of 1152 it is 2048 of 4096, so u is 500; for r = 2 the
                // next step adds 5 times 8 percent, giving 700.
                const auto scaled = util::trunc<std::int32_t>((ag * 4096 + 0x80000) / 2560);
                std::int32_t u = shr(util::wmul(util::wabs(c), scaled), 12);
                u = util::wadd(u, util::wmul(7 - r, util::div(util::wmul(u, 8), 100)));
                const std::int32_t v = c < 0 ? c : std::min(c, u);
                // One fifth of the human's range between the two speed stats, with 12 fraction
                // bits. The estimate below takes 80 percent of the lower stat and adds one such
                // fifth per turbo_const, up to 5, and a tenth of one per pomru, up to 9. Stats of
                // 10000 and 11000 with turbo_const 5 and no pomrus give 8999.
                const std::int32_t dd = util::wsub(util::div(util::shl(h.accel_speed_class_stat - h.speed_class_stat, 12), 5), 1);
                const std::int32_t hterm =
                    util::div(h.speed_class_stat * 8, 10) +
                    shr(util::wadd(util::div(util::wmul(std::min(h.num_pomrus, 9), dd), 10), util::wmul(std::min(h.turbo_const, 5), dd)), 12);
                e = std::clamp(util::wadd(v, std::min(hterm, TOP_TARGET)), 7200, 24000);
                factor = g > 0 ? 1 : 0;
            }
            if (d.reserves != 0) {
                // A boost from a turbo frame replaces the target altogether, while other boosts
                // add their cap to it. Once the reserves are used up BOOSTING is dropped, so a
                // later ordinary boost is not taken for a turbo one.
                e = (bot.flags & BOOSTING) ? d.fire_speed_cap + 10000 : e + d.fire_speed_cap;
            } else {
                bot.flags &= ~BOOSTING;
            }
            // 3072 of 4096 leaves three quarters of the target. This comes before the damage
            // deductions, so those are taken in full.
            if (d.clock_receive != 0 || d.squish_timer != 0) e = shr(e * 3072, 12);
            if (bot.flags & DAMAGED) {
                bot.phys.turbo_meter = 0;
                e -= early ? d.stats.damaged_speed / 4 : d.stats.damaged_speed;
            } else if (d.tnt_scale_y || d.cloud) {
                e -= d.stats.damaged_speed / 2;
            }
            e = std::max(e, 0);

            std::int32_t s = bot.phys.speed_linear;
            // Friction is taken first on any terrain. A speed above the cap is not cut to it, so
            // on terrain that does not halve it falls by friction alone.
            s = std::max(s - shr(terrain.friction * d.stats.pedal_friction_forward, 8), 0);
            std::int32_t cap = shr(terrain.speed * std::min(e, TOP_TARGET), 8);
            if (terrain.halves && s >= cap) {
                // Halves the speed but not below the cap: with a cap of 7000, a speed of 20000
                // takes two steps, to 10000 and then 7000, before friction is counted.
                s = std::max(cap, s / 2);
            } else if (s < cap) {
                const std::int32_t stat = d.reserves > 0 ? d.stats.accel_reserves : d.stats.accel_class_stat;
                std::int32_t gain = shr(terrain.accel * stat, 8);
                if (bot.accel != 0) {
                    // For bot.accel steps, bots later in the order gain speed more slowly, which
                    // spreads the field: order 0 keeps the whole gain, order 7 only 88/256 of it.
                    gain = gain * (256 - 24 * bots.accelerate_order[d.driver_id & 7]) / 256;
                    bot.accel -= 1;
                }
                s += gain;
            }
            for (const SlowDown& sd : SLOW_DOWN) {
                if (setup.track != sd.track || bot.path > 2) continue;
                const std::uint64_t from = sd.frames[bot.path];
                if (seg.ahead >= from && seg.ahead < from + SLOW_DOWN_FRAMES && s > 9000) {
                    bot.phys.turbo_meter = 0;
                    // Takes off the basic gain and 100 more, so the bot slows through the bend
                    // even though it has just accelerated. At 9000 or less it is left alone.
                    s -= d.stats.accel_class_stat + 100;
                }
            }
            const std::int32_t p = seg.to->rot[3];
            // Bytes above 128 are downhill. The sine is negative there, so the subtraction below
            // adds speed, and the cap rises by the slope bonus.
            if (p > 128) {
                cap += d.stats.slope_forward_speed_bonus;
                d.fire_speed = clamp16(cap);
                if (s < cap) s -= shr(math::sin_cos(p * 16).first * d.stats.gravity, 12);
            }
            bot.phys.speed_linear = s;
        } else {
            // In the air there is no target speed; only the combined speed is limited. Scaling
            // both parts by the same ratio keeps the direction of flight, and the 64-bit values
            // leave room for the squares and products.
            const std::int64_t sy = bot.phys.speed_y, sl = bot.phys.speed_linear;
            const std::int64_t l2 = sy * sy + sl * sl;
            if (l2 >= 722534401) {
                const std::int64_t len = math::isqrt64(l2);
                bot.phys.speed_y = static_cast<std::int32_t>(sy * TOP_TARGET / len);
                bot.phys.speed_linear = static_cast<std::int32_t>(sl * TOP_TARGET / len);
            }
        }
    }

    // 8. Progress.
    bot.phys.speed_linear = std::min(bot.phys.speed_linear, TOP_SPEED);
    std::int32_t progress = bot.nav_progress_remainder;
    if (!waiting) {
        const std::int32_t moved = util::wmul(t, bot.phys.speed_linear);
        // Speed is distance per 32 units of step time, with 8 fraction bits: a step of 32 at speed
        // 12800 adds 12800, which is 50 whole units. A negative speed gives no progress, so a bot
        // does not run backwards along its path.
        if (moved > 31) progress = util::wadd(progress, shr(moved, 5));
    }

    // 9. Height under gravity.
    if ((*frames)[bot.nav_frame].special_bits & SPECIAL_LOW_GRAVITY) bot.flags |= LOW_GRAVITY;
    const std::int32_t gravity = (bot.flags & LOW_GRAVITY) ? d.stats.gravity * 41 / 100 : d.stats.gravity;
    // Kept from before gravity moves the point; section 15 compares it with the ground to find how
    // far the ground rose in this step.
    const std::int32_t previous_height = bot.position_backup.y;
    bot.phys.speed_y = std::max(util::wsub(bot.phys.speed_y, shr(t * gravity, 5)), FALL_LIMIT);
    bot.position_backup.y = util::wadd(bot.position_backup.y, shr(util::wmul(t, bot.phys.speed_y), 5));

    // 10. Along the path.
    const bool airborne = !on_ground(d);
    // A frame has two lengths. The flat one is used in the air and where the pitch is 49 or more
    // either way, with 207 standing for -49. airborne was read once, so a landing later in this
    // step does not switch the measure halfway.
    auto length_of = [&](const NavFrame& f) -> std::int32_t {
        const std::int32_t pitch = f.rot[3];
        if (airborne || (pitch >= 49 && pitch <= 207)) return f.dist_to_next_xz;
        return f.dist_to_next_xyz;
    };
    std::int32_t dist = shr(progress, 8);
    std::uint16_t met_flags = 0;
    std::uint8_t met_special = 0;
    bool passed_any = false;
    // The bound on k allows one round of the path at most, so frames of length zero cannot keep
    // the loop going.
    for (std::size_t k = 0; k < frames->size() && dist >= length_of(*seg.from); ++k) {
        dist -= length_of(*seg.from);
        // An estimate leads to nav_frame itself, so reaching its end only drops the flag. Raising
        // the index too would skip a frame.
        if (bot.flags & FRESH_AIM) {
            bot.flags &= ~FRESH_AIM;
        } else {
            bot.nav_frame = seg.ahead;
        }
        seg = segment_of(bot, *frames);
        passed_any = true;
        met_flags |= seg.from->flags;
        met_special |= seg.from->special_bits;
        // Entering a kill frame below the height of the next one means the bot did not make the
        // jump.
        if ((seg.from->flags & F_KILL) && seg.to->pos.y * 256 > bot.position_backup.y) {
            fall_back(st);
            return;
        }
    }
    // Only whole units are carried to the next step: a progress of 700 that stays in its segment
    // leaves 512.
    bot.nav_progress_remainder = dist * 256;
    // Adds the frame the bot is on, so its flags act even when no frame was passed. met_special is
    // left without it, so a ramp launches only on the step that reaches its frame.
    met_flags |= seg.from->flags;

    // 11. What the frames met ask for.
    if (met_flags & F_SKID_BACK) d.actions_flag_set |= ACTION_BACK_SKID;
    if (met_flags & F_SKID_FRONT) d.actions_flag_set |= ACTION_FRONT_SKID;
    if (met_flags & F_ECHO) d.actions_flag_set |= ACTION_ECHO;
    if ((met_flags & (F_DRIFT_LEFT | F_DRIFT_RIGHT)) && (met_flags & F_SKID_FRONT)) {
        d.actions_flag_set |= ACTION_NO_WHEELIE;
        bot.phys.turbo_meter = static_cast<std::int16_t>(bot.phys.turbo_meter + t);
        struct Stage {
            std::int32_t above, stage;
            std::int16_t ms;
            std::int32_t strength;
        };
        static constexpr std::array<Stage, 6> STAGES = {{{2880, 6, 720, 384}, {2400, 5, 0, 0}, {1920, 4, 480, 256},
                                                         {1440, 3, 0, 0}, {960, 2, 240, 128}, {480, 1, 0, 0}}};
        // The stages run from the highest down, and only the first match above the present
        // fire_level is taken, so each is granted once at a given level. A meter of 1000 at level
        // 1 reaches stage 2 and boosts for 240 at strength 128; the stages without a time only set
        // the room left on the meter.
        for (const Stage& sg : STAGES) {
            if (bot.phys.turbo_meter > sg.above && bot.phys.fire_level < sg.stage) {
                bot.phys.fire_level = static_cast<std::int16_t>(sg.stage);
                if (sg.ms != 0) {
                    boost(d, sg.ms, 2, sg.strength * factor, st.sounds);
                    d.turbo_meter_room_left = 0;
                } else {
                    d.turbo_meter_room_left = 160;
                }
                break;
            }
        }
    } else {
        d.turbo_meter_room_left = 0;
        bot.phys.turbo_meter = 0;
    }
    if (met_flags & F_SUPER_TURBO) {
        // met_flags includes the frame the bot stands on, so the boost is asked for again on each
        // step spent there. BOOSTING changes the target speed from the next step on, since section
        // 7 has already run.
        boost(d, 120, 1, 2304, st.sounds);
        bot.flags |= BOOSTING;
    }
    if (met_flags & F_TURBO) {
        boost(d, 720, 1, 384, st.sounds);
        bot.flags |= BOOSTING;
    }
    {
        // Read again because nav_frame may have moved on; the terrain used for the speed above was
        // that of the frame at the start of the step.
        const std::uint8_t tb = static_cast<std::uint8_t>((*frames)[bot.nav_frame].flags & 0xFF);
        d.terrain_meta1 = tb <= 167 ? static_cast<std::uint8_t>(tb >> 3) : 0;
    }

    // 12. The position on the segment.
    const std::int32_t b = length_of(*seg.from);
    // Share of the segment covered, out of 4096, or 0 for a segment of no length. With 30 of 120
    // units f is 1024, and x between 100 and 300 becomes 150.
    const std::int32_t f = b == 0 ? 0 : dist * 4096 / b;
    auto blend = [f](std::int32_t p, std::int32_t q) { return p + shr((q - p) * f, 12); };
    const std::int32_t ground_y = blend(seg.from->pos.y, seg.to->pos.y) * 256;
    bot.position_backup.x = blend(seg.from->pos.x, seg.to->pos.x) * 256;
    bot.position_backup.z = blend(seg.from->pos.z, seg.to->pos.z) * 256;
    // The path's own height serves as the ground unless the probe in section 14 finds a surface.
    d.quad_block_height = ground_y;

    // 13. The push of a bump wears off.
    if (bot.flags & PUSHED) {
        // v is an offset from the path, not a speed. The push a feeds it twice its value and then
        // halves, while v itself shrinks by 1092 a step: from a = 1000 and v = 0 come a = 500 and
        // v = 908. Once a has run out it is turned against v to pull the kart back to the path.
        auto decay = [](std::int32_t& a, std::int32_t& v) {
            v = util::wadd(v, util::wmul(a, 2));
            a = shr(a, 1);
            v = approach(v, 0, PUSH_DECAY);
            if (a > -2 && a < 2) a = v > 0 ? -PUSH_DECAY : v < 0 ? PUSH_DECAY : 0;
        };
        decay(bot.phys.accel.x, bot.phys.velocity.x);
        decay(bot.phys.accel.z, bot.phys.velocity.z);
        if (bot.phys.velocity.x == 0 && bot.phys.velocity.z == 0) bot.flags &= ~PUSHED;
    }

    // 14. Off the path's line the ground is found by a probe.
    std::int32_t heading = blend_angle(seg.from->rot[1] * 16, seg.to->rot[1] * 16, f) & 0xFFF;
    bool probed = false;
    if (bot.flags & (FRESH_AIM | PUSHED)) {
        probed = true;
        prepare_collision(st.collision);
        const std::int32_t x = shr(bot.position_backup.x + bot.phys.velocity.x, 8);
        const std::int32_t y = shr(bot.position_backup.y, 8);
        const std::int32_t z = shr(bot.position_backup.z + bot.phys.velocity.z, 8);
        // Searches from 256 units below the path point to 128 above it, at the pushed position. If
        // nothing is hit, the path's height and the last checkpoint stay in force.
        coll::search_segment(st.collision, level, {clamp16(x), clamp16(y - 256), clamp16(z)},
                             {clamp16(x), clamp16(y + 128), clamp16(z)}, 0);
        const coll::Scratchpad& sps = st.collision.sps;
        if (sps.did_touch_quadblock != 0 && sps.hit.quad && *sps.hit.quad < level.quad_blocks.size()) {
            const auto& quad = level.quad_blocks[*sps.hit.quad];
            d.quad_block_height = sps.quad_block_coll.hit_pos.y * 256;
            bot.checkpoint_index = quad.checkpoint;
            d.axis_angle1_normal_vec = sps.hit.plane.normal;
            if (quad.flags & loader::level::QUAD_KILL_PLANE) {
                fall_back(st);
                return;
            }
        }
    }

    // 15. Landing or flying.
    if (bot.position_backup.y < d.quad_block_height) {
        bot.flags &= ~LOW_GRAVITY;
        if (seg.from->flags & F_KILL) {
            fall_back(st);
            return;
        }
        const bool from_air = !on_ground(d);
        // The remainder is counted in flat length in the air and in full length on the ground, so
        // a change between them rescales it to keep the same share of the segment. With lengths of
        // 200 flat and 250 full, 100 units become 125. A zero length leaves it alone.
        auto rescale = [&](std::int32_t num, std::int32_t den) {
            if (den != 0) bot.nav_progress_remainder = static_cast<std::int32_t>(
                              static_cast<std::int64_t>(bot.nav_progress_remainder) * num / den);
        };
        if (bot.flags & DAMAGED) {
            if (from_air) {
                rescale(seg.from->dist_to_next_xyz, seg.from->dist_to_next_xz);
                // A damaged kart bounces back up with half its falling speed. For a blasted one
                // the third landing ends the damage and makes it wait 10 steps.
                bot.phys.speed_y = util::wabs(bot.phys.speed_y) / 2;
                bot.blast_bounce_count = static_cast<std::uint8_t>(bot.blast_bounce_count + 1);
                if (bot.damage_state == DAMAGE_SPUN) d.actions_flag_set |= ACTION_ALL_SKID;
                if (bot.damage_state == DAMAGE_BLASTED && bot.blast_bounce_count > 2) {
                    bot.progress_cooldown = 10;
                    bot.phys.speed_linear = 0;
                    bot.flags &= ~(DAMAGED | DAMAGED_2 | LOW_GRAVITY);
                }
            }
        } else {
            if (from_air) {
                rescale(seg.from->dist_to_next_xyz, seg.from->dist_to_next_xz);
                // Time spent in the air, gathered in the flying branch below. Above 1440 the
                // landing boost is strongest, from 961 it is half of that, and from 641 it has no
                // strength; shorter jumps give none. It must be read before the reset further
                // down.
                const std::int32_t air = d.jump_landing_boost;
                if (air > 1440) boost(d, 720, 2, 192 * factor, st.sounds);
                else if (air > 960) boost(d, 720, 2, 96 * factor, st.sounds);
                else if (air >= 641) boost(d, 720, 2, 0, st.sounds);
                d.actions_flag_set |= ACTION_LANDED;
            }
            // The climb of the ground in this step becomes the upward speed, so the kart flies off
            // a crest at the rate it was climbing. From 25600 to 26112 the speed is 512. Downhill
            // the value is negative and holds the kart to the road.
            std::int32_t rise = d.quad_block_height - previous_height;
            if ((seg.from->flags & F_JUMP) || d.tnt_scale_y) {
                rise += 5120;
                d.actions_flag_set |= ACTION_TOOK_OFF;
            }
            bot.phys.speed_y = std::min(rise, 16000);
            if (seg.from->flags & (F_DRIFT_LEFT | F_DRIFT_RIGHT)) {
                d.kart_state = KART_SLIDING;
                // 682 of 4096 is about 60 degrees. Section 16 moves the angle toward it by 96 a
                // step and back to zero by 24, so a drift starts faster than it ends.
                bot.phys.drift_target = (seg.from->flags & F_DRIFT_LEFT) ? -682 : 682;
            } else {
                d.kart_state = KART_NORMAL;
            }
        }
        bot.position_backup.y = d.quad_block_height;
        d.jump_landing_boost = 0;
        d.actions_flag_set |= ACTION_ON_GROUND;
    } else {
        // The ground flag still tells the state before this step, so this is the moment of leaving
        // the ground, and the remainder changes from full to flat length. It has to be read before
        // the flag is cleared below.
        if (on_ground(d) && !passed_any) {
            const std::int32_t r = bot.nav_progress_remainder;
            if (seg.from->dist_to_next_xyz != 0) {
                bot.nav_progress_remainder = static_cast<std::int32_t>(static_cast<std::int64_t>(r) *
                                                                       seg.from->dist_to_next_xz / seg.from->dist_to_next_xyz);
            }
        }
        d.actions_flag_set &= ~ACTION_ON_GROUND;
        d.actions_flag_set |= ACTION_IN_HOP;
        d.jump_landing_boost = clamp16(d.jump_landing_boost + t);
    }

    // 16. The drift angle.
    bot.phys.mul_drift = static_cast<std::int16_t>(
        approach(bot.phys.mul_drift, bot.phys.drift_target, bot.phys.drift_target == 0 ? 24 : 96));
    d.mult_drift = bot.phys.mul_drift;

    // 17. Recovering from damage.
    if (bot.flags & DAMAGED) {
        // squish_cooldown acts as the turning speed here: it is added to the drift angle and loses
        // 12 a step, and the spin ends once it was below `until`. Starting at 300 with a limit of
        // 268, the steps see 300, 288, 276 and 264, and the fourth ends it. True means that both
        // values were reset.
        auto spin = [&](std::int32_t until) {
            const std::int32_t old = bot.phys.squish_cooldown;
            bot.phys.squish_cooldown = old - 12;
            bot.phys.mul_drift = clamp16(bot.phys.mul_drift + old);
            d.kart_state = KART_SPINNING;
            if (old >= until) return false;
            bot.phys.squish_cooldown = 0;
            bot.phys.mul_drift = 0;
            return true;
        };
        switch (bot.damage_state) {
            case DAMAGE_SPUN:
                if (spin(268)) {
                    bot.phys.speed_linear = 0;
                    bot.flags &= ~(DAMAGED | DAMAGED_2);
                }
                break;
            // Nothing ends the blast here; the bounces counted in section 15 do that.
            case DAMAGE_BLASTED: bot.phys.rot_xz = static_cast<std::int16_t>(bot.phys.rot_xz - 1); break;
            case DAMAGE_SQUISHED:
                // A spin still running is finished first. On the step it ends, or if there was
                // none, the code goes on to count down rot_xz, and when that has run out the kart
                // springs up again.
                if (bot.phys.squish_cooldown != 0 && !spin(524)) break;
                bot.phys.speed_linear = 0;
                bot.phys.rot_xz = static_cast<std::int16_t>(bot.phys.rot_xz - t);
                if (bot.phys.rot_xz <= 0) {
                    bot.phys.speed_y = 5120;
                    bot.flags &= ~(DAMAGED | DAMAGED_2);
                    d.actions_flag_set |= ACTION_TOOK_OFF;
                }
                break;
            case DAMAGE_EATEN:
                bot.phys.speed_linear = 0;
                d.kart_state = KART_EATEN;
                bot.phys.rot_xz = static_cast<std::int16_t>(bot.phys.rot_xz - t);
                if (bot.phys.rot_xz <= 0) {
                    bot.flags &= ~(DAMAGED | DAMAGED_2);
                    bot.progress_cooldown = 1;
                    // respawn moves the bot to a new place and starts lowering it, so the rest of
                    // this step must not run with the old segment.
                    respawn(st);
                    return;
                }
                break;
            default: break;
        }
    }

    // 18. A jump forced by the level.
    if (d.forced_jump_type != 0) {
        const std::int32_t force = d.stats.jump_force;
        // The larger value wins, so a jump does not slow a kart that already rises faster. Height
        // was settled in section 9, so the new speed moves the kart from the next step on. The
        // request is cleared so that it acts once.
        if (d.forced_jump_type == 2) bot.phys.speed_y = std::max(bot.phys.speed_y, 3 * force);
        else if (d.forced_jump_type == 1) bot.phys.speed_y = std::max(bot.phys.speed_y, 3 * force / 2);
        d.forced_jump_type = 0;
    }

    // 19. A ramp frame launches a fast bot.
    if ((met_special & SPECIAL_RAMP) && (bot.phys.speed_linear > 7199 || early)) {
        // The low four bits choose the launch entry of the path, so 0x13 takes entry 3. Both
        // speeds are replaced, not raised, which makes the flight the same whatever speed the bot
        // arrived with.
        const std::size_t n = met_special & 0xF;
        bot.phys.speed_linear = level.nav_paths[bot.path].head_a[n];
        bot.phys.speed_y = level.nav_paths[bot.path].head_b[n];
        if (early) {
            bot.phys.squish_cooldown = 0;
            bot.phys.mul_drift = 0;
            bot.flags &= ~(DAMAGED | DAMAGED_2);
        }
    }

    // 20. Heading, tilt and the turn.
    const std::int32_t p0 = pitch_of(*seg.from), p1 = pitch_of(*seg.to);
    // Tilt is blended only on the ground, between two frames within 48 of level; elsewhere the
    // last tilt is kept. The heading is set in every case.
    if (p0 >= -48 && p0 <= 48 && p1 >= -48 && p1 <= 48 && on_ground(d) && (bot.flags & FRESH_AIM) == 0) {
        bot.rot[0] = static_cast<std::int16_t>(blend_angle(seg.from->rot[0] * 16, seg.to->rot[0] * 16, f) & 0xFFF);
        bot.rot[2] = static_cast<std::int16_t>(blend_angle(seg.from->rot[2] * 16, seg.to->rot[2] * 16, f) & 0xFFF);
    }
    bot.rot[1] = static_cast<std::int16_t>(heading);
    const std::int32_t heading_diff = angle_diff(seg.from->rot[1] * 16, seg.to->rot[1] * 16);
    // Subtracting the present angle makes it settle at heading_diff: for a difference of 64 the
    // angle goes 0, 32, 64 and then stays, as its target is then 128 - 64 = 64.
    const std::int32_t turn_target = (bot.flags & FRESH_AIM) ? 0 : 2 * heading_diff - d.turn_angle_curr;
    d.turn_angle_curr = static_cast<std::int16_t>(approach(d.turn_angle_curr, turn_target, 32));
    // In a drift the wheels turn against the slide by an eighth of its angle; otherwise they show
    // a quarter of the turn angle.
    std::int32_t turn = bot.phys.drift_target != 0 ? shr(-bot.phys.mul_drift, 3) : shr(d.turn_angle_curr, 2);
    turn = ((turn + 2048) & 0xFFF) - 2048;
    bot.phys.simp_turn_state = static_cast<std::int16_t>(turn);
    d.wheel_rotation = static_cast<std::int16_t>(approach(d.wheel_rotation, turn, 32));

    // 21. A clock or a cloud makes the kart wobble.
    math::SVec3 wobble{};
    std::optional<std::int32_t> timer;
    if (d.clock_receive != 0) timer = d.clock_receive;
    else if (d.squish_timer == 0 && d.cloud) timer = static_cast<std::int32_t>(4 * st.context.frame);
    if (timer) {
        // The angle runs through a full circle about every 341 of the timer. The tilt reaches 200
        // of 4096, about 18 degrees, and is rotated by the heading so that it circles around the
        // kart whichever way it faces.
        const auto [sn, cs] = math::sin_cos(12 * *timer);
        math::matrix_from_angles(st.collision.gte, {0, static_cast<std::int16_t>(heading), 0});
        wobble = math::rotate(st.collision.gte, {static_cast<std::int16_t>(shr(sn * 50, 10)), 0,
                                                  static_cast<std::int16_t>(shr(cs * 50, 10))});
    }

    // 22. The kart record.
    const std::int32_t facing = (heading + wobble.y) & 0xFFF;
    d.angle = static_cast<std::int16_t>(facing);
    d.rot_curr_x = static_cast<std::int16_t>((bot.rot[0] + wobble.x) & 0xFFF);
    // Only the drawn rotation includes the drift and the turn. d.angle and the speeds below keep
    // the direction of travel, so a drifting kart looks sideways but still moves along its path.
    d.rot_curr_y = static_cast<std::int16_t>((facing + bot.phys.mul_drift + d.turn_angle_curr) & 0xFFF);
    d.rot_curr_z = static_cast<std::int16_t>((bot.rot[2] + wobble.z) & 0xFFF);
    d.speed = clamp16(bot.phys.speed_linear);
    d.speed_approx = d.speed;
    const auto [fs, fc] = math::sin_cos(facing);
    d.x_speed = shr(util::wmul(std::int32_t{fs}, bot.phys.speed_linear), 12);
    d.z_speed = shr(util::wmul(std::int32_t{fc}, bot.phys.speed_linear), 12);
    d.y_speed = bot.phys.speed_y;
    // The bump offset is added only here, so position_backup stays on the path and the kart
    // returns to it when the offset has worn off.
    d.pos_curr = {util::wadd(bot.position_backup.x, bot.phys.velocity.x), bot.position_backup.y,
                  util::wadd(bot.position_backup.z, bot.phys.velocity.z)};
    if (!probed) bot.checkpoint_index = (*frames)[bot.nav_frame].go_back_count;
    // The bot rides its rail through the level's objects: where the lane marks them, and while it
    // is off the rail (aiming back at it or pushed aside), it touches what its box meets.
    if (((met_special | (*frames)[bot.nav_frame].special_bits) & SPECIAL_TOUCH) || (bot.flags & (FRESH_AIM | PUSHED))) {
        touch_instances(st);
    }
    if (met_flags & F_SPLIT) d.split_line = true;
    pose_step(d, st.collision, st.sounds);
    anim_step(d, st.sounds);
}

void model_angles(Driver& d, std::int32_t elapsed) { mask_step(d, elapsed); }

// Rank decides only whose segment gives the direction of travel; both positions are then measured
// along it, and the kart that is really behind gets the other's speed less BUMP_SLOWDOWN. If no
// valid frame exists for the chosen bot, nothing changes.
void bump(Driver& d, BotData& bot, Driver& od, BotData& obot, const loader::level::NavPaths& paths) {
    const bool this_rear = d.driver_rank >= od.driver_rank;
    const BotData& rear = this_rear ? bot : obot;
    if (rear.path >= paths.size()) return;
    const auto& frames = paths[rear.path].frames;
    if (rear.nav_frame >= frames.size()) return;
    const Segment seg = segment_of(rear, frames);
    std::int64_t dx = seg.to->pos.x - seg.from->pos.x, dy = seg.to->pos.y - seg.from->pos.y,
                 dz = seg.to->pos.z - seg.from->pos.z;
    const std::int64_t len = math::isqrt64(dx * dx + dy * dy + dz * dz);
    // Two frames at the same point leave the direction at zero. Both karts then measure 0, and the
    // tie makes `obot` the one that is slowed.
    if (len != 0) {
        dx = dx * 4096 / len;
        dy = dy * 4096 / len;
        dz = dz * 4096 / len;
    }
    auto along = [&](const Driver& k) {
        return shr(k.pos_curr.x, 8) * dx + shr(k.pos_curr.y, 8) * dy + shr(k.pos_curr.z, 8) * dz;
    };
    const bool this_behind = along(d) < along(od);
    BotData& behind = this_behind ? bot : obot;
    const std::int32_t ahead_speed = (this_behind ? obot : bot).phys.speed_linear;
    // The speed is set from the kart in front, whatever the rear one had: 12000 gives 9000, and
    // 3000 or less gives 0, so it cannot turn negative.
    behind.phys.speed_linear = ahead_speed <= BUMP_SLOWDOWN ? 0 : ahead_speed - BUMP_SLOWDOWN;
}

// Puts the kart halfway between nav_frame and the next frame, clears motion and timers, lifts it
// and starts the descent. nav_frame must already be the wanted place, as fall_back sets it. The
// call to lower at the end has to come last, since it needs the lift, the mask and the cleared
// state.
void respawn(BotStep& st) {
    Driver& d = st.driver;
    BotData& bot = st.bot;
    const auto& frames = path_frames(st.level, bot.path);
    const NavFrame& a = frame_at(st.level, bot.path, bot.nav_frame);
    const NavFrame& b = frames[bot.nav_frame + 1 == frames.size() ? 0 : bot.nav_frame + 1];
    d.kart_state = KART_EATEN;
    // Half the flat length matches the midpoint used for the position, so the path does not jump
    // when drive takes over.
    bot.nav_progress_remainder = (a.dist_to_next_xz / 2) * 256;
    auto mid = [](std::int32_t p, std::int32_t q) { return (p + (q - p) / 2) * 256; };
    const math::Vec3 m{mid(a.pos.x, b.pos.x), mid(a.pos.y, b.pos.y), mid(a.pos.z, b.pos.z)};
    bot.position_backup = m;
    d.pos_curr = m;
    d.quad_block_height = m.y;
    bot.phys.speed_y = 0;
    bot.phys.speed_linear = 0;
    bot.phys.velocity = {};
    d.actions_flag_set |= ACTION_ON_GROUND;
    // Keeps only the listed bits. A flag added later is lost on a respawn unless it is put into
    // this mask as well.
    bot.flags &= BOOSTING | LOW_GRAVITY | 0x80;
    d.rot_curr_x = static_cast<std::int16_t>(a.rot[0] * 16);
    d.rot_curr_y = static_cast<std::int16_t>(a.rot[1] * 16);
    d.rot_curr_z = static_cast<std::int16_t>(a.rot[2] * 16);
    bot.phys.squish_cooldown = 0;
    bot.phys.mul_drift = 0;
    d.reserves = 0;
    d.clock_receive = 0;
    d.squish_timer = 0;
    d.turbo_outside_timer = 0;
    set_special(d, KartAnim::none());
    d.actions_flag_set &= ~(ACTION_HIGH_JUMP | ACTION_IN_HOP);
    d.collision_disabled = false;
    // Only the drawn position is raised. position_backup keeps the ground point, which is the
    // height lower works down to.
    d.pos_curr.y = util::wadd(d.pos_curr.y, RESPAWN_LIFT);
    // A mask the kart already has is reused, and the lines below renew its time and stop it from
    // fading, so it stays during the descent.
    if (!d.mask) {
        MaskHead mask{};
        mask.beam_frame = 2;
        mask.scale = 4096;
        mask.good_guy = good_guy(d.character);
        d.mask = mask;
    }
    d.mask->fading = false;
    d.mask->duration = MASK_DURATION;
    d.mask->world_space = true;
    bot.revving = true;
    lower(st);
}

// Walks backwards from the current frame to the first one of another checkpoint that is not marked
// F_STAY, then respawns there. After n steps without a match the search is back at the frame where
// it began. A path of fewer than 2 frames or an index past its end leaves the bot as it is.
void fall_back(BotStep& st) {
    Driver& d = st.driver;
    BotData& bot = st.bot;
    const auto& frames = path_frames(st.level, bot.path);
    const std::size_t n = frames.size();
    if (n < 2 || bot.nav_frame >= n) return;
    auto back = [n](std::uint64_t i) { return i == 0 ? n - 1 : i - 1; };
    std::uint64_t i = bot.nav_frame;
    for (std::size_t k = 0; k < n; ++k) {
        const NavFrame& f = frames[i];
        if (f.go_back_count != d.checkpoint_current_index && (f.flags & F_STAY) == 0) break;
        i = back(i);
    }
    // One game track's checkpoints there lie across a long drop: the bot goes back to the ledge.
    const std::uint8_t cp = d.checkpoint_current_index;
    if (st.bots.setup.track == 15 && (cp == 148 || cp == 160)) {
        // Looks for a frame within one of the wanted count, so for checkpoint 148 the counts 131
        // to 133 fit. Without a match the frame found by the general search is kept.
        const std::int32_t want = cp == 148 ? 132 : 128;
        std::uint64_t j = bot.nav_frame;
        for (std::size_t k = 0; k < n; ++k) {
            if (std::abs(frames[j].go_back_count - want) <= 1) {
                i = j;
                break;
            }
            j = back(j);
        }
    }
    bot.nav_frame = i;
    respawn(st);
}

// Lets the kart sink by 16 times the step, so with steps of 32 the lift of 65536 takes 128 steps.
// While it is still above position_backup it is only posed. Once down, revving is cleared and
// drive runs in the same step, so no step passes without the kart being handled.
void lower(BotStep& st) {
    Driver& d = st.driver;
    BotData& bot = st.bot;
    const std::int32_t t = static_cast<std::int32_t>(st.context.step);
    if (bot.position_backup.y < d.pos_curr.y) {
        d.pos_curr.y = std::max(util::wsub(d.pos_curr.y, shr(t * 512, 5)), bot.position_backup.y);
        if (d.mask) {
            d.mask->pos = {static_cast<std::int16_t>(shr(d.pos_curr.x, 8)), static_cast<std::int16_t>(shr(d.pos_curr.y, 8)),
                           static_cast<std::int16_t>(shr(d.pos_curr.z, 8))};
        }
        if (bot.position_backup.y < d.pos_curr.y) {
            pose_step(d, st.collision, st.sounds);
            anim_step(d, st.sounds);
            return;
        }
    }
    if (d.mask) {
        d.mask->scale = 4096;
        // With no time left, mask_step fades the mask out and removes it.
        d.mask->duration = 0;
        d.mask->world_space = false;
    }
    d.kart_state = KART_REVVING;
    d.clock_receive = 0;
    d.squish_timer = 0;
    bot.revving = false;
    drive(st);
}

}  // namespace vehicle::bot
