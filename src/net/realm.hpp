#pragma once
// The client of the lobby directory ("realm"): its identity, one request and its answer, the
// host's listing task, and the public lobby query on a thread of its own.
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "net/channels_async.hpp"
#include "net/commands.hpp"
#include "net/endpoint.hpp"
#include "net/realm_messages.hpp"

namespace net::realm {

// ZKR_REALM when it holds an endpoint id, else the built-in directory (a build setting,
// BRUMAK_DEFAULT_REALM), without a message either way.
PeerId realm_id();
PeerId default_realm_id();

// One request on a new bidirectional stream; the answer is read to its end, at most MAX_ANSWER
// bytes, within timing.realm_answer.
asio::awaitable<util::Result<RealmAnswer>> exchange(Connection& connection, const RealmRequest& request,
                                                    const Timing& timing);

// The next pause of the listing task after `d`: twice as long, at most `max`.
std::chrono::milliseconds next_pause(std::chrono::milliseconds d, std::chrono::milliseconds max);

struct ListingState;

// The host's hold on its listing: writes the lobby's current value, asks for hand-overs.
// Dropping it unlists the lobby and ends the task.
class ListingHandle {
public:
    explicit ListingHandle(PeerId realm, std::shared_ptr<ListingState> state);
    ListingHandle(ListingHandle&&) noexcept = default;
    ListingHandle& operator=(ListingHandle&&) noexcept;
    ~ListingHandle();

    const PeerId& realm() const { return realm_; }
    // Nothing: do not list. An unchanged value does not wake the task.
    void set(std::optional<LobbyInfo> value);
    // Passes the listing to `new_host`, who claims it; waits at most timing.hand_over.
    asio::awaitable<util::Result<void>> hand_over(PeerId new_host);

private:
    void drop();
    PeerId realm_;
    std::shared_ptr<ListingState> state_;
};

struct ListingOptions {
    Timing timing;
    // Test seam: told every pause the task takes after a failure.
    std::function<void(std::chrono::milliseconds)> on_pause;
};

// Starts the listing task on the endpoint's runtime, detached. `claim`: this peer took over a
// listed lobby and first claims the old host's listing.
ListingHandle spawn_listing(std::shared_ptr<Endpoint> endpoint, PeerId realm, QueueSender<NetEvent> events, bool claim,
                            ListingOptions options = {});

struct PublicLobby {
    std::string name;
    std::string track;
    PeerId host;
    bool racing = false;
    bool same_version = false;
    std::uint8_t players = 0;
    std::uint8_t max_players = 0;
    bool operator==(const PublicLobby&) const = default;
};

using QueryResult = util::Result<std::vector<PublicLobby>>;

struct QueryOptions {
    asio::ip::address address = asio::ip::address_v4::any();
    std::function<asio::awaitable<util::Result<asio::ip::udp::endpoint>>(PeerId)> lookup;
    Timing timing;
    std::uint32_t sim_version = SIM_VERSION;
};

// The lobbies a realm lists, with a fresh endpoint of its own; the whole of it within
// timing.realm_query.
asio::awaitable<QueryResult> query_lobbies(PeerId realm, QueryOptions options);

// A query running on thread "realm": exactly one result arrives on `result`. Nobody joins the
// thread; dropping this leaves it to finish on its own.
struct LobbyQuery {
    std::thread thread;
    QueueReceiver<QueryResult> result;
    LobbyQuery() = default;
    LobbyQuery(LobbyQuery&&) noexcept = default;
    LobbyQuery& operator=(LobbyQuery&& o) noexcept;
    ~LobbyQuery();
};

// Fails only when the thread cannot be made.
util::Result<LobbyQuery> spawn_lobby_query(QueryOptions options = {});

}  // namespace net::realm
