#pragma once
// The lobby as the race screen reads it: the race in progress, the players' measured round trips
// and network paths by key, and the public listing.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "client/lobby/race.hpp"
#include "net/thread.hpp"

namespace client::lobby {

struct Lobby {
    std::optional<LobbyRace> current_race;
    std::map<std::string, std::chrono::nanoseconds> round_trips;
    std::map<std::string, std::uint8_t> paths;  // 0 direct, else relayed
    std::optional<std::string> public_name;     // while the lobby directory lists it
    // The network thread's handle, while this player is in a lobby.
    std::optional<net::NetHandle> net;
};

}  // namespace client::lobby
