#pragma once
// Cup scoring on the host: points for the places of a finished race, the running totals, the
// standings every player is told, and the countdown to the cup's next race.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/common/lobby.hpp"
#include "client/common/toast.hpp"
#include "net/wire.hpp"

namespace race {
struct Race;
}

namespace client::lobby::progress {

// The standings travel as the network carries them: `cup` is the cup's name, `totals` the table,
// points are i32 as their u32 bits and `next`'s number is the next track's id.
using Standings = net::wire::CupStandings;
using StandingRow = net::wire::StandingsRow;

// One racer of the finished race, in place order.
using ResultRow = RacerEntry;

// A racer's key on the wire: a player's id, or for a bot the byte 0xB0 31 times, then its character.
net::wire::Id wire_key(const RacerKey& key);

// Scores the race that just ended: `n` racer slots, `rows` in place order, `now` the game clock's
// elapsed seconds. Returns the standings it sent (none for a single race or no setup).
std::optional<Standings> score_race(Lobby& lobby, std::size_t n, const std::vector<ResultRow>& rows, float now,
                                    const std::function<std::string(std::uint32_t)>& track_name);

// Resource: whether every rollback is shown as a toast.
struct RollbackToasts {
    bool on = false;
};

// "1st", "2nd", "3rd", "4th", "11th", "21st", ...
std::string ordinal(std::uint64_t n);

// What one frame of race progress found.
struct Progress {
    std::vector<toast::Toast> toasts;  // finishers
    std::vector<std::string> lines;    // their debug lines
    // The race is over: its result in place order.
    std::optional<std::vector<ResultRow>> result;
};

// Announces the finishers whose finish lies before the confirmed tick and decides whether the
// race is over; `race` is the rollback's race. Changes only `announced`.
Progress follow_race(LobbyRace& lobby_race, const race::Race& race, std::uint32_t confirmed);

// One frame of progress of the lobby's race: follows it and, once it is over, removes the race
// record, tells the network thread and, on the host, scores it at `now` (the game clock's elapsed
// seconds). Nothing without a race.
Progress track(Lobby& lobby, const race::Race& race, std::uint32_t confirmed, float now,
               const std::function<std::string(std::uint32_t)>& track_name);

// The rollback totals seen in the last frame.
struct RollbacksSeen {
    std::uint32_t rollbacks = 0;
    std::uint32_t ticks = 0;
};

// The toast for the rollbacks since the last frame, when shown.
std::optional<toast::Toast> rollback_toast(RollbacksSeen& seen, const LobbyRace* race, bool on);

}  // namespace client::lobby::progress
