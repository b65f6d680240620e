#pragma once
// The race's debug text: the header line, one line per kart and the events line. Peers hash it,
// so every byte binds; `state_hash` folds it without building it.
#include <string>

#include "race/debug_text.hpp"
#include "race/race.hpp"
#include "race/state_hash.hpp"

namespace race {

template <DebugSink W>
void write_race(W& w, const Race& race) {
    const vehicle::LapRecords& r = race.records;
    write_debug(w, r.frame);
    w.put(' ');
    write_debug(w, r.race_time);
    w.put(' ');
    write_debug(w, r.laps);
    w.put(' ');
    write_debug(w, r.next_place);
    w.put(' ');
    std::optional<std::pair<std::uint64_t, std::uint32_t>> winner;
    if (r.winner) winner = std::pair{r.winner->kart, r.winner->frame};
    write_debug(w, winner);
    w.put(' ');
    write_debug(w, race.countdown);
    w.put(' ');
    write_debug(w, race.countdown_start);
    w.put(' ');
    write_debug(w, r.lap_times);
    w.put(' ');
    write_debug(w, r.half_laps);
    w.put(' ');
    write_debug(w, r.split_times);
    w.put(' ');
    write_debug(w, race.feedback);
    w.put(' ');
    write_debug(w, race.instances.instance_frame);
    w.put('\n');
    for (const KartSim& k : race.karts) write_kart_line(w, k.driver, k.collision, k.prev_buttons);
    write_debug(w, race.tick);
    w.put(' ');
    write_debug(w, race.weapons);
    w.put(' ');
    write_debug(w, race.weapon_tick);
    w.put(' ');
    write_debug(w, race.bots);
}

// The whole text, for the debug commands and tests.
std::string race_text(const Race& race);

}  // namespace race
