#pragma once
// What the network thread hands the lobby session that runs on it. The session itself lives
// with the session messages; the thread only needs its shape.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "net/channels_async.hpp"
#include "net/commands.hpp"
#include "net/endpoint.hpp"
#include "net/peer.hpp"
#include "util/result.hpp"

namespace net::session {

// Host a new lobby (no target) or join the one at `target`.
struct SessionRole {
    std::optional<PeerAddr> target;
    bool host() const { return !target.has_value(); }
};

struct SessionArgs {
    SessionRole role;
    QueueSender<NetEvent> events;
    QueueReceiver<NetCommand> commands;
    StopReceiver stop;
    std::string nickname;
    std::shared_ptr<Endpoint> endpoint;
    std::uint32_t sim_version = SIM_VERSION;
    bool watching = false;
    std::uint8_t character = 0;
};

// Runs the lobby until the stop signal fires (success) or it fails (the error's text is shown
// to the player).
using Run = std::function<asio::awaitable<util::Result<void>>(SessionArgs)>;

}  // namespace net::session
