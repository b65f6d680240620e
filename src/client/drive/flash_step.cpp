/*
 * Drives the screen flash from the race's state, one fixed step at a time. step_flash finds out
 * whether the local kart is flashed and passes that with the race's frame counter to flash_step.
 * The last counter seen lives in the system's local state, so a step in which the race stood still
 * neither fades nor relights the flash.
 */
#include "client/drive/flash_step.hpp"

#include <algorithm>

#include "client/drive/tick.hpp"
#include "util/panic.hpp"

namespace client::drive {

void flash_step(flash::Flash& f, std::optional<std::uint32_t>& last_seen, std::optional<std::uint32_t> race_frame,
                bool is_flashed) {
    if (!race_frame) return;
    const std::optional<std::uint32_t> previous = last_seen;
    last_seen = race_frame;
    if (previous && *previous == *race_frame) return;
    // The cleared flash is still lit or faded below: a counter going from 500 to 3 counts as a new
    // frame too.
    if (previous && *previous > *race_frame) f = {};
    if (is_flashed) {
        f.previous = FLASH_FULL;
        f.current = FLASH_FULL;
        return;
    }
    fade_flash(f);
}

void fade_flash(flash::Flash& f) {
    f.previous = f.current;
    // Kept signed so the last fade can pass zero: after 30 fades 15 is left, 15 - 136 gives -121,
    // and the clamp makes it 0 instead of a huge unsigned value.
    const auto faded = static_cast<std::int16_t>(f.current - FLASH_FADE);
    f.current = static_cast<std::uint16_t>(std::max<std::int16_t>(faded, 0));
}

bool flashed(const race::Race& race, std::size_t slot) {
    if (slot >= race.karts.size()) util::panic("the local slot is outside the race");
    const vehicle::Driver& d = race.karts[slot].driver;
    if (d.shield && d.shield->pop_frame == 1 && d.shield->crash_attack) return true;
    const auto& list = race.weapon_tick.flashes;
    return std::find(list.begin(), list.end(), std::uint64_t{slot}) != list.end();
}

void step_flash(engine::Ctx& ctx) {
    auto& last_seen = ctx.local<std::optional<std::uint32_t>>();
    const auto* session = ctx.try_res<RaceSession>();
    if (!session || !session->rollback) return;
    const race::Race& race = session->rollback->race();
    const std::optional<std::uint32_t> slot = session->rollback->local_slot();
    // A watched race has no local kart to flash; it only fades.
    const bool is_flashed = slot && flashed(race, *slot);
    flash_step(ctx.res_mut<flash::Flash>(), last_seen, race.records.frame, is_flashed);
}

}  // namespace client::drive
