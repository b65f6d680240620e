#include "vehicle/bot.hpp"

#include "math/fixed.hpp"
#include "util/int.hpp"
#include "util/panic.hpp"

namespace vehicle::bot {

namespace {

using loader::level::Level;
using loader::level::NavFrame;
using util::shr;

const std::vector<NavFrame>& path_frames(const Level& level, std::uint64_t path) {
    util::check(path < level.nav_paths.size(), "bot path index out of range");
    return level.nav_paths[path].frames;
}

const NavFrame& frame_at(const Level& level, std::uint64_t path, std::uint64_t frame) {
    const auto& frames = path_frames(level, path);
    util::check(frame < frames.size(), "bot path frame out of range");
    return frames[frame];
}

}  // namespace

RacerSnapshot snapshot(const Driver& d, const BotData* bot) {
    if (!bot && d.bot) bot = &*d.bot;
    RacerSnapshot s;
    s.nav_frame = bot ? static_cast<std::int64_t>(bot->nav_frame) : 0;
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
    const auto pitch = static_cast<std::uint8_t>(
        shr(math::ratan2(util::shl(static_cast<std::int32_t>(dy), 12), util::shl(static_cast<std::int32_t>(flat), 12)), 4));
    std::int32_t heading;
    if (from_start) {
        heading = shr(static_cast<std::int32_t>(level.starts[0].rot.y) + 1024, 4);
    } else {
        // From the frame toward the bot, turned half a turn: from the bot toward the frame.
        heading = shr(math::ratan2(static_cast<std::int32_t>(bx - f.pos.x), static_cast<std::int32_t>(bz - f.pos.z)), 4) - 128;
    }
    const auto byte = static_cast<std::uint8_t>(heading);
    const auto h = static_cast<std::int16_t>(byte << 4);
    d.angle = h;
    d.rot_curr_y = h;
    bot.rot[1] = h;
    bot.rot_y_608 = h;
    bot.nav_progress_remainder = 0;
    bot.flags |= FRESH_AIM;
    NavFrame e{};
    e.rot = {f.rot[0], byte, f.rot[2], pitch};
    e.pos = {static_cast<std::int16_t>(bx), static_cast<std::int16_t>(by), static_cast<std::int16_t>(bz)};
    e.dist_to_next_xyz = static_cast<std::int16_t>(full);
    e.dist_to_next_xz = static_cast<std::int16_t>(flat);
    bot.estimate = e;
}

}  // namespace vehicle::bot
