#pragma once
// Records that session messages carry and that also travel in network commands and events.
// The network service moves them without looking inside.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/peer.hpp"

namespace net::wire {

struct RetailBots {
    std::vector<std::uint8_t> characters;
    std::uint16_t difficulty = 0;
    bool cup = false;
    bool operator==(const RetailBots&) const = default;
};

struct RosterListing {
    PeerId realm;
    std::string name;
    std::string track;
    bool operator==(const RosterListing&) const = default;
};

struct StandingsRow {
    PeerId id;
    std::string name;
    std::uint32_t points = 0;
    bool operator==(const StandingsRow&) const = default;
};

struct NextRace {
    std::uint32_t seconds = 0;
    std::string track;
    bool operator==(const NextRace&) const = default;
};

struct CupStandings {
    std::string cup;
    std::uint8_t race = 0;
    std::uint8_t races = 0;
    std::vector<StandingsRow> results;
    std::vector<StandingsRow> totals;
    std::optional<NextRace> next;
    bool operator==(const CupStandings&) const = default;
};

}  // namespace net::wire
