/*
 * Builds the state a race starts from. Race::make places the player karts first, then adds retail
 * bots in the slots left over, sizes the lap records to the resulting kart list, and online puts
 * the players into their revving state. That order matters, because a kart's index picks its start
 * slot and the later steps read the finished list. The bot namespace supplies the lane an
 * autopilot kart starts on and the difficulty tables the retail bots drive by.
 */
#include "race/race.hpp"

#include <limits>

#include "camera/camera.hpp"
#include "race/bot.hpp"
#include "race/bot/path.hpp"
#include "util/int.hpp"
#include "util/log.hpp"
#include "util/panic.hpp"
#include "vehicle/bot.hpp"
#include "vehicle/grid.hpp"
#include "vehicle/surface.hpp"

namespace race {

namespace {

using loader::level::Level;
using vehicle::Driver;

// Fixed seeds: the bots' random sequence starts the same in every race, so equal inputs build
// equal races.
constexpr std::uint32_t BOT_RNG_START0 = 0xc9186efe;
constexpr std::uint32_t BOT_RNG_START1 = 0x6b30cafa;
// Indexed by driver id and multiplied by 10 for the bot's accel value: id 3 reads 2 and gets 20.
constexpr U8x8 ACCELERATE_ORDER = {3, 0, 1, 2, 6, 5, 4, 7};
constexpr U8x8 DRIVER_PATHS = {0, 1, 1, 2, 0, 0, 2, 2};
constexpr U8x8 SPAWN_ORDER = {0, 1, 2, 3, 4, 5, 6, 7};
// A kart this far (1/256 units) above its ground at the start hangs from the mask.
constexpr std::int32_t HANGING_HEIGHT = 4096;

// The lane index is not checked here; callers reduce it modulo 3 first.
bool lane_usable(const Level& level, std::size_t lane) {
    return level.nav_paths[lane].frames.size() >= bot::MIN_LANE_FRAMES;
}

// Puts a kart on start slot `slot` turned a quarter turn from the slot's heading.
void place_on_slot(Driver& d, coll::Collision& c, const Level& level, std::size_t slot) {
    util::check(slot < level.starts.size(), "start slot out of range");
    const loader::level::StartSlot& s = level.starts[slot];
    // A full turn is 4096, so the mask wraps the sum: a heading of 3500 becomes 4524, then 428.
    const math::SVec3 rot{s.rot.x, static_cast<std::int16_t>((s.rot.y + 1024) & 0xFFF), s.rot.z};
    vehicle::place_on_grid(d, c, level, math::SVec3{s.pos.x, s.pos.y, s.pos.z}, rot);
}

// Adds the retail bots after the players while the race has room.
void add_retail_bots(Race& race, const Level& level, const RetailBots& retail, std::size_t players) {
    Bots bots;
    bots.setup = Setup{retail.difficulty, retail.track, retail.cup, players};
    bots.rng = Rng{BOT_RNG_START0, BOT_RNG_START1};
    bots.accelerate_order = ACCELERATE_ORDER;
    bots.driver_paths = DRIVER_PATHS;
    bots.spawn_order = SPAWN_ORDER;
    std::tie(bots.arcade, bots.cup) = bot::bot_params(bot::track_row(retail.track), retail.difficulty);

    for (const RetailBot& rb : retail.characters) {
        // Players count towards the limit of 8, so three players leave room for five bots.
        if (race.karts.size() >= MAX_KARTS) break;
        const std::size_t slot = race.karts.size();
        KartSim k;
        k.driver = Driver::make(static_cast<std::uint8_t>(slot), rb.character);
        k.driver.anim_num_frames = rb.anim_num_frames;
        Driver& d = k.driver;
        std::optional<std::uint8_t> path;
        // Starts from the driver's preferred lane and steps by 2 modulo 3, which reaches the three
        // lanes in three tries: from 1 the order is 1, 0, 2.
        std::uint8_t p = static_cast<std::uint8_t>(bots.driver_paths[d.driver_id] % 3);
        for (int tries = 0; tries < 3 && !path; ++tries) {
            if (lane_usable(level, p)) path = p;
            else p = static_cast<std::uint8_t>((p + 2) % 3);
        }
        if (!path) continue;  // no lane for it: the next character takes the slot
        d.actions_flag_set |= vehicle::ACTION_RETAIL_BOT;
        d.bot = vehicle::BotData{};
        d.bot->path = *path;
        // Inserting at the front leaves the bot added last at the head of its lane's list.
        bots.lists[*path].insert(bots.lists[*path].begin(), d.driver_id);
        place_on_slot(d, k.collision, level, bots.spawn_order[d.driver_id]);

        d.init_pending = false;
        if (!d.bot) util::panic("a bot");
        // The bot data is worked on as a local copy with d.bot empty, so aim_at_frame gets driver
        // and data as separate objects. The copy goes back once the heading is set; edits to it
        // after that would be lost.
        vehicle::BotData data = *d.bot;
        d.bot.reset();
        vehicle::bot::aim_at_frame(d, data, level, true);
        data.accel = static_cast<std::int32_t>(bots.accelerate_order[d.driver_id]) * 10;
        // Scales the estimate's heading to 4096 steps a turn: 64 becomes 1024, a quarter turn.
        // Current, previous and bot rotations all take this value, so the kart starts without a
        // turn in progress.
        const auto h = static_cast<std::int16_t>(16 * data.estimate.rot[1]);
        d.angle = h;
        d.rot_curr_x = 0;
        d.rot_curr_z = 0;
        d.turn_angle_curr = 0;
        d.rot_curr_y = h;
        d.rot_prev = {0, h, 0, 0};
        data.rot = {0, h, 0};
        data.rot_y_608 = h;
        d.bot = data;

        // One step per bot that got a lane, so skipped characters do not shift the sequence. The
        // low byte taken from the state gives a cooldown from 300 to 555.
        bot_rng_step(bots.rng);
        d.bot->weapon_cooldown = static_cast<std::int16_t>(300 + ((bots.rng.state1 >> 8) & 0xFF));
        k.nav.mode = NAV_PAD;
        race.karts.push_back(std::move(k));
    }
    // Set even when no bot found a lane or room; an engaged race.bots does not mean that bot karts
    // exist.
    race.bots = std::move(bots);
}

// Online, the players wait on the grid revving their engines; one that starts high above its
// ground hangs from the mask until the go.
void rev_on_grid(Race& race) {
    for (KartSim& k : race.karts) {
        Driver& d = k.driver;
        if (d.bot) continue;
        d.phys_state = vehicle::PhysState::RevEngine;
        d.kart_state = vehicle::KART_REVVING;
        d.init_pending = false;
        // Resets the rev state to its defaults except for the meter.
        d.rev = vehicle::RevEngine{.boost_meter = d.rev.boost_meter};
        // Widened to 64 bits so that the subtraction cannot overflow.
        if (static_cast<std::int64_t>(d.pos_curr.y) - d.quad_block_height > HANGING_HEIGHT) {
            d.rev.bool_mask_grab = true;
            d.actions_flag_set &= ~vehicle::ACTION_ON_GROUND;
            vehicle::put_on_mask(d, d.num_pomrus < 10 ? 7680 : 11520);
        }
    }
    for (KartSim& k : race.karts) {
        Driver& d = k.driver;
        if (d.bot) continue;
        d.bool_first_frame_since_rev_engine = 1;
        // Starts the meter a third of the fire speed above the class speed: 12000 and 3000 give
        // 13000. The planner in rev.cpp counts a meter as full at the sum of both, here 15000.
        d.rev.boost_meter = d.stats.accel_speed_class_stat + d.stats.sacred_fire_speed / 3;
    }
}

}  // namespace

// The index check also guards the SPAWN_ORDER lookup. The kart is placed before pick_lane runs,
// since that searches from the driver's position. Autopilot values other than 1 leave the kart on
// its pad.
KartSim KartSim::make(const Level& level, std::size_t index, const KartSetup& setup) {
    if (index >= MAX_KARTS) util::panic("player index out of range");
    KartSim k;
    k.driver = Driver::make(static_cast<std::uint8_t>(index), setup.character);
    k.driver.anim_num_frames = setup.anim_num_frames;
    place_on_slot(k.driver, k.collision, level, SPAWN_ORDER[index]);
    if (setup.autopilot == 1) k.nav = bot::pick_lane(level, index, k.driver, setup.lane_fixed, setup.lane);
    else k.nav.mode = NAV_PAD;
    k.prev_buttons = 0;
    return k;
}

Race Race::make(const Level& level, instance::LevelInstances instances, std::span<const KartSetup> players,
                const RaceSettings& settings) {
    Race race;
    race.kart_collisions = vehicle::kart_collisions();
    util::log::get("race").debug("kart collisions {}", race.kart_collisions ? "on" : "off");
    race.instances = std::move(instances);
    for (std::size_t i = 0; i < players.size(); ++i) race.karts.push_back(KartSim::make(level, i, players[i]));

    const std::uint8_t laps = settings.online ? settings.laps : FREE_DRIVING_LAPS;
    // Zero makes started() true from the first frame, so free driving has no countdown.
    race.countdown = settings.online ? COUNTDOWN_MS : 0;
    race.countdown_start = settings.online && camera::fly_in::has_path(level) ? INTRO_FRAMES : 0;
    race.countdown_event = NO_COUNTDOWN_EVENT;
    race.catch_up = settings.catch_up;

    if (settings.retail_bots && !settings.retail_bots->characters.empty()) {
        add_retail_bots(race, level, *settings.retail_bots, players.size());
    }
    // Needs the final kart count, so it comes after the bots.
    race.records = vehicle::LapRecords(race.karts.size(), laps);
    if (settings.online) rev_on_grid(race);
    return race;
}

namespace bot {

// Tries the wanted lane and then the next two, wrapping: player 4 without a fixed lane tries 1, 2,
// 0. If none has enough frames, the result still follows lane 0 from frame 0.
NavState pick_lane(const Level& level, std::size_t index, const Driver& driver, std::uint8_t lane_fixed,
                   std::uint8_t lane) {
    NavState nav;
    nav.mode = NAV_FOLLOW_LANE;
    const std::size_t wanted = lane_fixed ? lane : index;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < 3 && !chosen; ++i) {
        if (lane_usable(level, (wanted + i) % 3)) chosen = (wanted + i) % 3;
    }
    nav.lane = static_cast<std::uint8_t>(chosen.value_or(0));
    nav.frame = 0;
    if (!chosen) return nav;
    const auto& frames = level.nav_paths[*chosen].frames;
    const Point point = point_of(driver.pos_curr);
    // The nearest frame is only the starting point; advance_to_passed then settles the cursor
    // against the same position.
    NavCursor cursor{static_cast<std::uint16_t>(nearest_frame(frames, point)), 0};
    advance_to_passed(cursor, frames, point);
    nav.frame = cursor.frame;
    return nav;
}

namespace {

// Values at difficulty 0, with HI0 holding those at 240. A high value may be below its low one, as
// in cell 0, so spans can be negative.
constexpr std::array<std::int16_t, 14> LO0 = {640, 768, 3840, 5888, 7936, 9984, 12032, 16128, 1100, -1100, 0, -4000, -1500, -400};
constexpr std::array<std::int16_t, 14> HI0 = {-2048, -1024, -768, 1920, 3840, 6388, 8936, 12032, 3400, 1200, -500, -6000, -2000, -1000};

// A row's differences from row 0: (cell of lo 0-13 or of hi 14-27, value).
struct Cell {
    // HI + 8 is 22, the high end of parameter 8.
    std::uint8_t at;
    std::int16_t value;
};
constexpr std::size_t TRACKS = 18;
constexpr std::size_t HI = 14;

const std::array<std::vector<Cell>, TRACKS>& differences() {
    static const std::array<std::vector<Cell>, TRACKS> rows = {{
        {},
        {{HI + 8, 3200}},
        {{8, 1200}, {9, -1000}, {HI + 8, 4500}},
        {{12, -600}, {HI + 8, 4000}, {HI + 12, -800}},
        {{6, 22272}, {HI + 0, -1024}, {HI + 1, -512}, {HI + 2, -256}, {HI + 3, 1536}, {HI + 4, 2816}, {HI + 8, 3700}},
        {{8, 1200}, {9, -1000}, {HI + 0, -1280}, {HI + 3, 1536}, {HI + 4, 1920}, {HI + 5, 5888}, {HI + 6, 8136}, {HI + 8, 2500}, {HI + 9, 1000}},
        {{2, 1792}, {HI + 0, -1536}, {HI + 1, -768}, {HI + 2, -512}, {HI + 8, 3500}},
        {{HI + 9, 1000}, {HI + 10, -600}},
        {{8, 1050}, {HI + 8, 3600}},
        {{HI + 8, 4000}},
        {{8, 1200}, {HI + 8, 4100}},
        {{HI + 8, 4000}},
        {{HI + 8, 3500}},
        {{HI + 8, 4100}},
        {{6, 22272}, {HI + 0, -1536}, {HI + 1, -768}, {HI + 2, -512}, {HI + 8, 4000}},
        {{HI + 8, 4100}},
        {{HI + 0, -1280}, {HI + 8, 3900}},
        {{HI + 3, 1664}, {HI + 8, 3700}},
    }};
    return rows;
}

}  // namespace

// No track, or an id of 18 and up, gives the shared row, as track 0 does. Track 1 only changes
// cell 22 from 3400 to 3200.
TrackRow track_row(std::optional<std::uint8_t> track) {
    TrackRow row{};
    for (std::size_t i = 0; i < 14; ++i) {
        row[i] = LO0[i];
        row[HI + i] = HI0[i];
    }
    if (track && *track < TRACKS) {
        for (const Cell& c : differences()[*track]) row[c.at] = c.value;
    }
    return row;
}

// Interpolates each parameter linearly, with cup races 80 difficulty steps ahead. On track 1,
// parameter 8 runs from 1100 to 3200: difficulty 120 gives 2150 for arcade and 2850 for cup.
// Difficulty is not clamped, so cup values pass the high end above 160.
std::pair<I16x14, I16x14> bot_params(const TrackRow& row, std::int16_t difficulty) {
    I16x14 arcade{}, cup{};
    const std::int64_t d = difficulty;
    for (std::size_t i = 0; i < 14; ++i) {
        const std::int64_t lo = row[i], span = static_cast<std::int64_t>(row[HI + i]) - lo;
        arcade[i] = util::trunc<std::int16_t>(lo + span * d / 240);
        cup[i] = util::trunc<std::int16_t>(lo + span * (d + 80) / 240);
    }
    return {arcade, cup};
}

}  // namespace bot

}  // namespace race
