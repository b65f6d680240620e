#pragma once
// The public lobbies the lobby directory lists, as the pause menu shows them: a query started by
// the player, polled once a frame without waiting, its result sorted and kept until the next one.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "net/realm.hpp"
#include "util/result.hpp"

namespace client::public_lobbies {

using net::realm::PublicLobby;

struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Looking {
    bool operator==(const Looking&) const = default;
};
struct Listed {
    std::vector<PublicLobby> lobbies;  // sorted
    bool operator==(const Listed&) const = default;
};
// The error text went to the log.
struct Failed {
    bool operator==(const Failed&) const = default;
};
using State = std::variant<Idle, Looking, Listed, Failed>;

// Starts one query thread; the program's is `net::realm::spawn_lobby_query`.
using Starter = std::function<util::Result<net::realm::LobbyQuery>()>;

// Resource. The query's receiver is only ever touched by the main thread's systems.
struct PublicLobbies {
    State state;
    std::optional<net::realm::LobbyQuery> query;
    Starter starter;

    // A new query replaces the running one, whose result is then lost; a held list is dropped.
    // A thread the system will not start fails the list at once.
    void start();
};

// Same version first, then more players, then names by their bytes; stable.
void sort_lobbies(std::vector<PublicLobby>& lobbies);

// One receive attempt that never waits; true when the state changed.
bool poll(PublicLobbies& lobbies);

// The realm's names are shown as they come, less their control characters.
std::string shown_name(std::string_view name);

// System: polls every frame, menu open or not.
void fetch_public_lobbies(engine::Ctx& ctx);

}  // namespace client::public_lobbies
