#pragma once
// The lobby directory server: listings of public lobbies, each alive while its host's connection
// is, handed over to a new host for a while. A scripted mode answers whatever a test asks for.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "net/endpoint.hpp"
#include "net/realm_messages.hpp"

namespace realm_server {

// What a scripted directory does with one request.
struct Reply {
    enum class Act : std::uint8_t { Answer, Silence, Garbage, Raw, Close };
    Act act = Act::Answer;
    net::realm::RealmAnswer answer;     // Answer
    std::vector<std::uint8_t> raw;      // Raw: these bytes, whatever they are
    static Reply of(net::realm::RealmAnswer a) { return Reply{Act::Answer, std::move(a), {}}; }
    static Reply refused(net::realm::RealmRefusal r) {
        net::realm::RealmAnswer a;
        a.kind = net::realm::RealmAnswer::Kind::Refused;
        a.refusal = r;
        return of(std::move(a));
    }
    static Reply done() { return of({}); }
};
// Called with every request in arrival order and its number, counted from 0 across connections.
using Script = std::function<Reply(const net::realm::RealmRequest&, std::size_t)>;

struct Options {
    net::Endpoint::Options endpoint;
    std::size_t max_listings = 1'000;   // more answer Full
    // Listings whose hosts reach the directory directly from one source (an address, an IPv6
    // /64); more from there answer Full. A host that reaches it only through a relay is bounded
    // by that relay, which takes a bounded number of clients from one source. Each hosting player
    // holds one listing, so 32 is a busy shared address's worth of lobbies at once, and one
    // machine holds at most a small part of the directory.
    std::size_t max_per_source = 32;
    // Handed-over listings waiting for their claim, from one source (where the listing was first
    // listed from) and in all; a hand-over past them answers Full. A listing handed over leaves its
    // place, so without these a host could publish and hand over again and again and park a
    // listing under a fresh key at every turn.
    std::size_t max_parked_per_source = 32;
    std::size_t max_parked = 1'000;
    std::size_t max_rate = 10;          // requests a second per connection; more answer TooFast
    // Connections held at once from one source, as listings are counted; one more is closed at
    // once. Room for the source's listings' hosts, whose connections hold them, and as many
    // players asking for the list at that moment (each asks once and goes).
    std::size_t max_connections_per_source = 64;
    // List answers a second to one source, over all its connections; more answer TooFast. A
    // player asks once when it looks for a lobby; the whole list of a full directory is some
    // 200 KB, so this bounds what one source's flood costs the directory to about 4 MB a second.
    std::size_t max_lists_per_source = 20;
    std::chrono::milliseconds park{30'000};  // a handed-over listing waits this long for its claim
    Script script;                      // set: scripted mode
};

class Server {
public:
    static util::Result<std::shared_ptr<Server>> start(asio::io_context& io, Options options);
    const net::PeerId& id() const { return endpoint_->id(); }
    asio::ip::udp::endpoint local() const { return endpoint_->local(); }
    asio::awaitable<void> online() const { co_await endpoint_->online(); }
    std::size_t listings() const { return listings_.size(); }
    std::size_t parked() const { return parked_.size(); }
    std::size_t connections() const { return connections_; }
    // Connections open now from `source` (net::source_block of an address).
    std::size_t connections_from(const asio::ip::address& source) const {
        const auto it = sources_.find(source);
        return it == sources_.end() ? 0 : it->second.connections;
    }
    void close() { endpoint_->close(); }

    struct Listed {
        net::realm::LobbyInfo info;
        std::uint64_t connection = 0;
        std::optional<asio::ip::address> source;  // net::source_block of a direct host; none through a relay
    };
    struct Parked {
        net::realm::LobbyInfo info;
        std::chrono::steady_clock::time_point until;
        std::optional<asio::ip::address> source;  // the handed-over listing's
    };

private:
    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(std::shared_ptr<net::Connection> conn, std::optional<asio::ip::address> source);
    net::realm::RealmAnswer handle(const net::Connection& conn, const net::realm::RealmRequest& req);
    // Whether a new listing of a host at `source` leaves the bounds.
    bool full(const std::optional<asio::ip::address>& source) const;
    // Whether a listing from `source` handed over to `to` leaves the bounds (one parked for `to`
    // already gives its place up to it).
    bool parking_full(const std::optional<asio::ip::address>& source, const net::PeerId& to) const;
    // The list answer as the listings stand, encoded once for every request until they change.
    const std::vector<std::uint8_t>& list_answer();
    // Whether `source` may have one more list answer now (and counts it when it may).
    bool list_allowed(const asio::ip::address& source, std::chrono::steady_clock::time_point now);

    // What a direct source holds now.
    struct Source {
        std::size_t connections = 0;
        std::deque<std::chrono::steady_clock::time_point> lists;  // list answers of the last second
    };

    Options options_;
    std::shared_ptr<net::Endpoint> endpoint_;
    std::map<net::PeerId, Listed> listings_;
    std::map<net::PeerId, Parked> parked_;
    std::size_t requests_ = 0;
    std::size_t connections_ = 0;
    std::map<asio::ip::address, Source> sources_;  // while a connection from there is open
    std::optional<std::vector<std::uint8_t>> list_answer_;  // none: the listings changed since
};

}  // namespace realm_server
