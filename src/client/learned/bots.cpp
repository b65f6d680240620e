// The brain bots' frame: lane bookkeeping and reward, the observation, the heads, the pads and the
// start-line plan.
#include <algorithm>
#include <cmath>
#include <limits>

#include "client/learned/brains.hpp"
#include "client/learned/fmath.hpp"
#include "fmt/format.h"
#include "math/fixed.hpp"
#include "race/bot.hpp"
#include "race/rev.hpp"

namespace client::learned {

namespace {

using race::bot::Frames;
using race::bot::Point;

// Marks a bot that has met no plant yet. As the largest value it passes the "at least 90 frames
// ago" test and fails the "under 600" one, and the counter is not stepped from it, so it cannot
// wrap to 0.
constexpr std::uint32_t NEVER = 0xFFFFFFFFu;
constexpr std::uint8_t STATE_SLIDE = 2;
constexpr std::uint8_t STATE_REV = 4;
constexpr std::uint8_t STATE_PLANT = 5;
// Radians per angle unit: 4096 units make a full turn, so 1024 is a quarter turn.
constexpr double TURN = 2.0 * fmath::PI / 4096.0;

std::int32_t clamp_i32(std::int64_t v) {
    // ratan2 refuses INT32_MIN; the bots' vectors never come near it, but a hostile level could.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -0x7FFFFFFF, 0x7FFFFFFF));
}

// x goes first, so angle 0 points along +z and 1024 along +x, which matches the sine and cosine
// use in observe.
std::int32_t angle_of(std::int64_t x, std::int64_t z) { return math::ratan2(clamp_i32(x), clamp_i32(z)); }

// A lane number of 3 or more gives an empty list, so callers test the size before they index.
Frames lane_frames(const loader::level::Level& level, std::uint64_t lane) {
    return lane < 3 ? Frames(level.nav_paths[lane].frames) : Frames();
}

// The heading a kart moves along: its velocity's direction, or its facing when it stands still.
std::int32_t moving_heading(const vehicle::Driver& k) {
    if (k.velocity.x == 0 && k.velocity.z == 0) return k.angle;
    return angle_of(k.velocity.x, k.velocity.z);
}

// An angle difference reduced to 0..2048.
std::uint32_t angle_gap(std::int32_t a, std::int32_t b) {
    // The mask wraps the difference into one turn: 10 against 4090 gives 16, and 4090 against 10
    // gives 4080, which the next line turns into 16 as well.
    const std::uint32_t d = static_cast<std::uint32_t>(a - b) & 4095u;
    return d > 2048 ? 4096 - d : d;
}

// The built-in remainder keeps the sign of its left side; this one is never negative for a
// positive n: -980 mod 1000 is 20. n must not be 0.
std::int64_t euclid_mod(std::int64_t a, std::int64_t n) {
    const std::int64_t r = a % n;
    return r < 0 ? r + n : r;
}

// Shifts base by -jitter to +jitter and stops at 0. With a jitter of 1 the draw modulo 3 gives 0,
// 1 or 2, so the shift is -1, 0 or 1.
std::uint32_t jittered(std::uint32_t base, std::uint64_t draw, std::uint32_t jitter) {
    const std::int64_t shift = static_cast<std::int64_t>(draw % (2 * std::uint64_t{jitter} + 1)) - jitter;
    return static_cast<std::uint32_t>(std::max<std::int64_t>(std::int64_t{base} + shift, 0));
}

// Lane, distances and total belong together and change here as one. The cursor and progress are
// left as they were, so the caller has to set both for the new lane.
void set_lane(BrainBot& bot, const loader::level::Level& level, std::uint64_t lane) {
    bot.lane = lane;
    const auto d = race::path_distances(lane_frames(level, lane));
    bot.distances = d.before;
    bot.total = static_cast<std::int64_t>(d.total);
}

}  // namespace

std::uint64_t splitmix64(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 24 bits become a multiple of 2^-24 from 0 up to just below 1. A float holds 24 bits
// exactly, so the conversion cannot round up to 1.
float uniform(std::uint64_t& state) { return static_cast<float>(splitmix64(state) >> 40) * 0x1p-24f; }

// Index of the largest logit. Among equal ones the last wins, as a later value replaces the best
// unless it is less: 1, 3, 3 gives 2. An empty span gives 0.
std::size_t greedy(std::span<const float> logits) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < logits.size(); ++i)
        if (!fmath::total_less(logits[i], logits[best])) best = i;
    return best;
}

// Draws an index with its softmax probability, using u from 0 up to 1. The span must hold at least
// one logit, since the fallback is size minus one.
std::size_t sampled(std::span<const float> logits, float u) {
    float m = -std::numeric_limits<float>::infinity();
    for (const float o : logits)
        if (o == o && o > m) m = o;
    float sum = 0.0f;
    // With the maximum taken off first, the largest term is exp(0) = 1, so large logits cannot
    // overflow the sum.
    for (const float o : logits) sum += static_cast<float>(fmath::exp(static_cast<double>(o - m)));
    const float lse = m + static_cast<float>(fmath::ln(static_cast<double>(sum)));
    float left = u;
    for (std::size_t k = 0; k + 1 < logits.size(); ++k) {
        // Each probability is taken from u until it falls below 0. For two equal logits and u =
        // 0.7, 0.7 - 0.5 leaves 0.2, so the loop ends and the last index is returned; it also
        // takes up whatever rounding leaves over.
        left -= static_cast<float>(fmath::exp(static_cast<double>(logits[k] - lse)));
        if (left < 0.0f) return k;
    }
    return logits.size() - 1;
}

// Turns a steering choice from 0 to 8, with 4 as straight ahead, into a stick byte around 128. It
// searches for the smallest deflection whose response f reaches the wanted amount, and stops at
// 127. Choice 5 wants 1024: f(97) is 958 and f(98) is 1028, so the byte is 128 + 98 = 226.
std::uint8_t steer_byte(std::uint32_t index) {
    const std::int32_t want = std::abs(static_cast<std::int32_t>(index) - 4) * 1024;
    const auto f = [](std::int32_t r) -> std::int32_t {
        if (r < 48) return 0;
        if (r < 95) return ((r - 48) * 1638) / 94;
        return ((r - 95) * 6554) / 94 + 819;
    };
    std::int32_t a = 0;
    while (a < 127 && f(a) < want) ++a;
    const std::int32_t byte = index < 4 ? 128 - a : index == 4 ? 128 : 128 + a;
    return static_cast<std::uint8_t>(std::clamp(byte, 0, 255));
}

// The first number is the percent chance of trying for the full start boost, the second the
// largest error in frames on the planned start timing. A difficulty of 160 already falls in the
// middle row.
std::pair<std::uint32_t, std::uint32_t> difficulty_row(std::uint32_t difficulty) {
    if (difficulty < 160) return {30, 5};
    if (difficulty < 240) return {65, 3};
    return {90, 1};
}

// Builds a bot for one kart, or none when the slot is not in the race or no allowed lane can be
// found. The random state moves on only when a bot is made.
std::optional<BrainBot> BrainBot::make(const loader::level::Level& level, TrackId track, const race::Race& race,
                                       std::uint64_t slot, std::optional<std::uint8_t> lane_preference,
                                       std::uint32_t skill, std::uint32_t jitter, std::uint64_t& rng) {
    if (slot >= race.karts.size()) return std::nullopt;
    const vehicle::Driver& kart = race.karts[slot].driver;
    const race::NavState nav = race::bot::pick_lane(level, slot, kart, lane_preference ? 1 : 0,
                                                    lane_preference.value_or(0));
    BrainBot b;
    b.slot = slot;
    // Only lanes with enough frames may be driven, and one track rules out lane 2. Later lane
    // changes choose from this list too.
    for (std::uint8_t l = 0; l < 3; ++l)
        if (level.nav_paths[l].frames.size() >= race::bot::MIN_LANE_FRAMES && !(l == 2 && track == NO_LANE_2_TRACK))
            b.lanes.push_back(l);
    std::uint8_t lane = nav.lane;
    b.cursor = race::bot::NavCursor{static_cast<std::uint16_t>(nav.frame), 0};
    // The picked lane may be one that was just ruled out; then both lane and cursor come from the
    // replacement, since a frame number means nothing on another lane.
    if (std::find(b.lanes.begin(), b.lanes.end(), lane) == b.lanes.end()) {
        const auto other = race::bot::other_lane(level.nav_paths, lane, kart.pos_curr, b.lanes);
        if (!other) return std::nullopt;
        lane = other->first;
        b.cursor = other->second;
    }
    set_lane(b, level, lane);
    // Progress starts at the kart's present place, so that the first tracked frame measures a step
    // and not the whole way from the lane's start. It needs the distances set_lane has just filled
    // in.
    b.progress = race::bot::path_progress(lane_frames(level, lane), b.distances, b.cursor.frame, kart.pos_curr.x,
                                          kart.pos_curr.z);
    // A wait of 15 to 150 frames, drawn for each bot so that they do not all press the item button
    // together.
    b.item_countdown = 15 + static_cast<std::uint32_t>(splitmix64(rng) % 136);
    // The last-seen values start from the kart itself, otherwise the first frame would be rewarded
    // for reserves and boosts it already had.
    b.last_reserves = kart.reserves;
    b.last_kart_state = kart.kart_state;
    b.last_boosts = kart.num_boosts_success;
    b.skill = skill;
    b.jitter = jitter;
    return b;
}

// Brings the bot's bookkeeping up to date with the stepped race, once per frame and before observe
// and make_pad, which read the aim, stall and airborne counters it sets. The slot must be a kart
// of the race. Last-seen values are overwritten only after the steps that compare against them.
void track(BrainBot& b, const StepWorld& w) {
    const vehicle::Driver& k = w.race.karts[b.slot].driver;
    const Frames frames = lane_frames(w.level, b.lane);
    const std::size_t n_frames = frames.size();
    const bool ground = (k.actions_flag_set & 1u) != 0;
    const Point p8 = race::bot::point_of(k.pos_curr);
    const std::uint8_t ks = k.kart_state;

    // 1. Where the kart is on its lane.
    bool lost = false;
    // Only a kart on the ground can be reported lost; in the air the cursor is moved on and lost
    // stays false.
    if (ground)
        lost = race::bot::track_frame(b.cursor, frames, k.pos_curr);
    else if (b.cursor.frame < n_frames)
        race::bot::advance_to_passed(b.cursor, frames, p8);

    // 2. How far it got since the last frame; a lap's wrap counts as the short way round.
    const std::int64_t p = b.cursor.frame < n_frames ? race::bot::path_progress(frames, b.distances, b.cursor.frame,
                                                                                k.pos_curr.x, k.pos_curr.z)
                                                     : 0;
    std::int64_t delta = 0;
    // No distance is counted while the kart is lost, stays in a plant or drives a lane without
    // length; the last case would also divide by zero.
    if (!lost && !(ks == STATE_PLANT && b.last_kart_state == STATE_PLANT) && b.total != 0) {
        // On a lane of length 1000, going from 990 to 10 gives 20. Going from 10 to 990 gives 980,
        // which is over half the lane and so becomes -20.
        std::int64_t d = euclid_mod(p - b.progress, b.total);
        if (d > b.total / 2) d -= b.total;
        // One frame counts for at most 128 units either way, so a leap of the cursor cannot swamp
        // the reward.
        delta = d < -127 ? -128 : d >= 128 ? 128 : d;
    }

    // 3. Plants: being eaten takes back what the jump before it gained.
    const bool entered = ks == STATE_PLANT && b.last_kart_state != STATE_PLANT;
    if (ks == STATE_PLANT) {
        // The age of the previous plant is tested before it is set to 0. The flag waits until the
        // kart is back on the ground, where step 7 uses it.
        if (entered && b.since_plant < 600) b.quick_plant = true;
        b.since_plant = 0;
    } else if (b.since_plant != NEVER) {
        ++b.since_plant;
    }
    // Taken before the airborne sum is cleared, because the landing bonus in step 6 needs the
    // whole jump's gain on the very frame the kart lands.
    const std::int64_t jumpgain = b.airborne_gain + delta;
    std::int64_t used = delta;
    if (entered) {
        // A jump that had gained 300 and moves 5 more on the frame it is eaten counts as 5 - 300 =
        // -295.
        used = delta - b.airborne_gain;
        b.airborne_gain = 0;
    } else {
        b.airborne_gain = ground ? 0 : b.airborne_gain + delta;
    }
    b.progress = p;
    b.last_kart_state = ks;

    // 4. Stall.
    b.gained += used;
    // Only a new best total ends a stall, so driving back and forth over the same stretch still
    // counts as one. Being lost or in a plant sets the mark to the present total, which gives the
    // bot a fair start afterwards.
    if (lost || ks == STATE_PLANT || b.gained > b.best_gained) {
        b.best_gained = b.gained;
        b.stall_frames = 0;
    } else {
        ++b.stall_frames;
    }

    // 5. Airborne frames and the aim across a split.
    const bool wasaim = b.split_aim.has_value();
    b.airborne_frames = (ground || ks == STATE_PLANT) ? 0 : b.airborne_frames + 1;
    if (b.airborne_frames == 0) {
        b.split_aim.reset();
    } else if (b.airborne_frames == 1) {
        // The split is looked up once, on the first airborne frame; later frames only correct the
        // aim towards it.
        const auto split = b.cursor.frame < n_frames ? race::bot::find_split_near(frames, b.cursor.frame)
                                                     : std::nullopt;
        b.takeoff_speed = k.speed_approx;
        b.split_aim.reset();
        if (split) {
            const auto& s = frames[split->first].pos;
            const auto& f = frames[split->second].pos;
            const std::int64_t dx = std::int64_t{f.x} - s.x;
            const std::int64_t dz = std::int64_t{f.z} - s.z;
            b.split_aim = angle_of(dx, dz);
            b.split_frame = split->first;
            b.split_from = {s.x, s.z};
            const double len = std::max(std::sqrt(static_cast<double>(dx * dx + dz * dz)), 1.0);
            // The point aimed at lies 256 units beyond the landing frame, on the line of the
            // split. The length is at least 1, so two frames in the same place do not divide by
            // zero.
            b.split_to = {f.x + fmath::to_i64(static_cast<double>(dx) * 256.0 / len),
                          f.z + fmath::to_i64(static_cast<double>(dz) * 256.0 / len)};
        }
    } else if (wasaim) {
        const double dx = static_cast<double>(b.split_to.x - b.split_from.x);
        const double dz = static_cast<double>(b.split_to.z - b.split_from.z);
        const std::int64_t ex = b.split_to.x - p8.x;
        const std::int64_t ez = b.split_to.z - p8.z;
        // The distance still to go to that point, measured along the split. The aim follows the
        // kart while more than 128 remain, that is until 128 units past the landing; after that it
        // holds, as the direction to a near point would swing wildly.
        const double along = (dx * static_cast<double>(ex) + dz * static_cast<double>(ez)) /
                             std::max(std::sqrt(dx * dx + dz * dz), 1.0);
        if (along > 128.0) b.split_aim = angle_of(ex, ez);
    }

    // 6. Reward, term by term in this order.
    const auto& st = k.stats;
    float r = 0.0f;
    // 100 units of lane are worth 2 points, while the next line charges a small price for each
    // frame, so standing still loses.
    r += 0.02f * static_cast<float>(used);
    r += -0.01f;
    if (entered) r += -30.0f;
    const bool steady = (k.step_flag_set & 3u) == 0;
    if (steady) r += 0.01f * static_cast<float>(std::max(k.reserves - b.last_reserves, 0));
    // A drop of up to 32 per frame is free. Losing 100 reserves costs (100 - 32) * 0.01 = 0.68.
    r += -0.01f * static_cast<float>(std::max(b.last_reserves - k.reserves - 32, 0));
    {
        const std::int32_t g = std::max(k.num_boosts_success - b.last_boosts, 0);
        const std::int32_t n = std::max<std::int32_t>(k.num_boosts_success, 0);
        const std::int32_t d = st.turbo_full_bar_reserve_gain ? st.turbo_full_bar_reserve_gain * 32 : 1;
        // The share of a full bar this boost brought in, with 32 added for the frame's free drop.
        // Squared below, it lifts a boost from 15 points to at most 25: a share of 0.5 gives 15 +
        // 10 * 0.25 = 17.5.
        const float c = std::clamp(static_cast<float>(k.reserves - b.last_reserves + 32) / static_cast<float>(d),
                                   0.0f, 1.0f);
        r += static_cast<float>(std::min(g, n)) * (15.0f + 10.0f * c * c);
        b.last_boosts = k.num_boosts_success;
    }
    if (steady && k.reserves >= 1) {
        // The span is half the way from the single turbo speed to the sacred fire speed, so the
        // full 0.2 is reached at the midpoint. It is at least 1 because it divides.
        std::int32_t h = (st.sacred_fire_speed - st.single_turbo_speed) / 2;
        if (h < 2) h = 1;
        r += 0.2f * std::clamp(static_cast<float>(k.fire_speed_cap - st.single_turbo_speed) / static_cast<float>(h),
                               0.0f, 1.0f);
    }
    // Paid on landing: the aim was there at the start of this frame, and the jump gained at least
    // 200 units without ending in a plant.
    if (b.airborne_frames == 0 && wasaim && !lost && jumpgain >= 200 && ks != STATE_PLANT) r += 20.0f;
    const bool airborne = b.airborne_frames != 0;
    if (airborne && b.split_aim) {
        // Measured again on each aimed airborne frame; the value of the first one is copied to
        // jump_error below and kept for scoring the height.
        b.takeoff_error = angle_gap(*b.split_aim, moving_heading(k));
        if (b.airborne_frames >= 2)
            r += -0.2f * static_cast<float>(1.0 - fmath::cos(static_cast<double>(b.takeoff_error) * TURN));
    }
    const std::int32_t y = static_cast<std::int32_t>(p8.y);
    // A jump's height is scored once. The first airborne frame notes the start, rising frames lift
    // the peak, and the first frame below the peak, or the landing, pays out and sets jump_scored.
    // Rising from 100 to 300 with no heading error pays 0.15 * 200 = 30; height beyond 400 adds
    // nothing.
    if (b.airborne_frames == 1 && b.split_aim) {
        b.takeoff_y = b.peak_y = y;
        b.jump_scored = false;
        b.jump_error = static_cast<std::int32_t>(b.takeoff_error);
    } else if (airborne && b.split_aim && !b.jump_scored && y >= b.peak_y) {
        b.peak_y = y;
    } else if (wasaim && !b.jump_scored && (!airborne || y < b.peak_y)) {
        b.jump_scored = true;
        const double height = std::clamp(b.peak_y - b.takeoff_y, 0, 400);
        r += static_cast<float>(0.15 * height * std::max(fmath::cos(static_cast<double>(b.jump_error) * TURN), 0.0));
    }
    if (k.actions_flag_set & 0x2000u) r += -0.3f;
    if (b.stall_frames >= 31) r += -0.5f;
    b.reward += r;
    // Kept until the end because several reward terms compare against the old value.
    b.last_reserves = k.reserves;

    // 7. A plant soon after another, or a long stall, tries another lane.
    if (ground && ks != STATE_PLANT) {
        // The request is used up here even if no other lane turns up, so it is not repeated each
        // frame.
        bool change = b.quick_plant;
        b.quick_plant = false;
        // Tries again every 60 stalled frames, at 60, 120 and so on, which gives a new lane time
        // to work.
        if (b.stall_frames != 0 && b.stall_frames % 60 == 0) change = true;
        if (change) {
            const auto other =
                race::bot::other_lane(w.level.nav_paths, static_cast<std::uint8_t>(b.lane), k.pos_curr, b.lanes);
            if (other) {
                set_lane(b, w.level, other->first);
                b.cursor = other->second;
                // Read again on the new lane, otherwise the next frame would subtract distances
                // from two different lanes.
                b.progress = race::bot::path_progress(lane_frames(w.level, b.lane), b.distances, b.cursor.frame,
                                                      k.pos_curr.x, k.pos_curr.z);
                b.split_aim.reset();
                b.airborne_gain = 0;
            }
        }
    }
}

// Fills the network's input from the bot and its kart, changing neither. Meaning goes by index, so
// an entry cannot move without the network changing too. Entries that do not apply, such as the
// lane points on an unusable lane, stay 0.
std::array<float, race::infer::OBSERVATIONS> observe(const BrainBot& b, const StepWorld& w) {
    std::array<float, race::infer::OBSERVATIONS> o{};
    const race::KartSim& ks = w.race.karts[b.slot];
    const vehicle::Driver& k = ks.driver;
    const Frames frames = lane_frames(w.level, b.lane);
    const std::size_t n_frames = frames.size();
    const std::size_t n = b.cursor.frame;
    const bool usable = n_frames >= 2 && n < n_frames;
    const double theta = static_cast<double>(k.angle) * TURN;
    const double s = fmath::sin(theta);
    const double c = fmath::cos(theta);
    // Speeds are given as a share of the kart's own class speed; the floor of 1 keeps the division
    // valid.
    const double speed_scale = std::max(static_cast<double>(k.stats.speed_class_stat), 1.0);
    const auto& pos = k.pos_curr;

    static constexpr std::int32_t AHEAD[8] = {100, 200, 350, 550, 800, 1100, 1500, 2000};
    if (usable) {
        for (std::size_t i = 0; i < 8; ++i) {
            const auto q = race::bot::project_on_path(n, frames, pos, AHEAD[i]).point;
            const double dx = static_cast<double>(std::int64_t{q.x} - pos.x) / 256.0;
            const double dy = static_cast<double>(std::int64_t{q.y} - pos.y) / 256.0;
            const double dz = static_cast<double>(std::int64_t{q.z} - pos.z) / 256.0;
            // The offset is turned into the kart's own frame: ahead, sideways, then up. At angle 0
            // a point 500 units along +z gives 0.5 ahead and 0 sideways.
            o[3 * i + 0] = static_cast<float>((dx * s + dz * c) / 1000.0);
            o[3 * i + 1] = static_cast<float>((dx * c - dz * s) / 1000.0);
            o[3 * i + 2] = static_cast<float>(dy / 1000.0);
        }
        const auto& a = frames[n].pos;
        const auto& e = frames[race::bot::next_frame(n, n_frames)].pos;
        const std::int64_t dx = std::int64_t{e.x} - a.x;
        const std::int64_t dz = std::int64_t{e.z} - a.z;
        const std::int64_t len = math::isqrt64(dx * dx + dz * dz);
        if (len != 0) {
            const Point p = race::bot::point_of(pos);
            // The cross product over the segment's length is the signed distance from the lane's
            // line. For a segment along +z, a kart 50 units towards +x gets 50, stored as 0.05.
            const std::int64_t side = (dz * (p.x - a.x) - dx * (p.z - a.z)) / len;
            o[24] = static_cast<float>(static_cast<double>(side) / 1000.0);
        }
    }

    // The direction to steer for: the split being jumped, a split close by or one within 1200
    // units ahead, else the lane's own direction.
    std::int32_t target = k.angle;
    std::int32_t heading = k.angle;
    bool found = false;
    if (b.split_aim) {
        target = *b.split_aim;
        heading = moving_heading(k);
        found = true;
    } else if (usable) {
        if (const auto split = race::bot::find_split_near(frames, n)) {
            const auto& sp = frames[split->first].pos;
            const auto& fp = frames[split->second].pos;
            target = angle_of(std::int64_t{fp.x} - sp.x, std::int64_t{fp.z} - sp.z);
            heading = moving_heading(k);
            found = true;
        } else {
            double walked = 0.0;
            // Walks the lane frame by frame, round its end if need be, and stops at the first gap,
            // after 1200 units or after one lap.
            for (std::size_t step = 1; step < n_frames && !found; ++step) {
                const std::size_t i = (n + step) % n_frames;
                const auto& from = frames[(n + step - 1) % n_frames].pos;
                const auto& to = frames[i].pos;
                const double ddx = static_cast<double>(to.x - from.x);
                const double ddz = static_cast<double>(to.z - from.z);
                walked += std::sqrt(ddx * ddx + ddz * ddz);
                if (walked > 1200.0) break;
                const auto ahead = race::bot::split_ahead(frames, i);
                if (ahead.gap) {
                    const auto& fp = frames[ahead.landing].pos;
                    target = angle_of(std::int64_t{fp.x} - to.x, std::int64_t{fp.z} - to.z);
                    heading = moving_heading(k);
                    found = true;
                }
            }
        }
        if (!found) {
            const auto p0 = race::bot::project_on_path(n, frames, pos, 0).point;
            const auto p1 = race::bot::project_on_path(n, frames, pos, 500).point;
            // Without a split the target is the lane's direction over 500 units from the kart's
            // place on it, and it is compared with where the kart faces, not where it moves. The
            // shift drops the 8 fraction bits.
            target = angle_of((std::int64_t{p1.x} - p0.x) >> 8, (std::int64_t{p1.z} - p0.z) >> 8);
            heading = k.angle;
        }
    }
    // The difference needs no wrapping, since sine and cosine repeat each turn: 4080 units read
    // the same as -16.
    const double err = static_cast<double>(target - heading) * TURN;
    o[25] = static_cast<float>(fmath::sin(err));
    o[26] = static_cast<float>(fmath::cos(err));

    const double vx = k.velocity.x;
    const double vz = k.velocity.z;
    o[27] = static_cast<float>(k.speed_approx / speed_scale);
    o[28] = static_cast<float>((vx * s + vz * c) / speed_scale);
    o[29] = static_cast<float>((vx * c - vz * s) / speed_scale);
    o[30] = static_cast<float>(k.amp_turn_state) / 4096.0f;
    o[31] = (k.actions_flag_set & 1u) ? 0.0f : 1.0f;
    // Exactly one of entries 32 to 38 is set. Their order is not that of the state numbers: state
    // 1 has entry 35, and state 4 falls under the default.
    switch (k.kart_state) {
        case 0: o[32] = 1.0f; break;
        case 2: o[33] = 1.0f; break;
        case 3: o[34] = 1.0f; break;
        case 1: o[35] = 1.0f; break;
        case 5: o[36] = 1.0f; break;
        case 6: o[37] = 1.0f; break;
        default: o[38] = 1.0f; break;
    }
    o[39] = static_cast<float>(k.mult_drift) / 4096.0f;
    // Both entries stay 0 outside a slide. The second is the share of three boost attempts still
    // left, so one attempt gives 2/3.
    if (k.kart_state == STATE_SLIDE) {
        const std::int32_t room = k.stats.turbo_max_room ? k.stats.turbo_max_room * 32 : 1;
        o[40] = static_cast<float>(k.turbo_meter_room_left) / static_cast<float>(room);
        o[41] = std::clamp(static_cast<float>(3 - k.num_boosts_attempted) / 3.0f, 0.0f, 1.0f);
    }
    o[42] = std::min(static_cast<float>(k.reserves) / 2000.0f, 2.0f);
    const std::uint32_t prev = ks.prev_buttons;
    o[43] = (prev & race::PAD_GAS) ? 1.0f : 0.0f;
    o[44] = (prev & (race::PAD_DOWN | race::PAD_BRAKE)) ? 1.0f : 0.0f;
    o[45] = (prev & race::PAD_HOP) ? 1.0f : 0.0f;
    o[46] = (prev & race::PAD_HOP2) ? 1.0f : 0.0f;
    o[47] = static_cast<float>(b.hop_timer) / 40.0f;
    // Maps the steering choice 0 to 8 onto -1 to 1, with 0 for straight ahead.
    o[48] = static_cast<float>(static_cast<std::int32_t>(b.last_steer) - 4) / 4.0f;
    o[49] = std::min(static_cast<float>(b.stall_frames) / 150.0f, 1.0f);
    o[50] = (b.airborne_frames != 0 && b.split_aim) ? 1.0f : 0.0f;
    return o;
}

// Frames left until the kart may drive off, or none when the wait is as good as over. A kart being
// put back on the track counts by height, any other by the race countdown.
std::optional<std::uint32_t> frames_to_go(const race::Race& race, const vehicle::Driver& k) {
    if (k.rev.bool_mask_grab) {
        const std::int64_t h = std::int64_t{k.pos_curr.y} - k.quad_block_height - 0x4000;
        if (h < 0) return std::nullopt;
        // One frame for each 512 of height left, plus one: 1024 gives 3.
        return static_cast<std::uint32_t>(std::min<std::int64_t>((h >> 9) + 1, 0xFFFFFFFF));
    }
    const std::int64_t g = std::max<std::int64_t>(std::int64_t{race.countdown_start} - race.records.frame, 0);
    const std::int64_t c = std::max<std::int32_t>(race.countdown, 0);
    // The countdown is rounded up to frames of 32 and added to the frames before it begins. A
    // countdown of 100 that is already running gives 4, so 3 is returned.
    const std::int64_t sum = g + (c + 31) / 32;
    if (sum < 2) return std::nullopt;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(sum - 1, 0xFFFFFFFF));
}

// Decides for one frame in the revving state whether gas is pressed. A plan is made once and then
// followed as the wait shrinks; with no wait left the gas is simply on.
std::uint32_t start_gas(BrainBot& b, const race::Race& race, const vehicle::Driver& k, std::uint64_t& rng) {
    const auto wait = frames_to_go(race, k);
    if (!wait) return 1;
    const std::uint32_t t = *wait;
    if (!b.start_plan) {
        // Planning is put off until 48 frames remain, which bounds the size of the grid.
        if (t > 48) return 0;
        const std::uint32_t width = std::min<std::uint32_t>(t, 24);
        race::RevGrid grid;
        for (std::uint32_t a = 0; a <= t; ++a) race::rev_timing_row(k.rev, k.stats, t, width, a, grid);
        std::uint8_t best = 0;
        for (const auto& row : grid)
            for (const std::uint8_t v : row) best = std::max(best, v);
        bool planned = false;
        // The draw is made only if the grid holds a full boost at all. A run scoring below the
        // jitter is turned down, since the timing error could carry the bot out of it.
        if (best == race::REV_FULL_BOOST && splitmix64(rng) % 100 < b.skill) {
            const auto cell = race::find_best_run(grid, race::REV_FULL_BOOST, true);
            if (cell && cell->score >= b.jitter) {
                const std::uint64_t u = splitmix64(rng);
                const std::uint64_t v = splitmix64(rng);
                b.start_plan = StartPlan{jittered(cell->row, v, b.jitter), jittered(cell->column, u, b.jitter)};
                planned = true;
            }
        }
        // The lesser plan settles for a normal boost, or none if the grid has no better. If row 0
        // already gives that result, hold_from is 0 and the gas stays off until the final hold.
        if (!planned) {
            const std::uint8_t wanted = best >= race::REV_BOOST ? race::REV_BOOST : race::REV_NO_BOOST;
            const bool in_row0 = !grid.empty() && std::find(grid[0].begin(), grid[0].end(), wanted) != grid[0].end();
            const auto cell = race::find_best_run(grid, wanted, !in_row0);
            const std::uint32_t row = cell ? cell->row : 0;
            const std::uint32_t column = cell ? cell->column : 0;
            StartPlan plan;
            plan.hold_last = jittered(column, splitmix64(rng), b.jitter);
            plan.hold_from = in_row0 ? 0 : jittered(row, splitmix64(rng), b.jitter);
            b.start_plan = plan;
        }
    }
    const StartPlan& plan = *b.start_plan;
    const auto& rev = k.rev;
    const std::int32_t accel = k.stats.accel_speed_class_stat;
    // The tests go from last phase to first. With hold_from 30 and hold_last 5 the gas is off
    // above 30 frames to go, tapped from 30 to 6 and held from 5 on.
    if (t <= plan.hold_last) return 1;
    if (t > plan.hold_from) return 0;
    if (rev.lockout_flags & 3) return 0;
    // During the tapping phase gas is given only while the level is under its limit, so the charge
    // hovers there instead of running over.
    if (rev.charge_state == 2) return rev.fire_level <= accel ? 1 : 0;
    if (rev.release_cooldown_timer_ms > 32) return 0;
    return rev.boost_meter < accel + k.stats.sacred_fire_speed ? 1 : 0;
}

// Turns the last chosen action into this frame's controller input and moves the hop, start and
// item timers on by one frame. On a lane with fewer than 2 frames the stick stays centred and only
// the start and item buttons remain.
race::Pad make_pad(BrainBot& b, const StepWorld& w, std::uint64_t& rng) {
    const vehicle::Driver& k = w.race.karts[b.slot].driver;
    std::uint32_t buttons = 0;
    std::uint8_t steer = 128;
    std::uint8_t vertical = 128;
    if (lane_frames(w.level, b.lane).size() >= 2) {
        // 1-3. Steering: across a split the aim steers, not the brain.
        std::uint32_t index = b.action.steer;
        if (b.airborne_frames != 0 && b.split_aim) {
            // Shifting the 12-bit difference to the top of a 16-bit number and back gives it a
            // sign: 4080 becomes -16, so the kart turns the short way.
            const std::int32_t e = static_cast<std::int32_t>(static_cast<std::int16_t>(
                                       static_cast<std::uint16_t>((*b.split_aim - moving_heading(k)) << 4))) >>
                                   4;
            // Part of the turn already under way is taken off, so the steering eases before the
            // heading reaches the aim.
            const std::int32_t d = e - ((std::int32_t{k.amp_turn_state} * 3) >> 8);
            if (d >= -4 && d <= 4) {
                index = 4;
            } else {
                // Rounds d / 16 to the nearest step and limits it to 4. For d = 20, (32 + 80) / 64
                // is 1, so the index is 3; from d = 56 on it is 0.
                const std::int32_t v = std::clamp((32 * (d > 0 ? 1 : -1) + 4 * d) / 64, -4, 4);
                index = static_cast<std::uint32_t>(4 - v);
            }
        }
        // Compared with the steering really sent last time, aim included, so last_steer is
        // overwritten only afterwards.
        b.steer_change = static_cast<std::uint8_t>(std::abs(static_cast<std::int32_t>(b.last_steer) -
                                                            static_cast<std::int32_t>(index)));
        b.last_steer = static_cast<std::uint8_t>(index);
        steer = steer_byte(index);

        // 4. Buttons.
        if (b.action.pedal == 0) buttons |= race::PAD_GAS;
        if (b.action.pedal == 2) buttons |= race::PAD_DOWN;
        if (b.action.hop != 0) buttons |= race::PAD_HOP;
        if (k.kart_state == STATE_SLIDE && b.action.hop2 == 1) buttons |= race::PAD_HOP2;

        // 5. A hop is held for 40 frames; a new hold outside a slide first lets go for a frame.
        if (k.kart_state == STATE_SLIDE && k.num_boosts_attempted >= 1) {
            b.hop_timer = 0;
        } else if (b.action.hop == 2 && b.hop_timer == 0) {
            b.hop_timer = 40;
            // If hop was already down on the last frame, holding on would give no new press. This
            // frame leaves it up and the full 40 follow; otherwise the press starts now and 39 are
            // left.
            if (k.kart_state != STATE_SLIDE && b.hop_latch) {
                buttons &= race::PAD_HOP2 | race::PAD_GAS | race::PAD_DOWN;
                b.hop_latch = false;
            } else {
                buttons |= race::PAD_HOP;
                b.hop_timer = 39;
            }
        } else if (b.hop_timer != 0) {
            buttons |= race::PAD_HOP;
            --b.hop_timer;
        }
        b.hop_latch = (buttons & race::PAD_HOP) != 0;

        // 6. Vertical.
        vertical = b.action.pedal == 2 ? 255 : 128;
    }
    // 7. The start line.
    if (k.kart_state == STATE_REV) {
        const std::uint32_t gas = start_gas(b, w.race, k, rng);
        // At the start line the brain's pedals are cleared, so that start_gas alone decides.
        buttons &= ~(race::PAD_DOWN | race::PAD_GAS | race::PAD_BRAKE);
        if (gas) buttons |= race::PAD_GAS;
        vertical = 128;
    } else {
        // Forgotten once the revving state ends, so the next one gets a plan of its own.
        b.start_plan.reset();
    }
    // 8. The item button, now and then whatever the brain says.
    if (b.item_countdown == 0) {
        buttons |= race::PAD_ITEM;
        b.item_countdown = 15 + static_cast<std::uint32_t>(splitmix64(rng) % 136);
    } else {
        --b.item_countdown;
    }
    return race::make_pad(buttons, steer, vertical, 128);
}

// Runs one frame for the bots and returns a pad for each whose slot is in the race; without a
// network there are none. The choices of all bots are made before the first pad. Both passes draw
// from the same random state, so merging them would change the sequence of draws.
std::vector<std::pair<std::uint32_t, race::Pad>> step_bots(Brains& brains, const StepWorld& w) {
    std::vector<std::pair<std::uint32_t, race::Pad>> pads;
    if (!brains.network) return pads;
    const fmath::NearestRounding nearest;
    for (BrainBot& b : brains.bots) {
        if (b.slot >= w.race.karts.size() || lane_frames(w.level, b.lane).size() < 2) continue;
        track(b, w);
        // Normally the best choice is taken. After 30 stalled frames, or within 90 frames of a
        // plant, choices are drawn by chance, so that the bot does not repeat what got it stuck.
        const bool greedy_choice = b.stall_frames <= 29 && b.since_plant >= 90;
        const auto obs = observe(b, w);
        std::array<float, race::infer::LOGITS> logits{};
        evaluate(*brains.network, obs, logits, brains.scratch);
        std::array<std::uint8_t, 4> chosen{};
        for (std::size_t h = 0; h < HEADS.size(); ++h) {
            const std::span<const float> head(logits.data() + HEADS[h].first, HEADS[h].second);
            chosen[h] = static_cast<std::uint8_t>(greedy_choice ? greedy(head) : sampled(head, uniform(brains.rng)));
        }
        // The network's heads come in another order than the fields of Action, hence the shuffled
        // indices.
        b.action = Action{chosen[3], chosen[1], chosen[2], chosen[0]};
    }
    for (BrainBot& b : brains.bots) {
        if (b.slot >= w.race.karts.size()) continue;
        pads.emplace_back(static_cast<std::uint32_t>(b.slot), make_pad(b, w, brains.rng));
    }
    return pads;
}

// Keeps the list in step with the track and the autopilot setting; calling it again with nothing
// changed does nothing. A new track drops all bots, as their lanes and cursors belong to the old
// one.
void sync_list(Brains& brains, const loader::level::Level& level, TrackId track, const race::Race& race,
               std::optional<std::uint32_t> local_slot) {
    if (brains.track != track) {
        brains.bots.clear();
        brains.autopilot_slot.reset();
        brains.track = track;
    }
    const bool wanted = brains.autopilot && local_slot;
    const auto drop_autopilot = [&] {
        if (!brains.autopilot_slot) return;
        const std::uint64_t slot = *brains.autopilot_slot;
        std::erase_if(brains.bots, [&](const BrainBot& b) { return b.slot == slot; });
        brains.autopilot_slot.reset();
    };
    if (wanted && brains.autopilot_slot != std::optional<std::uint64_t>(*local_slot)) {
        // The old bot goes first, so a changed local slot never leaves two. If no new one can be
        // made, autopilot_slot stays empty and the next call tries again.
        drop_autopilot();
        if (auto bot = BrainBot::make(level, track, race, *local_slot, std::nullopt, 90, 1, brains.rng)) {
            brains.bots.push_back(std::move(*bot));
            brains.autopilot_slot = *local_slot;
        }
    } else if (!wanted) {
        drop_autopilot();
    }
}

util::Result<drive::BrainsSetUp> setup_race(Brains& brains, const loader::level::Level& level, TrackId track,
                                            const race::Race& race, std::span<const std::uint32_t> slots,
                                            std::uint32_t difficulty) {
    // The old bots are gone from here on, even if loading a policy fails below and an error is
    // returned.
    brains.bots.clear();
    brains.autopilot_slot.reset();
    brains.track = track;
    drive::BrainsSetUp out;
    if (auto name = load_policy(brains)) {
        out.name = *std::move(name);
    } else {
        // The race does not lose its bots over a file: the built-in brain drives them, and the
        // player hears which file could not be read and why.
        out.name = TRY(load_builtin_policy(brains));
        const char* asked = brains.override_path ? "The /bots policy file" : "BRAIN_POLICY";
        out.unreadable =
            fmt::format("{} could not be read: the built-in brain drives the bots\n{}", asked, name.error());
    }
    const auto [skill, jitter] = difficulty_row(difficulty);
    // A slot for which no bot can be made is left out without failing the set-up.
    for (const std::uint32_t slot : slots)
        if (auto bot = BrainBot::make(level, track, race, slot, std::nullopt, skill, jitter, brains.rng))
            brains.bots.push_back(std::move(*bot));
    return out;
}

}  // namespace client::learned
