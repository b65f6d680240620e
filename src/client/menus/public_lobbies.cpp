/*
 * Runs one lobby query at a time and turns its answer into the state the menu shows. start() drops
 * any running query and sets Looking; poll() later takes the result, filters the names, sorts the
 * list and stores Listed or Failed. The per-frame system does nothing until start() has left a
 * query behind.
 */
#include "client/menus/public_lobbies.hpp"

#include <algorithm>

#include "util/log.hpp"
#include "util/unicode.hpp"

namespace client::public_lobbies {

namespace {

auto& logger() { return util::log::get("client::public_lobbies"); }

void fail(PublicLobbies& lobbies, const std::string& error) {
    logger().warn("could not fetch the public lobbies: {}", error);
    lobbies.state = Failed{};
}

}  // namespace

void PublicLobbies::start() {
    query.reset();
    state = Looking{};
    auto started = starter ? starter() : net::realm::spawn_lobby_query();
    // On this path query stays empty, so later polls return false and Failed stands until the next
    // start().
    if (!started) {
        fail(*this, started.error());
        return;
    }
    query.emplace(std::move(*started));
}

void sort_lobbies(std::vector<PublicLobby>& lobbies) {
    std::stable_sort(lobbies.begin(), lobbies.end(), [](const PublicLobby& a, const PublicLobby& b) {
        if (a.same_version != b.same_version) return a.same_version;
        if (a.players != b.players) return a.players > b.players;
        // std::string compares its chars as unsigned bytes (char_traits<char>::lt).
        return a.name < b.name;
    });
}

std::string shown_name(std::string_view name) {
    const auto decoded = util::decode_utf8(name);
    if (!decoded) return util::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    std::u32string kept;
    kept.reserve(decoded->size());
    for (char32_t c : *decoded)
        if (!util::is_control(c)) kept.push_back(c);
    return util::encode_utf8(kept);
}

bool poll(PublicLobbies& lobbies) {
    if (!lobbies.query) return false;
    std::optional<net::realm::QueryResult> result = lobbies.query->result.try_take();
    if (!result) {
        // An open channel with nothing in it means the query still runs. A closed one becomes an
        // error result, so the state cannot stay at Looking for good.
        if (!lobbies.query->result.closed()) return false;
        result = util::Result<std::vector<PublicLobby>>(std::unexpected(std::string("the network thread stopped")));
    }
    lobbies.query.reset();
    if (!*result) {
        fail(lobbies, result->error());
        return true;
    }
    std::vector<PublicLobby> list = std::move(**result);
    logger().debug("the realm lists {} lobbies", list.size());
    // Names are changed before the sort, because the shown name is its last key.
    for (auto& l : list) l.name = shown_name(l.name);
    sort_lobbies(list);
    lobbies.state = Listed{std::move(list)};
    return true;
}

void fetch_public_lobbies(engine::Ctx& ctx) {
    const auto* lobbies = ctx.try_res<PublicLobbies>();
    if (lobbies == nullptr || !lobbies->query) return;
    poll(ctx.res_mut<PublicLobbies>());
}

}  // namespace client::public_lobbies
