/*
 * Keeps the bots' shared delay counter and best human current, then rolls for shots from the bots
 * ranked directly ahead of and behind each player. Both lookups go by rank and pass the same
 * eligibility test before any number is drawn. A shot goes through use_items and then starts the
 * bot's cooldown. The rolls step the race's own generator, so the order of the tests and draws
 * decides each later result.
 */
#include <optional>

#include "race/bot/drive.hpp"
#include "util/int.hpp"
#include "vehicle/cloud.hpp"

namespace race::bot {

namespace {

using vehicle::Driver;

constexpr std::int32_t FIRING_STARTS_MS = 19200;
constexpr std::int32_t NEAR2 = 589825;    // 768 units, squared, plus one
constexpr std::int32_t FAR2 = 21233663;   // 4608 units, squared, minus one
constexpr std::uint32_t BEHIND_FINISHED = 16000;

std::optional<std::size_t> first_ranked(const Race& race, std::int32_t rank) {
    for (std::size_t k = 0; k < race.karts.size(); ++k) {
        if (race.karts[k].driver.driver_rank == rank) return k;
    }
    return std::nullopt;
}

// Fails for karts without bot state, so two neighbouring human players never shoot at each other
// here. The distance is horizontal only; height is ignored.
bool eligible(const Race& race, std::size_t player, std::size_t j) {
    const Driver& b = race.karts[j].driver;
    if (!b.bot || (b.bot->flags & 0x2) || (b.actions_flag_set & vehicle::ACTION_FINISHED) || b.bot->weapon_cooldown != 0 ||
        b.tnt_scale_y || b.clock_receive != 0) {
        return false;
    }
    const Driver& p = race.karts[player].driver;
    const std::int32_t dx = util::wsub(p.inst_pos[0], b.inst_pos[0]), dz = util::wsub(p.inst_pos[2], b.inst_pos[2]);
    const std::int32_t d2 = util::wadd(util::wmul(dx, dx), util::wmul(dz, dz));
    return d2 >= NEAR2 && d2 <= FAR2;
}

std::uint32_t roll(Race& race) { return vehicle::race_rng_step(race.instances.rng); }

// The cooldown lands between 240 and 495. As it is never zero, a bot standing between two players
// cannot fire again for the second one in the same call.
void fired(Race& race, std::size_t j) {
    const std::uint32_t v = roll(race);
    race.karts[j].driver.bot->weapon_cooldown = static_cast<std::int16_t>((v & 0xFF) + 240);
}

}  // namespace

void decisions(Race& race, const loader::level::Level& level, std::span<KartFrame> frames) {
    if (!race.bots) return;
    Bots& bots = *race.bots;
    bots.path_change_delay = util::wadd(bots.path_change_delay, std::int32_t{1});

    std::optional<std::size_t> human, fallback;
    // Runs from the worst rank to the best. `human` is overwritten each time and ends as the
    // best-ranked human, while `fallback` keeps its first hit, the worst-ranked retail bot.
    for (std::int32_t p = 7; p >= 0; --p) {
        const auto k = first_ranked(race, p);
        if (!k) continue;
        if ((race.karts[*k].driver.actions_flag_set & vehicle::ACTION_RETAIL_BOT) == 0) human = k;
        else if (!fallback) fallback = k;
    }
    bots.best_human = human ? std::optional<std::uint64_t>(*human)
                            : fallback ? std::optional<std::uint64_t>(*fallback) : std::nullopt;

    const std::size_t players = race.player_count();
    if (players == 0 || race.records.race_time < FIRING_STARTS_MS) return;
    const std::int32_t laps = race.records.laps;
    for (std::size_t i = 0; i < players; ++i) {
        const std::int32_t r = race.karts[i].driver.driver_rank;
        if (r >= 1) {
            if (const auto j = first_ranked(race, r - 1); j && eligible(race, i, *j)) {
                // Three values in 200 fire: 1 a bomb, 2 a missile, 0 a beaker or TNT by the parity
                // of the frame.
                const std::uint32_t v = roll(race) % 200;
                std::optional<std::uint8_t> kind;
                std::uint8_t sound = 11;
                if (v == 1) {
                    kind = BOT_ITEM_BOMB;
                    sound = 10;
                } else if (v == 2) {
                    kind = BOT_ITEM_MISSILE;
                } else if (v == 0) {
                    Driver& b = race.karts[*j].driver;
                    // The count of 10 is set for this one shot; it goes back to 0 right after
                    // use_items.
                    if (b.lap_index != 0 && roll(race) % 100 < 50) b.num_pomrus = 10;
                    kind = (race.records.frame & 1) == 0 ? BOT_ITEM_BEAKER : BOT_ITEM_TNT;
                    sound = 15;
                }
                if (kind) {
                    use_items(race, level, *j, *kind, sound, frames);
                    if (v == 0) race.karts[*j].driver.num_pomrus = 0;
                    fired(race, *j);
                }
            }
        }
        const Driver& p = race.karts[i].driver;
        const bool done = p.lap_index >= laps;
        // Rank -1 is let in because r + 1 then names the leader. A finished player stays a target
        // while the distance is above the limit.
        if (r >= -1 && r <= 2 && (!done || p.distance_to_finish_curr > BEHIND_FINISHED)) {
            if (const auto j = first_ranked(race, r + 1); j && eligible(race, i, *j)) {
                const std::uint32_t v = roll(race) % 800;
                const bool last_lap = race.karts[*j].driver.lap_index + 1 == laps;
                std::optional<std::uint8_t> kind;
                // The bot's own lap counts here: with 3 laps, index 2 is the last. Four values in
                // 800 fire either way, but the last lap turns the two missile values into bombs.
                if (last_lap) {
                    if (v <= 3) kind = BOT_ITEM_BOMB;
                } else if (v < 2) {
                    kind = BOT_ITEM_MISSILE;
                } else if (v <= 3) {
                    kind = BOT_ITEM_BOMB;
                }
                if (kind) {
                    use_items(race, level, *j, *kind, 11, frames);
                    fired(race, *j);
                }
            }
        }
    }
}

}  // namespace race::bot
