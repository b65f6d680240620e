// One lobby peer as a process, for tests that need several: `net_peer --port N [--address IP] [--join ID]
// [--nickname NAME] [--character C] [--watch] [--peer ID=IP:PORT]... [--realm ID] [--silence S]
// [--send-deadline MS] [--relay URL]... [--relay-only]`. It runs one network thread (net::start); each line on standard input is a
// command as JSON ({"cmd": "Say", "text": "hi"}), each event goes to standard output as one JSON
// line ({"event": "Chat", ...}). Ids are 64 hexadecimal digits; it ends at the end of its input.
// Without relays peers are found in an address book: --peer, or the line
// {"cmd": "Peer", "id": ID, "addr": "IP:PORT"} at any time. With --relay they are looked up there.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "net/relays.hpp"

#include "net/thread.hpp"

namespace {

using nlohmann::json;
using net::NetCommand;
using net::NetEvent;

std::string hex(const net::PeerId& id) { return id.text(); }

util::Result<net::PeerId> id_of(const json& j) {
    if (!j.is_string()) return util::fail("an id is a text of 64 hexadecimal digits");
    return net::PeerId::parse(j.get<std::string>());
}

json span(const net::Span& s) { return json{{"secs", s.secs}, {"nanos", s.nanos}}; }
json members(const std::vector<net::LobbyMember>& l) {
    json out = json::array();
    for (const auto& m : l) out.push_back({{"nickname", m.nickname}, {"id", hex(m.id)}, {"character", m.character}});
    return out;
}
json listing(const std::optional<net::wire::RosterListing>& l) {
    if (!l) return nullptr;
    return json{{"realm", hex(l->realm)}, {"name", l->name}, {"track", l->track}};
}
json retail(const net::wire::RetailBots& r) { return json{{"characters", r.characters}, {"difficulty", r.difficulty}, {"cup", r.cup}}; }
json rows(const std::vector<net::wire::StandingsRow>& rows) {
    json out = json::array();
    for (const auto& r : rows) out.push_back({{"id", net::PeerId::trusted(r.id).text()}, {"name", r.name}, {"points", r.points}});
    return out;
}

json to_json(const NetEvent& e) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, NetEvent::Address>) return {{"event", "Address"}, {"addr", v.addr.text()}};
            else if constexpr (std::is_same_v<T, NetEvent::Joined>) return {{"event", "Joined"}, {"peer", hex(v.peer)}};
            else if constexpr (std::is_same_v<T, NetEvent::Roster>)
                return {{"event", "Roster"}, {"own_slot", v.own_slot ? json(*v.own_slot) : json(nullptr)}, {"players", members(v.players)},
                        {"watchers", members(v.watchers)}, {"bot_settings", v.bot_settings}, {"lobby_flag", v.lobby_flag}};
            else if constexpr (std::is_same_v<T, NetEvent::JoinedLobby>) return {{"event", "JoinedLobby"}, {"host", hex(v.host)}};
            else if constexpr (std::is_same_v<T, NetEvent::BecameHost>)
                return {{"event", "BecameHost"}, {"listing", listing(v.listing)}, {"addr", v.addr.text()}};
            else if constexpr (std::is_same_v<T, NetEvent::Left>) return {{"event", "Left"}, {"peer", hex(v.peer)}};
            else if constexpr (std::is_same_v<T, NetEvent::RaceStart>) {
                json m = json::array();
                for (const auto& id : v.members) m.push_back(hex(id));
                return {{"event", "RaceStart"}, {"player", v.player}, {"characters", v.characters}, {"members", m},
                        {"retail_bots", retail(v.retail_bots)}, {"map_hash", v.map_hash}, {"track", v.track}, {"laps", v.laps},
                        {"brain_bots", v.brain_bots}};
            } else if constexpr (std::is_same_v<T, NetEvent::Track>)
                return {{"event", "Track"}, {"track", v.track}, {"map_hash", v.map_hash}, {"size", v.bytes.size()}};
            else if constexpr (std::is_same_v<T, NetEvent::NoTrack>) return {{"event", "NoTrack"}, {"track", v.track}, {"map_hash", v.map_hash}};
            else if constexpr (std::is_same_v<T, NetEvent::Go>) return {{"event", "Go"}};
            else if constexpr (std::is_same_v<T, NetEvent::Pads>) return {{"event", "Pads"}, {"pads", v.pads}, {"slot", v.slot}, {"tick", v.tick}};
            else if constexpr (std::is_same_v<T, NetEvent::Lag>) return {{"event", "Lag"}, {"slot", v.slot}, {"value", v.value}};
            else if constexpr (std::is_same_v<T, NetEvent::Notice>) return {{"event", "Notice"}, {"text", v.text}};
            else if constexpr (std::is_same_v<T, NetEvent::Standings>)
                return {{"event", "Standings"}, {"cup", v.standings.cup}, {"race", v.standings.race}, {"races", v.standings.races},
                        {"results", rows(v.standings.results)}, {"totals", rows(v.standings.totals)}};
            else if constexpr (std::is_same_v<T, NetEvent::Chat>) return {{"event", "Chat"}, {"text", v.text}, {"sender", hex(v.sender)}};
            else if constexpr (std::is_same_v<T, NetEvent::Hash>) return {{"event", "Hash"}, {"player", v.player}, {"hash", v.hash}, {"tick", v.tick}};
            else if constexpr (std::is_same_v<T, NetEvent::HashDropped>)
                return {{"event", "HashDropped"}, {"sender", hex(v.sender)}, {"tick", v.tick}, {"race", v.race}, {"our_race", v.our_race},
                        {"in_roster", v.in_roster}, {"linked", v.linked}};
            else if constexpr (std::is_same_v<T, NetEvent::RaceStopped>) return {{"event", "RaceStopped"}};
            else if constexpr (std::is_same_v<T, NetEvent::SlotLeft>) return {{"event", "SlotLeft"}, {"slot", v.slot}};
            else if constexpr (std::is_same_v<T, NetEvent::RelayedPads>)
                return {{"event", "RelayedPads"}, {"pads", v.pads}, {"slot", v.slot}, {"tick", v.tick}};
            else if constexpr (std::is_same_v<T, NetEvent::PeerSeen>)
                return {{"event", "PeerSeen"}, {"round_trip", span(v.round_trip)}, {"peer", hex(v.peer)}, {"relayed", static_cast<int>(v.path)}};
            else if constexpr (std::is_same_v<T, NetEvent::NetInfo>) {
                json peers = json::array();
                for (const auto& p : v.peers)
                    peers.push_back({{"id", hex(p.id)}, {"ping", p.ping ? span(*p.ping) : json(nullptr)}, {"sent", p.sent}, {"lost", p.lost}});
                return {{"event", "NetInfo"}, {"peers", peers}};
            } else if constexpr (std::is_same_v<T, NetEvent::Listing>)
                return {{"event", "Listing"}, {"problem", v.problem ? json(*v.problem) : json(nullptr)}};
            else if constexpr (std::is_same_v<T, NetEvent::Failed>) return {{"event", "Failed"}, {"text", v.text}};
            else return {{"event", "?"}};
        },
        e.v);
}

net::RaceChoice race_of(const json& j) {
    net::RaceChoice c;
    c.track = j.value("track", 0u);
    c.map_hash = j.value("map_hash", std::uint64_t{0});
    c.laps = j.value("laps", std::uint8_t{3});
    c.retail_bots.characters = j.value("retail", std::vector<std::uint8_t>{});
    c.retail_bots.difficulty = j.value("difficulty", std::uint16_t{0});
    c.retail_bots.cup = j.value("cup", false);
    return c;
}

// One command line; a clear error for anything else.
util::Result<NetCommand> command_of(const std::string& line) {
    const json j = json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains("cmd") || !j["cmd"].is_string()) return util::fail("not a command: {}", line);
    const std::string cmd = j["cmd"];
    try {
        if (cmd == "SetTrack") return NetCommand{NetCommand::SetTrack{race_of(j)}};
        if (cmd == "StartRace") return NetCommand{NetCommand::StartRace{race_of(j)}};
        if (cmd == "ShareTrack") {
            auto bytes = std::make_shared<std::vector<std::uint8_t>>(j.value("size", std::size_t{0}), std::uint8_t{0x5A});
            return NetCommand{NetCommand::ShareTrack{j.value("track", 0u), j.value("map_hash", std::uint64_t{0}), bytes}};
        }
        if (cmd == "RequestTrack") return NetCommand{NetCommand::RequestTrack{j.value("track", 0u), j.value("map_hash", std::uint64_t{0})}};
        if (cmd == "Notice") return NetCommand{NetCommand::Notice{j.value("text", std::string())}};
        if (cmd == "Say") return NetCommand{NetCommand::Say{j.value("text", std::string())}};
        if (cmd == "SetCharacter") return NetCommand{NetCommand::SetCharacter{j.value("character", std::uint8_t{0})}};
        if (cmd == "SetLobbyFlag") return NetCommand{NetCommand::SetLobbyFlag{j.value("flag", std::uint8_t{0})}};
        if (cmd == "SetBots") return NetCommand{NetCommand::SetBots{j.value("bot_settings", 0u)}};
        if (cmd == "SetWatching") return NetCommand{NetCommand::SetWatching{j.value("watching", false)}};
        if (cmd == "SetNickname") return NetCommand{NetCommand::SetNickname{j.value("nickname", std::string())}};
        if (cmd == "EndRace") return NetCommand{NetCommand::EndRace{}};
        if (cmd == "Loaded") return NetCommand{NetCommand::Loaded{}};
        if (cmd == "RelayPads")
            return NetCommand{NetCommand::RelayPads{j.value("pads", std::vector<net::Pad>{}), j.value("slot", std::uint8_t{0}), j.value("tick", 0u)}};
        if (cmd == "Pad") return NetCommand{NetCommand::Pad{j.value("pad", net::Pad{0})}};
        if (cmd == "BotPads") return NetCommand{NetCommand::BotPads{j.value("pads", std::vector<net::Pad>{})}};
        if (cmd == "SetRaceList") return NetCommand{NetCommand::SetRaceList{j.value("characters", std::vector<std::uint8_t>{})}};
        if (cmd == "TickHash") return NetCommand{NetCommand::TickHash{j.value("tick", 0u), j.value("hash", std::uint64_t{0})}};
        if (cmd == "NetInfo") return NetCommand{NetCommand::NetInfo{}};
        if (cmd == "StopRace") return NetCommand{NetCommand::StopRace{}};
        if (cmd == "SetListing") {
            if (!j.contains("realm") || j["realm"].is_null()) return NetCommand{NetCommand::SetListing{std::nullopt}};
            auto realm = id_of(j["realm"]);
            if (!realm) return std::unexpected(realm.error());
            return NetCommand{NetCommand::SetListing{net::wire::RosterListing{*realm, j.value("name", std::string()), j.value("track", std::string())}}};
        }
        if (cmd == "Promote") {
            auto peer = id_of(j.value("peer", json()));
            if (!peer) return std::unexpected(peer.error());
            return NetCommand{NetCommand::Promote{*peer}};
        }
    } catch (const json::exception& e) {
        return util::fail("{}: {}", cmd, e.what());
    }
    return util::fail("unknown command {}", cmd);
}

void emit_line(const json& j) {
    static std::mutex m;
    std::lock_guard lock(m);
    std::fputs((j.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) return 1;
    std::optional<net::PeerAddr> join;
    std::string nickname = "peer";
    std::uint8_t character = 0;
    bool watching = false;
    struct Book {
        std::mutex mutex;
        std::map<net::PeerId, asio::ip::udp::endpoint> where;
    };
    auto book = std::make_shared<Book>();
    const auto parse_addr = [](const std::string& v) -> std::optional<asio::ip::udp::endpoint> {
        const auto colon = v.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        asio::error_code ec;
        const auto ip = asio::ip::make_address(v.substr(0, colon), ec);
        if (ec) return std::nullopt;
        return asio::ip::udp::endpoint(ip, static_cast<std::uint16_t>(std::stoi(v.substr(colon + 1))));
    };
    net::StartOptions options;
    std::vector<net::Url> relays;
    options.address = asio::ip::make_address("127.0.0.1");
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "net_peer: %s needs a value\n", key.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (key == "--port") options.port = static_cast<std::uint16_t>(std::stoi(value()));
        else if (key == "--address") options.address = asio::ip::make_address(value());
        else if (key == "--join") {
            auto a = net::PeerAddr::parse(value());
            if (!a) return std::fprintf(stderr, "net_peer: %s\n", a.error().c_str()), 2;
            join = *a;
        } else if (key == "--nickname") nickname = value();
        else if (key == "--character") character = static_cast<std::uint8_t>(std::stoi(value()));
        else if (key == "--watch") watching = true;
        else if (key == "--peer") {
            const std::string v = value();
            const auto eq = v.find('=');
            auto id = eq == std::string::npos ? util::Result<net::PeerId>(util::fail("no id")) : net::PeerId::parse(v.substr(0, eq));
            const auto at = eq == std::string::npos ? std::nullopt : parse_addr(v.substr(eq + 1));
            if (!id || !at) return std::fprintf(stderr, "net_peer: --peer takes ID=IP:PORT\n"), 2;
            book->where[*id] = *at;
        } else if (key == "--realm") setenv("ZKR_REALM", value().c_str(), 1);
        else if (key == "--silence") options.timing.silence = std::chrono::seconds(std::stoi(value()));
        else if (key == "--send-deadline") options.timing.send_deadline = std::chrono::milliseconds(std::stoi(value()));
        else if (key == "--idle") options.timing.idle = std::chrono::milliseconds(std::stoi(value()));
        else if (key == "--relay") {
            auto url = net::complete_relay_url(value());
            if (!url) return std::fprintf(stderr, "net_peer: %s\n", url.error().c_str()), 2;
            relays.push_back(*url);
        } else if (key == "--relay-only") net::set_relay_only(true);
        else return std::fprintf(stderr, "net_peer: unknown argument %s\n", key.c_str()), 2;
    }
    net::set_extra_relays(relays);
    if (relays.empty()) options.lookup = [book](net::PeerId id) -> asio::awaitable<util::Result<asio::ip::udp::endpoint>> {
        std::optional<asio::ip::udp::endpoint> at;
        {
            std::lock_guard lock(book->mutex);
            if (const auto it = book->where.find(id); it != book->where.end()) at = it->second;
        }
        if (!at) co_return util::fail("no address known for {}", id.text());
        co_return *at;
    };
    auto handle = net::start(join, watching, character, nickname, std::move(options));
    if (!handle) return std::fprintf(stderr, "net_peer: %s\n", handle.error().c_str()), 1;
    std::atomic<bool> done = false;
    std::thread events([&] {
        while (!done) {
            for (const auto& e : handle->take_events()) emit_line(to_json(e));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        for (const auto& e : handle->take_events()) emit_line(to_json(e));
    });
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const json j = json::parse(line, nullptr, false);
        if (j.is_object() && j.value("cmd", std::string()) == "Peer") {
            auto id = id_of(j.value("id", json()));
            const auto at = parse_addr(j.value("addr", std::string()));
            if (!id || !at) {
                emit_line(json{{"event", "Error"}, {"text", "Peer takes an id and an addr IP:PORT"}});
                continue;
            }
            std::lock_guard lock(book->mutex);
            book->where[*id] = *at;
            continue;
        }
        auto c = command_of(line);
        if (!c) {
            emit_line(json{{"event", "Error"}, {"text", c.error()}});
            continue;
        }
        handle->send(std::move(*c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    done = true;
    events.join();
    // Stopping the session closes its connections ("bye"); the thread is not joined, so wait for it
    // to send those closes and end before the process does.
    handle = util::fail("ended");
    if (!net::wait_for_threads(std::chrono::seconds(5))) std::fprintf(stderr, "net_peer: the network thread did not end\n");
    return 0;
}
