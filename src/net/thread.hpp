#pragma once
// The network thread "net": one single-threaded asio runtime, one endpoint and the lobby session,
// tied to the game by NetHandle's three channels.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/channels_async.hpp"
#include "net/commands.hpp"
#include "net/endpoint.hpp"
#include "net/session.hpp"

namespace net {

// How a start binds and what it runs; the defaults are the game's, tests replace them.
struct StartOptions {
    session::Run session;  // empty: the built-in lobby session
    asio::ip::address address = asio::ip::address_v4::any();
    std::uint16_t port = 0;
    Timing timing;
    // Where a peer dialed by id alone is; empty: nobody can be found yet (no relays in this build).
    std::function<asio::awaitable<util::Result<asio::ip::udp::endpoint>>(PeerId)> lookup;
};

struct StartParams {
    session::SessionRole role;
    bool watching = false;
    std::uint8_t character = 0;
    std::string nickname;  // already cleaned
    std::uint32_t sim_version = SIM_VERSION;
    QueueReceiver<NetCommand> commands;
    QueueSender<NetEvent> events;
    StopReceiver stop;
    StartOptions options;
};

// The game's side of a running network thread. Dropping it stops the session and leaves the
// thread to close its endpoint and end on its own; later events are never seen.
class NetHandle {
public:
    NetHandle(StopSender stop, QueueSender<NetCommand> commands, QueueReceiver<NetEvent> events, std::thread thread);
    NetHandle(NetHandle&&) noexcept = default;
    NetHandle& operator=(NetHandle&& o) noexcept;
    ~NetHandle();

    // Never blocks; dropped once the session has ended.
    void send(NetCommand command) const;
    void set_listing(std::optional<wire::RosterListing> listing) const;
    void set_lobby_flag(std::uint8_t flag) const;
    void relay_pads(std::vector<Pad> pads, std::uint8_t slot, std::uint32_t tick) const;
    void end_race() const;
    void stop_race() const;
    void send_pad(Pad pad) const;
    void loaded() const;
    void send_bot_pads(std::vector<Pad> pads) const;

    // Every event already there, in arrival order, without waiting.
    std::vector<NetEvent> take_events();

private:
    void drop();
    struct Events {
        std::mutex mutex;
        QueueReceiver<NetEvent> receiver;
    };
    std::optional<StopSender> stop_;
    QueueSender<NetCommand> commands_;
    std::unique_ptr<Events> events_;
    std::thread thread_;
};

// Hosts (no target) or joins a lobby on a new thread "net". The nickname is cleaned here.
// Fails only when the thread cannot be made.
util::Result<NetHandle> start(std::optional<PeerAddr> target, bool watching, std::uint8_t character,
                              std::string_view nickname, StartOptions options = {});

// Waits up to `limit` for every thread start() made to end (a dropped handle leaves its thread to
// close its endpoint on its own); true once none is left. Call it before the process exits, so no
// network thread still runs while static objects are destroyed.
bool wait_for_threads(std::chrono::milliseconds limit);

// The body of thread "net": a runtime of its own, main on it, then everything left is dropped.
void run_thread(StartParams params);

// Binds, runs the session, closes; every failure becomes one NetEvent::Failed.
asio::awaitable<void> main(StartParams params);

// The part of main after the bind: runs the session on the endpoint and closes it; every failure
// becomes one NetEvent::Failed. `params.options` other than `session` are the bind's, unused here.
asio::awaitable<void> run_session(std::shared_ptr<Endpoint> endpoint, StartParams params);

}  // namespace net
