#pragma once
// Between the races of a lobby, a panel in the top-left corner lists who is in it: the racing
// players with their portraits, the bots that will fill the grid, then the players who watch.
// The panel keeps a copy of what it shows and is rebuilt whole when that changes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/common/lobby.hpp"
#include "engine/app/app.hpp"
#include "engine/ecs/system.hpp"

namespace client::lobby_list {

struct PlayerRow {
    std::string name;
    std::uint8_t racer = 0;
    std::string key;
    bool operator==(const PlayerRow&) const = default;
};

struct SpectatorRow {
    std::string name;
    std::string key;
    bool operator==(const SpectatorRow&) const = default;
};

// Component of the panel's root: exactly what it shows.
struct List {
    std::optional<std::size_t> me;
    std::vector<PlayerRow> players;
    std::vector<SpectatorRow> spectators;
    std::uint32_t bots = 0;
    std::string bots_text;
    bool operator==(const List&) const = default;
};

// What the panel shows for this lobby (empty outside a lobby and during a race).
List gather(const lobby::Lobby* lobby);

// Where the panel's lines stand, in logical pixels below its root.
struct Places {
    std::vector<float> rows;
    std::optional<float> bots_line;
    std::optional<float> kind_line;
    std::vector<float> spectators;
};
Places places(const List& list);

void show_roster(engine::Ctx& ctx);

class LobbyListPlugin : public engine::Plugin {
public:
    void build(engine::App& app) override;
};

}  // namespace client::lobby_list
